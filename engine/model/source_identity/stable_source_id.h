// The platform-independent identity of a capture source (platform, kind, stable key) and the 64-bit
// source id derived from it, which frames and recordings carry.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/ids.h"

namespace tindervox::capture::identity {

using graph::debug_form;
using graph::EnumName;
using graph::parse;
using graph::Platform;
using graph::to_text;

enum class SourceKind : std::uint8_t { Application, OutputDevice, InputDevice, SystemMix };

inline constexpr EnumName<SourceKind> source_kind_names[] = {
    {SourceKind::Application, "application", "Application"},
    {SourceKind::OutputDevice, "output-device", "OutputDevice"},
    {SourceKind::InputDevice, "input-device", "InputDevice"},
    {SourceKind::SystemMix, "system-mix", "SystemMix"},
};
constexpr std::span<const EnumName<SourceKind>> enum_names(SourceKind) noexcept { return source_kind_names; }

struct StableSourceId {
    std::string stable_key;
    SourceKind kind = SourceKind::Application;
    Platform platform = Platform::Unknown;

    // FNV-1a 64 over the platform's text form, a zero byte, the kind's text form, a zero byte and
    // the stable key: ("macos", "system-mix", "system:mix") is 0x604bdcc46e36b575.
    [[nodiscard]] std::uint64_t source_id() const noexcept;

    friend bool operator==(const StableSourceId&, const StableSourceId&) = default;
    friend std::strong_ordering operator<=>(const StableSourceId&, const StableSourceId&) = default;
};

// `StableSourceId { stable_key: "system:mix", kind: SystemMix, platform: Macos }`.
[[nodiscard]] std::string debug_form(const StableSourceId& id);

}  // namespace tindervox::capture::identity

template <>
struct std::hash<tindervox::capture::identity::StableSourceId> {
    std::size_t operator()(const tindervox::capture::identity::StableSourceId& id) const noexcept {
        return static_cast<std::size_t>(id.source_id());
    }
};
