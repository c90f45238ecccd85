// Capture selectors, discovery, authorization before opening and the permission lifecycle. The
// capture layer owns discovery, identity and the snapshot's rules; this unit checks arguments, asks
// it, and names every value by its text.
#include "python/sources.h"

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/capture/authorization/authorization_snapshot.h"
#include "engine/capture/source/capture_source.h"
#include "engine/capture/source/source_discovery.h"
#include "engine/capture/source/source_query.h"
#include "engine/util/poisonable_mutex.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/values.h"
#include "python/binding/gil.h"
#include "python/binding/types.h"
#include "python/errors.h"

namespace tindervox::python::sources {

namespace {

using binding::convert_into;
using binding::computed_read_only;
using binding::end_of_getters;
using binding::PyRef;
using capture::authorization::ApplicationPolicy;
using capture::authorization::CaptureAuthorizationSnapshot;
using capture::authorization::OsPermission;
using capture::authorization::SessionGrant;
using capture::identity::CaptureSource;
using capture::identity::SourceKind;

// Gives Python the capture selectors, source discovery, the authorization snapshot and the
// permission lifecycle. A selector call parses and checks its arguments and stores a
// `SourceDeclaration`, which the session side later converts with `to_source`. `discover_sources`
// builds a checked query, runs it with the interpreter lock released and wraps the matches, each
// of which can then make a snapshot for a source not yet opened. A lifecycle object keeps the last
// permission and its epoch behind a mutex and reports changes between observations.
// `register_types` has to fill the shared type table before objects are made.
enum TypeIndex : std::size_t {
    SourceType,
    DiscoveredSourceType,
    AuthorizationSnapshotType,
    PermissionTransitionType,
    PermissionLifecycleType,
    // Stays last: it sizes `registered_types` and `type_defs` and bounds the registration loop. A
    // new type goes before it, with its definition at the same position.
    TypeCount,
};

// Null until `register_types` has passed each slot to `add_type`.
std::array<PyTypeObject*, TypeCount> registered_types{};

// Returns the slot as it is, so the result is null before registration.
PyTypeObject* type_at(TypeIndex index) { return registered_types[index]; }

// The value is taken by copy or move and then moved into the instance, so a caller that is
// finished with a large record can hand it over without copying.
template <class T>
PyResult<PyRef> make(TypeIndex index, T value) {
    return binding::make_instance(type_at(index), std::move(value));
}

// The result type cannot be deduced from an error, so callers name it, as in
// `fail<SourceDeclaration>`.
template <class T>
PyResult<T> fail(PyError error) {
    return std::unexpected(std::move(error));
}

// Only None means that there is no value. An empty Python string comes back as a present, empty
// text, and `build_query` treats it as a value that was given.
PyResult<std::optional<std::string>> to_optional_string(PyObject* object) {
    if (object == Py_None) {
        return std::optional<std::string>();
    }
    auto text = binding::to_string(object);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return std::optional(std::move(*text));
}

// Lets functions with the fast keyword calling form sit in a `PyMethodDef`. The cast drops the
// parameter list, so the compiler cannot check it; the entry's flags must name the form that the
// function really has.
template <class F>
constexpr PyCFunction fast(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---- Source

constexpr std::string_view application_name_label = "application name";
constexpr std::string_view bundle_id_label = "application bundle ID";
// Shared by the two selectors that take a stable key, so both describe a blank one in the same
// words.
constexpr std::string_view stable_id_label = "application stable ID";
constexpr std::string_view device_id_label = "microphone device ID";

// One static method: parses `names`, converts them with `build`, and wraps the declaration.
template <std::size_t N, class Build>
PyObject* selector(const char* function, const std::array<const char*, N>& names, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, Build&& build) {
    // The steps shared by the selectors run here, and `entry_object` turns their outcome into what
    // the interpreter expects.
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<N> parsed;
        // The count of names is given twice, which makes every argument of a selector required.
        const binding::Signature signature{function, names, N, N};
        if (auto result = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !result) {
            return std::unexpected(std::move(result.error()));
        }
        // Runs only after parsing succeeded, so the builder may read each position from 0 to N-1.
        // Domain checks are the builder's job; nothing is checked after it returns.
        PyResult<SourceDeclaration> declaration = build(parsed);
        if (!declaration) {
            return std::unexpected(std::move(declaration.error()));
        }
        return make(SourceType, std::move(*declaration));
    });
}

// The index picks the value and the name goes into the error. Nothing ties the two together, so
// callers must pass the pair as it stands in their name array.
template <std::size_t N>
PyResult<std::string> text_argument(const binding::Parsed<N>& parsed, std::size_t index, const char* name) {
    return binding::argument(name, binding::to_string(parsed[index]));
}

// Checks just the type and the 32-bit range, so 4294967296 fails here. Whether the number is
// acceptable as a process ID is left to `validate_process_id`, which the callers run afterwards.
template <std::size_t N>
PyResult<std::uint32_t> process_id_argument(const binding::Parsed<N>& parsed, std::size_t index) {
    return binding::argument("process_id", binding::to_uint<std::uint32_t>(parsed[index]));
}

// The order within each of these arrays fixes the index by which a builder reads the argument.
constexpr std::array<const char*, 1> name_names = {"name"};
constexpr std::array<const char*, 1> bundle_id_names = {"bundle_id"};
constexpr std::array<const char*, 1> process_id_names = {"process_id"};
constexpr std::array<const char*, 2> stable_id_names = {"platform", "stable_key"};
// The process ID comes first here, so platform and key sit at 1 and 2, not at 0 and 1 as in
// `stable_id_names`.
constexpr std::array<const char*, 3> process_instance_names = {"process_id", "platform", "stable_key"};
constexpr std::array<const char*, 1> device_id_names = {"device_id"};
// With no names the parser has nothing to match, so a call that passes an argument is refused.
constexpr std::array<const char*, 0> no_names = {};

// A text argument that must not be blank.
template <std::size_t N>
PyResult<std::string> nonblank(const binding::Parsed<N>& parsed, std::size_t index, const char* name,
                               std::string_view label) {
    // Two names are in play: `name` is the Python argument for conversion errors, `label` is the
    // wording for the blank-text error.
    auto text = text_argument(parsed, index, name);
    if (text) {
        // A failed conversion skips the check and is returned below unchanged, so the caller sees
        // the conversion's own error.
        if (auto valid = validate_nonempty(label, *text); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
    }
    return text;
}

// The name is only checked for being blank. No application is looked up, so a selector may name
// one that is not running.
PyObject* source_application(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return selector("application", name_names, args, nargs, kwnames, [](auto& parsed) -> PyResult<SourceDeclaration> {
        auto name = nonblank(parsed, 0, "name", application_name_label);
        if (!name) {
            return fail<SourceDeclaration>(std::move(name.error()));
        }
        return SourceDeclaration{SourceDeclaration::ApplicationName{std::move(*name)}};
    });
}

// Accepts any text that is not blank; the form of the bundle ID is not examined here.
PyObject* source_application_bundle_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return selector("application_bundle_id", bundle_id_names, args, nargs, kwnames,
                    [](auto& parsed) -> PyResult<SourceDeclaration> {
                        auto bundle_id = nonblank(parsed, 0, "bundle_id", bundle_id_label);
                        if (!bundle_id) {
                            return fail<SourceDeclaration>(std::move(bundle_id.error()));
                        }
                        return SourceDeclaration{SourceDeclaration::ApplicationBundleId{std::move(*bundle_id)}};
                    });
}

// Conversion comes first and the process ID rule second, so a wrong type and an unacceptable
// number are reported by different errors. The process itself is not looked up here.
PyObject* source_application_process_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return selector("application_process_id", process_id_names, args, nargs, kwnames,
                    [](auto& parsed) -> PyResult<SourceDeclaration> {
                        auto process_id = process_id_argument(parsed, 0);
                        if (!process_id) {
                            return fail<SourceDeclaration>(std::move(process_id.error()));
                        }
                        if (auto valid = validate_process_id(*process_id); !valid) {
                            return fail<SourceDeclaration>(std::move(valid.error()));
                        }
                        return SourceDeclaration{SourceDeclaration::ApplicationProcessId{*process_id}};
                    });
}

// Both arguments are converted to text before either is judged. A number passed as `stable_key` is
// therefore reported even when the platform text is unknown as well.
PyObject* source_application_stable_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return selector("application_stable_id", stable_id_names, args, nargs, kwnames,
                    [](auto& parsed) -> PyResult<SourceDeclaration> {
                        auto platform = text_argument(parsed, 0, "platform");
                        if (!platform) {
                            return fail<SourceDeclaration>(std::move(platform.error()));
                        }
                        auto stable_key = text_argument(parsed, 1, "stable_key");
                        if (!stable_key) {
                            return fail<SourceDeclaration>(std::move(stable_key.error()));
                        }
                        // The key is judged before the platform, so a blank key together with an
                        // unknown platform reports the key.
                        if (auto valid = validate_nonempty(stable_id_label, *stable_key); !valid) {
                            return fail<SourceDeclaration>(std::move(valid.error()));
                        }
                        // The declaration stores the parsed platform value and not the text, so
                        // `to_source` has nothing left to parse that could fail.
                        auto parsed_platform = parse_platform(*platform);
                        if (!parsed_platform) {
                            return fail<SourceDeclaration>(std::move(parsed_platform.error()));
                        }
                        // The key is moved only at this point, after the last check that could
                        // still need it.
                        return SourceDeclaration{
                            SourceDeclaration::ApplicationStableId{*parsed_platform, std::move(*stable_key)}};
                    });
}

// Converts all three arguments first, then judges process ID, key and platform in that order. An
// unacceptable process ID together with a platform that is not a string therefore reports the
// platform's type.
PyObject* source_application_process_instance(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    return selector(
        "application_process_instance", process_instance_names, args, nargs, kwnames,
        [](auto& parsed) -> PyResult<SourceDeclaration> {
            auto process_id = process_id_argument(parsed, 0);
            if (!process_id) {
                return fail<SourceDeclaration>(std::move(process_id.error()));
            }
            auto platform = text_argument(parsed, 1, "platform");
            if (!platform) {
                return fail<SourceDeclaration>(std::move(platform.error()));
            }
            auto stable_key = text_argument(parsed, 2, "stable_key");
            if (!stable_key) {
                return fail<SourceDeclaration>(std::move(stable_key.error()));
            }
            // From here on the arguments have the right types and only their values are judged.
            if (auto valid = validate_process_id(*process_id); !valid) {
                return fail<SourceDeclaration>(std::move(valid.error()));
            }
            if (auto valid = validate_nonempty(stable_id_label, *stable_key); !valid) {
                return fail<SourceDeclaration>(std::move(valid.error()));
            }
            auto parsed_platform = parse_platform(*platform);
            if (!parsed_platform) {
                return fail<SourceDeclaration>(std::move(parsed_platform.error()));
            }
            // Process ID and stable key are kept together, so the selector describes one
            // particular process of one particular application.
            return SourceDeclaration{SourceDeclaration::ApplicationProcessInstance{*process_id, *parsed_platform,
                                                                                   std::move(*stable_key)}};
        });
}

// Carries no data: which alternative the declaration holds says everything. The builder ignores
// its empty argument set.
PyObject* source_system_audio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return selector("system_audio", no_names, args, nargs, kwnames, [](auto&) -> PyResult<SourceDeclaration> {
        return SourceDeclaration{SourceDeclaration::SystemAudio{}};
    });
}

// Records the wish for the default device, not a device ID. `to_source` turns it into a microphone
// selector without an ID, so no device is picked at this point.
PyObject* source_microphone_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return selector("microphone_default", no_names, args, nargs, kwnames, [](auto&) -> PyResult<SourceDeclaration> {
        return SourceDeclaration{SourceDeclaration::MicrophoneDefault{}};
    });
}

// Only refuses a blank ID; whether such a device exists is not checked here.
PyObject* source_microphone_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return selector("microphone_id", device_id_names, args, nargs, kwnames,
                    [](auto& parsed) -> PyResult<SourceDeclaration> {
                        auto device_id = nonblank(parsed, 0, "device_id", device_id_label);
                        if (!device_id) {
                            return fail<SourceDeclaration>(std::move(device_id.error()));
                        }
                        return SourceDeclaration{SourceDeclaration::MicrophoneId{std::move(*device_id)}};
                    });
}

// `METH_STATIC` lets Python call these on the class without an instance. The interpreter then
// passes null as the first argument, which is why the selector functions leave that parameter
// unnamed.
constexpr int static_method = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// The signature texts have no `$self`, in keeping with the static flag. Names and order of the
// parameters are written by hand and must follow the name arrays above.
PyMethodDef source_methods[] = {
    {"application", fast(source_application), static_method, "application(name)\n--\n\n"},
    {"application_bundle_id", fast(source_application_bundle_id), static_method,
     "application_bundle_id(bundle_id)\n--\n\n"},
    {"application_process_id", fast(source_application_process_id), static_method,
     "application_process_id(process_id)\n--\n\n"},
    {"application_stable_id", fast(source_application_stable_id), static_method,
     "application_stable_id(platform, stable_key)\n--\n\n"},
    {"application_process_instance", fast(source_application_process_instance), static_method,
     "application_process_instance(process_id, platform, stable_key)\n--\n\n"},
    {"system_audio", fast(source_system_audio), static_method, "system_audio()\n--\n\n"},
    {"microphone_default", fast(source_microphone_default), static_method, "microphone_default()\n--\n\n"},
    {"microphone_id", fast(source_microphone_id), static_method, "microphone_id(device_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- DiscoveredSource

PyResult<std::uint64_t> parse_epoch(PyObject* value) { return binding::to_uint<std::uint64_t>(value); }

// An exact text of enumeration E, or the coded error.
template <class E>
PyResult<E> parse_text(const std::string& text, std::string_view code, std::string_view message) {
    // The error carries the caller's fixed message and does not repeat the rejected text.
    if (auto value = graph::parse<E>(text)) {
        return *value;
    }
    return std::unexpected(coded(ErrorKind::ValueError, code, message));
}

// Used through `parse_permission` by both `authorization_before_open` and the lifecycle, so an
// unknown permission gives the same error in both places.
constexpr std::string_view permission_code = "capture.invalid_permission_observation";
constexpr std::string_view permission_message = "permission observation is not recognized";

PyResult<OsPermission> parse_permission(const std::string& text) {
    return parse_text<OsPermission>(text, permission_code, permission_message);
}

// The positions 0 to 3 are used as bare numbers in `authorization_before_open`; moving a name here
// means changing the index there.
constexpr std::array<const char*, 4> authorization_names = {"os_permission", "application_policy", "session_grant",
                                                            "permission_epoch"};

// Combines the discovered source with what the caller says it observed. The method does not query
// the platform for a permission itself, so the snapshot is as current as its arguments.
PyObject* authorization_before_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<authorization_names.size()> parsed;
        // The closing 0 makes every argument optional; the starting values below then apply.
        const binding::Signature signature{"authorization_before_open", authorization_names,
                                           authorization_names.size(), 0};
        if (auto result = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !result) {
            return std::unexpected(std::move(result.error()));
        }
        // These starting values hold for arguments left out. The three texts pass through the same
        // parsers as a caller's text, so each must remain a recognized name. They are repeated in
        // the signature text of `discovered_source_methods`, which has to change with them.
        std::string os_permission = "not-observable";
        std::string application_policy = "not-observable";
        std::string session_grant = "not-evaluated";
        std::uint64_t permission_epoch = 1;
        // Each conversion runs only if the previous one succeeded, so the first bad argument in
        // signature order is the one reported.
        PyResult<void> converted = convert_into(os_permission, "os_permission", parsed[0], binding::to_string);
        if (converted) {
            converted = convert_into(application_policy, "application_policy", parsed[1], binding::to_string);
        }
        if (converted) {
            converted = convert_into(session_grant, "session_grant", parsed[2], binding::to_string);
        }
        if (converted) {
            converted = convert_into(permission_epoch, "permission_epoch", parsed[3], parse_epoch);
        }
        if (!converted) {
            return std::unexpected(std::move(converted.error()));
        }
        // Zero is refused even though it converts. The epochs of a lifecycle begin at 1, so a
        // value read from one passes.
        if (permission_epoch == 0) {
            return std::unexpected(coded(ErrorKind::ValueError, "capture.invalid_permission_epoch",
                                         "permission epoch must be greater than zero"));
        }
        // The texts are judged in the order grant, permission, policy, which differs from the
        // signature. If both the grant and the permission are unknown, the error is
        // `capture.invalid_session_grant`.
        auto grant = parse_text<SessionGrant>(session_grant, "capture.invalid_session_grant",
                                              "capture Session grant is not recognized");
        if (!grant) {
            return std::unexpected(std::move(grant.error()));
        }
        auto permission = parse_permission(os_permission);
        if (!permission) {
            return std::unexpected(std::move(permission.error()));
        }
        auto policy = parse_text<ApplicationPolicy>(application_policy, "capture.invalid_application_policy",
                                                    "application policy observation is not recognized");
        if (!policy) {
            return std::unexpected(std::move(policy.error()));
        }
        // `NotAttempted` records that no open has happened yet, so the snapshot cannot be taken
        // for the outcome of one.
        return make(AuthorizationSnapshotType,
                    CaptureAuthorizationSnapshot::from_open_observations(
                        binding::value_of<CaptureSource>(self), *grant, permission_epoch, *permission, *policy,
                        capture::authorization::OpenOutcome::NotAttempted));
    });
}

// The defaults shown here are only text for Python's help; the ones that take effect are the
// starting values inside `authorization_before_open`.
PyMethodDef discovered_source_methods[] = {
    {"authorization_before_open", fast(authorization_before_open), METH_FASTCALL | METH_KEYWORDS,
     "authorization_before_open($self, /, os_permission='not-observable', application_policy='not-observable', "
     "session_grant='not-evaluated', permission_epoch=1)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Flattens the nested identity into attributes of the source itself. The `stable_key` lambda
// spells out a reference as its return type, because a deduced one would copy the string before
// conversion. `source_id` and the two scope attributes are asked of the record on each read.
PyGetSetDef discovered_source_getters[] = {
    computed_read_only<CaptureSource, [](const CaptureSource& s) { return s.identity.platform; }>("platform"),
    computed_read_only<CaptureSource, [](const CaptureSource& s) { return s.identity.kind; }>("kind"),
    computed_read_only<CaptureSource,
                       [](const CaptureSource& s) -> const std::string& { return s.identity.stable_key; }>(
        "stable_key"),
    computed_read_only<CaptureSource, [](const CaptureSource& s) { return s.identity.source_id(); }>("source_id"),
    computed_read_only<CaptureSource, &CaptureSource::name>("name"),
    computed_read_only<CaptureSource, &CaptureSource::process_id>("process_id"),
    computed_read_only<CaptureSource, &CaptureSource::application_id>("application_id"),
    computed_read_only<CaptureSource, &CaptureSource::device_uid>("device_uid"),
    computed_read_only<CaptureSource, &CaptureSource::state>("state"),
    computed_read_only<CaptureSource, &CaptureSource::sample_rate_hz>("sample_rate_hz"),
    computed_read_only<CaptureSource, &CaptureSource::channels>("channel_count"),
    computed_read_only<CaptureSource, capture::authorization::identity_strength>("identity_strength"),
    computed_read_only<CaptureSource, [](const CaptureSource& s) { return s.selector_persistence_scope(); }>(
        "selector_persistence_scope"),
    computed_read_only<CaptureSource,
                       [](const CaptureSource& s) { return s.process_tree_scope(); }>("process_tree_scope"),
    end_of_getters,
};

// ---- CaptureAuthorizationSnapshot

using Snapshot = CaptureAuthorizationSnapshot;

// The nested scope is split into two attributes, `capture_scope` for its kind and
// `scope_stable_id` for the optional ID.
PyGetSetDef snapshot_getters[] = {
    computed_read_only<Snapshot, &Snapshot::capability>("capability"),
    computed_read_only<Snapshot, &Snapshot::os_permission>("os_permission"),
    computed_read_only<Snapshot, &Snapshot::application_policy>("application_policy"),
    computed_read_only<Snapshot, &Snapshot::session_grant>("session_grant"),
    computed_read_only<Snapshot, [](const Snapshot& s) { return s.capture_scope.kind; }>("capture_scope"),
    computed_read_only<Snapshot, [](const Snapshot& s) -> const std::optional<std::string>& {
        // The explicit reference return type of this lambda avoids copying the optional string on
        // each read.
        return s.capture_scope.scope_stable_id;
    }>("scope_stable_id"),
    computed_read_only<Snapshot, &Snapshot::identity_strength>("identity_strength"),
    computed_read_only<Snapshot, &Snapshot::permission_epoch>("permission_epoch"),
    computed_read_only<Snapshot, &Snapshot::observed_at_ns>("observed_at_ns"),
    computed_read_only<Snapshot, &Snapshot::open_outcome>("open_outcome"),
    end_of_getters,
};

// ---- CapturePermissionTransition and CapturePermissionLifecycle

enum class TransitionKind : std::uint8_t { PermissionRevoked, PermissionChanged };

// A new kind needs a row here as well; the array takes its size from the rows, so the compiler
// does not notice one left out.
constexpr graph::EnumName<TransitionKind> transition_kind_names[] = {
    {TransitionKind::PermissionRevoked, "permission-revoked", "PermissionRevoked"},
    {TransitionKind::PermissionChanged, "permission-changed", "PermissionChanged"},
};
// Called for the type of its argument alone; the value passed has no influence on the table
// returned.
constexpr std::span<const graph::EnumName<TransitionKind>> enum_names(TransitionKind) noexcept {
    return transition_kind_names;
}

// A plain record of one change, filled in by `lifecycle_observe` and independent of the lifecycle
// afterwards: later observations do not alter it.
struct PermissionTransition {
    TransitionKind kind = TransitionKind::PermissionChanged;
    OsPermission previous = OsPermission::NotObservable;
    OsPermission current = OsPermission::NotObservable;
    // The epoch after the change. The lifecycle starts at 1 and steps before reporting, so the
    // first transition carries 2.
    std::uint64_t permission_epoch = 0;
};

PyGetSetDef transition_getters[] = {
    computed_read_only<PermissionTransition, &PermissionTransition::kind>("kind"),
    computed_read_only<PermissionTransition, &PermissionTransition::previous>("previous"),
    computed_read_only<PermissionTransition, &PermissionTransition::current>("current"),
    computed_read_only<PermissionTransition, &PermissionTransition::permission_epoch>("permission_epoch"),
    end_of_getters,
};

// The mutex guards both fields together, so a reader holding it never sees a new permission with
// the old epoch.
struct LifecycleState {
    util::PoisonableMutex mutex;
    // Has no starting value, so `construct_lifecycle` must set it before the object reaches
    // Python.
    OsPermission current;
    // Goes up by one with each change of permission and stays put when the same permission is
    // observed again.
    std::uint64_t permission_epoch = 1;
};

// Owned through a pointer: the mutex cannot move into the object.
using Lifecycle = std::unique_ptr<LifecycleState>;

// The shared answer of `observe` and the getters once a holder of the mutex has failed. The state
// may then be half changed, so it is no longer handed out.
PyError lifecycle_unavailable() { return PyError(ErrorKind::ValueError, "capture permission state is unavailable"); }

constexpr std::array<const char*, 1> lifecycle_names = {"current"};

// Serves two calling forms: construction delivers a tuple and a dictionary, a method call delivers
// an argument vector. A non-null `tuple` selects the first form, so `lifecycle_observe` has to
// pass null there.
PyResult<std::string> current_argument(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames, PyObject* tuple, PyObject* kwargs) {
    binding::Parsed<1> parsed;
    // The function name is a parameter so that the constructor and `observe` each parse under
    // their own name.
    const binding::Signature signature{function, lifecycle_names, 1, 1};
    auto result = tuple != nullptr ? binding::parse_tuple(signature, tuple, kwargs, parsed.values)
                                   : binding::parse_fast(signature, args, nargs, kwnames, parsed.values);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return binding::argument("current", binding::to_string(parsed[0]));
}

// Checks the text completely before it allocates the state, so a failed construction leaves
// nothing behind.
PyObject* construct_lifecycle(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto text = current_argument("CapturePermissionLifecycle", nullptr, 0, nullptr, args, kwargs);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        auto current = parse_permission(*text);
        if (!current) {
            return std::unexpected(std::move(current.error()));
        }
        auto state = std::make_unique<LifecycleState>();
        // Needs no lock: the state is not yet reachable from any other thread.
        state->current = *current;
        // Uses the type handed in by the interpreter, not the one in `registered_types`.
        return binding::make_instance(type, std::move(state));
    });
}

// Compares the new permission with the stored one and returns a transition only if they differ.
// Starting at `Allowed` with epoch 1, a different value gives `PermissionRevoked` with epoch 2;
// the same value again gives None; returning to `Allowed` gives `PermissionChanged` with epoch 3.
PyObject* lifecycle_observe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        // The Python argument becomes a C++ string before the mutex is taken, so the locked part
        // does not touch Python objects.
        auto text = current_argument("observe", args, nargs, kwnames, nullptr, nullptr);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        LifecycleState& state = *binding::value_of<Lifecycle>(self);
        // Declared outside the locked block so that the change can be carried out of it and
        // wrapped after the mutex is released.
        std::optional<PermissionTransition> transition;
        {
            // Never contended while a holder waits for the interpreter lock: no Python code runs
            // under it.
            auto guard = state.mutex.lock();
            // Checked before the text is parsed, so a poisoned lifecycle reports itself as
            // unavailable even for an unknown permission.
            if (guard.poisoned()) {
                return std::unexpected(lifecycle_unavailable());
            }
            // An unknown text returns from here with permission and epoch untouched.
            auto current = parse_permission(*text);
            if (!current) {
                return std::unexpected(std::move(current.error()));
            }
            if (*current != state.current) {
                // Stores the new permission and yields the old one in a single step. The old value
                // is needed below to tell a revocation from another change.
                const OsPermission previous = std::exchange(state.current, *current);
                // Stops at the maximum instead of wrapping to 0, which `authorization_before_open`
                // would refuse. Changes observed after that are still reported, but with an
                // unchanged epoch.
                if (state.permission_epoch != std::numeric_limits<std::uint64_t>::max()) {
                    ++state.permission_epoch;
                }
                // Looking at the old value is enough: this branch runs only if the two differ, so
                // leaving `Allowed` means it no longer holds. A step from `Allowed` to
                // `NotObservable` counts as revoked too.
                const bool revoked = previous == OsPermission::Allowed;
                // The epoch is read after the increment and still under the mutex, so it belongs
                // to exactly this change.
                transition = PermissionTransition{
                    revoked ? TransitionKind::PermissionRevoked : TransitionKind::PermissionChanged, previous,
                    *current, state.permission_epoch};
            }
        }
        if (!transition) {
            return PyRef::borrow(Py_None);
        }
        // Creating the Python object comes after the mutex is released, as that step works with
        // the interpreter.
        return make(PermissionTransitionType, *transition);
    });
}

// Reads one field under the lifecycle's lock.
template <auto Field>
PyObject* lifecycle_getter(PyObject* self, void*) noexcept {
    // Each field named as template argument yields its own function with the signature that the
    // getter table needs.
    return binding::entry_object([&]() -> PyResult<PyRef> {
        LifecycleState& state = *binding::value_of<Lifecycle>(self);
        // The inner function copies the field and gives up the mutex on return, so the conversion
        // to Python below runs without it.
        auto value = [&]() -> std::optional<std::remove_cvref_t<decltype(state.*Field)>> {
            auto guard = state.mutex.lock();
            if (guard.poisoned()) {
                // An empty result can only mean a poisoned mutex, since a successful read always
                // holds a value.
                return std::nullopt;
            }
            return state.*Field;
        }();
        if (!value) {
            return std::unexpected(lifecycle_unavailable());
        }
        return binding::to_python(*value);
    });
}

PyMethodDef lifecycle_methods[] = {
    {"observe", fast(lifecycle_observe), METH_FASTCALL | METH_KEYWORDS, "observe($self, /, current)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Written out instead of using `computed_read_only`, because these reads take the mutex and can
// fail. The null after each getter is the absent setter, which makes the attribute read-only.
PyGetSetDef lifecycle_getters[] = {
    {"current", lifecycle_getter<&LifecycleState::current>, nullptr, nullptr, nullptr},
    {"permission_epoch", lifecycle_getter<&LifecycleState::permission_epoch>, nullptr, nullptr, nullptr},
    end_of_getters,
};

// ---- module functions

constexpr std::string_view query_code = "source.invalid_query";

// Gives the query errors built here one common code; the error for blank text comes from
// `validate_nonempty` instead.
PyError query_error(std::string_view message) { return coded(ErrorKind::ValueError, query_code, message); }

// Matches the kind text exactly and lets each kind decide about the value: `any` and `playing`
// refuse one, `application` and `stable-key` need one that is not blank, and `kind` needs a known
// source kind. The value is taken by copy or move so that the chosen branch can move the text
// onward.
PyResult<capture::query::SourceQuery> build_query(const std::string& kind, std::optional<std::string> value) {
    using capture::query::SourceQuery;
    // A superfluous value is an error, not ignored. Even an empty string counts as one, so `any`
    // with "" fails while `any` with None succeeds.
    const auto without_value = [&](SourceQuery query) -> PyResult<SourceQuery> {
        if (value) {
            return std::unexpected(query_error("this source query does not accept a value"));
        }
        return query;
    };
    // Moves the text out of `value`, which remains set but holds a moved-from string. It may
    // therefore be called only once per query, which holds because one branch runs.
    const auto required = [&]() -> PyResult<std::string> {
        if (!value) {
            return std::unexpected(query_error("this source query requires a value"));
        }
        return std::move(*value);
    };
    // Builds on `required`, so a value not given and a blank value lead to different errors.
    const auto nonblank_value = [&](std::string_view label) -> PyResult<std::string> {
        auto text = required();
        if (text) {
            if (auto valid = validate_nonempty(label, *text); !valid) {
                return std::unexpected(std::move(valid.error()));
            }
        }
        return text;
    };
    if (kind == "any") {
        return without_value(SourceQuery::Any{});
    }
    if (kind == "playing") {
        return without_value(SourceQuery::Playing{});
    }
    if (kind == "application") {
        auto text = nonblank_value("application query");
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        return SourceQuery(SourceQuery::Application{std::move(*text)});
    }
    if (kind == "stable-key") {
        auto text = nonblank_value("stable source key");
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        return SourceQuery(SourceQuery::StableKey{std::move(*text)});
    }
    // Uses `required` and not the blank check, since an empty text matches no source kind and ends
    // in the message below that lists the accepted ones.
    if (kind == "kind") {
        auto text = required();
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        if (auto source_kind = graph::parse<SourceKind>(*text)) {
            return SourceQuery(SourceQuery::Kind{*source_kind});
        }
        // The accepted texts are spelled out by hand, so a kind added to the engine's enumeration
        // has to be added to this message too.
        return std::unexpected(query_error("source kind must be application, output-device, input-device, or system-mix"));
    }
    // Reached for an unknown kind whether or not a value was given, so the kind is reported before
    // the value.
    return std::unexpected(query_error("query kind must be any, application, kind, stable-key, or playing"));
}

constexpr std::array<const char*, 2> discover_names = {"query_kind", "value"};

// Runs in three stages: arguments and query with the interpreter lock held, discovery without it,
// and the building of the list with it held again.
PyObject* discover_sources(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<discover_names.size()> parsed;
        const binding::Signature signature{"discover_sources", discover_names, discover_names.size(), 0};
        if (auto result = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !result) {
            return std::unexpected(std::move(result.error()));
        }
        // Together with the empty value below this makes a call without arguments ask for
        // everything; the signature text in `module_functions` shows the same defaults.
        std::string kind = "any";
        std::optional<std::string> value;
        PyResult<void> converted = convert_into(kind, "query_kind", parsed[0], binding::to_string);
        if (converted) {
            converted = convert_into(value, "value", parsed[1], to_optional_string);
        }
        if (!converted) {
            return std::unexpected(std::move(converted.error()));
        }
        // The query is checked before the platform is asked, so a malformed one fails without the
        // cost of listing sources.
        auto query = build_query(kind, std::move(value));
        if (!query) {
            return std::unexpected(std::move(query.error()));
        }
        // Declared outside the block so that the plain C++ results outlive it and can be wrapped
        // once the interpreter lock is back.
        std::vector<CaptureSource> matches;
        {
            // The platform may block while it lists processes and devices; no Python object is
            // touched meanwhile.
            binding::ReleaseLock released;
            // The qualified name is needed: the function of the same name in this namespace is the
            // Python entry point.
            matches = capture::query::resolve_query(*query, capture::query::discover_sources());
        }
        // The list is created at its final length with empty slots, which the loop then fills in
        // the order of the matches. No match gives an empty list, not an error.
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(matches.size())));
        if (!list) {
            return binding::pending();
        }
        for (std::size_t i = 0; i < matches.size(); ++i) {
            auto item = make(DiscoveredSourceType, std::move(matches[i]));
            // Leaving early drops the partly filled list, which releases the items already stored;
            // the slots still empty do no harm, as the interpreter skips them.
            if (!item) {
                return std::unexpected(std::move(item.error()));
            }
            // `PyList_SetItem` takes over the reference it is given, so the item must release its
            // own; otherwise the reference would be dropped twice.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
        }
        return list;
    });
}

// Listed with `METH_NOARGS`, so the interpreter itself refuses arguments and both parameters can
// go unused.
PyObject* application_capture_available(PyObject*, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        bool available = false;
        {
            // The lock is given up only within this block. The conversion to a Python object
            // follows after the block, where the lock is held again.
            binding::ReleaseLock released;
            available = capture::query::application_capture_available();
        }
        return binding::to_python(available);
    });
}

// Makes a fresh observation on each call and does not feed a lifecycle; the caller has to pass the
// result to `observe` if changes are to be tracked.
PyObject* microphone_permission_observation(PyObject*, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        // Only a starting value: the engine's answer replaces it inside the block.
        OsPermission permission = OsPermission::NotObservable;
        {
            binding::ReleaseLock released;
            permission = capture::query::microphone_permission_observation();
        }
        return binding::to_python(permission);
    });
}

// Not const, because the interpreter's API takes pointers to changeable entries. Its function
// objects keep pointing at their entry, so the table needs static storage.
PyMethodDef module_functions[] = {
    {"discover_sources", fast(discover_sources), METH_FASTCALL | METH_KEYWORDS,
     "discover_sources(query_kind='any', value=None)\n--\n\n"},
    {"application_capture_available", application_capture_available, METH_NOARGS,
     "application_capture_available()\n--\n\n"},
    {"microphone_permission_observation", microphone_permission_observation, METH_NOARGS,
     "microphone_permission_observation()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- registration

binding::TypeDef lifecycle_def() {
    // Starts from the common definition and adds a constructor, so Python code can create a
    // lifecycle directly from a permission text.
    binding::TypeDef def = binding::value_type<Lifecycle>("tindervox._native.CapturePermissionLifecycle", lifecycle_getters,
                                                 lifecycle_methods);
    def.doc = "CapturePermissionLifecycle(current)\n--\n\n";
    def.construct = construct_lifecycle;
    return def;
}

// The order must equal that of `TypeIndex`, since position i is registered into slot i. `Source`
// has no getters, so a selector exposes no attributes from a table here.
const binding::TypeDef type_defs[TypeCount] = {
    binding::value_type<SourceDeclaration>("tindervox._native.Source", nullptr, source_methods),
    binding::value_type<CaptureSource>("tindervox._native.DiscoveredSource", discovered_source_getters,
                              discovered_source_methods),
    binding::value_type<Snapshot>("tindervox._native.CaptureAuthorizationSnapshot", snapshot_getters, nullptr),
    binding::value_type<PermissionTransition>("tindervox._native.CapturePermissionTransition", transition_getters, nullptr),
    lifecycle_def(),
};

}  // namespace

// Copies the texts out of the declaration and leaves it unchanged, so one Python selector can be
// converted any number of times.
session::declaration::selector::Source SourceDeclaration::to_source() const {
    namespace selector = ::tindervox::session::declaration::selector;
    using capture::identity::StableSourceId;
    return std::visit(
        [](const auto& k) -> selector::Source {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ApplicationName>) {
                return selector::ApplicationName{k.name};
            } else if constexpr (std::is_same_v<K, ApplicationBundleId>) {
                return selector::ApplicationBundleId{k.bundle_id};
            } else if constexpr (std::is_same_v<K, ApplicationProcessId>) {
                return selector::ApplicationProcessId{k.process_id};
            } else if constexpr (std::is_same_v<K, ApplicationStableId>) {
                // The declaration stores just key and platform. The kind is filled in as
                // `Application` here, because both selectors that take a stable key describe
                // applications.
                return selector::ApplicationStableId{StableSourceId{k.stable_key, SourceKind::Application, k.platform}};
            } else if constexpr (std::is_same_v<K, ApplicationProcessInstance>) {
                return selector::ApplicationProcessInstance{
                    k.process_id, StableSourceId{k.stable_key, SourceKind::Application, k.platform}};
            } else if constexpr (std::is_same_v<K, SystemAudio>) {
                return selector::SystemAudio{};
            } else if constexpr (std::is_same_v<K, MicrophoneDefault>) {
                // An absent ID stands for the default device; the branch below passes the chosen
                // one to the same selector type.
                return selector::Microphone{std::nullopt};
            } else {
                // Takes whatever the tests above did not match, which is meant to be the
                // microphone ID. An alternative added later without its own branch ends up here
                // and compiles only if it has a `device_id`.
                return selector::Microphone{k.device_id};
            }
        },
        kind);
}

PyTypeObject* source_type() noexcept { return type_at(SourceType); }

// The pointer leads into the Python object itself, so it is valid only while the caller keeps a
// reference to that object.
PyResult<const SourceDeclaration*> declaration_of(PyObject* object) {
    auto instance = binding::to_instance(object, source_type());
    if (!instance) {
        return std::unexpected(std::move(instance.error()));
    }
    return &binding::value_of<SourceDeclaration>(*instance);
}

// Adds the types first and the module functions after them, so the type table is full before
// Python can call a function that makes objects. The first failure is returned at once, without
// taking back what was already added.
PyResult<void> register_types(PyObject* module) {
    for (std::size_t i = 0; i < TypeCount; ++i) {
        if (auto added = binding::add_type(module, type_defs[i], registered_types[i]); !added) {
            return added;
        }
    }
    // Walks up to the row whose name is null, so that closing row must stay at the end of
    // `module_functions`.
    for (PyMethodDef* function = module_functions; function->ml_name != nullptr; ++function) {
        if (auto added = binding::add_function(module, function); !added) {
            return added;
        }
    }
    return {};
}

namespace testing {

// Wraps a given record as `discover_sources` does with a match, but without asking the platform,
// so tests can choose each field.
PyResult<PyRef> discovered_source(CaptureSource source) { return make(DiscoveredSourceType, std::move(source)); }

// Leaves the mutex poisoned by letting an exception pass while the guard is held. Afterwards
// `observe` and both getters of that lifecycle answer with `lifecycle_unavailable`.
void poison_permission_lifecycle(PyObject* lifecycle) {
    try {
        // The guard needs a name: an unnamed one would be destroyed at the end of this statement,
        // before the exception is thrown.
        auto guard = binding::value_of<Lifecycle>(lifecycle)->mutex.lock();
        // Caught a few lines below, so the failure marks the mutex but does not reach the caller.
        throw std::runtime_error("lifecycle holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace testing

}  // namespace tindervox::python::sources
