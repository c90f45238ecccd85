// CaptureAuthorizationSnapshot: how one capture source stands with permissions when it is opened
// (scope, capability, grants and policies, identity strength, outcome), for hosts to show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/capture/source/capture_source.h"
#include "engine/model/graph/enum_text.h"

namespace tindervox::capture::authorization {

using graph::EnumName;

// Defines the vocabulary of a capture authorization record and the record itself. Each enum comes
// with a table of its texts and an enum_names overload that returns that table, so generic code
// can reach the texts from the enum type alone. The snapshot combines these enums with a scope, an
// epoch and a time into a plain value that can be copied and compared. Its two static builders
// fill it from a capture source, and identity_strength supplies one of its fields.
enum class CaptureScopeKind : std::uint8_t { ExactApplication, ExactInputDevice, ExactOutputDevice, SystemMix };

// A row holds the value, its hyphenated text and its spelling in the code. The array takes its
// length from the rows, so a new enumerator without a row still compiles and has to be added by
// hand.
inline constexpr EnumName<CaptureScopeKind> capture_scope_kind_names[] = {
    {CaptureScopeKind::ExactApplication, "exact-application", "ExactApplication"},
    {CaptureScopeKind::ExactInputDevice, "exact-input-device", "ExactInputDevice"},
    {CaptureScopeKind::ExactOutputDevice, "exact-output-device", "ExactOutputDevice"},
    {CaptureScopeKind::SystemMix, "system-mix", "SystemMix"},
};
// The argument is unnamed and never read: its type picks the overload, so any value of the enum
// gives the same table.
constexpr std::span<const EnumName<CaptureScopeKind>> enum_names(CaptureScopeKind) noexcept {
    return capture_scope_kind_names;
}

// Unsupported is never produced by the snapshot constructors; hosts may report it themselves.
enum class CaptureCapability : std::uint8_t { Available, Unavailable, Unsupported };

inline constexpr EnumName<CaptureCapability> capture_capability_names[] = {
    {CaptureCapability::Available, "available", "Available"},
    {CaptureCapability::Unavailable, "unavailable", "Unavailable"},
    {CaptureCapability::Unsupported, "unsupported", "Unsupported"},
};
// The span refers to a namespace-scope constant, so it stays valid after the call.
constexpr std::span<const EnumName<CaptureCapability>> enum_names(CaptureCapability) noexcept {
    return capture_capability_names;
}

// The snapshot builders store the caller's value unchanged and never derive it from the source or
// the outcome.
enum class SessionGrant : std::uint8_t { GrantedByExplicitSelection, Denied, NotEvaluated };

inline constexpr EnumName<SessionGrant> session_grant_names[] = {
    {SessionGrant::GrantedByExplicitSelection, "granted-by-explicit-selection", "GrantedByExplicitSelection"},
    {SessionGrant::Denied, "denied", "Denied"},
    {SessionGrant::NotEvaluated, "not-evaluated", "NotEvaluated"},
};
constexpr std::span<const EnumName<SessionGrant>> enum_names(SessionGrant) noexcept { return session_grant_names; }

// NotObservable means a policy may exist but was not seen, as from_open_outcome reports for
// applications; NotApplicable is what it reports for devices and the system mix.
enum class ApplicationPolicy : std::uint8_t { Allowed, Denied, NotObservable, NotApplicable };

inline constexpr EnumName<ApplicationPolicy> application_policy_names[] = {
    {ApplicationPolicy::Allowed, "allowed", "Allowed"},
    {ApplicationPolicy::Denied, "denied", "Denied"},
    {ApplicationPolicy::NotObservable, "not-observable", "NotObservable"},
    {ApplicationPolicy::NotApplicable, "not-applicable", "NotApplicable"},
};
constexpr std::span<const EnumName<ApplicationPolicy>> enum_names(ApplicationPolicy) noexcept {
    return application_policy_names;
}

// How firmly the source's identity is known, strongest first.
enum class IdentityStrength : std::uint8_t {
    // The values rise as the identity gets weaker, from 0 here to 4 for PlatformStableId, so a
    // smaller value is the stronger one. Keep this order when adding a grade.
    ApplicationIdAndProcessId,
    StableApplicationId,
    ProcessId,
    // Given only to input and output devices that carry a uid.
    StableDeviceUid,
    // The fallback when a source carries none of the ids its kind is graded by, and the fixed
    // grade of the system mix.
    PlatformStableId,
};

inline constexpr EnumName<IdentityStrength> identity_strength_names[] = {
    {IdentityStrength::ApplicationIdAndProcessId, "application-id-and-process-id", "ApplicationIdAndProcessId"},
    {IdentityStrength::StableApplicationId, "stable-application-id", "StableApplicationId"},
    {IdentityStrength::ProcessId, "process-id", "ProcessId"},
    {IdentityStrength::StableDeviceUid, "stable-device-uid", "StableDeviceUid"},
    {IdentityStrength::PlatformStableId, "platform-stable-id", "PlatformStableId"},
};
constexpr std::span<const EnumName<IdentityStrength>> enum_names(IdentityStrength) noexcept {
    return identity_strength_names;
}

// Handed in by whoever tried the open; the snapshot does not check it against the capability or
// the permission, so the three can differ.
enum class OpenOutcome : std::uint8_t { NotAttempted, Succeeded, PermissionDenied, SourceUnavailable, BackendFailed };

inline constexpr EnumName<OpenOutcome> open_outcome_names[] = {
    {OpenOutcome::NotAttempted, "not-attempted", "NotAttempted"},
    {OpenOutcome::Succeeded, "succeeded", "Succeeded"},
    {OpenOutcome::PermissionDenied, "permission-denied", "PermissionDenied"},
    {OpenOutcome::SourceUnavailable, "source-unavailable", "SourceUnavailable"},
    {OpenOutcome::BackendFailed, "backend-failed", "BackendFailed"},
};
constexpr std::span<const EnumName<OpenOutcome>> enum_names(OpenOutcome) noexcept { return open_outcome_names; }

// Values other than NotObservable enter a snapshot only through from_open_observations, since
// from_open_outcome does not ask the system.
enum class OsPermission : std::uint8_t {
    Allowed,
    Denied,
    Restricted,
    NotDetermined,
    Revoked,
    NotObservable,
    NotApplicable,
};

// Several texts, such as "denied" and "not-observable", also occur in the application policy
// table, so a text identifies a value only together with its enum.
inline constexpr EnumName<OsPermission> os_permission_names[] = {
    {OsPermission::Allowed, "allowed", "Allowed"},
    {OsPermission::Denied, "denied", "Denied"},
    {OsPermission::Restricted, "restricted", "Restricted"},
    {OsPermission::NotDetermined, "not-determined", "NotDetermined"},
    {OsPermission::Revoked, "revoked", "Revoked"},
    {OsPermission::NotObservable, "not-observable", "NotObservable"},
    {OsPermission::NotApplicable, "not-applicable", "NotApplicable"},
};
constexpr std::span<const EnumName<OsPermission>> enum_names(OsPermission) noexcept {
    return os_permission_names;
}

// How firmly the source's identity is known from what it carries: its application and process ids,
// or its device uid.
[[nodiscard]] IdentityStrength identity_strength(const identity::CaptureSource& source) noexcept;

// What a grant covers: one application, one device, or the whole system mix (no stable id).
struct CaptureScope {
    CaptureScopeKind kind = CaptureScopeKind::SystemMix;
    // Holds the source's stable key for the three exact kinds and is empty for SystemMix. An empty
    // optional and an empty string compare as different scopes.
    std::optional<std::string> scope_stable_id;

    friend bool operator==(const CaptureScope&, const CaptureScope&) = default;
};

// Owns all its data, so it can outlive the source it was built from. A default-constructed one
// describes a system mix that nobody has tried to open yet.
struct CaptureAuthorizationSnapshot {
    CaptureScope capture_scope;
    // Stored as the caller gave it; the builders neither advance nor check it.
    std::uint64_t permission_epoch = 0;
    // On the session clock, from which each session's capture timeline starts.
    std::uint64_t observed_at_ns = 0;
    CaptureCapability capability = CaptureCapability::Available;
    SessionGrant session_grant = SessionGrant::NotEvaluated;
    ApplicationPolicy application_policy = ApplicationPolicy::NotApplicable;
    // The default is the weakest grade, so an unfilled snapshot does not overstate what is known.
    IdentityStrength identity_strength = IdentityStrength::PlatformStableId;
    OpenOutcome open_outcome = OpenOutcome::NotAttempted;
    OsPermission os_permission = OsPermission::NotObservable;

    // The OS permission is reported as not observable; the application policy follows the kind.
    [[nodiscard]] static CaptureAuthorizationSnapshot from_open_outcome(const identity::CaptureSource& source,
                                                                        SessionGrant session_grant,
                                                                        std::uint64_t permission_epoch,
                                                                        OpenOutcome open_outcome);

    // As from_open_outcome, with the OS permission and application policy the platform observed.
    [[nodiscard]] static CaptureAuthorizationSnapshot from_open_observations(
        const identity::CaptureSource& source, SessionGrant session_grant, std::uint64_t permission_epoch,
        OsPermission os_permission, ApplicationPolicy application_policy, OpenOutcome open_outcome);

    // Compares the observation time too, so two snapshots built from the same inputs at different
    // moments are unequal. Compare single fields to find out whether the authorization itself
    // changed.
    friend bool operator==(const CaptureAuthorizationSnapshot&, const CaptureAuthorizationSnapshot&) = default;
};

}  // namespace tindervox::capture::authorization
