// `_RouteSettings` and `_EndpointDescriptor`, and the conversions of configuration arguments.
#include "python/graph/route.h"

#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "engine/model/graph/compile/route_presets.h"
#include "engine/util/debug.h"
#include "engine/util/utf8.h"
#include "python/binding/values.h"
#include "python/graph/arguments.h"
#include "python/graph/classes.h"

namespace tindervox::python::pygraph {

namespace {

using binding::ErrorKind;
using binding::computed;
using binding::PyError;
namespace endpoint = declaration::endpoint;

// Carries values between Python arguments and the engine for two classes. The methods and getters
// of the settings class read the engine value held inside the Python object; a with_* method
// copies that value, changes one field and wraps the copy in a new object, so an existing settings
// object keeps what it had. Configuration passes two stages: this function turns each Python
// triple into an owned item, then node_configuration checks the keys and folds the items into one
// node configuration, for descriptors and operators alike. Failures travel upwards as the error
// side of PyResult, and each stage returns at its first one.
PyResult<ConfigurationItem> to_configuration_item(PyObject* item) {
    constexpr std::string_view expected = "a (key, value, sensitive) tuple";
    if (!PyTuple_Check(item)) {
        return std::unexpected(binding::wrong_kind(expected, item));
    }
    // With the length fixed at 3, the PyTuple_GetItem calls below cannot run out of range and
    // yield null. A pair such as ("rate", "48000") ends here with "not a tuple of length 2".
    if (const Py_ssize_t size = PyTuple_Size(item); size != 3) {
        return std::unexpected(
            PyError(ErrorKind::TypeError, fmt::format("must be {}, not a tuple of length {}", expected, size)));
    }
    // PyTuple_GetItem lends its result: the tuple keeps ownership of all three elements, so
    // nothing taken here is released.
    auto key = binding::to_string(PyTuple_GetItem(item, 0));
    if (!key) return std::unexpected(binding::prefixed("key: ", std::move(key.error())));
    PyObject* value = PyTuple_GetItem(item, 1);
    // Only the type is checked at this point. The text is not read until the flag after it is
    // known, because the flag decides which kind of storage receives it.
    if (!PyUnicode_Check(value)) {
        return std::unexpected(binding::prefixed("value: ", binding::wrong_kind("str", value)));
    }
    auto sensitive = binding::to_bool(PyTuple_GetItem(item, 2));
    if (!sensitive) return std::unexpected(binding::prefixed("sensitive: ", std::move(sensitive.error())));

    // Read in place, so a sensitive value is first copied into its wiped home.
    Py_ssize_t size = 0;
    // The bytes belong to the str object, so the view built on them must not outlive this call.
    // The size is fetched as well because a Python str may contain NUL characters, at which a
    // plain C string would end.
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    // A str holding a lone surrogate has no UTF-8 form. Python has then set its own exception
    // already, so no new error is built.
    if (text == nullptr) return binding::pending();
    const std::string_view view(text, static_cast<std::size_t>(size));
    // From here on the flag survives only as the alternative the variant holds; node_configuration
    // reads it back from there.
    if (*sensitive) {
        return ConfigurationItem{std::move(*key), util::SecretString(view)};
    }
    return ConfigurationItem{std::move(*key), std::string(view)};
}

// Inserts in order; a later key replaces an earlier one, wiping a sensitive predecessor. On a
// blank key everything inserted so far is dropped, and the secrets with it are wiped.
PyResult<graph::NodeConfig> node_configuration(std::vector<ConfigurationItem> items) {
    graph::NodeConfig config;
    for (auto& item : items) {
        // Keys are checked one at a time, just before their own insertion, so the first blank key
        // in sequence order is the one that ends the call.
        if (auto valid = validate_graph_text("configuration key", item.key); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        if (auto* secret = std::get_if<util::SecretString>(&item.value)) {
            // The configuration is given up as an rvalue for each insertion, so the result has to
            // be assigned back before the next item is handled.
            config = std::move(config).with_sensitive(item.key, std::move(*secret));
        } else {
            config = std::move(config).with(item.key, std::move(std::get<std::string>(item.value)));
        }
    }
    return config;
}

// ---- _RouteSettings ----

PyObject* realtime_audio(PyObject*, PyObject*) {
    // Registered as static and without arguments, so both parameters are ignored. Each call wraps
    // the engine's preset in a new Python object.
    return binding::entry_object([] { return python_route_settings(graph::compile::realtime_audio_route_preset()); });
}

PyObject* bounded_async(PyObject*, PyObject*) {
    return binding::entry_object([] { return python_route_settings(graph::compile::bounded_async_route_preset()); });
}

// Turns a policy's text form into its enumerator. The quoted text is appended directly to `what`,
// which is why the callers' wording ends in a space. Text that matches no enumerator becomes an
// invalid-contract error instead of falling back to a default.
template <class E>
PyResult<E> parse_policy(std::string_view what, std::string_view text) {
    if (auto value = graph::parse<E>(text)) {
        return *value;
    }
    return std::unexpected(invalid_contract(std::string(what) + util::debug_quote(text)));
}

// The signatures below point at these name arrays, and with_field takes a signature by reference
// as a template argument, which needs an object with static storage. Both therefore stay at
// namespace scope.
constexpr std::array<const char*, 1> media_name = {"media"};
constexpr std::array<const char*, 1> value_name = {"value"};
constexpr binding::Signature with_media_signature{"with_media", media_name, 1, 1};
constexpr binding::Signature with_copy_policy_signature{"with_copy_policy", value_name, 1, 1};
constexpr binding::Signature with_backpressure_signature{"with_backpressure", value_name, 1, 1};
constexpr binding::Signature with_jitter_signature{"with_jitter_budget_ms", value_name, 1, 1};
constexpr binding::Signature with_payload_signature{"with_max_payload_bytes", value_name, 1, 1};

// A `with_*` method: converts its one argument, then returns a changed copy of this value.
template <const binding::Signature& Signature, auto Convert, auto Apply>
PyObject* with_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(Signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        // The parameter's name comes from the signature, so a conversion failure is reported under
        // the same name that a keyword call uses.
        auto value = binding::argument(Signature.names[0], Convert(parsed[0]));
        if (!value) return std::unexpected(std::move(value.error()));
        // The copy is made only once the argument has converted, and Apply works on the copy
        // alone. A refused value therefore leaves self as it was.
        graph::RouteSettings changed = binding::value_of<graph::RouteSettings>(self);
        // A second way to fail, after the type has been accepted: set_copy_policy, for example,
        // gets a proper str here but may not know its text.
        if (auto applied = Apply(changed, std::move(*value)); !applied) {
            return std::unexpected(std::move(applied.error()));
        }
        return python_route_settings(std::move(changed));
    });
}

PyResult<std::string> string_value(PyObject* object) { return binding::to_string(object); }
// None becomes an empty optional; a number has to fit in 32 bits, so 4294967295 is the largest one
// accepted.
PyResult<std::optional<std::uint32_t>> optional_u32_value(PyObject* object) {
    return to_optional(object, binding::to_uint<std::uint32_t>);
}
PyResult<std::uint64_t> u64_value(PyObject* object) { return binding::to_uint<std::uint64_t>(object); }

// Cannot fail, yet returns a result like the other setters, because with_field tests what Apply
// returns in the same way for each of them.
PyResult<void> set_media(graph::RouteSettings& settings, graph::MediaCaps media) {
    settings.media = std::move(media);
    return {};
}

// Writes the field only after the text has parsed, so an unknown policy leaves the settings
// untouched and its error reaches with_field.
PyResult<void> set_copy_policy(graph::RouteSettings& settings, std::string text) {
    auto policy = parse_policy<graph::CopyPolicy>("unsupported copy policy ", text);
    if (!policy) return std::unexpected(std::move(policy.error()));
    settings.copy_policy = *policy;
    return {};
}

// Works as set_copy_policy does, but against the text forms of BackpressurePolicy; the two
// policies do not share a set of names.
PyResult<void> set_backpressure(graph::RouteSettings& settings, std::string text) {
    auto policy = parse_policy<graph::BackpressurePolicy>("unsupported backpressure policy ", text);
    if (!policy) return std::unexpected(std::move(policy.error()));
    settings.backpressure = *policy;
    return {};
}

// Overwrites the field even when the optional is empty, so with_jitter_budget_ms(None) clears a
// budget that the copied settings carried.
PyResult<void> set_jitter_budget(graph::RouteSettings& settings, std::optional<std::uint32_t> budget_ms) {
    settings.jitter_budget_ms = budget_ms;
    return {};
}

// Stores the number as given, zero included; the argument's conversion to 64 bits is the only
// limit applied on this path.
PyResult<void> set_max_payload(graph::RouteSettings& settings, std::uint64_t bytes) {
    settings.max_payload_bytes = bytes;
    return {};
}

// Each doc string opens with a call form followed by "--" and a blank line, the layout from which
// CPython derives __text_signature__. `$self` marks the bound parameter, so the two static methods
// have none. The all-null entry ends the table and must stay last.
PyMethodDef route_methods[] = {
    {"realtime_audio", realtime_audio, METH_NOARGS | METH_STATIC, "realtime_audio()\n--\n\n"},
    {"bounded_async", bounded_async, METH_NOARGS | METH_STATIC, "bounded_async()\n--\n\n"},
    {"with_media", fast_method(with_field<with_media_signature, media_caps_of, set_media>),
     fast_call, "with_media($self, media)\n--\n\n"},
    {"with_copy_policy", fast_method(with_field<with_copy_policy_signature, string_value, set_copy_policy>),
     fast_call, "with_copy_policy($self, value)\n--\n\n"},
    {"with_backpressure", fast_method(with_field<with_backpressure_signature, string_value, set_backpressure>),
     fast_call, "with_backpressure($self, value)\n--\n\n"},
    {"with_jitter_budget_ms",
     fast_method(with_field<with_jitter_signature, optional_u32_value, set_jitter_budget>),
     fast_call, "with_jitter_budget_ms($self, value)\n--\n\n"},
    {"with_max_payload_bytes", fast_method(with_field<with_payload_signature, u64_value, set_max_payload>),
     fast_call, "with_max_payload_bytes($self, value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

using Settings = graph::RouteSettings;

// No entry has a setter, so these attributes are read-only in Python and the with_* methods are
// the way to a different value. Loss, clock, delivery, observability and latency_budget_ms have no
// such method: a copy made by with_* carries them over unchanged. Media goes through `computed`
// because it has to be wrapped in its own Python class, while the others are read from the member
// directly.
PyGetSetDef route_getters[] = {
    {"media", computed<Settings, [](const Settings& s) { return python_media_caps(s.media); }>, nullptr, nullptr,
     nullptr},
    {"copy_policy", binding::attribute<&Settings::copy_policy>, nullptr, nullptr, nullptr},
    {"backpressure", binding::attribute<&Settings::backpressure>, nullptr, nullptr, nullptr},
    {"loss", binding::attribute<&Settings::loss>, nullptr, nullptr, nullptr},
    {"clock", binding::attribute<&Settings::clock>, nullptr, nullptr, nullptr},
    {"delivery", binding::attribute<&Settings::delivery>, nullptr, nullptr, nullptr},
    {"observability", binding::attribute<&Settings::observability>, nullptr, nullptr, nullptr},
    {"latency_budget_ms", binding::attribute<&Settings::latency_budget_ms>, nullptr, nullptr, nullptr},
    {"jitter_budget_ms", binding::attribute<&Settings::jitter_budget_ms>, nullptr, nullptr, nullptr},
    {"max_payload_bytes", binding::attribute<&Settings::max_payload_bytes>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Names no construct function, unlike descriptor_def; instances come from python_route_settings,
// which the presets and the with_* methods call. The size and the dealloc function must name the
// same engine type, since one reserves the room for the value that the other destroys.
const binding::TypeDef route_def{
    .spec_name = "tindervox._native._RouteSettings",
    .basicsize = sizeof(binding::Object<graph::RouteSettings>),
    .dealloc = binding::dealloc<graph::RouteSettings>,
    .getters = route_getters,
    .methods = route_methods,
};

// ---- _EndpointDescriptor ----

constexpr std::array<const char*, 4> descriptor_names = {"node_type_id", "operator_id", "configuration",
                                                         "route_settings"};
// The closing 3 agrees with the doc string in descriptor_def: three arguments have no default, and
// route_settings may be left out. Change the two together.
constexpr binding::Signature descriptor_signature{"_EndpointDescriptor", descriptor_names, descriptor_names.size(), 3};

// Converts all four arguments in order before it checks the content of one. A wrong type is thus
// reported ahead of a blank text: ("", "op", 5) fails on the configuration, not on the empty node
// type. Among the content checks the node type comes first, then the operator id, then the
// configuration keys.
PyResult<endpoint::EndpointDescriptor> build_descriptor(PyObject* args, PyObject* kwargs) {
    binding::Parsed<descriptor_names.size()> parsed;
    if (auto matched = binding::parse_tuple(descriptor_signature, args, kwargs, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    auto node_type_id = binding::argument("node_type_id", binding::to_string(parsed[0]));
    if (!node_type_id) return std::unexpected(std::move(node_type_id.error()));
    auto operator_id = binding::argument("operator_id", binding::to_string(parsed[1]));
    if (!operator_id) return std::unexpected(std::move(operator_id.error()));
    auto items = binding::argument("configuration", to_configuration_items(parsed[2]));
    if (!items) return std::unexpected(std::move(items.error()));
    auto route_settings = binding::argument("route_settings", optional_route_settings_of(parsed[3]));
    if (!route_settings) return std::unexpected(std::move(route_settings.error()));

    if (auto valid = validate_graph_text("Endpoint node type", *node_type_id); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (auto valid = validate_graph_text("Endpoint operator identifier", *operator_id); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The key check in here can still fail, so the descriptor is put together only after this
    // step, when each part has passed.
    auto configuration = node_configuration(std::move(*items));
    if (!configuration) return std::unexpected(std::move(configuration.error()));
    return endpoint::EndpointDescriptor{
        .node_type_id = graph::NodeTypeId(*node_type_id),
        .operator_id = std::move(*operator_id),
        .configuration = std::move(*configuration),
        .route_settings = std::move(*route_settings),
    };
}

// Builds the engine value before asking for a Python object, so bad arguments never leave a
// half-made instance behind. The type Python passed in is the one instantiated.
PyObject* construct_descriptor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto descriptor = build_descriptor(args, kwargs);
        if (!descriptor) return std::unexpected(std::move(descriptor.error()));
        return binding::make_instance(type, std::move(*descriptor));
    });
}

// Declares neither getters nor methods, so Python code can hold and pass on a descriptor but finds
// no attributes for its parts; endpoint_descriptor_of takes the value out again on the engine's
// side.
const binding::TypeDef descriptor_def{
    .spec_name = "tindervox._native._EndpointDescriptor",
    .doc = "_EndpointDescriptor(node_type_id, operator_id, configuration, route_settings=None)\n--\n\n",
    .basicsize = sizeof(binding::Object<endpoint::EndpointDescriptor>),
    .construct = construct_descriptor,
    .dealloc = binding::dealloc<endpoint::EndpointDescriptor>,
};

}  // namespace

// The slots stand below the definitions they refer to, as namespace-scope objects of one file are
// initialized in the order they appear. The definitions have to live as long as the slots.
ClassSlot route_settings_class{route_def};
ClassSlot endpoint_descriptor_class{descriptor_def};

// Converts types only: a triple with a blank key passes here and is refused later by
// node_configuration.
PyResult<std::vector<ConfigurationItem>> to_configuration_items(PyObject* object) {
    return binding::to_sequence(object, to_configuration_item);
}

// The label opens the message, so callers word it as the start of a sentence: "Endpoint node type"
// gives "Endpoint node type cannot be empty".
PyResult<void> validate_graph_text(std::string_view label, std::string_view text) {
    if (util::is_blank(text)) {
        return std::unexpected(invalid_contract(fmt::format("{} cannot be empty", label)));
    }
    return {};
}

// Checks the id before folding the items, so when both the id and a key are blank, the id is the
// one reported. Duplicate keys are settled inside node_configuration, not here.
PyResult<declaration::draft::Operator> make_operator(std::string operator_id,
                                                              std::vector<ConfigurationItem> configuration) {
    if (auto valid = validate_graph_text("operator identifier", operator_id); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    auto config = node_configuration(std::move(configuration));
    if (!config) return std::unexpected(std::move(config.error()));
    return declaration::draft::Operator{std::move(operator_id), std::move(*config)};
}

PyResult<::tindervox::session::extensions::source::SourceTypeId> make_source_type_id(std::string text) {
    auto id = ::tindervox::session::extensions::source::SourceTypeId::create(text);
    if (!id) return std::unexpected(invalid_contract(id.error().to_string()));
    return std::move(*id);
}

// The map is taken by value so that its entries can be given away. Move iterators allow the values
// to be moved, while the keys are const inside a std::map and are copied.
declaration::spec::SourceConfiguration make_source_configuration(
    std::map<std::string, std::string> configuration) {
    return declaration::spec::SourceConfiguration(std::make_move_iterator(configuration.begin()),
                                                           std::make_move_iterator(configuration.end()));
}

PyResult<PyRef> python_route_settings(graph::RouteSettings settings) {
    return route_settings_class.make(std::move(settings));
}

// The first dereference opens the result, the second reads the engine value inside the Python
// object. Returning it by value makes a copy, which stays valid after the object is gone.
PyResult<graph::RouteSettings> route_settings_of(PyObject* object) {
    auto value = route_settings_class.value_in<graph::RouteSettings>(object);
    if (!value) return std::unexpected(std::move(value.error()));
    return **value;
}

PyResult<std::optional<graph::RouteSettings>> optional_route_settings_of(PyObject* object) {
    return to_optional(object, route_settings_of);
}

PyResult<endpoint::EndpointDescriptor> endpoint_descriptor_of(PyObject* object) {
    auto value = endpoint_descriptor_class.value_in<endpoint::EndpointDescriptor>(object);
    if (!value) return std::unexpected(std::move(value.error()));
    return **value;
}

}  // namespace tindervox::python::pygraph
