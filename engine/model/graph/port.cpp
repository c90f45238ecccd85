// Port validation and debug form.
#include "engine/model/graph/port.h"

#include <utility>

#include "engine/util/debug.h"
#include "engine/util/utf8.h"

namespace tindervox::graph {

// Checks the parts of a port before one is built, names the reason when they do not fit, and
// prints a finished port for debugging. Creation goes through a factory that returns either the
// port or the first failed check, since the constructor itself only stores what it is given.
std::string_view to_string(PortSpecError error) noexcept {
    switch (error) {
        case PortSpecError::EmptyName: return "port name cannot be empty";
        case PortSpecError::InvalidSignal: return "port SignalSpec is invalid";
        case PortSpecError::SignalMediaMismatch: return "port signal and media representation are incompatible";
    }
    // Reached only by a value that matches none of the cases above.
    return "invalid port spec error";
}

PortSpec::PortSpec(std::string name, PortDirection direction, SignalSpec signal, MediaCaps media,
                   PortMultiplicity multiplicity, bool required)
    : name_(std::move(name)),
      direction_(direction),
      signal_(std::move(signal)),
      media_(std::move(media)),
      multiplicity_(multiplicity),
      required_(required) {}

// The signal is validated before it is compared with the media, so a bad signal is reported as
// such and not as a mismatch. The arguments are moved only after all checks have passed.
util::Result<PortSpec, PortSpecError> PortSpec::create(std::string name, PortDirection direction, SignalSpec signal,
                                                       MediaCaps media, PortMultiplicity multiplicity, bool required) {
    if (util::is_blank(name)) return util::fail(PortSpecError::EmptyName);
    if (!signal.validate()) return util::fail(PortSpecError::InvalidSignal);
    if (!media.supports_signal(signal)) return util::fail(PortSpecError::SignalMediaMismatch);
    return PortSpec(std::move(name), direction, std::move(signal), std::move(media), multiplicity, required);
}

std::string debug_form(const PortSpec& port) {
    return util::DebugStruct("PortSpec")
        .field("name", util::debug_quote(port.name()))
        .field("direction", debug_form(port.direction()))
        .field("signal", debug_form(port.signal()))
        .field("media", debug_form(port.media()))
        .field("multiplicity", debug_form(port.multiplicity()))
        .field("required", port.required() ? "true" : "false")
        .finish();
}

}  // namespace tindervox::graph
