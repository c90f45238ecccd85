// The audio-input library the microphone capture uses: its default host, the host's input devices
// with their supported input ranges, and input streams that hand each device buffer's raw bytes to a
// data callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tindervox::platform {

// The library's sample formats by index. Values above `f64` are formats the library may report but
// that the capture code does not decode.
enum class SampleFormat : std::uint8_t { i8, i16, i24, i32, i64, u8, u16, u24, u32, u64, f32, f64 };

inline constexpr std::uint8_t known_sample_format_count = 12;

// Bytes per sample (24-bit formats travel in 4 bytes); 0 for an unknown format.
[[nodiscard]] constexpr std::uint32_t sample_format_width_bytes(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::i8:
        case SampleFormat::u8: return 1;
        case SampleFormat::i16:
        case SampleFormat::u16: return 2;
        case SampleFormat::i24:
        case SampleFormat::u24:
        case SampleFormat::i32:
        case SampleFormat::u32:
        case SampleFormat::f32: return 4;
        case SampleFormat::i64:
        case SampleFormat::u64:
        case SampleFormat::f64: return 8;
    }
    return 0;
}

// The kinds of error the library reports, in its own order.
enum class InputErrorKind : std::uint8_t {
    device_busy,
    device_changed,
    device_not_available,
    host_unavailable,
    invalid_input,
    permission_denied,
    realtime_denied,
    resource_exhausted,
    stream_invalidated,
    unsupported_config,
    unsupported_operation,
    xrun,
    backend_error,
    other,
};

inline constexpr std::uint8_t input_error_kind_count = 14;

// "device-busy", "device-changed", ...: the hyphenated word of each kind.
[[nodiscard]] constexpr std::string_view input_error_kind_word(InputErrorKind kind) noexcept {
    switch (kind) {
        case InputErrorKind::device_busy: return "device-busy";
        case InputErrorKind::device_changed: return "device-changed";
        case InputErrorKind::device_not_available: return "device-not-available";
        case InputErrorKind::host_unavailable: return "host-unavailable";
        case InputErrorKind::invalid_input: return "invalid-input";
        case InputErrorKind::permission_denied: return "permission-denied";
        case InputErrorKind::realtime_denied: return "realtime-denied";
        case InputErrorKind::resource_exhausted: return "resource-exhausted";
        case InputErrorKind::stream_invalidated: return "stream-invalidated";
        case InputErrorKind::unsupported_config: return "unsupported-config";
        case InputErrorKind::unsupported_operation: return "unsupported-operation";
        case InputErrorKind::xrun: return "xrun";
        case InputErrorKind::backend_error: return "backend-error";
        case InputErrorKind::other: return "other";
    }
    return "other";
}

// A failed library call: its kind and the library's message.
struct InputError {
    InputErrorKind kind = InputErrorKind::other;
    std::string message;

    [[nodiscard]] std::string to_string() const { return message; }
};

struct BufferSizeRange {
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;
};

// One configuration family a device supports for input.
struct SupportedInputRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate_hz = 0;
    std::uint32_t max_sample_rate_hz = 0;
    std::optional<BufferSizeRange> buffer_size;  // none when the device does not say
    SampleFormat sample_format = SampleFormat::f32;
};

struct InputStreamConfig {
    std::uint32_t sample_rate_hz = 0;
    std::uint16_t channels = 0;
    std::optional<std::uint32_t> buffer_frames;  // none: the library's default
};

// One device buffer: interleaved samples of the stream's format.
struct InputData {
    std::span<const std::byte> bytes;
    SampleFormat sample_format = SampleFormat::f32;
};

// Host-clock instants in nanoseconds: when the callback runs, and when the buffer's first frame was
// captured (the callback instant less the buffer's duration and the device's input latency).
struct InputTimestamps {
    std::int64_t callback_instant_ns = 0;
    std::int64_t capture_instant_ns = 0;
};

// Realtime: runs on the device's audio thread once per buffer; must not block.
using InputDataCallback = std::function<void(const InputData&, const InputTimestamps&)>;
// Runs on a thread of the library, possibly while the data callback runs on the audio thread.
using InputErrorCallback = std::function<void(InputErrorKind)>;

// What an input stream handle drives; implemented by the library.
class InputStreamControl {
public:
    virtual ~InputStreamControl() = default;
    [[nodiscard]] virtual std::expected<void, InputError> play() = 0;
};

// A built input stream. Callbacks start with play(); dropping the handle stops the device and waits
// for a callback in progress, so no callback runs once the destructor has returned (a handle dropped
// from inside its own callback stops after that callback returns).
class InputStream {
public:
    explicit InputStream(std::unique_ptr<InputStreamControl> control) : control_(std::move(control)) {}

    [[nodiscard]] std::expected<void, InputError> play() { return control_->play(); }

private:
    std::unique_ptr<InputStreamControl> control_;
};

// A device of the host; an opaque reference that may outlive the device.
struct InputDevice {
    std::uint64_t handle = 0;

    friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// The library's default host. Any thread except the audio threads.
class AudioInputHost {
public:
    virtual ~AudioInputHost() = default;

    [[nodiscard]] virtual std::optional<InputDevice> default_input_device() = 0;
    [[nodiscard]] virtual std::expected<std::vector<InputDevice>, InputError> devices() = 0;
    [[nodiscard]] virtual bool supports_input(InputDevice device) = 0;
    // The text form of the device's id.
    [[nodiscard]] virtual std::expected<std::string, InputError> device_id(InputDevice device) = 0;
    // The device's description: its name.
    [[nodiscard]] virtual std::expected<std::string, InputError> device_name(InputDevice device) = 0;
    [[nodiscard]] virtual std::expected<std::vector<SupportedInputRange>, InputError>
    supported_input_ranges(InputDevice device) = 0;
    [[nodiscard]] virtual std::expected<InputStream, InputError> build_input_stream(
        InputDevice device, const InputStreamConfig& config, SampleFormat sample_format,
        InputDataCallback on_data, InputErrorCallback on_error) = 0;
};

}  // namespace tindervox::platform
