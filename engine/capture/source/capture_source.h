// A capture source as discovery lists it (identity, name, application and device ids, process,
// format, state) and the two scope classifications hosts show for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/model/source_identity/stable_source_id.h"

namespace tindervox::capture::identity {

enum class SourceState : std::uint8_t { Available, Playing, Silent, Unavailable, PermissionBlocked };

inline constexpr EnumName<SourceState> source_state_names[] = {
    {SourceState::Available, "available", "Available"},
    {SourceState::Playing, "playing", "Playing"},
    {SourceState::Silent, "silent", "Silent"},
    {SourceState::Unavailable, "unavailable", "Unavailable"},
    {SourceState::PermissionBlocked, "permission-blocked", "PermissionBlocked"},
};
constexpr std::span<const EnumName<SourceState>> enum_names(SourceState) noexcept { return source_state_names; }

// Which processes a capture of the source follows.
enum class ProcessTreeScope : std::uint8_t {
    SelectedProcessOnly,
    SelectedProcessAndDescendants,
    ApplicationIdentity,
    NotApplicable,
};

inline constexpr EnumName<ProcessTreeScope> process_tree_scope_names[] = {
    {ProcessTreeScope::SelectedProcessOnly, "selected-process-only", "SelectedProcessOnly"},
    {ProcessTreeScope::SelectedProcessAndDescendants, "selected-process-and-descendants",
     "SelectedProcessAndDescendants"},
    {ProcessTreeScope::ApplicationIdentity, "application-identity", "ApplicationIdentity"},
    {ProcessTreeScope::NotApplicable, "not-applicable", "NotApplicable"},
};
constexpr std::span<const EnumName<ProcessTreeScope>> enum_names(ProcessTreeScope) noexcept {
    return process_tree_scope_names;
}

// How long a selector naming the source stays meaningful.
enum class SelectorPersistenceScope : std::uint8_t {
    ProcessLifetime,
    ApplicationIdentity,
    DeviceIdentity,
    SessionDefaultDevice,
    PlatformIdentity,
};

inline constexpr EnumName<SelectorPersistenceScope> selector_persistence_scope_names[] = {
    {SelectorPersistenceScope::ProcessLifetime, "process-lifetime", "ProcessLifetime"},
    {SelectorPersistenceScope::ApplicationIdentity, "application-identity", "ApplicationIdentity"},
    {SelectorPersistenceScope::DeviceIdentity, "device-identity", "DeviceIdentity"},
    {SelectorPersistenceScope::SessionDefaultDevice, "session-default-device", "SessionDefaultDevice"},
    {SelectorPersistenceScope::PlatformIdentity, "platform-identity", "PlatformIdentity"},
};
constexpr std::span<const EnumName<SelectorPersistenceScope>> enum_names(SelectorPersistenceScope) noexcept {
    return selector_persistence_scope_names;
}

struct CaptureSource {
    // Its key is the source's stable key ("system:mix").
    StableSourceId identity;
    std::string name;
    // Bundle id of an application source.
    std::optional<std::string> application_id;
    // Platform device uid of a device source.
    std::optional<std::string> device_uid;
    std::optional<std::uint32_t> process_id;
    std::uint32_t sample_rate_hz = 0;
    std::uint16_t channels = 0;
    SourceState state = SourceState::Available;

    // None when no scope applies (an application known by neither id nor process).
    [[nodiscard]] std::optional<ProcessTreeScope> process_tree_scope() const noexcept;
    // None for output devices and for applications known by neither id nor process.
    [[nodiscard]] std::optional<SelectorPersistenceScope> selector_persistence_scope() const noexcept;

    friend bool operator==(const CaptureSource&, const CaptureSource&) = default;
};

}  // namespace tindervox::capture::identity
