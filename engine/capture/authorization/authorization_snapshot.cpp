// Building authorization snapshots from a source and the outcome of opening it.
#include "engine/capture/authorization/authorization_snapshot.h"

#include "engine/model/timing/monotonic_clock.h"

namespace tindervox::capture::authorization {

// Grades how well a source is identified and builds the record of an attempt to open it. The grade
// depends on the source's kind first and then on which ids it carries. from_open_outcome derives
// scope, policy, grade and capability from the source and copies the remaining inputs;
// from_open_observations runs it and then replaces two of its results. No state is kept between
// calls, and the clock is the one input not passed in.
IdentityStrength identity_strength(const identity::CaptureSource& source) noexcept {
    using identity::SourceKind;
    switch (source.identity.kind) {
        case SourceKind::Application:
            // The pair has to be tested before the single ids, or a source with both would be
            // graded by one alone. With only a process id, the first two tests fail and the grade
            // is ProcessId.
            if (source.application_id && source.process_id) return IdentityStrength::ApplicationIdAndProcessId;
            if (source.application_id) return IdentityStrength::StableApplicationId;
            if (source.process_id) return IdentityStrength::ProcessId;
            return IdentityStrength::PlatformStableId;
        case SourceKind::InputDevice:
        case SourceKind::OutputDevice:
            return source.device_uid ? IdentityStrength::StableDeviceUid : IdentityStrength::PlatformStableId;
        // Ids that a system mix source happens to carry do not raise its grade.
        case SourceKind::SystemMix: return IdentityStrength::PlatformStableId;
    }
    return IdentityStrength::PlatformStableId;
}

// Starts from the member defaults, so a kind matching no case below would keep the system mix
// scope without an id and the NotApplicable policy.
CaptureAuthorizationSnapshot CaptureAuthorizationSnapshot::from_open_outcome(
    const identity::CaptureSource& source, SessionGrant session_grant, std::uint64_t permission_epoch,
    OpenOutcome open_outcome) {
    using identity::SourceKind;
    CaptureAuthorizationSnapshot snapshot;
    const std::string& key = source.identity.stable_key;
    switch (source.identity.kind) {
        case SourceKind::Application:
            // The key is copied into the scope, so the snapshot does not depend on the source's
            // lifetime.
            snapshot.capture_scope = {CaptureScopeKind::ExactApplication, key};
            snapshot.application_policy = ApplicationPolicy::NotObservable;
            break;
        case SourceKind::InputDevice:
            snapshot.capture_scope = {CaptureScopeKind::ExactInputDevice, key};
            snapshot.application_policy = ApplicationPolicy::NotApplicable;
            break;
        case SourceKind::OutputDevice:
            snapshot.capture_scope = {CaptureScopeKind::ExactOutputDevice, key};
            snapshot.application_policy = ApplicationPolicy::NotApplicable;
            break;
        case SourceKind::SystemMix:
            snapshot.capture_scope = {CaptureScopeKind::SystemMix, std::nullopt};
            snapshot.application_policy = ApplicationPolicy::NotApplicable;
            break;
    }
    // The qualifier is needed: inside this member function the plain name finds the data member,
    // which hides the free function.
    snapshot.identity_strength = authorization::identity_strength(source);
    // Looks at the source's state alone, not at the outcome: an open that ended in
    // PermissionDenied still reports Available unless the source is Unavailable.
    snapshot.capability = source.state == identity::SourceState::Unavailable ? CaptureCapability::Unavailable
                                                                             : CaptureCapability::Available;
    snapshot.os_permission = OsPermission::NotObservable;
    snapshot.session_grant = session_grant;
    snapshot.permission_epoch = permission_epoch;
    snapshot.open_outcome = open_outcome;
    // Stamps the moment the snapshot is built, which is after the open whose outcome is passed in.
    snapshot.observed_at_ns = timing::monotonic_timestamp_ns();
    return snapshot;
}

CaptureAuthorizationSnapshot CaptureAuthorizationSnapshot::from_open_observations(
    const identity::CaptureSource& source, SessionGrant session_grant, std::uint64_t permission_epoch,
    OsPermission os_permission, ApplicationPolicy application_policy, OpenOutcome open_outcome) {
    CaptureAuthorizationSnapshot snapshot = from_open_outcome(source, session_grant, permission_epoch, open_outcome);
    snapshot.os_permission = os_permission;
    // Replaces the policy derived from the kind whatever that kind is, so a caller passes
    // NotApplicable itself for a device or the system mix.
    snapshot.application_policy = application_policy;
    return snapshot;
}

}  // namespace tindervox::capture::authorization
