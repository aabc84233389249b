// Registers WSTConfig and JTFSConfig, the Python classes over the records.
#pragma once

#include <pybind11/pybind11.h>

void register_config_classes(pybind11::module_ &m);
