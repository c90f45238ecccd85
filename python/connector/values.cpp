// The five configuration value classes and the registration of the unit's six classes. A secret
// goes from the caller's str straight into wiped storage and is shown by no text: the printed form
// is fixed and no failure quotes a value.
#include "python/connector/values.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/binding/convert.h"
#include "python/binding/values.h"
#include "python/connector/classes.h"
#include "python/errors.h"
#include "python/graph/arguments.h"

namespace tindervox::python::pyconnector {

namespace {

using binding::ErrorKind;
using binding::PyError;
using binding::PyRef;
using binding::PyResult;
using pygraph::fast_call;
using pygraph::fast_method;
using pygraph::method_call;

using Value = cfg::ConnectorConfigurationValue;
using Kind = cfg::ConnectorConfigurationValueKind;
using Constraint = cfg::ConnectorConfigurationConstraint;
using Requirement = cfg::ConnectorConfigurationRequirement;
using Field = cfg::ConnectorConfigurationField;
using Schema = cfg::ConnectorConfigurationSchema;
using Configuration = cfg::ConnectorConfiguration;

// Defines the Python classes with which a connector describes its configuration and receives one.
// Each object wraps one engine value: constraints and a default value go into a field, fields go
// into a schema, and named values go into a configuration. At each of these steps `copied` takes
// the inner value out of its Python holder, so the new object can move from its copy and leave the
// holder as it was. Arguments are converted first, then the engine types are built, and an
// instance is made once both have succeeded. The `_of` functions near the end take the wrapped
// values out again for other code.
template <class T>
PyResult<T> copied(PyResult<const T*> held) {
    if (!held) return std::unexpected(std::move(held.error()));
    return **held;
}

// ---- _ConnectorConfigurationValue ----

constexpr std::array<const char*, 1> value_names = {"value"};
// The signatures are named objects at namespace scope because make_value takes its signature as a
// template reference argument, which needs an object with static storage.
constexpr binding::Signature text_signature{"text", value_names, 1, 1};
constexpr binding::Signature boolean_signature{"boolean", value_names, 1, 1};
constexpr binding::Signature signed_signature{"signed_integer", value_names, 1, 1};
constexpr binding::Signature unsigned_signature{"unsigned_integer", value_names, 1, 1};
constexpr binding::Signature duration_signature{"duration_milliseconds", value_names, 1, 1};
constexpr binding::Signature byte_count_signature{"byte_count", value_names, 1, 1};
constexpr binding::Signature secret_signature{"secret", value_names, 1, 1};

// Read in place, so the secret's only copy made here is its own wiped buffer.
PyResult<Value> secret_value(PyObject* object) {
    // Checked by hand, since the text is read below without the usual string conversion; the
    // failure therefore has to add the argument's name itself.
    if (!PyUnicode_Check(object)) {
        return std::unexpected(binding::prefixed("argument 'value': ", binding::wrong_kind("str", object)));
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object: it must not be freed and lasts no longer than that
    // object. The size is passed on with it, so a null character inside the secret does not cut it
    // short.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return binding::pending();
    auto secret = cfg::ConnectorSecret::create(std::string_view(text, static_cast<std::size_t>(size)));
    if (!secret) return std::unexpected(invalid_connector(secret.error().to_string()));
    return Value::secret(std::move(*secret));
}

// Joins a converter from Python to an engine constructor that cannot fail: for `boolean`,
// binding::to_bool and then Value::boolean. A secret can be refused by its constructor as well,
// which is why it has secret_value instead.
template <auto Convert, auto Make>
PyResult<Value> converted_value(PyObject* object) {
    auto value = binding::argument("value", Convert(object));
    if (!value) return std::unexpected(std::move(value.error()));
    return Make(std::move(*value));
}

// One of the seven static constructors.
template <const binding::Signature& Signature, auto Build>
PyObject* make_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Build is either secret_value or an instance of converted_value; both take the one parsed
    // argument and return a Value or the error to raise.
    return method_call<1>(Signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto value = Build(parsed[0]);
        if (!value) return std::unexpected(std::move(value.error()));
        return configuration_value_class.make(std::move(*value));
    });
}

// A null pointer means that the value is of another kind and becomes None. A stored false or 0
// still has a pointer, so as_boolean on a false value gives False, while as_text on the same value
// gives None.
template <class T>
PyResult<PyRef> optional_python(const T* value) {
    if (value == nullptr) return PyRef::borrow(Py_None);
    return binding::to_python(*value);
}

// Makes a method without arguments from a function that reads a Value. CPython passes null as the
// second parameter of such methods, so it is left unnamed.
template <auto Read>
PyObject* read_value(PyObject* self, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> { return Read(binding::value_of<Value>(self)); });
}

PyResult<PyRef> text_of(const Value& value) { return optional_python(value.as_text()); }
PyResult<PyRef> boolean_of(const Value& value) { return optional_python(value.as_boolean()); }
PyResult<PyRef> signed_of(const Value& value) { return optional_python(value.as_signed_integer()); }
PyResult<PyRef> unsigned_of(const Value& value) {
    // A value has one kind, so at most one of the three pointers is set and their order does not
    // matter. A duration of 1500 milliseconds is returned as plain 1500; the caller learns the
    // unit from `kind`.
    for (const std::uint64_t* number :
         {value.as_unsigned_integer(), value.as_duration_milliseconds(), value.as_byte_count()}) {
        if (number != nullptr) return binding::to_python(*number);
    }
    return PyRef::borrow(Py_None);
}
// Unlike the `as_` readers, this raises for the wrong kind instead of returning None, so a caller
// cannot mistake a plain value for an absent secret. The result is an ordinary Python str, outside
// the storage that ConnectorSecret manages.
PyResult<PyRef> exposed(const Value& value) {
    const auto* secret = value.as_secret();
    if (secret == nullptr) {
        return std::unexpected(coded(ErrorKind::ValueError, "connector.configuration.not_secret",
                                     "only a secret connector value can be exposed"));
    }
    return binding::to_python(secret->expose());
}

// Reads the kind and nothing else. Values that are not secret also print as "(...)", so no content
// reaches a log or a traceback through repr.
PyObject* value_repr(PyObject* self) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const Kind kind = binding::value_of<Value>(self).kind();
        if (kind == Kind::Secret) return binding::to_python(std::string_view("ConnectorConfigurationValue.secret(<redacted>)"));
        return binding::to_python(fmt::format("ConnectorConfigurationValue.{}(...)", graph::to_text(kind)));
    });
}

// The null setter makes `kind` read-only: assigning to it raises AttributeError.
PyGetSetDef value_getters[] = {
    {"kind",
     binding::computed<Value, [](const Value& v) { return graph::to_text(v.kind()); }>, nullptr,
     nullptr, nullptr},
    binding::end_of_getters,
};

// With METH_STATIC the method is called on the class and CPython passes null for self, which is
// why make_value and range_constraint leave their first parameter unnamed and unused.
constexpr int static_call = fast_call | METH_STATIC;

// Each constructor row joins a signature, a converter and an engine constructor. The rows for
// unsigned integers, durations and byte counts use the same converter and differ in the kind of
// value they make, so a mix-up between them would compile. The null row ends the table for
// CPython.
PyMethodDef value_methods[] = {
    {"text", fast_method(make_value<text_signature, converted_value<binding::to_string, &Value::text>>), static_call,
     "text(value)\n--\n\n"},
    {"boolean", fast_method(make_value<boolean_signature, converted_value<binding::to_bool, &Value::boolean>>),
     static_call, "boolean(value)\n--\n\n"},
    {"signed_integer",
     fast_method(make_value<signed_signature, converted_value<binding::to_signed, &Value::signed_integer>>),
     static_call, "signed_integer(value)\n--\n\n"},
    {"unsigned_integer",
     fast_method(
         make_value<unsigned_signature, converted_value<binding::to_uint<std::uint64_t>, &Value::unsigned_integer>>),
     static_call, "unsigned_integer(value)\n--\n\n"},
    {"duration_milliseconds",
     fast_method(make_value<duration_signature,
                            converted_value<binding::to_uint<std::uint64_t>, &Value::duration_milliseconds>>),
     static_call, "duration_milliseconds(value)\n--\n\n"},
    {"byte_count",
     fast_method(make_value<byte_count_signature, converted_value<binding::to_uint<std::uint64_t>, &Value::byte_count>>),
     static_call, "byte_count(value)\n--\n\n"},
    {"secret", fast_method(make_value<secret_signature, secret_value>), static_call, "secret(value)\n--\n\n"},
    {"as_text", read_value<text_of>, METH_NOARGS, "as_text($self)\n--\n\n"},
    {"as_boolean", read_value<boolean_of>, METH_NOARGS, "as_boolean($self)\n--\n\n"},
    {"as_signed_integer", read_value<signed_of>, METH_NOARGS, "as_signed_integer($self)\n--\n\n"},
    {"as_unsigned_integer", read_value<unsigned_of>, METH_NOARGS, "as_unsigned_integer($self)\n--\n\n"},
    {"expose_secret", read_value<exposed>, METH_NOARGS, "expose_secret($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No constructor is given; instances come from the static methods. The type named in basicsize, in
// dealloc and in the value_of calls must be the same one, since all of them work on the same block
// of memory.
const binding::TypeDef value_def{
    .spec_name = "tindervox._native._ConnectorConfigurationValue",
    .basicsize = sizeof(binding::Object<Value>),
    .dealloc = binding::dealloc<Value>,
    .getters = value_getters,
    .methods = value_methods,
    .repr = value_repr,
};

// ---- _ConnectorConfigurationConstraint ----

constexpr std::array<const char*, 2> range_names = {"minimum", "maximum"};
constexpr std::array<const char*, 1> values_names = {"values"};
// Both bounds are required, so a range that is open on one side has to be written with the limit
// of its type.
constexpr binding::Signature text_length_signature{"text_length_bytes", range_names, 2, 2};
constexpr binding::Signature signed_range_signature{"signed_range", range_names, 2, 2};
constexpr binding::Signature unsigned_range_signature{"unsigned_range", range_names, 2, 2};
constexpr binding::Signature one_of_signature{"one_of", values_names, 1, 1};

// There is nothing to parse or convert, so this skips method_call and builds the constraint
// directly.
PyObject* non_empty(PyObject*, PyObject*) {
    return binding::entry_object(
        [] { return configuration_constraint_class.make(Constraint(cfg::constraint::NonEmpty{})); });
}

// Bounds are kept as given: the schema checks them against the field.
template <const binding::Signature& Signature, auto Convert, class Bounds>
PyObject* range_constraint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The minimum is converted first and its failure is the one reported if both are bad. The two
    // are not compared: signed_range(10, 1) makes a constraint here.
    return method_call<2>(Signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto minimum = binding::argument("minimum", Convert(parsed[0]));
        if (!minimum) return std::unexpected(std::move(minimum.error()));
        auto maximum = binding::argument("maximum", Convert(parsed[1]));
        if (!maximum) return std::unexpected(std::move(maximum.error()));
        // The bounds are filled by position, so the first member of each Bounds type has to be its
        // minimum.
        return configuration_constraint_class.make(Constraint(Bounds{*minimum, *maximum}));
    });
}

// The texts are kept in the order given; this function does not look for repeated texts or an
// empty list.
PyObject* one_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(one_of_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto values = binding::argument("values", binding::to_sequence(parsed[0], binding::to_string));
        if (!values) return std::unexpected(std::move(values.error()));
        return configuration_constraint_class.make(Constraint(cfg::constraint::OneOf{std::move(*values)}));
    });
}

PyMethodDef constraint_methods[] = {
    {"non_empty", non_empty, METH_NOARGS | METH_STATIC, "non_empty()\n--\n\n"},
    {"text_length_bytes",
     fast_method(range_constraint<text_length_signature, binding::to_uint<std::uint64_t>,
                                  cfg::constraint::TextLengthBytes>),
     static_call, "text_length_bytes(minimum, maximum)\n--\n\n"},
    {"signed_range", fast_method(range_constraint<signed_range_signature, binding::to_signed, cfg::constraint::SignedRange>),
     static_call, "signed_range(minimum, maximum)\n--\n\n"},
    {"unsigned_range",
     fast_method(range_constraint<unsigned_range_signature, binding::to_uint<std::uint64_t>,
                                  cfg::constraint::UnsignedRange>),
     static_call, "unsigned_range(minimum, maximum)\n--\n\n"},
    {"one_of", fast_method(one_of), static_call, "one_of(values)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The class has neither a constructor nor getters: Python code makes a constraint with a static
// method and passes it on to a field, without reading it back.
const binding::TypeDef constraint_def{
    .spec_name = "tindervox._native._ConnectorConfigurationConstraint",
    .basicsize = sizeof(binding::Object<Constraint>),
    .dealloc = binding::dealloc<Constraint>,
    .methods = constraint_methods,
};

// ---- _ConnectorConfigurationField ----

constexpr std::array<const char*, 7> field_names = {"name",    "kind",        "requirement", "documentation",
                                                    "default", "constraints", "deprecation"};
// The 4 makes the first four names required; `default`, `constraints` and `deprecation` may be
// left out, and their slots are then null.
constexpr binding::Signature field_signature{"_ConnectorConfigurationField", field_names, field_names.size(), 4};

// The arguments after conversion, in C++ types alone. This splits the work in two: convert_field
// deals with Python objects and wrong types, build_field with the rules between the values.
struct FieldArguments {
    std::string name;
    std::string kind;
    std::string requirement;
    std::string documentation;
    std::optional<Value> default_value;
    std::vector<Constraint> constraints;
    std::optional<std::string> deprecation;
};

// Gives optional_sequence a converter for one item; the constraint is copied, so one Python
// constraint can serve several fields.
PyResult<Constraint> constraint_of(PyObject* object) {
    return copied(configuration_constraint_class.value_in<Constraint>(object));
}

// Absent: an empty list.
template <auto Item>
auto optional_sequence(PyObject* object) -> decltype(binding::to_sequence(object, Item)) {
    // A null pointer stands for an argument that was left out. The empty braces make a successful
    // result holding an empty list, not an error.
    if (object == nullptr) return {};
    return binding::to_sequence(object, Item);
}

PyResult<FieldArguments> convert_field(PyObject* args, PyObject* kwargs) {
    binding::Parsed<field_names.size()> parsed;
    if (auto matched = binding::parse_tuple(field_signature, args, kwargs, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    FieldArguments out;
    // The order must match the first four entries of field_names, because the loop uses one index
    // for the name in the error, the parsed argument and the target: index 1 is "kind" and fills
    // out.kind.
    std::string* texts[] = {&out.name, &out.kind, &out.requirement, &out.documentation};
    for (std::size_t i = 0; i < 4; ++i) {
        auto text = binding::argument(field_names[i], binding::to_string(parsed[i]));
        if (!text) return std::unexpected(std::move(text.error()));
        *texts[i] = std::move(*text);
    }
    // From here on the positions are written out: 4, 5 and 6 are the places of the three optional
    // names in field_names, so a new name in the middle would shift them.
    auto default_value = binding::argument("default", pygraph::to_optional(parsed[4], configuration_value_of));
    if (!default_value) return std::unexpected(std::move(default_value.error()));
    out.default_value = std::move(*default_value);
    auto constraints = binding::argument("constraints", optional_sequence<constraint_of>(parsed[5]));
    if (!constraints) return std::unexpected(std::move(constraints.error()));
    out.constraints = std::move(*constraints);
    auto deprecation = binding::argument("deprecation", pygraph::to_optional_string(parsed[6]));
    if (!deprecation) return std::unexpected(std::move(deprecation.error()));
    out.deprecation = std::move(*deprecation);
    return out;
}

// Only the kind and requirement texts are checked here; the schema checks everything else.
PyResult<Field> build_field(FieldArguments a) {
    // The kind is parsed before the requirement is looked at, so if both texts are wrong the error
    // is about the kind.
    const auto kind = graph::parse<Kind>(a.kind);
    if (!kind) return std::unexpected(invalid_connector("connector configuration kind is invalid"));
    std::optional<Requirement> requirement;
    // The requirement text and the default value must agree: "default" without a value is refused,
    // and so is "required" or "optional" with one. Whether the default fits the field's kind is
    // not tested here.
    if (a.requirement == "default") {
        if (!a.default_value) return std::unexpected(invalid_connector("default requirement needs a value"));
        requirement = Requirement::with_default(std::move(*a.default_value));
    } else if (a.requirement == "required" || a.requirement == "optional") {
        if (a.default_value) {
            return std::unexpected(invalid_connector("only a default field can provide a default value"));
        }
        requirement = a.requirement == "required" ? Requirement::required() : Requirement::optional();
    } else {
        return std::unexpected(invalid_connector("configuration requirement is invalid"));
    }
    Field field(std::move(a.name), *kind, std::move(*requirement), std::move(a.documentation));
    // with_constraint is called on the moved field and its result is assigned back, so the
    // constraints are added one after another in the order given.
    for (auto& constraint : a.constraints) field = std::move(field).with_constraint(std::move(constraint));
    if (a.deprecation) field = std::move(field).with_deprecation(std::move(*a.deprecation));
    return field;
}

PyObject* construct_field(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto arguments = convert_field(args, kwargs);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto field = build_field(std::move(*arguments));
        if (!field) return std::unexpected(std::move(field.error()));
        // Uses the type that Python asked to construct, not the class slot that the static
        // constructors go through.
        return binding::make_instance(type, std::move(*field));
    });
}

// The doc text repeats the argument names and defaults for `__text_signature__`, so it has to
// change together with field_names and field_signature.
const binding::TypeDef field_def{
    .spec_name = "tindervox._native._ConnectorConfigurationField",
    .doc = "_ConnectorConfigurationField(name, kind, requirement, documentation, default=None, constraints=(), "
           "deprecation=None)\n--\n\n",
    .basicsize = sizeof(binding::Object<Field>),
    .construct = construct_field,
    .dealloc = binding::dealloc<Field>,
};

// ---- _ConnectorConfigurationSchema ----

constexpr std::array<const char*, 2> schema_names = {"revision", "fields"};
// The 0 makes both arguments optional, so a call without arguments reaches Schema::create with
// revision 1 and no fields.
constexpr binding::Signature schema_signature{"_ConnectorConfigurationSchema", schema_names, 2, 0};

PyResult<Field> field_of(PyObject* object) { return copied(configuration_field_class.value_in<Field>(object)); }

PyObject* construct_schema(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<schema_names.size()> parsed;
        if (auto matched = binding::parse_tuple(schema_signature, args, kwargs, parsed.values); !matched) {
            return std::unexpected(std::move(matched.error()));
        }
        // A missing revision has no object to convert, so it gets 1 directly. A revision given as
        // 0 is converted like any other number and left to Schema::create.
        auto revision = parsed[0] == nullptr
                            ? PyResult<std::uint32_t>(1)
                            : binding::argument("revision", binding::to_uint<std::uint32_t>(parsed[0]));
        if (!revision) return std::unexpected(std::move(revision.error()));
        auto fields = binding::argument("fields", optional_sequence<field_of>(parsed[1]));
        if (!fields) return std::unexpected(std::move(fields.error()));
        // The whole schema is judged in this one call; a refusal becomes a ValueError with the
        // engine's text, and no Python object is made.
        auto schema = Schema::create(*revision, std::move(*fields));
        if (!schema) return std::unexpected(invalid_connector(schema.error().to_string()));
        return binding::make_instance(type, std::move(*schema));
    });
}

const binding::TypeDef schema_def{
    .spec_name = "tindervox._native._ConnectorConfigurationSchema",
    .doc = "_ConnectorConfigurationSchema(revision=1, fields=())\n--\n\n",
    .basicsize = sizeof(binding::Object<Schema>),
    .construct = construct_schema,
    .dealloc = binding::dealloc<Schema>,
};

// ---- _ConnectorConfiguration ----

constexpr std::array<const char*, 1> entries_names = {"entries"};
constexpr binding::Signature configuration_signature{"_ConnectorConfiguration", entries_names, 1, 0};

struct Entry {
    std::string name;
    Value value;
};

PyResult<Entry> entry_of(PyObject* item) {
    constexpr std::string_view expected = "a (name, value) tuple";
    // A tuple subclass such as a named tuple passes, but a list of two items does not.
    if (!PyTuple_Check(item)) return std::unexpected(binding::wrong_kind(expected, item));
    // The length is checked before the items are read, so the indexes 0 and 1 below are in range.
    // For ("a", value, 1) the text is "must be a (name, value) tuple, not a tuple of length 3".
    if (const Py_ssize_t size = PyTuple_Size(item); size != 2) {
        return std::unexpected(
            PyError(ErrorKind::TypeError, fmt::format("must be {}, not a tuple of length {}", expected, size)));
    }
    auto name = binding::to_string(PyTuple_GetItem(item, 0));
    // The prefix tells which half of the pair was wrong; the caller's binding::argument then adds
    // which argument the pair came from.
    if (!name) return std::unexpected(binding::prefixed("name: ", std::move(name.error())));
    auto value = configuration_value_of(PyTuple_GetItem(item, 1));
    if (!value) return std::unexpected(binding::prefixed("value: ", std::move(value.error())));
    return Entry{std::move(*name), std::move(*value)};
}

// A later entry replaces an earlier one of the same name; the replaced value, a secret included,
// is released (and so wiped) at once.
PyObject* construct_configuration(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<entries_names.size()> parsed;
        if (auto matched = binding::parse_tuple(configuration_signature, args, kwargs, parsed.values); !matched) {
            return std::unexpected(std::move(matched.error()));
        }
        // All entries are converted before the first one is inserted, so a bad entry at the end of
        // the list fails the call without building a configuration.
        auto entries = binding::argument("entries", optional_sequence<entry_of>(parsed[0]));
        if (!entries) return std::unexpected(std::move(entries.error()));
        Configuration configuration;
        // Entries are inserted in list order, so [("a", x), ("a", y)] leaves y under "a". The
        // names are not compared with a schema here.
        for (auto& entry : *entries) {
            (void)configuration.insert(entry.name, std::move(entry.value));
        }
        return binding::make_instance(type, std::move(configuration));
    });
}

const binding::TypeDef configuration_def{
    .spec_name = "tindervox._native._ConnectorConfiguration",
    .doc = "_ConnectorConfiguration(entries=())\n--\n\n",
    .basicsize = sizeof(binding::Object<Configuration>),
    .construct = construct_configuration,
    .dealloc = binding::dealloc<Configuration>,
};

}  // namespace

// The slots stand outside the unnamed namespace because other code uses them too, and after the
// definitions they are built from, since objects in one source file are initialised in order. The
// functions above reach them through their declarations.
ClassSlot configuration_value_class{value_def};
ClassSlot configuration_constraint_class{constraint_def};
ClassSlot configuration_field_class{field_def};
ClassSlot configuration_schema_class{schema_def};
ClassSlot connector_configuration_class{configuration_def};

// The contract refusals raised in this unit's constructors share this one code, so callers tell
// them apart by the message.
PyError invalid_connector(std::string_view message) {
    return coded(ErrorKind::ValueError, "connector.invalid_contract", message);
}

PyResult<PyRef> python_configuration_value(Value value) { return configuration_value_class.make(std::move(value)); }

// Returns a copy, so a caller may move from the result without changing the Python object, which
// can be used again in another field or configuration.
PyResult<Value> configuration_value_of(PyObject* object) {
    return copied(configuration_value_class.value_in<Value>(object));
}

PyResult<Schema> configuration_schema_of(PyObject* object) {
    return copied(configuration_schema_class.value_in<Schema>(object));
}

PyResult<Configuration> connector_configuration_of(PyObject* object) {
    return copied(connector_configuration_class.value_in<Configuration>(object));
}

PyResult<::tindervox::connector::manifest::ConnectorManifest> connector_manifest_of(PyObject* object) {
    return copied(connector_manifest_class.value_in<::tindervox::connector::manifest::ConnectorManifest>(object));
}

namespace values {

// Stops at the first class that cannot be added and returns that error. The nested namespace keeps
// this function apart from the one of the same name and signature that calls it before adding its
// own classes.
PyResult<void> register_types(PyObject* module) {
    ClassSlot* const classes[] = {
        &configuration_value_class,  &configuration_constraint_class, &configuration_field_class,
        &configuration_schema_class, &connector_configuration_class,  &connector_manifest_class,
    };
    for (ClassSlot* slot : classes) {
        if (auto added = slot->add_to(module); !added) return added;
    }
    return {};
}

}  // namespace values

}  // namespace tindervox::python::pyconnector
