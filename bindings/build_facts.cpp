// quorlen._build_facts: what this build of the engine holds and what it
// picks on the machine it runs on, for `quorlen --version`. A module of its
// own beside _quorlen_core, whose surface stays as it is; it is built from
// the engine's own dispatch (without the kernels' code, see
// kernel_set_names.cpp), so that the answer is the rule the fingerprints
// follow, not a copy of it. Written against the C API alone: a few words to
// report need no binding library, and the module stays a few kilobytes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>

#include "kernels/dispatch.hpp"
#include "kernels/kernels.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace {

// One owned reference, released on every way out.
class Owned {
public:
    explicit Owned(PyObject *object) noexcept : object_(object) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { Py_XDECREF(object_); }
    PyObject *get() const noexcept { return object_; }
    PyObject *release() noexcept {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }

private:
    PyObject *object_;
};

const quorlen::KernelSet *const kCompiledKernelSets[] = {
    &quorlen::kScalarKernels,
#if defined(QUORLEN_X86_KERNELS)
    &quorlen::kSse2Kernels,
    &quorlen::kAvx2Kernels,
    &quorlen::kAvx512Kernels,
#endif
};

// The sets' names, in their order, as a new list.
template <class Sets>
PyObject *names_of(const Sets &sets) {
    Owned list(PyList_New(0));
    if (list.get() == nullptr) return nullptr;
    for (const quorlen::KernelSet *set : sets) {
        Owned name(PyUnicode_FromString(set->name));
        if (name.get() == nullptr || PyList_Append(list.get(), name.get()) != 0) return nullptr;
    }
    return list.release();
}

#if !defined(__GLIBC__)
PyObject *none() {
    Py_INCREF(Py_None);
    return Py_None;
}
#endif

// Puts value (a new reference, or null after an error) into out under key.
bool put(PyObject *out, const char *key, PyObject *value) {
    Owned held(value);
    return held.get() != nullptr && PyDict_SetItemString(out, key, held.get()) == 0;
}

#if defined(__GLIBC__)
std::string glibc_built() { return std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__); }
#endif

PyObject *facts(PyObject *, PyObject *) {
    try {
        Owned out(PyDict_New());
        if (out.get() == nullptr) return nullptr;
        PyObject *dict = out.get();
        if (!put(dict, "compiled", names_of(kCompiledKernelSets))) return nullptr;
        if (!put(dict, "runnable", names_of(quorlen::supported_kernel_sets()))) return nullptr;
        if (!put(dict, "dispatched", PyUnicode_FromString(quorlen::kernels_for_any_length().name))) return nullptr;
#if defined(__GLIBC__)
        if (!put(dict, "libc", PyUnicode_FromString("glibc"))) return nullptr;
        if (!put(dict, "libc_built", PyUnicode_FromString(glibc_built().c_str()))) return nullptr;
        if (!put(dict, "libc_running", PyUnicode_FromString(gnu_get_libc_version()))) return nullptr;
#else
        if (!put(dict, "libc", PyUnicode_FromString("not glibc"))) return nullptr;
        if (!put(dict, "libc_built", none())) return nullptr;
        if (!put(dict, "libc_running", none())) return nullptr;
#endif
        return out.release();
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

// The docstrings are those the module had when it was written with pybind11,
// the signature line included, so that nothing a caller sees has changed.
PyMethodDef methods[] = {
    {"facts", facts, METH_NOARGS,
     "facts() -> dict\n\nThe kernel sets compiled, those this CPU can run, the one it dispatches for long rows, "
     "and the C library (built against, running)\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#if defined(Py_mod_multiple_interpreters)
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if defined(Py_mod_gil) && defined(Py_GIL_DISABLED)
    // Nothing here touches shared state: the free-threaded build keeps its GIL off.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_build_facts",
    "Build facts of the engine linked into _quorlen_core, for quorlen --version",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__build_facts() { return PyModuleDef_Init(&module); }
