// A typed port of a node: its name, direction, signal contract, media and multiplicity. Ports exist
// only in validated form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/signal.h"
#include "engine/util/result.h"

namespace tindervox::graph {

enum class PortDirection : std::uint8_t { Input, Output };
enum class PortMultiplicity : std::uint8_t { One, Many };

inline constexpr EnumName<PortDirection> port_direction_names[] = {
    {PortDirection::Input, "input", "Input"},
    {PortDirection::Output, "output", "Output"},
};
inline constexpr EnumName<PortMultiplicity> port_multiplicity_names[] = {
    {PortMultiplicity::One, "one", "One"},
    {PortMultiplicity::Many, "many", "Many"},
};
constexpr std::span<const EnumName<PortDirection>> enum_names(PortDirection) noexcept { return port_direction_names; }
constexpr std::span<const EnumName<PortMultiplicity>> enum_names(PortMultiplicity) noexcept {
    return port_multiplicity_names;
}

// Why a port was refused, in check order. The signal error deliberately drops the inner reason.
enum class PortSpecError : std::uint8_t { EmptyName, InvalidSignal, SignalMediaMismatch };

[[nodiscard]] std::string_view to_string(PortSpecError error) noexcept;

class PortSpec {
public:
    // Checks, in order: a non-blank name (kept untrimmed), a valid signal, media that supports the
    // signal.
    [[nodiscard]] static util::Result<PortSpec, PortSpecError> create(std::string name, PortDirection direction,
                                                                      SignalSpec signal, MediaCaps media,
                                                                      PortMultiplicity multiplicity, bool required);

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] PortDirection direction() const noexcept { return direction_; }
    [[nodiscard]] const SignalSpec& signal() const noexcept { return signal_; }
    [[nodiscard]] const MediaCaps& media() const noexcept { return media_; }
    [[nodiscard]] PortMultiplicity multiplicity() const noexcept { return multiplicity_; }
    [[nodiscard]] bool required() const noexcept { return required_; }

    // Whether a signal of `signal` may travel through this port: the same class (with its format or
    // custom id), the same schema, and media that admit the class. The role plays no part.
    [[nodiscard]] bool admits(const SignalSpec& signal) const noexcept {
        return signal.signal_class == signal_.signal_class && signal.schema == signal_.schema &&
               media_.supports_signal(signal);
    }

    friend bool operator==(const PortSpec&, const PortSpec&) noexcept = default;

private:
    PortSpec(std::string name, PortDirection direction, SignalSpec signal, MediaCaps media,
             PortMultiplicity multiplicity, bool required);

    std::string name_;
    PortDirection direction_;
    SignalSpec signal_;
    MediaCaps media_;
    PortMultiplicity multiplicity_;
    bool required_;
};

// `PortSpec { name: "in", direction: Input, signal: SignalSpec { ... }, media: ..., multiplicity: One,
// required: true }`.
[[nodiscard]] std::string debug_form(const PortSpec& port);

}  // namespace tindervox::graph

template <>
struct fmt::formatter<tindervox::graph::PortSpecError> : tindervox::util::DisplayFormatter<tindervox::graph::PortSpecError> {
};
