// A caller's buffer of 32-bit float samples, held for one call and released on every path. The
// format and alignment are checked here; whether a strided or empty buffer is refused, and with
// which coded error, is the caller's.
#pragma once

#include <Python.h>

#include <span>

#include "python/binding/error.h"

namespace tindervox::python::binding {

class FloatSamples {
public:
    FloatSamples() = default;
    FloatSamples(const FloatSamples&) = delete;
    FloatSamples& operator=(const FloatSamples&) = delete;
    ~FloatSamples();

    // Asks for the format and the strides, not for contiguity, so that a strided buffer is refused
    // by the caller's own check rather than by the exporter. A failure names `argument`.
    [[nodiscard]] PyResult<void> get(PyObject* object, const char* argument);

    // 32-bit floats in native order, aligned for a float; else BufferError.
    [[nodiscard]] PyResult<void> check_floats() const;
    // One C-contiguous block with data behind it, or no data at all.
    [[nodiscard]] bool contiguous() const noexcept;
    // Valid while this holds the buffer, once both checks have passed.
    [[nodiscard]] std::span<const float> floats() const noexcept;

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tindervox::python::binding
