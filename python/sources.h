// Choosing what to capture from Python: the Python class Source (one capture selector), the sources
// the platform offers now with their authorization before opening, the platform's microphone and
// application-capture state, and the permission lifecycle an application reports changes to.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <variant>

#include "engine/capture/source/capture_source.h"
#include "engine/model/graph/ids.h"
#include "engine/model/session/declaration/selector.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::sources {

using binding::PyResult;

// The value behind a Source object. Texts are kept exactly as given.
struct SourceDeclaration {
    struct ApplicationName {
        std::string name;
    };
    struct ApplicationBundleId {
        std::string bundle_id;
    };
    struct ApplicationProcessId {
        std::uint32_t process_id = 0;
    };
    struct ApplicationStableId {
        graph::Platform platform = graph::Platform::Unknown;
        std::string stable_key;
    };
    struct ApplicationProcessInstance {
        std::uint32_t process_id = 0;
        graph::Platform platform = graph::Platform::Unknown;
        std::string stable_key;
    };
    struct SystemAudio {};
    struct MicrophoneDefault {};
    struct MicrophoneId {
        std::string device_id;
    };

    std::variant<ApplicationName, ApplicationBundleId, ApplicationProcessId, ApplicationStableId,
                 ApplicationProcessInstance, SystemAudio, MicrophoneDefault, MicrophoneId>
        kind;

    // The engine's selector, with copies of the texts.
    [[nodiscard]] ::tindervox::session::declaration::selector::Source to_source() const;
};

// The Source type once registered (null before).
[[nodiscard]] PyTypeObject* source_type() noexcept;
// The declaration of a Source object; any other object is the conversion's TypeError.
[[nodiscard]] PyResult<const SourceDeclaration*> declaration_of(PyObject* object);

// Adds the five classes, then the three functions.
[[nodiscard]] PyResult<void> register_types(PyObject* module);

namespace testing {
// A DiscoveredSource of a source the platform need not offer.
[[nodiscard]] PyResult<binding::PyRef> discovered_source(::tindervox::capture::identity::CaptureSource source);
// Leaves a CapturePermissionLifecycle's lock as a holder that failed would.
void poison_permission_lifecycle(PyObject* lifecycle);
}  // namespace testing

}  // namespace tindervox::python::sources
