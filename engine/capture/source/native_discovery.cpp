// Native source discovery: record mapping and the input-device listing.
#include "engine/capture/source/native_discovery.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/capture/backend/input_format.h"
#include "engine/util/utf8.h"
#include "platform/api/platform.h"

namespace tindervox::capture::platform::macos::discovery {
namespace {

using identity::CaptureSource;
using identity::SourceKind;
using identity::SourceState;
using identity::StableSourceId;

// The text of a record field up to its NUL, ill-formed sequences replaced by U+FFFD.
std::string field_text(const char (&field)[256]) {
    // strnlen stops at the field's 256 bytes, so a field without a NUL yields all of them and
    // nothing past its end is read.
    const std::string_view raw(field, strnlen(field, sizeof field));
    if (util::is_valid_utf8(raw)) return std::string(raw);
    std::string text;
    // Reached only for ill-formed text, such as a name cut off inside a multi-byte character. The
    // size is at most 256, so the narrowing cast loses nothing.
    icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<std::int32_t>(raw.size())))
        .toUTF8String(text);
    return text;
}

SourceKind record_kind(std::uint8_t kind) noexcept {
    switch (kind) {
        case ::tindervox::platform::shim::source_record_kind_input_device: return SourceKind::InputDevice;
        case ::tindervox::platform::shim::source_record_kind_output_device: return SourceKind::OutputDevice;
        case ::tindervox::platform::shim::source_record_kind_system_mix: return SourceKind::SystemMix;
        default: return SourceKind::Application;
    }
}

// PermissionBlocked has no counterpart here, so a source built from a record never carries that
// state.
SourceState record_state(std::uint8_t state) noexcept {
    switch (state) {
        case ::tindervox::platform::shim::source_record_state_playing: return SourceState::Playing;
        case ::tindervox::platform::shim::source_record_state_silent: return SourceState::Silent;
        case ::tindervox::platform::shim::source_record_state_unavailable: return SourceState::Unavailable;
        default: return SourceState::Available;
    }
}

}  // namespace

AuditedCaptureSource audited_source_from_record(const tdv_source_record& record) {
    const SourceKind kind = record_kind(record.kind);
    const bool device = kind == SourceKind::InputDevice || kind == SourceKind::OutputDevice;
    std::string identifier = field_text(record.identifier);
    std::string name = field_text(record.name);
    // The identifier is copied, not moved, because it is needed again below. Without one, a device
    // with object id 57 gets "coreaudio-object:57" and an application with process id 312 gets
    // "pid:312".
    std::string key = !identifier.empty() ? identifier
                      : device            ? fmt::format("coreaudio-object:{}", record.object_id)
                                          : fmt::format("pid:{}", record.process_id);
    AuditedCaptureSource audited;
    CaptureSource& source = audited.source;
    source.identity = StableSourceId{std::move(key), kind, identity::Platform::Macos};
    source.name = !name.empty() ? std::move(name) : fmt::format("pid:{}", record.process_id);
    // A system mix keeps its identifier only as the key. An application without an identifier
    // leaves application_id unset, so its scopes are decided by its process id:
    // SelectedProcessOnly and ProcessLifetime.
    if (!identifier.empty()) {
        if (kind == SourceKind::Application) source.application_id = identifier;
        if (device) source.device_uid = identifier;
    }
    // Zero or below means no process; cast to unsigned, a value of -1 would otherwise turn into
    // 4294967295.
    if (record.process_id > 0) source.process_id = static_cast<std::uint32_t>(record.process_id);
    source.sample_rate_hz = record.sample_rate_hz;
    source.channels = record.channels;
    source.state = record_state(record.state);
    audited.process_start_time_ns = record.start_time_ns;
    return audited;
}

std::vector<AuditedCaptureSource> discover_sources_native_with_audit() {
    std::vector<tdv_source_record> records(native_discovery_capacity);
    const int filled = tdv_discover_sources(records.data(), static_cast<int>(records.size()));
    // Bounds the returned count before it is used as an index limit: -1 becomes 0 and 200 becomes
    // 128. A negative result therefore looks the same to the caller as an empty listing.
    const auto count = static_cast<std::size_t>(std::clamp(filled, 0, static_cast<int>(records.size())));
    std::vector<AuditedCaptureSource> sources;
    sources.reserve(count);
    for (std::size_t i = 0; i < count; ++i) sources.push_back(audited_source_from_record(records[i]));
    return sources;
}

std::vector<CaptureSource> discover_input_sources_native() {
    auto& input = ::tindervox::platform::current().audio_input;
    // Stays empty if the default device or its id cannot be read; the listing then goes on, with
    // no source put first.
    std::optional<std::string> default_id;
    if (const auto device = input.default_input_device()) {
        if (auto id = input.device_id(*device)) default_id = std::move(*id);
    }
    const auto devices = input.devices();
    if (!devices) return {};
    std::vector<CaptureSource> sources;
    for (const auto device : *devices) {
        if (!input.supports_input(device)) continue;
        auto id = input.device_id(device);
        auto name = input.device_name(device);
        const auto ranges = input.supported_input_ranges(device);
        // A device that fails one of these queries is skipped alone, and the others are still
        // listed.
        if (!id || !name || !ranges) continue;
        // Reduces the supported ranges to one configuration, whose rate and channel count the
        // source then reports. A device with no usable configuration is left out.
        const auto config = input_format::select_input_config(*ranges);
        if (!config) continue;
        CaptureSource source;
        // Copies the id, since the same string is moved into device_uid below.
        source.identity = StableSourceId{*id, SourceKind::InputDevice, identity::Platform::Macos};
        source.name = std::move(*name);
        source.device_uid = std::move(*id);
        source.sample_rate_hz = config->sample_rate_hz;
        source.channels = config->channels;
        source.state = SourceState::Available;
        sources.push_back(std::move(source));
    }
    // False for every source when there is no default id, which leaves plain name order.
    const auto is_default = [&](const CaptureSource& source) { return default_id && source.device_uid == default_id; };
    // When exactly one of the two is the default it goes first; otherwise names decide. With "Mic"
    // as default, "Webcam", "Aux" and "Mic" come out as "Mic", "Aux", "Webcam". The stable sort
    // keeps devices with equal names in the order the layer listed them.
    std::ranges::stable_sort(sources, [&](const CaptureSource& a, const CaptureSource& b) {
        if (is_default(a) != is_default(b)) return is_default(a);
        return a.name < b.name;
    });
    return sources;
}

}  // namespace tindervox::capture::platform::macos::discovery
