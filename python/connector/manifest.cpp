// `_ConnectorManifest`: a connector's contract as Python code states it, checked in one fixed order
// (ports, node descriptor, readiness numbers, the manifest itself, its entries, the whole) so that
// the first fault in that order is the one reported.
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/connector/limits.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/connector/classes.h"
#include "python/connector/values.h"
#include "python/graph/contract.h"

namespace tindervox::python::pyconnector {

namespace {

using binding::ErrorKind;
using binding::PyError;
using binding::PyRef;
using binding::PyResult;
namespace manifest = ::tindervox::connector::manifest;
namespace limits = ::tindervox::connector::limits;

// The order is part of the contract: `convert_manifest` reads values by position, so 3 is
// `inputs`, 5 is `manifest_revision` and 11 is `requirements`. Moving a name means moving its
// index there too.
constexpr std::array<const char*, 12> manifest_names = {
    "operator_id",       "node_type_id",      "package_version",   "inputs",
    "configuration",     "manifest_revision", "startup_timeout_ms", "probe_interval_ms",
    "success_threshold", "failure_threshold", "capabilities",      "requirements",
};
// The 5 is the count of required arguments, `operator_id` to `configuration`. The seven after them
// may be left out and then reach `read_into` as null.
constexpr binding::Signature manifest_signature{"_ConnectorManifest", manifest_names, manifest_names.size(), 5};

// Holds the two texts between conversion and building. Conversion settles their types; whether the
// texts are acceptable is decided later by `ConnectorCapability::create`.
struct Capability {
    std::string id;
    std::string documentation;
};

// Fields follow the order of the Python tuple, with the flag in the middle: `requirement_of` reads
// items 0, 1 and 2 into them and `build_manifest` passes them on in the same order.
struct Requirement {
    std::string id;
    bool required = false;
    std::string documentation;
};

// The arguments as C++ values, so `build_manifest` needs no Python object. The initial values are
// the defaults for omitted arguments and have to agree with the signature text in `manifest_def`.
struct ManifestArguments {
    std::string operator_id;
    std::string node_type_id;
    std::string package_version;
    std::vector<graph::PortSpec> inputs;
    cfg::ConnectorConfigurationSchema configuration;
    std::uint32_t manifest_revision = 1;
    std::uint64_t startup_timeout_ms = 5000;
    std::uint64_t probe_interval_ms = 100;
    std::uint32_t success_threshold = 1;
    std::uint32_t failure_threshold = 1;
    std::vector<Capability> capabilities;
    std::vector<Requirement> requirements;
};

// A tuple of exactly `size` items, else "must be {expected}, not list" or "... not a tuple of length 3".
PyResult<void> check_tuple(PyObject* item, Py_ssize_t size, std::string_view expected) {
    // Subclasses of tuple, named tuples among them, pass this test; a list is refused even when
    // its items would fit. After both checks the callers may fetch items 0 to `size` - 1 by index.
    if (!PyTuple_Check(item)) return std::unexpected(binding::wrong_kind(expected, item));
    if (const Py_ssize_t given = PyTuple_Size(item); given != size) {
        return std::unexpected(
            PyError(ErrorKind::TypeError, fmt::format("must be {}, not a tuple of length {}", expected, given)));
    }
    return {};
}

// The item must already have passed `check_tuple`, because the index is not checked here.
// `PyTuple_GetItem` gives a borrowed reference, so there is nothing to release. A failure gets the
// label in front, as in "id: ...".
PyResult<std::string> text_item(PyObject* item, Py_ssize_t index, const char* label) {
    auto text = binding::to_string(PyTuple_GetItem(item, index));
    if (!text) return std::unexpected(binding::prefixed(std::string(label) + ": ", std::move(text.error())));
    return text;
}

// Items are read left to right and the first bad one ends the reading, so with both texts wrong
// the error names `id`.
PyResult<Capability> capability_of(PyObject* item) {
    if (auto shape = check_tuple(item, 2, "an (id, documentation) tuple"); !shape) {
        return std::unexpected(std::move(shape.error()));
    }
    auto id = text_item(item, 0, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto documentation = text_item(item, 1, "documentation");
    if (!documentation) return std::unexpected(std::move(documentation.error()));
    return Capability{std::move(*id), std::move(*documentation)};
}

PyResult<Requirement> requirement_of(PyObject* item) {
    if (auto shape = check_tuple(item, 3, "an (id, required, documentation) tuple"); !shape) {
        return std::unexpected(std::move(shape.error()));
    }
    auto id = text_item(item, 0, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto required = binding::to_bool(PyTuple_GetItem(item, 1));
    if (!required) return std::unexpected(binding::prefixed("required: ", std::move(required.error())));
    auto documentation = text_item(item, 2, "documentation");
    if (!documentation) return std::unexpected(std::move(documentation.error()));
    return Requirement{std::move(*id), *required, std::move(*documentation)};
}

// `convert` is a plain function pointer, so the caller picks the exact conversion, such as
// `to_uint<std::uint32_t>`, and its result type must match `out`. On failure `out` keeps its
// default and the error is tied to `name`.
template <class T>
PyResult<void> read_into(T& out, const char* name, PyObject* object, PyResult<T> (*convert)(PyObject*)) {
    if (object == nullptr) return {};  // the default already in `out`
    auto value = binding::argument(name, convert(object));
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

// Binds the item converter at compile time, which leaves a function of one argument. `read_into`
// needs that form, since `to_sequence` itself takes two arguments.
template <auto Item>
auto sequence_of(PyObject* object) -> decltype(binding::to_sequence(object, Item)) {
    return binding::to_sequence(object, Item);
}

// Settles types and integer widths only; the contract's own rules wait for `build_manifest`. With
// `startup_timeout_ms=0` and a capability given as a list, the list is reported, although the
// timeout comes earlier.
PyResult<ManifestArguments> convert_manifest(PyObject* args, PyObject* kwargs) {
    binding::Parsed<manifest_names.size()> parsed;
    if (auto matched = binding::parse_tuple(manifest_signature, args, kwargs, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    std::string texts[3];
    // The same index picks the name, the parsed value and the slot, which works because the three
    // texts are the first three entries of `manifest_names`. These arguments are required, so no
    // null check is needed.
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = binding::argument(manifest_names[i], binding::to_string(parsed[i]));
        if (!text) return std::unexpected(std::move(text.error()));
        texts[i] = std::move(*text);
    }
    // Both are converted ahead of the struct because they have no default to fall back on and are
    // moved into it at its creation.
    auto inputs = binding::argument("inputs", binding::to_sequence(parsed[3], pygraph::port_spec_of));
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    auto configuration = binding::argument("configuration", configuration_schema_of(parsed[4]));
    if (!configuration) return std::unexpected(std::move(configuration.error()));

    // The five numbers are not named here and so start from the struct's own defaults, for example
    // 5000 and 100 ms. The reads below replace those that were given.
    ManifestArguments out{
        .operator_id = std::move(texts[0]),
        .node_type_id = std::move(texts[1]),
        .package_version = std::move(texts[2]),
        .inputs = std::move(*inputs),
        .configuration = std::move(*configuration),
        .capabilities = {},
        .requirements = {},
    };
    // One at a time, in argument order, so the first wrong argument is the one reported.
    if (auto r = read_into(out.manifest_revision, "manifest_revision", parsed[5], binding::to_uint<std::uint32_t>); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = read_into(out.startup_timeout_ms, "startup_timeout_ms", parsed[6], binding::to_uint<std::uint64_t>); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = read_into(out.probe_interval_ms, "probe_interval_ms", parsed[7], binding::to_uint<std::uint64_t>); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = read_into(out.success_threshold, "success_threshold", parsed[8], binding::to_uint<std::uint32_t>); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = read_into(out.failure_threshold, "failure_threshold", parsed[9], binding::to_uint<std::uint32_t>); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = read_into(out.capabilities, "capabilities", parsed[10], sequence_of<capability_of>); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = read_into(out.requirements, "requirements", parsed[11], sequence_of<requirement_of>); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

// Gives errors from the engine's manifest code the same Python form as the checks written out in
// this unit.
PyError manifest_failure(const manifest::ConnectorManifestError& error) { return invalid_connector(error.to_string()); }

// Reads only the four numbers, as milliseconds and counts. The defaults 5000 and 100 pass; a
// timeout of 50 with the default interval of 100 fails, because the interval may not exceed the
// timeout.
PyResult<::tindervox::connector::readiness::ConnectorReadinessPolicy> readiness_of(const ManifestArguments& a) {
    constexpr auto max_timeout_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits::readiness_timeout_max).count();
    // The comparison is made on the unsigned numbers, before they become durations. The interval
    // needs no maximum of its own: it is bounded by the timeout, which has just been held to the
    // limit.
    if (a.startup_timeout_ms < 1 || a.startup_timeout_ms > static_cast<std::uint64_t>(max_timeout_ms) ||
        a.probe_interval_ms < 1 || a.probe_interval_ms > a.startup_timeout_ms) {
        return std::unexpected(invalid_connector("connector readiness timeout and probe interval must be finite and non-zero"));
    }
    const auto threshold_fits = [](std::uint32_t threshold) {
        return threshold >= 1 && threshold <= limits::readiness_threshold_max;
    };
    // Both thresholds share one message, so the error does not tell which of the two was out of
    // range. Zero is refused for either.
    if (!threshold_fits(a.success_threshold) || !threshold_fits(a.failure_threshold)) {
        return std::unexpected(invalid_connector("connector readiness thresholds must be finite and non-zero"));
    }
    // Both numbers are within a day by now, so the conversions cannot overflow.
    auto policy = ::tindervox::connector::readiness::ConnectorReadinessPolicy::create(
        std::chrono::milliseconds(a.startup_timeout_ms), std::chrono::milliseconds(a.probe_interval_ms),
        a.success_threshold, a.failure_threshold);
    // The policy may still refuse numbers that passed the checks above, and its reason then
    // becomes the message.
    if (!policy) return std::unexpected(invalid_connector(to_string(policy.error())));
    return *policy;
}

// Takes the arguments by value because their texts and lists are moved out step by step. The order
// of the steps decides which fault is reported when there are several.
PyResult<manifest::ConnectorManifest> build_manifest(ManifestArguments a) {
    // Has to run before the descriptor is created, since the ports are moved into it. An empty
    // list passes this loop.
    for (const auto& port : a.inputs) {
        if (port.direction() != graph::PortDirection::Input) {
            return std::unexpected(invalid_connector("connector manifest ports must all be inputs"));
        }
    }
    // `a.inputs` is moved from after this call and must not be read again. The text "Python
    // Connector" is the same for all manifests built here; the type id is what the caller chooses.
    auto descriptor = graph::NodeDescriptor::create(graph::NodeTypeId(a.node_type_id), "Python Connector",
                                                    std::move(a.inputs), {}, graph::ExecutionPartition::AsyncWorker,
                                                    graph::ExecutionSafety::AllocationAllowed, /*configurable=*/true);
    if (!descriptor) return std::unexpected(invalid_connector(to_string(descriptor.error())));
    // Works after the move above because it reads none of the moved fields. A bad port or
    // descriptor is therefore reported before a bad timeout.
    auto readiness = readiness_of(a);
    if (!readiness) return std::unexpected(std::move(readiness.error()));

    auto built = manifest::ConnectorManifest::create(a.manifest_revision, std::move(a.operator_id),
                                                     std::move(a.package_version), std::move(*descriptor),
                                                     std::move(a.configuration), *readiness);
    if (!built) return std::unexpected(manifest_failure(built.error()));
    // Each `with_` call consumes the manifest and returns it with the entry added, so its result
    // must be assigned back to `whole`. Entries go in as given, capabilities before requirements.
    auto whole = std::move(*built);
    for (auto& entry : a.capabilities) {
        auto capability = manifest::ConnectorCapability::create(std::move(entry.id), std::move(entry.documentation));
        if (!capability) return std::unexpected(manifest_failure(capability.error()));
        whole = std::move(whole).with_capability(std::move(*capability));
    }
    for (auto& entry : a.requirements) {
        auto requirement =
            manifest::ConnectorRequirement::create(std::move(entry.id), entry.required, std::move(entry.documentation));
        if (!requirement) return std::unexpected(manifest_failure(requirement.error()));
        whole = std::move(whole).with_requirement(std::move(*requirement));
    }
    // Comes last because `create` saw the manifest without its capabilities and requirements; only
    // now can it be checked with them in place.
    if (auto valid = whole.validate(); !valid) return std::unexpected(manifest_failure(valid.error()));
    return whole;
}

// The Python object is made after conversion and building have both succeeded, so a refused
// manifest leaves no half-filled instance behind.
PyObject* construct_manifest(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto arguments = convert_manifest(args, kwargs);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto built = build_manifest(std::move(*arguments));
        if (!built) return std::unexpected(std::move(built.error()));
        return binding::make_instance(type, std::move(*built));
    });
}

// Python takes the signature shown by `inspect` and `help` from the text before the `--` line, so
// that layout has to stay. The defaults are written by hand and follow `ManifestArguments`. No
// getters are listed.
const binding::TypeDef manifest_def{
    .spec_name = "tindervox._native._ConnectorManifest",
    .doc = "_ConnectorManifest(operator_id, node_type_id, package_version, inputs, configuration, "
           "manifest_revision=1, startup_timeout_ms=5000, probe_interval_ms=100, success_threshold=1, "
           "failure_threshold=1, capabilities=(), requirements=())\n--\n\n",
    .basicsize = sizeof(binding::Object<manifest::ConnectorManifest>),
    .construct = construct_manifest,
    .dealloc = binding::dealloc<manifest::ConnectorManifest>,
};

}  // namespace

// Stands outside the unnamed namespace so that it is the object declared in `classes.h`; the
// definition it is built from stays private to this file.
ClassSlot connector_manifest_class{manifest_def};

}  // namespace tindervox::python::pyconnector
