#include "array_functions.hpp"

#include <optional>

#include <pybind11/numpy.h>

#include "constructed_record.hpp"
#include "fingerprint.hpp"

namespace py = pybind11;

namespace {

// Any array-like is cast to float32 (forcecast); a native-order float32
// ndarray arrives as it is, strides included, and is only read.
using Signal = py::array_t<float, py::array::forcecast>;

// Runs pending signal handlers (Ctrl-C among them) while a long call works.
// The interpreter lock is held throughout, so this is safe at any check; a
// handler that raises abandons the call, which releases what it holds.
void check_for_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

Signal fingerprint_array(Signal signal, quorlen::WSTConfigWrapper &config) {
    // The untyped data pointer: a view at an odd byte offset is no float*.
    const py::array &untyped = signal;
    const quorlen::SignalView view{untyped.data(), static_cast<int>(signal.ndim()), signal.shape(), signal.strides()};
    std::optional<Signal> output;
    quorlen::fingerprint(
        view, config,
        [&]() {
            output.emplace(std::vector<py::ssize_t>(signal.shape(), signal.shape() + signal.ndim()));
            return output->mutable_data();
        },
        check_for_signals);
    return std::move(*output);
}

py::list scattering_paths(Signal signal, quorlen::WSTConfigWrapper &config) {
    py::list paths;
    paths.append(fingerprint_array(std::move(signal), config));
    return paths;
}

}  // namespace

void register_array_functions(py::module_ &m) {
    m.def("fingerprint", &fingerprint_array, "Compute WST/JTFS fingerprint");
    m.def("scattering_paths", &scattering_paths, "Return scattering paths as a list of arrays");
}
