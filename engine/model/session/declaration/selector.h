// What one capture stem captures: an application (by bundle id, process id, process instance,
// stable id or name), the system audio, or a microphone. Building a selector never fails; the draft
// checks it when it is frozen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/model/source_identity/stable_source_id.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/result.h"

namespace tindervox::session::declaration::selector {

struct ApplicationBundleId {
    std::string bundle_id;
    friend bool operator==(const ApplicationBundleId&, const ApplicationBundleId&) = default;
};
struct ApplicationProcessId {
    std::uint32_t process_id = 0;
    friend bool operator==(const ApplicationProcessId&, const ApplicationProcessId&) = default;
};
struct ApplicationProcessInstance {
    std::uint32_t process_id = 0;
    capture::identity::StableSourceId stable_id;
    friend bool operator==(const ApplicationProcessInstance&, const ApplicationProcessInstance&) = default;
};
struct ApplicationStableId {
    capture::identity::StableSourceId stable_id;
    friend bool operator==(const ApplicationStableId&, const ApplicationStableId&) = default;
};
struct ApplicationName {
    std::string name;
    friend bool operator==(const ApplicationName&, const ApplicationName&) = default;
};
struct SystemAudio {
    friend bool operator==(const SystemAudio&, const SystemAudio&) = default;
};
struct Microphone {
    // None: the default microphone.
    std::optional<std::string> device_id;
    friend bool operator==(const Microphone&, const Microphone&) = default;
};

class Source {
public:
    // Alternatives in their fixed order.
    using Variant = std::variant<ApplicationBundleId, ApplicationProcessId, ApplicationProcessInstance,
                                 ApplicationStableId, ApplicationName, SystemAudio, Microphone>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Source(V&& variant) : variant_(std::forward<V>(variant)) {}  // implicit: each alternative is a selector

    [[nodiscard]] const Variant& variant() const noexcept { return variant_; }

    // The first failed check of this variant as `InvalidSelector` with its fixed sentence.
    [[nodiscard]] util::Result<void, error::SessionError> validate() const;

    friend bool operator==(const Source&, const Source&) = default;

private:
    Variant variant_;
};

}  // namespace tindervox::session::declaration::selector
