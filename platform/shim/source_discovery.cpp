// Source discovery over the platform: the capture-device catalogue, the audio objects, running
// applications and process records, written into fixed records one after another.
#include "platform/shim/source_discovery.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/platform.h"
#include "platform/shim/process_tap.h"

namespace tindervox::platform::shim {
namespace {

// The first OS version whose capture-device catalogue lists microphones.
constexpr OsVersion catalogue_minimum_os_version{14, 0, 0};
// Stands in for a device's nominal rate when that cannot be read or is unusable. Catalogue
// microphones have no such fallback: without a usable format they are skipped.
constexpr std::uint32_t default_device_sample_rate_hz = 48000;
// Process records carry this fixed rate and the fixed channel count below; neither is read from
// the process's audio object.
constexpr std::uint32_t process_sample_rate_hz = 48000;
constexpr std::uint16_t process_channels = 2;
constexpr std::string_view unknown_process_name = "unknown";

// Upper bound for rates, so that converting an accepted double to 32 bits stays in range. A double
// holds 2^32 − 1 exactly.
constexpr double max_u32 = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

using TextField = char[256];

// Non-empty and short enough to be stored with its NUL: anything else counts as empty.
bool storable(std::string_view text) noexcept { return !text.empty() && text.size() < sizeof(TextField); }

// Text that does not fit is stored as empty, not cut short: 255 bytes are kept whole, 256 leave
// the field all zeros.
void store_text(TextField& field, std::string_view text) noexcept {
    std::memset(field, 0, sizeof(TextField));
    // Copies no terminator; the NUL comes from the zeroing above, which is why the length must
    // stay below the field size.
    if (storable(text)) std::memcpy(field, text.data(), text.size());
}

// Saturates at 65535. A plain cast would wrap, turning 65536 channels into 0.
std::uint16_t capped_channels(std::uint64_t channels) noexcept {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(channels, std::numeric_limits<std::uint16_t>::max()));
}

bool usable_rate(double rate_hz) noexcept { return std::isfinite(rate_hz) && rate_hz > 0 && rate_hz <= max_u32; }

// Hands out zeroed records; one that turns out unusable is not committed and its slot is reused.
class RecordWriter {
public:
    // The array stays the caller's. The capacity is trusted to match it, and tdv_discover_sources
    // rejects a null array or a capacity below 1 beforehand.
    RecordWriter(tdv_source_record* records, int capacity) noexcept : records_(records), capacity_(capacity) {}

    [[nodiscard]] bool full() const noexcept { return count_ >= capacity_; }
    [[nodiscard]] int count() const noexcept { return count_; }

    // Does no bounds check: call it only after full() returned false, or it writes past the array.
    // Until commit() it returns the same slot, zeroed again, so fields a caller leaves unset read
    // as 0.
    tdv_source_record& next() noexcept {
        tdv_source_record& record = records_[count_];
        std::memset(&record, 0, sizeof record);
        return record;
    }
    void commit() noexcept { ++count_; }

private:
    tdv_source_record* records_;
    int capacity_;
    int count_ = 0;
};

// Leaves object_id at 0, since the catalogue entries used here supply no audio object id. That is
// how these records differ from those of add_input_devices.
void add_catalogue_microphones(const Platform& platform, RecordWriter& writer) {
    for (const CaptureDevice& device : platform.capture_devices.microphones()) {
        if (writer.full()) return;
        if (!storable(device.unique_id)) continue;
        // Takes the first format in the device's own order that has a usable rate and at least one
        // channel, not the one with the highest rate.
        const auto format = std::ranges::find_if(device.formats, [](const CaptureDeviceFormat& f) {
            return usable_rate(f.sample_rate_hz) && f.channels > 0;
        });
        if (format == device.formats.end()) continue;
        tdv_source_record& record = writer.next();
        record.kind = source_record_kind_input_device;
        // A disconnected microphone is still listed, marked unavailable, and takes up a slot.
        record.state = device.connected ? source_record_state_available : source_record_state_unavailable;
        store_text(record.identifier, device.unique_id);
        // The unique id was checked above, so the fallback name always fits and is never empty.
        store_text(record.name, storable(device.localized_name) ? device.localized_name : device.unique_id);
        record.sample_rate_hz = static_cast<std::uint32_t>(format->sample_rate_hz);
        record.channels = capped_channels(format->channels);
        writer.commit();
    }
}

// Walks every audio device, outputs included, and keeps those whose input scope has channels. A
// device whose configuration or uid cannot be read is skipped, while a missing name or rate is
// replaced.
void add_input_devices(const Platform& platform, RecordWriter& writer) {
    AudioHardware& hardware = platform.audio_hardware;
    const auto devices =
        get_property_as<std::vector<AudioObjectId>>(hardware, system_audio_object, {PropertySelector::devices});
    if (!devices) return;
    for (const AudioObjectId device : *devices) {
        if (writer.full()) return;
        const auto configuration = get_property_as<StreamConfiguration>(
            hardware, device, {PropertySelector::stream_configuration, PropertyScope::input});
        if (!configuration || configuration->buffer_channels.empty()) continue;
        // Summed in 64 bits so that large buffer counts cannot wrap before the cap is applied.
        // Buffers of 2 and 1 channels give a 3-channel record.
        std::uint64_t channels = 0;
        for (const std::uint32_t buffer : configuration->buffer_channels) channels += buffer;
        if (channels == 0) continue;
        const auto uid = get_property_as<std::string>(hardware, device, {PropertySelector::device_uid});
        if (!uid || !storable(*uid)) continue;
        const auto name = get_property_as<std::string>(hardware, device, {PropertySelector::name});
        const auto rate = get_property_as<double>(hardware, device, {PropertySelector::nominal_sample_rate});
        tdv_source_record& record = writer.next();
        record.object_id = device;
        record.kind = source_record_kind_input_device;
        record.state = source_record_state_available;
        store_text(record.identifier, *uid);
        store_text(record.name, name && storable(*name) ? *name : *uid);
        // The fraction is dropped: 44100.5 is recorded as 44100.
        record.sample_rate_hz =
            rate && usable_rate(*rate) ? static_cast<std::uint32_t>(*rate) : default_device_sample_rate_hz;
        record.channels = capped_channels(channels);
        writer.commit();
    }
}

// The first usable of: the running application's name, the name of the first application with the
// bundle id, the process's own name, the bundle id; "unknown" when none is.
std::string process_display_name(const Platform& platform, std::int32_t pid, std::string_view bundle_id) {
    if (auto application = platform.applications.application_with_pid(pid);
        application && storable(application->localized_name)) {
        return std::move(application->localized_name);
    }
    if (!bundle_id.empty()) {
        auto applications = platform.applications.applications_with_bundle_id(bundle_id);
        if (!applications.empty() && storable(applications.front().localized_name)) {
            return std::move(applications.front().localized_name);
        }
    }
    if (auto name = platform.processes.process_name(pid); name && storable(*name)) return std::move(*name);
    // Returned without a length check: add_processes has already replaced an id too long to store
    // with an empty one.
    if (!bundle_id.empty()) return std::string(bundle_id);
    return std::string(unknown_process_name);
}

// Lists each process object whose pid can be read, playing or not. Other properties that are
// missing fall back to a default instead of dropping the process.
void add_processes(const Platform& platform, RecordWriter& writer) {
    AudioHardware& hardware = platform.audio_hardware;
    const auto objects = get_property_as<std::vector<AudioObjectId>>(hardware, system_audio_object,
                                                                      {PropertySelector::process_object_list});
    if (!objects) return;
    for (const AudioObjectId object : *objects) {
        if (writer.full()) return;
        const auto pid = get_property_as<std::int32_t>(hardware, object, {PropertySelector::process_pid});
        if (!pid) continue;
        auto bundle_id = get_property_as<std::string>(hardware, object, {PropertySelector::process_bundle_id});
        // An unusable bundle id becomes empty here, which leaves the record's identifier empty and
        // makes process_display_name skip both of its bundle id steps.
        const std::string bundle = bundle_id && storable(*bundle_id) ? std::move(*bundle_id) : std::string();
        // An unreadable running state counts as silent in the record below.
        const auto running = get_property_as<std::uint32_t>(hardware, object,
                                                            {PropertySelector::process_is_running_output});
        // Stored beside the pid so that a later process reusing the same pid can be told apart; 0
        // means the start time is unknown.
        const std::uint64_t start_time_ns = process_start_time_ns(platform.processes.process_start_time(*pid));
        const std::string name = process_display_name(platform, *pid, bundle);
        tdv_source_record& record = writer.next();
        record.object_id = object;
        record.process_id = *pid;
        record.kind = source_record_kind_application;
        record.state = running && *running != 0 ? source_record_state_playing : source_record_state_silent;
        store_text(record.identifier, bundle);
        store_text(record.name, name);
        record.sample_rate_hz = process_sample_rate_hz;
        record.channels = process_channels;
        record.start_time_ns = start_time_ns;
        writer.commit();
    }
}

}  // namespace
}  // namespace tindervox::platform::shim

extern "C" {

// Microphones go first and processes get the slots left over: with a capacity of 10 and 3
// microphones, at most 7 processes are listed. Returns the number of records filled; slots beyond
// it hold nothing meaningful.
int tdv_discover_sources(tdv_source_record* records, int capacity) {
    using namespace tindervox::platform;
    using namespace tindervox::platform::shim;
    if (records == nullptr || capacity < 1) return 0;
    // Declared outside the try block so that its count survives an exception, which must not cross
    // the C boundary.
    RecordWriter writer(records, capacity);
    try {
        const Platform& platform = current();
        if (platform.os.os_version() >= catalogue_minimum_os_version) add_catalogue_microphones(platform, writer);
        // The audio objects list the same microphones again, with object ids.
        if (writer.count() == 0) add_input_devices(platform, writer);
        add_processes(platform, writer);
    } catch (...) {
        // What was committed before the failure stays valid.
    }
    return writer.count();
}

std::int32_t tdv_microphone_authorization_status(void) {
    try {
        return static_cast<std::int32_t>(tindervox::platform::current().capture_devices.microphone_authorization());
    } catch (...) {
        // Outside the platform's codes: observed as unknown, never as "not determined", which
        // would let a capture go ahead.
        return -1;
    }
}

}  // extern "C"
