// Refuses a configuration object whose __init__ never ran.
//
// `WSTConfig.__new__(WSTConfig)` makes an instance without a record. Left to
// itself, the binding library would hand the getters, the setters and the
// array functions a freshly allocated record that nobody initialised, and
// they would read garbage. Every place that receives one of our records goes
// through this caster, which raises TypeError instead and reads nothing.
//
// Include this header before anything that converts a record, in every file
// that binds one, so that all of them see the same caster.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "config_records.hpp"

namespace quorlen_bindings {

template <typename Record>
class ConstructedRecordCaster : public pybind11::detail::type_caster_base<Record> {
    using Base = pybind11::detail::type_caster_base<Record>;

public:
    bool load(pybind11::handle source, bool convert) {
        refuse_if_unconstructed(source);
        return Base::load(source, convert);
    }

private:
    static void refuse_if_unconstructed(pybind11::handle source) {
        const pybind11::detail::type_info *info = pybind11::detail::get_type_info(typeid(Record));
        if (!source || info == nullptr || !PyObject_TypeCheck(source.ptr(), info->type)) return;
        auto *instance = reinterpret_cast<pybind11::detail::instance *>(source.ptr());
        const auto value_and_holder = instance->get_value_and_holder(info, /*throw_if_missing=*/false);
        // Not the value pointer: the library allocates that lazily, on the
        // first access, without constructing a record in it.
        if (value_and_holder.inst != nullptr && !value_and_holder.holder_constructed())
            throw pybind11::type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                                       " object is not initialised: its __init__() was not called");
    }
};

}  // namespace quorlen_bindings

namespace pybind11::detail {

template <>
class type_caster<quorlen::WSTConfigWrapper>
    : public quorlen_bindings::ConstructedRecordCaster<quorlen::WSTConfigWrapper> {};

template <>
class type_caster<quorlen::JTFSConfigWrapper>
    : public quorlen_bindings::ConstructedRecordCaster<quorlen::JTFSConfigWrapper> {};

}  // namespace pybind11::detail
