// Registers fingerprint and scattering_paths, the array functions.
#pragma once

#include <pybind11/pybind11.h>

void register_array_functions(pybind11::module_ &m);
