// Endpoint manifests, their registration on a Session and the declarations of registered endpoints.
// Registration hands the engine two holders of the user's factory: the node definition the compiler
// asks to validate configurations, and the driver factory the endpoint runtime prepares from.
#include "python/endpoint_authoring/manifest.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/graph/node.h"
#include "engine/model/session/declaration/endpoint.h"
#include "engine/util/utf8.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/held_ref.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/endpoint_authoring/driver.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/graph/contract.h"
#include "python/graph/handles.h"
#include "python/graph/route.h"
#include "python/session.h"

namespace tindervox::python::endpoint_authoring {

namespace {

using binding::PyRef;
using pygraph::method_call;
namespace declaration_endpoint = ::tindervox::session::declaration::endpoint;

// Every error built by invalid_endpoint carries this code and only the message differs, so a blank
// ID, an empty port list and a refused descriptor look alike to a caller that matches on the code.
constexpr std::string_view invalid_contract_code = "endpoint.invalid_contract";

// The native value inside an `_EndpointManifest`. construct_manifest stores one only after
// build_manifest has accepted it, so the operator ID is not blank and the descriptor was created
// from at least one port, all of them inputs.
struct Manifest {
    std::string operator_id;
    graph::NodeDescriptor descriptor;

    // Read from the descriptor, which holds the manifest's only copy of the ID, so the two cannot
    // disagree.
    [[nodiscard]] std::string_view node_type_id() const noexcept { return descriptor.type_id().text(); }
};

// Identifiers only: it refers neither to the factory nor to the Session. session_id records where
// the registration was made, and declare_registered_endpoint compares it before it declares
// anything.
struct Registered {
    std::string operator_id;
    graph::NodeTypeId node_type_id;
    std::uint64_t session_id = 0;
};

// Null until register_manifest_types passes them to add_type. Afterwards the Session methods check
// their arguments against them and make results from them, so the types must be registered before
// those methods run.
PyTypeObject* manifest_type = nullptr;
PyTypeObject* registered_type = nullptr;

// ---- _EndpointManifest

constexpr std::array<const char*, 3> manifest_names = {"operator_id", "node_type_id", "inputs"};
constexpr binding::Signature manifest_signature{"_EndpointManifest", manifest_names, 3, 3};

// Stops at the first failed check, so a call with a blank operator ID and no inputs reports only
// the operator ID.
PyResult<Manifest> build_manifest(std::string operator_id, std::string node_type_id, std::vector<graph::PortSpec> inputs) {
    if (auto valid = validate_contract_id("operator ID", operator_id); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (auto valid = validate_contract_id("node type ID", node_type_id); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The direction loop below would pass an empty list without complaint, so emptiness needs its
    // own check.
    if (inputs.empty()) {
        return std::unexpected(invalid_endpoint("Endpoint manifest needs at least one input"));
    }
    for (const graph::PortSpec& port : inputs) {
        if (port.direction() != graph::PortDirection::Input) {
            return std::unexpected(invalid_endpoint("Endpoint manifest ports must all be inputs"));
        }
    }
    // Moves the port list away, so any check that reads `inputs` must stay above this call. The
    // type ID and the ports are all that varies between Python endpoints; the remaining arguments
    // are the same for each of them.
    auto descriptor =
        graph::NodeDescriptor::create(graph::NodeTypeId(node_type_id), "Python Endpoint", std::move(inputs), {},
                                      graph::ExecutionPartition::External, graph::ExecutionSafety::ExternalService, true);
    // Whatever else the descriptor refuses surfaces here, with its own text as the message of the
    // same coded ValueError.
    if (!descriptor) {
        return std::unexpected(invalid_endpoint(graph::to_string(descriptor.error())));
    }
    return Manifest{std::move(operator_id), std::move(*descriptor)};
}

// Converts the arguments one by one and returns at the first that fails, so build_manifest sees
// only native values and `type` gets an instance only for an accepted manifest.
PyObject* construct_manifest(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<manifest_names.size()> parsed;
        if (auto matched = binding::parse_tuple(manifest_signature, args, kwargs, parsed.values); !matched) {
            return std::unexpected(std::move(matched.error()));
        }
        auto operator_id = binding::argument("operator_id", binding::to_string(parsed[0]));
        if (!operator_id) return std::unexpected(std::move(operator_id.error()));
        auto node_type_id = binding::argument("node_type_id", binding::to_string(parsed[1]));
        if (!node_type_id) return std::unexpected(std::move(node_type_id.error()));
        // Each element becomes an engine port specification in a new vector, so changing the
        // Python sequence later does not alter the manifest.
        auto inputs = binding::argument("inputs", binding::to_sequence(parsed[2], pygraph::port_spec_of));
        if (!inputs) return std::unexpected(std::move(inputs.error()));
        auto manifest = build_manifest(std::move(*operator_id), std::move(*node_type_id), std::move(*inputs));
        if (!manifest) return std::unexpected(std::move(manifest.error()));
        return binding::make_instance(type, std::move(*manifest));
    });
}

PyResult<PyRef> manifest_node_type_id(const Manifest& manifest) { return binding::to_python(manifest.node_type_id()); }

PyGetSetDef manifest_getters[] = {
    binding::read_only<&Manifest::operator_id>("operator_id"),
    {"node_type_id", binding::computed<Manifest, manifest_node_type_id>, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// ---- _RegisteredEndpoint

PyResult<PyRef> registered_node_type_id(const Registered& registered) {
    return binding::to_python(registered.node_type_id.text());
}

PyGetSetDef registered_getters[] = {
    binding::read_only<&Registered::session_id>("session_id"),
    binding::read_only<&Registered::operator_id>("operator_id"),
    {"node_type_id", binding::computed<Registered, registered_node_type_id>, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// ---- Session.register_endpoint_provider

struct Registration {
    // Carried from `convert` to `work`. The two identifiers are kept beside the holders because
    // the result is built from them after both holders have been moved into the engine.
    std::string operator_id;
    graph::NodeTypeId node_type_id;
    std::shared_ptr<PythonEndpointDefinition> definition;
    std::shared_ptr<PythonEndpointFactory> factory;
};

// Keeps the descriptor's port order, since PythonEndpointFactory treats the position in this list
// as the order in which `prepare` hands inputs on. Ports `left` and `right` give exactly that
// sequence.
std::vector<std::string> input_names(const graph::NodeDescriptor& descriptor) {
    std::vector<std::string> names;
    for (const graph::PortSpec& port : descriptor.inputs()) {
        names.push_back(port.name());
    }
    return names;
}

constexpr std::array<const char*, 2> register_names = {"manifest", "factory"};
constexpr binding::Signature register_signature{"register_endpoint_provider", register_names, 2, 2};

// Split into three steps for session::forward: `convert` reads the Python arguments, `work` sees
// only the Session and the native Registration, and `wrap` builds the Python result. Code that
// touches the arguments belongs in `convert`.
PyObject* register_endpoint_provider(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<2>(register_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        session::SessionState& state = binding::value_of<session::SessionState>(self);
        auto convert = [&]() -> PyResult<Registration> {
            auto manifest = binding::argument("manifest", binding::to_instance(parsed[0], manifest_type));
            if (!manifest) return std::unexpected(std::move(manifest.error()));
            const Manifest& value = binding::value_of<Manifest>(*manifest);
            // Only the manifest's type is checked here. The factory is taken as it comes, without
            // a look at whether it has the methods the drivers will call.
            PyObject* factory = parsed[1];
            // Recorded for the Session, whose collection support sees through the engine to them.
            const binding::HeldRefOwner owner = state.draft->held_refs;
            // Definition and factory get a HeldRef each, so either can be released without regard
            // to the other. The manifest's fields are copied rather than moved because the Python
            // manifest remains usable and may be registered again.
            return Registration{
                value.operator_id,
                value.descriptor.type_id(),
                std::make_shared<PythonEndpointDefinition>(value.operator_id, value.descriptor,
                                                           binding::HeldRef::borrow(factory, owner)),
                std::make_shared<PythonEndpointFactory>(binding::HeldRef::borrow(factory, owner),
                                                        input_names(value.descriptor)),
            };
        };
        auto work = [](tindervox::Session& session, Registration& registration) -> PyResult<Registered> {
            // The operator ID is passed without a move because the Registered built below still
            // needs it; the two holders are given up here.
            auto registered = session.register_endpoint(registration.operator_id, std::move(registration.definition),
                                                        std::move(registration.factory));
            if (!registered) return std::unexpected(session_endpoint_error(std::move(registered.error())));
            // Reached only once the Session has accepted the endpoint, so a failed registration
            // yields no object that could be declared later.
            return Registered{registration.operator_id, registration.node_type_id, session.session_id()};
        };
        auto wrap = [](Registered registered) { return binding::make_instance(registered_type, std::move(registered)); };
        return session::forward(*state.draft, convert, work, wrap);
    });
}

// ---- Session.declare_registered_endpoint

struct Declaration {
    // A copy of the identifiers, so `work` does not have to go back to the Python object they came
    // from.
    Registered registered;
    // An ordered map: each key occurs once, and `work` adds the entries in ascending key order.
    std::map<std::string, std::string> configuration;
    graph::RouteSettings route_settings;
};

constexpr std::array<const char*, 3> declare_names = {"registered", "configuration", "route_settings"};
constexpr binding::Signature declare_signature{"declare_registered_endpoint", declare_names, 3, 3};

PyObject* declare_registered_endpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<3>(declare_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        session::SessionState& state = binding::value_of<session::SessionState>(self);
        auto convert = [&]() -> PyResult<Declaration> {
            auto registered = binding::argument("registered", binding::to_instance(parsed[0], registered_type));
            if (!registered) return std::unexpected(std::move(registered.error()));
            auto configuration = binding::argument("configuration", binding::to_string_map(parsed[1]));
            if (!configuration) return std::unexpected(std::move(configuration.error()));
            auto settings = binding::argument("route_settings", pygraph::route_settings_of(parsed[2]));
            if (!settings) return std::unexpected(std::move(settings.error()));
            return Declaration{binding::value_of<Registered>(*registered), std::move(*configuration),
                               std::move(*settings)};
        };
        auto work = [](tindervox::Session& session,
                       Declaration& declaration) -> PyResult<::tindervox::session::declaration::draft::EndpointHandle> {
            // Compared in `work`, where the Session is at hand, and before anything is moved out
            // of the declaration. A registration made on Session 7 and declared on Session 8 fails
            // here as 7 != 8.
            if (declaration.registered.session_id != session.session_id()) {
                return std::unexpected(coded(ErrorKind::ValueError, "endpoint.wrong_session",
                                             "registered Endpoint belongs to a different Session"));
            }
            declaration_endpoint::EndpointConfiguration configuration;
            for (auto& [key, value] : declaration.configuration) {
                // `with` is called on the moved configuration and its result assigned back;
                // without the assignment the entries gathered so far would be lost. An empty map
                // leaves the default configuration.
                configuration = std::move(configuration).with(key, std::move(value));
            }
            // The identifiers are copied and the route settings moved, so the declaration must not
            // be used for a second attempt after this.
            declaration_endpoint::EndpointDescriptor descriptor{
                declaration.registered.node_type_id, declaration.registered.operator_id, {},
                std::move(declaration.route_settings)};
            auto handle = session.endpoint(std::move(descriptor).with_configuration(std::move(configuration)));
            if (!handle) return std::unexpected(session_error(std::move(handle.error())));
            return std::move(*handle);
        };
        // python_endpoint takes the place of `wrap` and turns the engine's handle into the Python
        // object.
        return session::forward(*state.draft, convert, work, pygraph::python_endpoint);
    });
}

// Has no null entry at the end, unlike the getter tables: session_methods returns a span, which
// carries the length. A consumer must go by that length and not look for a terminator.
const PyMethodDef session_method_table[] = {
    {"register_endpoint_provider", pygraph::fast_method(register_endpoint_provider), pygraph::fast_call,
     "register_endpoint_provider($self, manifest, factory)\n--\n\n"},
    {"declare_registered_endpoint", pygraph::fast_method(declare_registered_endpoint), pygraph::fast_call,
     "declare_registered_endpoint($self, registered, configuration, route_settings)\n--\n\n"},
};

// Separate from the `_RegisteredEndpoint` definition because a manifest is constructed from Python
// and needs `construct` and a signature in its doc.
binding::TypeDef manifest_def() {
    binding::TypeDef def = binding::value_type<Manifest>("tindervox._native._EndpointManifest", manifest_getters);
    def.doc = "_EndpointManifest(operator_id, node_type_id, inputs)\n--\n\n";
    def.construct = construct_manifest;
    return def;
}

}  // namespace

// Judges the text and never trims it: " gain" is refused rather than turned into "gain", while a
// space inside, as in "my gain", passes.
PyResult<void> validate_contract_id(std::string_view label, std::string_view text) {
    if (util::is_blank(text) || util::has_surrounding_whitespace(text)) {
        return std::unexpected(invalid_endpoint(std::string(label) + " is invalid"));
    }
    return {};
}

PyError invalid_endpoint(std::string_view message) { return coded(ErrorKind::ValueError, invalid_contract_code, message); }

std::span<const PyMethodDef> session_methods() noexcept { return session_method_table; }

PyResult<void> register_manifest_types(PyObject* module) {
    // If this fails, the second type is not attempted and registered_type stays null.
    if (auto added = binding::add_type(module, manifest_def(), manifest_type); !added) {
        return added;
    }
    return binding::add_type(
        module, binding::value_type<Registered>("tindervox._native._RegisteredEndpoint", registered_getters), registered_type);
}

}  // namespace tindervox::python::endpoint_authoring
