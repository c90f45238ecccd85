// What one capture opens: the system mix, an application (by name or id, process, process instance
// or stable id) or an input device; and how a stem's declared source selector becomes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/model/source_identity/stable_source_id.h"
#include "engine/model/session/declaration/selector.h"

namespace tindervox::capture::selection {

// The system's default input device, or the device with this id (the audio-input layer's device id
// as source discovery lists it).
struct InputDeviceSelector {
    // None: the default device.
    std::optional<std::string> device_id;

    [[nodiscard]] bool is_default() const noexcept { return !device_id.has_value(); }

    friend bool operator==(const InputDeviceSelector&, const InputDeviceSelector&) = default;
};

// `Default` or `StableId("...")`.
[[nodiscard]] std::string debug_form(const InputDeviceSelector& selector);

class CaptureMode {
public:
    struct SystemMix {
        friend bool operator==(const SystemMix&, const SystemMix&) = default;
    };
    // Matched against application names and application ids alike.
    struct Application {
        std::string name_or_id;
        friend bool operator==(const Application&, const Application&) = default;
    };
    struct Process {
        std::uint32_t process_id = 0;
        friend bool operator==(const Process&, const Process&) = default;
    };
    struct ExactApplication {
        std::uint32_t process_id = 0;
        identity::StableSourceId stable_id;
        friend bool operator==(const ExactApplication&, const ExactApplication&) = default;
    };
    // Every process that currently carries the stable id.
    struct ExactApplicationStable {
        identity::StableSourceId stable_id;
        friend bool operator==(const ExactApplicationStable&, const ExactApplicationStable&) = default;
    };
    struct InputDevice {
        InputDeviceSelector selector;
        friend bool operator==(const InputDevice&, const InputDevice&) = default;
    };

    // Alternatives in tag order (the variant index is the tag).
    using Variant = std::variant<SystemMix, Application, Process, ExactApplication,
                                 ExactApplicationStable, InputDevice>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    CaptureMode(V&& variant) : variant_(std::forward<V>(variant)) {}  // implicit: each alternative is a mode

    [[nodiscard]] const Variant& variant() const noexcept { return variant_; }
    [[nodiscard]] std::size_t tag() const noexcept { return variant_.index(); }

    friend bool operator==(const CaptureMode&, const CaptureMode&) = default;

private:
    Variant variant_;
};

// The variant name with its data: `SystemMix`, `Application("Music")`, `Process(42)`,
// `ExactApplication { process_id: 42, stable_id: StableSourceId { ... } }`,
// `ExactApplicationStable { stable_id: ... }`, `InputDevice(Default)`, `InputDevice(StableId("x"))`.
[[nodiscard]] std::string debug_form(const CaptureMode& mode);

// The mode that opens a stem's declared source; selector fields are copied. Never fails.
[[nodiscard]] CaptureMode capture_mode(const session::declaration::selector::Source& source);

}  // namespace tindervox::capture::selection
