// The capture query module's platform observations, over the native discovery and the shim.
#include "engine/capture/source/source_discovery.h"

#include <algorithm>

#include "engine/capture/source/native_discovery.h"
#include "platform/shim/process_tap.h"
#include "platform/shim/source_discovery.h"

namespace tindervox::capture::query {
namespace {

using identity::CaptureSource;
using identity::SourceKind;

// Builds the list of capture sources in two passes: a fixed system-mix entry and the results of
// two native enumerations are gathered first, then filtered through same_source. The other two
// queries each turn the answer of one shim call into the engine's own terms. Nothing is kept
// between calls here, so each call asks the platform again, and the three queries can run in any
// order.
CaptureSource system_mix_source() {
    CaptureSource source;
    source.identity = identity::StableSourceId{"system:mix", SourceKind::SystemMix, identity::Platform::Macos};
    source.name = "System Mix";
    source.sample_rate_hz = 48000;
    source.channels = 2;
    source.state = identity::SourceState::Available;
    return source;
}

bool same_source(const CaptureSource& a, const CaptureSource& b) noexcept {
    return a.identity == b.identity && a.process_id == b.process_id;
}

}  // namespace

std::vector<CaptureSource> discover_sources() {
    namespace native = platform::macos::discovery;
    std::vector<CaptureSource> found;
    found.push_back(system_mix_source());
    for (auto& source : native::discover_input_sources_native()) found.push_back(std::move(source));
    for (auto& audited : native::discover_sources_native_with_audit()) {
        // Only application entries pass from this enumeration; the audit data around each source
        // is dropped.
        if (audited.source.identity.kind == SourceKind::Application) found.push_back(std::move(audited.source));
    }
    std::vector<CaptureSource> sources;
    sources.reserve(found.size());
    for (auto& source : found) {
        // Process id counts too: one identity under processes 10 and 11 gives two entries.
        if (std::ranges::none_of(sources, [&](const CaptureSource& kept) { return same_source(kept, source); })) {
            sources.push_back(std::move(source));
        }
    }
    return sources;
}

bool application_capture_available() { return tdv_process_tap_available() != 0; }

authorization::OsPermission microphone_permission_observation() {
    // The platform counts up from "not determined" to "authorized"; the permission codes count down.
    const std::int32_t status = tdv_microphone_authorization_status();
    if (status < 0 || status > 3) return authorization::OsPermission::NotObservable;
    // Status 0 becomes 3 and status 3 becomes 0; the cast depends on the enum keeping its numeric
    // order.
    return static_cast<authorization::OsPermission>(3 - status);
}

}  // namespace tindervox::capture::query
