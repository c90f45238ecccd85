// The three connector methods of Session: convert the arguments, then do the work on the engine
// session under the draft lock, then wrap the result.
#include "python/connector/session_methods.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/connector/bridges.h"
#include "python/connector/observations.h"
#include "python/connector/values.h"
#include "python/graph/arguments.h"
#include "python/graph/handles.h"
#include "python/graph/route.h"
#include "python/session.h"

namespace tindervox::python::pyconnector {

namespace {

namespace cfg = ::tindervox::connector::configuration;
using binding::PyRef;
using binding::PyResult;
using ::tindervox::connector::RegisteredConnector;
using ::tindervox::connector::manifest::ConnectorManifest;

// Gives a Python session its calls for registering a connector from a manifest and a factory, with
// or without a batch limit, and for declaring a registered connector with its configuration and
// route settings. Each method hands session::forward three callables that share one struct: the
// first fills it from the Python arguments, the second moves its members into the engine call, and
// the third makes the Python result. What the two register methods return is the first argument
// that declare_connector expects, so a registration has to come before a declaration.
constexpr std::array<const char*, 2> register_names = {"manifest", "factory"};
// The two numbers are how many arguments there are and how many must be given. They are equal in
// the three signatures here, so no argument is optional.
constexpr binding::Signature register_signature{"register_connector", register_names, 2, 2};
constexpr std::array<const char*, 3> worker_names = {"manifest", "factory", "maximum_batch_items"};
constexpr binding::Signature worker_signature{"register_connector_worker", worker_names, 3, 3};
constexpr std::array<const char*, 3> declare_names = {"registered", "configuration", "route_settings"};
constexpr binding::Signature declare_signature{"declare_connector", declare_names, 3, 3};

// Carries the converted arguments from the first step to the engine step. maximum_batch_items
// stays 0 for register_connector, which does not read it; the worker method fills it in.
struct Registration {
    ConnectorManifest manifest;
    PyRef factory;
    std::uint64_t maximum_batch_items = 0;
    // The draft the factory's references are recorded for.
    binding::HeldRefOwner owner = 0;
};

// N must equal the number of names in the signature, because the callers read the parsed values by
// position.
template <std::size_t N>
PyResult<binding::Parsed<N>> parsed_arguments(const binding::Signature& signature, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames) {
    binding::Parsed<N> parsed;
    if (auto matched = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    return parsed;
}

// Shared by both register methods. A manifest of the wrong type is reported under the argument's
// name, while the factory is taken as it is: nothing here checks that it can be called.
PyResult<Registration> registration(PyObject* manifest_object, PyObject* factory, binding::HeldRefOwner owner) {
    auto manifest = binding::argument("manifest", connector_manifest_of(manifest_object));
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    return Registration{.manifest = std::move(*manifest), .factory = PyRef::borrow(factory), .owner = owner};
}

PyObject* session_register_connector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        // The lambdas below capture the argument pointers by reference, which is sound because
        // they are used within this call.
        auto& state = binding::value_of<session::SessionState>(self);
        return session::forward(
            *state.draft,
            [&]() -> PyResult<Registration> {
                auto parsed = parsed_arguments<2>(register_signature, args, nargs, kwnames);
                if (!parsed) return std::unexpected(std::move(parsed.error()));
                return registration((*parsed)[0], (*parsed)[1], state.draft->held_refs);
            },
            [](tindervox::Session& session, Registration& r) {
                // The manifest and the factory are moved out, so the Registration is spent
                // afterwards and this step can run just once for each conversion.
                return register_connector(session, std::move(r.manifest), std::move(r.factory), r.owner);
            },
            python_registered_connector);
    });
}

PyObject* session_register_connector_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto& state = binding::value_of<session::SessionState>(self);
        return session::forward(
            *state.draft,
            [&]() -> PyResult<Registration> {
                auto parsed = parsed_arguments<3>(worker_signature, args, nargs, kwnames);
                if (!parsed) return std::unexpected(std::move(parsed.error()));
                // The batch limit is checked before the manifest is looked at.
                auto limit =
                    binding::argument("maximum_batch_items", binding::to_uint<std::uint64_t>((*parsed)[2]));
                if (!limit) return std::unexpected(std::move(limit.error()));
                // Tests the converted number and returns the refusal as it comes, without the
                // argument name that the conversion above adds to its own failures.
                if (auto checked = check_batch_limit(*limit); !checked) {
                    return std::unexpected(std::move(checked.error()));
                }
                auto made = registration((*parsed)[0], (*parsed)[1], state.draft->held_refs);
                // The limit is stored if the shared conversion succeeded; a failed result has no
                // Registration to write to and is returned unchanged.
                if (made) made->maximum_batch_items = *limit;
                return made;
            },
            [](tindervox::Session& session, Registration& r) {
                return register_worker_connector(session, std::move(r.manifest), std::move(r.factory),
                                                 r.maximum_batch_items, r.owner);
            },
            python_registered_connector);
    });
}

// The converted arguments of declare_connector, held by value so that the engine step needs none
// of the Python argument objects.
struct Declaration {
    RegisteredConnector registered;
    cfg::ConnectorConfiguration configuration;
    graph::RouteSettings route_settings;
};

PyObject* session_declare_connector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto& state = binding::value_of<session::SessionState>(self);
        return session::forward(
            *state.draft,
            [&]() -> PyResult<Declaration> {
                auto parsed = parsed_arguments<3>(declare_signature, args, nargs, kwnames);
                if (!parsed) return std::unexpected(std::move(parsed.error()));
                // The arguments are converted in the order of the signature and the first failure
                // is returned. If both `registered` and `configuration` have the wrong type, the
                // error names `registered`.
                auto registered = binding::argument("registered", registered_connector_of((*parsed)[0]));
                if (!registered) return std::unexpected(std::move(registered.error()));
                auto configuration = binding::argument("configuration", connector_configuration_of((*parsed)[1]));
                if (!configuration) return std::unexpected(std::move(configuration.error()));
                auto settings = binding::argument("route_settings", pygraph::route_settings_of((*parsed)[2]));
                if (!settings) return std::unexpected(std::move(settings.error()));
                // registered_connector_of gives a pointer to the registration inside the Python
                // object, so the double dereference copies it out. The other two results are
                // already separate values and are moved.
                return Declaration{**registered, std::move(*configuration), std::move(*settings)};
            },
            [](tindervox::Session& session, Declaration& d) {
                // The registration is passed without a move, while the configuration and the route
                // settings are given up to the engine call.
                return declare_connector(d.registered, session, std::move(d.configuration),
                                         std::move(d.route_settings));
            },
            pygraph::python_endpoint);
    });
}

// Each doc text starts with a signature closed by "--", the form from which CPython fills
// `__text_signature__`, so it must be kept in step with the name arrays above. The table has no
// null row at its end; its length travels with the span, and anything that passes it to CPython as
// a plain pointer has to add that row.
const PyMethodDef method_table[] = {
    {"declare_connector", pygraph::fast_method(session_declare_connector), pygraph::fast_call,
     "declare_connector($self, registered, configuration, route_settings)\n--\n\n"},
    {"register_connector", pygraph::fast_method(session_register_connector), pygraph::fast_call,
     "register_connector($self, manifest, factory)\n--\n\n"},
    {"register_connector_worker", pygraph::fast_method(session_register_connector_worker), pygraph::fast_call,
     "register_connector_worker($self, manifest, factory, maximum_batch_items)\n--\n\n"},
};

}  // namespace

// The span points at a static table, so it stays valid for the life of the program.
std::span<const PyMethodDef> session_methods() noexcept { return method_table; }

}  // namespace tindervox::python::pyconnector
