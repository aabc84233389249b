// The _quorlen_core extension module: docstring, configuration classes,
// array functions and cuda_available, registered in that order.
#include <pybind11/pybind11.h>

#include "array_functions.hpp"
#include "config_bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_quorlen_core, m) {
    m.doc() = "Quorlen C++/CUDA Mathematical Primitives \u2014 WST Engine";
    register_config_classes(m);
    register_array_functions(m);
    // There is no device code: the answer is the same on every machine.
    m.def("cuda_available", []() { return false; }, "Return True if a CUDA device is accessible");
}
