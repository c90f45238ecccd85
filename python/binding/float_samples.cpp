// The float32 sample buffer: the formats a float32 array or memoryview reports.
#include "python/binding/float_samples.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "python/binding/convert.h"

namespace tindervox::python::binding {

namespace {
constexpr std::string_view float32_buffers = "array('f'), a numpy.float32 array, memoryview(...).cast('f')";
}  // namespace

FloatSamples::~FloatSamples() {
    if (held_) PyBuffer_Release(&view_);
}

PyResult<void> FloatSamples::get(PyObject* object, const char* argument) {
    assert_lock_held();
    if (PyObject_CheckBuffer(object) == 0) {
        // A list of floats is the likely mistake: name the buffers that are taken instead.
        return std::unexpected(PyError(ErrorKind::TypeError,
                                       fmt::format("argument '{}': a float32 buffer is required ({}), not '{}'",
                                                   argument, float32_buffers, type_name(object))));
    }
    if (PyObject_GetBuffer(object, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
        return std::unexpected(prefixed(std::string("argument '") + argument + "': ", PyError::fetch()));
    }
    held_ = true;
    return {};
}

PyResult<void> FloatSamples::check_floats() const {
    const std::string_view format = view_.format != nullptr ? view_.format : "B";
    constexpr std::array<std::string_view, 4> accepted = {"f", "<f", "=f", "@f"};
    if (view_.itemsize != sizeof(float) || std::find(accepted.begin(), accepted.end(), format) == accepted.end()) {
        return std::unexpected(PyError(
            ErrorKind::BufferError,
            fmt::format("samples must be a float32 buffer, not format '{}': pass native-order format 'f' ({}); "
                        "integer PCM such as int16 is converted to floats first",
                        format, float32_buffers)));
    }
    // An empty buffer holds nothing to misread: it goes on to be refused as holding no samples.
    if (view_.len != 0 && reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(float) != 0) {
        return std::unexpected(PyError(ErrorKind::BufferError, "samples buffer is not 4-byte aligned"));
    }
    return {};
}

bool FloatSamples::contiguous() const noexcept {
    return view_.len == 0 || (view_.buf != nullptr && PyBuffer_IsContiguous(&view_, 'C') != 0);
}

std::span<const float> FloatSamples::floats() const noexcept {
    if (view_.len == 0) return {};
    return {static_cast<const float*>(view_.buf), static_cast<std::size_t>(view_.len) / sizeof(float)};
}

}  // namespace tindervox::python::binding
