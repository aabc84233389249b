/*
 * Exposes the two configuration records to Python as mutable classes whose attributes read and
 * write the C++ fields directly, checking only that values convert to the field's type.
 */
#include "config_bindings.hpp"

#include "constructed_record.hpp"

namespace py = pybind11;

using quorlen::JTFSConfigWrapper;
using quorlen::WSTConfigWrapper;

void register_config_classes(py::module_ &m) {
    // The record is an aggregate, so these arguments fill its fields in declaration order;
    // l1_norm_psi is not among them and starts at 0.
    py::class_<WSTConfigWrapper>(m, "WSTConfig")
        .def(py::init<std::int32_t, std::int32_t, std::int32_t, bool>(), py::arg("J"), py::arg("Q"), py::arg("depth"),
             py::arg("jtfs") = false)
        .def_readwrite("J", &WSTConfigWrapper::J)
        .def_readwrite("Q", &WSTConfigWrapper::Q)
        .def_readwrite("depth", &WSTConfigWrapper::depth)
        .def_readwrite("jtfs", &WSTConfigWrapper::jtfs)
        .def_readwrite("l1_norm_psi", &WSTConfigWrapper::l1_norm_psi);

    // Both fields are int32, so reordering them in the record would still compile but swap the
    // arguments.
    py::class_<JTFSConfigWrapper>(m, "JTFSConfig")
        .def(py::init<std::int32_t, std::int32_t>(), py::arg("J_fr"), py::arg("Q_fr"))
        .def_readwrite("J_fr", &JTFSConfigWrapper::J_fr)
        .def_readwrite("Q_fr", &JTFSConfigWrapper::Q_fr);
}
