#include "array_functions.hpp"

#include <optional>

#include <pybind11/numpy.h>

#include "config_records.hpp"
#include "fingerprint.hpp"

namespace py = pybind11;

namespace {

// Any array-like is cast to float32 (forcecast); a native-order float32
// ndarray arrives as it is, strides included, and is only read.
using Signal = py::array_t<float, py::array::forcecast>;

Signal fingerprint_array(Signal signal, WSTConfigWrapper &config) {
    const SignalView view{signal.data(), static_cast<int>(signal.ndim()), signal.shape(), signal.strides()};
    std::optional<Signal> output;
    fingerprint(view, config, [&]() {
        output.emplace(std::vector<py::ssize_t>(signal.shape(), signal.shape() + signal.ndim()));
        return output->mutable_data();
    });
    return std::move(*output);
}

py::list scattering_paths(Signal signal, WSTConfigWrapper &config) {
    py::list paths;
    paths.append(fingerprint_array(std::move(signal), config));
    return paths;
}

}  // namespace

void register_array_functions(py::module_ &m) {
    m.def("fingerprint", &fingerprint_array, "Compute WST/JTFS fingerprint");
    m.def("scattering_paths", &scattering_paths, "Return scattering paths as a list of arrays");
}
