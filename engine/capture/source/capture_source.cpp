// Scope classifications of capture sources.
#include "engine/capture/source/capture_source.h"

#include <string_view>

namespace tindervox::capture::identity {
namespace {

// PipeWire keys name an application or node rather than one process, so they identify the
// application the way a bundle id does.
bool is_linux_application_key(const CaptureSource& source) noexcept {
    if (source.identity.platform != Platform::Linux) return false;
    const std::string_view key = source.identity.stable_key;
    return key.starts_with("pw-app:") || key.starts_with("pw-node:");
}

}  // namespace

std::optional<ProcessTreeScope> CaptureSource::process_tree_scope() const noexcept {
    if (identity.kind != SourceKind::Application) return ProcessTreeScope::NotApplicable;
    if (application_id || is_linux_application_key(*this)) return ProcessTreeScope::ApplicationIdentity;
    if (process_id) {
        // A Windows process capture includes the processes the selected one starts.
        return identity.platform == Platform::Windows ? ProcessTreeScope::SelectedProcessAndDescendants
                                                      : ProcessTreeScope::SelectedProcessOnly;
    }
    return std::nullopt;
}

std::optional<SelectorPersistenceScope> CaptureSource::selector_persistence_scope() const noexcept {
    switch (identity.kind) {
        case SourceKind::OutputDevice: return std::nullopt;
        case SourceKind::InputDevice:
            return device_uid ? SelectorPersistenceScope::DeviceIdentity
                              : SelectorPersistenceScope::SessionDefaultDevice;
        case SourceKind::SystemMix: return SelectorPersistenceScope::PlatformIdentity;
        case SourceKind::Application:
            if (application_id || is_linux_application_key(*this)) {
                return SelectorPersistenceScope::ApplicationIdentity;
            }
            if (process_id) return SelectorPersistenceScope::ProcessLifetime;
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tindervox::capture::identity
