// Debug forms of capture modes and the mapping from declared source selectors.
#include "engine/capture/selection/capture_mode.h"

#include <fmt/format.h>

#include "engine/model/graph/overloaded.h"
#include "engine/util/debug.h"

namespace tindervox::capture::selection {

// Renders capture modes as debug text and turns a declared source selector into the mode that
// opens it. Both work by visiting a variant with one handler per alternative, so an alternative
// added without a handler does not compile. The text of a device selector is also the inner part
// of the text of an input-device mode.
std::string debug_form(const InputDeviceSelector& selector) {
    // Only an absent id means the default device; an id that is present but empty still takes the
    // StableId branch.
    if (!selector.device_id) return "Default";
    return util::DebugTuple("StableId").field(util::debug_quote(*selector.device_id)).finish();
}

std::string debug_form(const CaptureMode& mode) {
    using M = CaptureMode;
    // std::visit needs the same return type from every handler, so SystemMix builds a std::string
    // rather than returning a bare literal.
    return std::visit(
        graph::detail::Overloaded{
            [](const M::SystemMix&) { return std::string("SystemMix"); },
            [](const M::Application& m) {
                return util::DebugTuple("Application").field(util::debug_quote(m.name_or_id)).finish();
            },
            [](const M::Process& m) {
                return util::DebugTuple("Process").field(fmt::format("{}", m.process_id)).finish();
            },
            [](const M::ExactApplication& m) {
                return util::DebugStruct("ExactApplication")
                    .field("process_id", fmt::format("{}", m.process_id))
                    .field("stable_id", identity::debug_form(m.stable_id))
                    .finish();
            },
            [](const M::ExactApplicationStable& m) {
                return util::DebugStruct("ExactApplicationStable")
                    .field("stable_id", identity::debug_form(m.stable_id))
                    .finish();
            },
            [](const M::InputDevice& m) {
                return util::DebugTuple("InputDevice").field(debug_form(m.selector)).finish();
            },
        },
        mode.variant());
}

CaptureMode capture_mode(const session::declaration::selector::Source& source) {
    namespace sel = session::declaration::selector;
    using M = CaptureMode;
    // Each handler names CaptureMode as its return type because the alternatives are different
    // structs and std::visit accepts only one type. Bundle ids and names both become Application,
    // so a bundle id and a name with the same text give equal modes.
    return std::visit(
        graph::detail::Overloaded{
            [](const sel::ApplicationBundleId& s) -> CaptureMode { return M::Application{s.bundle_id}; },
            [](const sel::ApplicationName& s) -> CaptureMode { return M::Application{s.name}; },
            [](const sel::ApplicationProcessId& s) -> CaptureMode { return M::Process{s.process_id}; },
            [](const sel::ApplicationProcessInstance& s) -> CaptureMode {
                // Keeps both ids, so the result never equals a plain Process mode with the same
                // process id.
                return M::ExactApplication{s.process_id, s.stable_id};
            },
            [](const sel::ApplicationStableId& s) -> CaptureMode {
                return M::ExactApplicationStable{s.stable_id};
            },
            [](const sel::SystemAudio&) -> CaptureMode { return M::SystemMix{}; },
            [](const sel::Microphone& s) -> CaptureMode {
                return M::InputDevice{InputDeviceSelector{s.device_id}};
            },
        },
        source.variant());
}

}  // namespace tindervox::capture::selection
