// The _quorlen_core extension module: docstring, configuration classes,
// array functions and cuda_available, registered in that order.
#include <pybind11/pybind11.h>

#include "array_functions.hpp"
#include "config_bindings.hpp"

namespace py = pybind11;

// Before 3.12 an interpreter cannot be told that a module does not support
// sub-interpreters, and the binding library's start-up waits forever there
// on the interpreter lock it already holds. On those versions the entry
// point the library generates gets another name, and the real one below
// refuses a sub-interpreter before handing over to it.
#if PY_VERSION_HEX < 0x030C0000
#define PyInit__quorlen_core quorlen_binding_library_entry
#endif

PYBIND11_MODULE(_quorlen_core, m) {
    m.doc() = "Quorlen C++/CUDA Mathematical Primitives \u2014 WST Engine";
    register_config_classes(m);
    register_array_functions(m);
    // There is no device code: the answer is the same on every machine.
    m.def("cuda_available", []() { return false; }, "Return True if a CUDA device is accessible");
}

#if PY_VERSION_HEX < 0x030C0000
#undef PyInit__quorlen_core
extern "C" PYBIND11_EXPORT PyObject *PyInit__quorlen_core() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_quorlen_core cannot be imported in a sub-interpreter on Python 3.11 and older; "
                        "import it in the main interpreter");
        return nullptr;
    }
    return quorlen_binding_library_entry();
}
#endif
