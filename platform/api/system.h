// What the capture code asks of the operating system besides audio: the capture-device catalogue and
// microphone authorization, running applications, the host clock, process start times and names,
// and the OS version.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindervox::platform {

struct CaptureDeviceFormat {
    double sample_rate_hz = 0;
    std::uint32_t channels = 0;
};

// A microphone as the capture-device catalogue lists it.
struct CaptureDevice {
    std::string unique_id;
    std::string localized_name;
    bool connected = false;
    std::vector<CaptureDeviceFormat> formats;
};

// The platform's microphone authorization codes; other values may be reported as they are.
enum class MicrophoneAuthorization : std::int32_t {
    not_determined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// Any thread except audio threads.
class CaptureDeviceCatalogue {
public:
    virtual ~CaptureDeviceCatalogue() = default;
    [[nodiscard]] virtual std::vector<CaptureDevice> microphones() = 0;
    [[nodiscard]] virtual MicrophoneAuthorization microphone_authorization() = 0;
};

struct RunningApplication {
    std::int32_t pid = 0;
    std::string localized_name;  // empty when the application has none
    std::string bundle_id;       // empty when the application has none
};

// Any thread except audio threads.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    [[nodiscard]] virtual std::optional<RunningApplication> application_with_pid(std::int32_t pid) = 0;
    [[nodiscard]] virtual std::vector<RunningApplication> applications_with_bundle_id(
        std::string_view bundle_id) = 0;
};

// Nanoseconds = host time × numer ÷ denom.
struct Timebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

// Realtime-safe: may be called from audio threads.
class HostClock {
public:
    virtual ~HostClock() = default;
    // Monotonic host time in host-clock units: the time base of device timestamps.
    [[nodiscard]] virtual std::uint64_t host_time() = 0;
    // None when the timebase cannot be read.
    [[nodiscard]] virtual std::optional<Timebase> timebase() = 0;
    // The same clock in nanoseconds, whatever the timebase: the clock the capture timeline reads, so
    // that device timestamps and capture timestamps differ by a constant. Never decreases, even
    // when the platform replaces its clock (a simulated host switching to a hand-driven clock).
    [[nodiscard]] virtual std::uint64_t monotonic_ns() = 0;
};

// When a process started, as the OS records it. Only differences and equality are meaningful: the
// same pid with another start time is another process.
struct ProcessStartTime {
    std::uint64_t seconds = 0;
    std::uint32_t microseconds = 0;
};

// Any thread except audio threads.
class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;
    // None when no process has this pid or its record cannot be read.
    [[nodiscard]] virtual std::optional<ProcessStartTime> process_start_time(std::int32_t pid) = 0;
    // The process's short name; none when unknown.
    [[nodiscard]] virtual std::optional<std::string> process_name(std::int32_t pid) = 0;
};

struct OsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    friend auto operator<=>(const OsVersion&, const OsVersion&) = default;
};

// The first OS version with process taps.
inline constexpr OsVersion process_tap_minimum_os_version{14, 2, 0};

class OsInfo {
public:
    virtual ~OsInfo() = default;
    [[nodiscard]] virtual OsVersion os_version() = 0;
};

}  // namespace tindervox::platform
