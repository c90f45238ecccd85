// The native extension interface in Python: the module functions call the same exported C
// functions an extension author calls, through the public header's records, and turn their statuses
// into coded errors; a loaded library becomes a small read-only record.
#include "python/extensions/extensions.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "include/tindervox/extension.h"
#include "python/binding/convert.h"
#include "python/binding/path_value.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/session.h"

namespace tindervox::python::extensions {

namespace {

using binding::PyRef;
using pygraph::method_call;
namespace ext = ::tindervox::abi::extension;

// ---- statuses and texts

struct StatusText {
    // Compared with the status a C function returned, not used as an index, so the order of the
    // rows carries no meaning.
    std::uint32_t status;
    std::string_view code;
    std::string_view message;
};

// `check_status` searches these rows. The invalid argument status shares its code with the checks
// made in this file, but arrives as a RuntimeError where those raise a ValueError.
constexpr std::array<StatusText, 7> status_texts = {{
    {TDV_EXTENSION_NULL_POINTER, "extension.null_argument", "the native ABI received a null pointer"},
    {TDV_EXTENSION_UNSUPPORTED_ABI_MAJOR, "extension.unsupported_abi_major", "unsupported extension ABI major"},
    {TDV_EXTENSION_INVALID_STRUCT_SIZE, "extension.invalid_struct_size", "invalid extension ABI struct size"},
    {TDV_EXTENSION_INTERNAL_PANIC, "extension.internal_panic", "native extension ABI trapped a panic"},
    {TDV_EXTENSION_MISALIGNED_POINTER, "extension.misaligned_pointer", "misaligned extension ABI pointer"},
    {TDV_EXTENSION_INVALID_ARGUMENT, "extension.invalid_descriptor", "invalid extension descriptor or ports"},
    {TDV_EXTENSION_UNSUPPORTED_ABI_MINOR, "extension.unsupported_abi_minor", "unsupported extension ABI minor"},
}};
// Used when no row matches; its own status of 0 is never compared.
constexpr StatusText other_status{0, "extension.abi_error", "native extension ABI rejected the request"};

constexpr std::string_view invalid_descriptor_code = "extension.invalid_descriptor";

// For arguments refused before the C interface is called, hence a ValueError.
PyError invalid_descriptor(std::string_view message) {
    return coded(ErrorKind::ValueError, invalid_descriptor_code, message);
}

// The C functions pack two numbers into one result: the low 32 bits are the status, the high 32
// bits the detail. 0x0000000500000003 splits into status 3 and detail 5.
binding::PyResult<void> check_result(std::uint64_t result) {
    return check_status(static_cast<std::uint32_t>(result), static_cast<std::uint32_t>(result >> 32));
}

// ---- _ExtensionAbiVersion, _NativeExtensionRegistration, _NativeExtensionLibrary

struct AbiVersion {
    std::uint16_t abi_major = 0;
    std::uint16_t abi_minor = 0;
    std::uint32_t struct_size_bytes = 0;
};

// A plain data record with no handle to the loaded code, so keeping the Python object does not by
// itself hold the session's executable registrations.
struct Library {
    std::filesystem::path canonical_path;
    std::vector<ext::NativeExtensionRegistration> registrations;
};

// These values index `registered_types`, `type_names` and `type_defs`, so all three must keep this
// order. `TypeCount` has to stay last because it sizes them.
enum TypeIndex : std::size_t { AbiVersionType, RegistrationType, LibraryType, TypeCount };
// Filled by `register_types` and read by `make`, so registration has to come before the first
// object is made.
std::array<PyTypeObject*, TypeCount> registered_types{};
constexpr std::array<const char*, TypeCount> type_names = {"_ExtensionAbiVersion", "_NativeExtensionRegistration",
                                                           "_NativeExtensionLibrary"};

// Looks up the registered type for `index` and moves `value` into a new instance. The caller must
// pair the index with the matching `T`; nothing here compares the two.
template <class T>
PyResult<PyRef> make(TypeIndex index, T value) {
    auto type = binding::kept_type(registered_types[index], type_names[index]);
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    return binding::make_instance(*type, std::move(value));
}

// The position is the registration's numeric kind: 0 is source, 1 operator, 2 endpoint.
constexpr std::array<std::string_view, 3> kind_texts = {"source", "operator", "endpoint"};

// A kind of 3 or more reads as "unrecognized-kind" instead of raising, so a library with such a
// registration can still be inspected.
PyResult<PyRef> registration_kind(const ext::NativeExtensionRegistration& registration) {
    return binding::to_python(registration.kind < kind_texts.size() ? kind_texts[registration.kind]
                                                                    : std::string_view("unrecognized-kind"));
}

PyResult<PyRef> canonical_path(const Library& library) {
    return binding::to_python_path(library.canonical_path.native());
}

// Builds a new list with new items at each read. Changing the returned list leaves the record
// untouched, and two reads give distinct objects.
PyResult<PyRef> registrations(const Library& library) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(library.registrations.size())));
    if (!list) {
        return binding::pending();
    }
    for (std::size_t i = 0; i < library.registrations.size(); ++i) {
        auto item = make(RegistrationType, library.registrations[i]);
        if (!item) {
            // Returning here drops the partly filled list; Python accepts empty slots when it
            // frees one.
            return std::unexpected(std::move(item.error()));
        }
        // `PyList_SetItem` takes over the reference, hence `release()`: keeping it in `item` as
        // well would free the object twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
    }
    return list;
}

PyGetSetDef abi_version_getters[] = {
    binding::read_only<&AbiVersion::abi_major>("abi_major"),
    binding::read_only<&AbiVersion::abi_minor>("abi_minor"),
    binding::read_only<&AbiVersion::struct_size_bytes>("struct_size_bytes"),
    binding::end_of_getters,
};

// `kind` is computed because the record stores a number and Python gets a text; the other three
// are read straight from the record.
PyGetSetDef registration_getters[] = {
    binding::read_only<&ext::NativeExtensionRegistration::id>("id"),
    binding::computed_read_only<ext::NativeExtensionRegistration, registration_kind>("kind"),
    binding::read_only<&ext::NativeExtensionRegistration::revision>("revision"),
    binding::read_only<&ext::NativeExtensionRegistration::generation>("generation"),
    binding::end_of_getters,
};

PyGetSetDef library_getters[] = {
    binding::computed_read_only<Library, canonical_path>("canonical_path"),
    binding::computed_read_only<Library, registrations>("registrations"),
    binding::end_of_getters,
};

// Listed in `TypeIndex` order, since `register_types` pairs entry i with slot i of
// `registered_types`.
const binding::TypeDef type_defs[TypeCount] = {
    binding::value_type<AbiVersion>("tindervox._native._ExtensionAbiVersion", abi_version_getters),
    binding::value_type<ext::NativeExtensionRegistration>("tindervox._native._NativeExtensionRegistration",
                                                 registration_getters),
    binding::value_type<Library>("tindervox._native._NativeExtensionLibrary", library_getters),
};

// ---- module functions

PyObject* extension_abi_version(PyObject*, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        TdvAbiVersion out{};
        // The status is checked before `out` is read, so a failed call never turns the zeroed
        // record into a version of 0.0.
        if (auto status = check_result(tdv_extension_abi_get_version(&out)); !status) {
            return std::unexpected(std::move(status.error()));
        }
        return make(AbiVersionType, AbiVersion{out.abi_major, out.abi_minor, out.struct_size});
    });
}

// `parsed` follows this order, so moving a name here means changing the indexes in the function
// too.
constexpr std::array<const char*, 3> compatible_names = {"abi_major", "abi_minor", "struct_size_bytes"};
constexpr binding::Signature compatible_signature{"extension_abi_is_compatible", compatible_names, 3, 3};

PyObject* extension_abi_is_compatible(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<3>(compatible_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        // Arguments are converted from left to right and the first failure returns, so a call with
        // several bad values reports the leftmost one.
        auto major = binding::argument("abi_major", binding::to_uint<std::uint16_t>(parsed[0]));
        if (!major) return std::unexpected(std::move(major.error()));
        auto minor = binding::argument("abi_minor", binding::to_uint<std::uint16_t>(parsed[1]));
        if (!minor) return std::unexpected(std::move(minor.error()));
        auto size = binding::argument("struct_size_bytes", binding::to_uint<std::uint32_t>(parsed[2]));
        if (!size) return std::unexpected(std::move(size.error()));
        // Compatibility is told by the absence of an error: the function returns None when the
        // versions fit and raises the coded status otherwise. It never returns False.
        if (auto status = check_result(tdv_extension_abi_is_compatible(*major, *minor, *size)); !status) {
            return std::unexpected(std::move(status.error()));
        }
        return PyRef::borrow(Py_None);
    });
}

// One item of `ports`, converted but not yet checked.
struct PortArgument {
    std::string name;
    // Any text is accepted at this stage; `validate_descriptor` has `parse_direction` check it
    // later.
    std::string direction;
    bool required = false;
    std::string signal_id;
    std::string role;
    std::string schema;
};

// Gives both the order of the items in a port tuple and the names that prefix conversion errors.
constexpr std::array<const char*, 6> port_fields = {"name", "direction", "required", "signal_id", "role", "schema"};

// Converts one port tuple; `index` serves the error message alone. The meaning of the texts is not
// judged here, so wrong types are reported before wrong values.
PyResult<PortArgument> to_port(PyObject* item, std::size_t index) {
    // A list of six items is refused as well: the sequence of ports may vary in kind, the port
    // itself may not.
    if (!PyTuple_Check(item)) {
        return std::unexpected(binding::wrong_kind("tuple", item));
    }
    // A third port with five items gives "port 2 must have 6 items, not 5", counting ports from
    // zero.
    if (const Py_ssize_t size = PyTuple_Size(item); size != static_cast<Py_ssize_t>(port_fields.size())) {
        return std::unexpected(invalid_descriptor(fmt::format("port {} must have 6 items, not {}", index, size)));
    }
    PortArgument port;
    // Runs parallel to `port_fields`; the null at position 2 marks `required`, the one boolean. A
    // new field needs an entry in both arrays at the same position.
    std::string* texts[] = {&port.name, &port.direction, nullptr, &port.signal_id, &port.role, &port.schema};
    for (std::size_t field = 0; field < port_fields.size(); ++field) {
        // A borrowed reference, kept alive by the tuple, so it is not released here.
        PyObject* value = PyTuple_GetItem(item, static_cast<Py_ssize_t>(field));
        PyResult<void> converted;
        if (texts[field] != nullptr) {
            auto text = binding::to_string(value);
            converted = text ? PyResult<void>() : std::unexpected(std::move(text.error()));
            if (text) *texts[field] = std::move(*text);
        } else {
            auto flag = binding::to_bool(value);
            converted = flag ? PyResult<void>() : std::unexpected(std::move(flag.error()));
            if (flag) port.required = *flag;
        }
        if (!converted) {
            // Names the field in front of the converter's message, for example "signal_id: " for a
            // bad fourth item.
            return std::unexpected(binding::prefixed(std::string(port_fields[field]) + ": ", std::move(converted.error())));
        }
    }
    return port;
}

PyResult<std::vector<PortArgument>> to_ports(PyObject* object) {
    // Counts the items as they are converted, so that `to_port` can name the position of a
    // malformed one.
    std::size_t index = 0;
    return binding::to_sequence(object, [&](PyObject* item) { return to_port(item, index++); });
}

// The match is exact: "Source" or " source" is refused, unlike in `parse_platform`, which trims
// and lowers its text first.
PyResult<std::uint32_t> parse_kind(std::string_view text) {
    if (text == "source") return TDV_EXTENSION_KIND_SOURCE;
    if (text == "operator") return TDV_EXTENSION_KIND_OPERATOR;
    if (text == "endpoint") return TDV_EXTENSION_KIND_ENDPOINT;
    return std::unexpected(invalid_descriptor("kind must be source, operator, or endpoint"));
}

// Owns the strings that the C records built in `validate_descriptor` point into, so it must stay
// alive and unchanged until that function returns.
struct DescriptorArguments {
    std::string extension_id;
    std::string kind;
    std::uint32_t revision = 0;
    std::uint32_t generation = 0;
    std::uint16_t abi_major = 0;
    std::uint16_t abi_minor = 0;
    std::vector<PortArgument> ports;
};

// Lays the arguments out as the C interface's records and lets its validator judge them. Ports are
// prepared before the kind and the id, so a bad port direction is reported ahead of a bad kind.
PyResult<void> validate_descriptor(const DescriptorArguments& arguments) {
    // Must come first: the casts of the port count to 32 bits below rely on it and would otherwise
    // silently cut off the high bits.
    if (arguments.ports.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid_descriptor("port count exceeds the extension ABI range"));
    }
    std::vector<TdvExtensionPort> records(arguments.ports.size());
    for (std::size_t i = 0; i < arguments.ports.size(); ++i) {
        const PortArgument& port = arguments.ports[i];
        TdvExtensionPort& record = records[i];
        // Clears the whole record, so a field that is not assigned below reaches the validator as
        // zero.
        std::memset(&record, 0, sizeof record);
        auto direction = parse_direction(port.direction);
        if (!direction) return std::unexpected(std::move(direction.error()));
        // Pairs each text with the pointer and length it fills, so that one loop sets both and
        // they cannot get out of step.
        const std::pair<const std::string*, std::pair<const char**, std::uint32_t*>> texts[] = {
            {&port.name, {&record.name, &record.name_len}},
            {&port.signal_id, {&record.signal_id, &record.signal_id_len}},
            {&port.role, {&record.role, &record.role_len}},
            {&port.schema, {&record.schema, &record.schema_len}},
        };
        for (const auto& [text, fields] : texts) {
            // Nothing is copied: the record points at the string inside `arguments`. A text too
            // long for a 32-bit length stops the validation here.
            auto raw = raw_utf8(*text);
            if (!raw) return std::unexpected(std::move(raw.error()));
            *fields.first = raw->data;
            *fields.second = raw->length;
        }
        // The size is that of the struct this module was built with, while the versions are the
        // caller's. An unsuitable version is therefore left for the C validator to refuse.
        record.header = {sizeof(TdvExtensionPort), arguments.abi_major, arguments.abi_minor};
        record.direction = *direction;
        record.required = port.required ? 1 : 0;
    }
    auto kind = parse_kind(arguments.kind);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto id = raw_utf8(arguments.extension_id);
    if (!id) return std::unexpected(std::move(id.error()));

    TdvExtensionDescriptor descriptor;
    // `descriptor` is declared without an initializer, so without this the fields not assigned
    // below would hold indeterminate values.
    std::memset(&descriptor, 0, sizeof descriptor);
    descriptor.header = {sizeof(TdvExtensionDescriptor), arguments.abi_major, arguments.abi_minor};
    descriptor.kind = *kind;
    descriptor.revision = arguments.revision;
    descriptor.implementation_generation = arguments.generation;
    // The count is passed twice, here and as the last argument of the call below. Both come from
    // `records.size()`, so they agree.
    descriptor.port_count = static_cast<std::uint32_t>(records.size());
    descriptor.id = id->data;
    descriptor.id_len = id->length;
    // `records` and the strings behind them outlive this call, which the raw pointers in the
    // descriptor need.
    return check_result(
        tdv_extension_descriptor_validate(&descriptor, records.data(), static_cast<std::uint32_t>(records.size())));
}

// The position of a name is its index in `parsed` below, from 0 for the id to 6 for the ports.
constexpr std::array<const char*, 7> descriptor_names = {"extension_id", "kind",      "revision", "generation",
                                                         "abi_major",    "abi_minor", "ports"};
constexpr binding::Signature descriptor_signature{"validate_extension_descriptor", descriptor_names, 7, 7};

PyObject* validate_extension_descriptor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<7>(descriptor_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        DescriptorArguments arguments;
        // Each later conversion runs only while `converted` still holds success. The first bad
        // argument in signature order is thus the one reported, and its error is not overwritten
        // by a later one.
        PyResult<void> converted = binding::convert_into(arguments.extension_id, "extension_id", parsed[0],
                                                         binding::to_string);
        if (converted) converted = binding::convert_into(arguments.kind, "kind", parsed[1], binding::to_string);
        if (converted) {
            converted =
                binding::convert_into(arguments.revision, "revision", parsed[2], binding::to_uint<std::uint32_t>);
        }
        if (converted) {
            converted =
                binding::convert_into(arguments.generation, "generation", parsed[3], binding::to_uint<std::uint32_t>);
        }
        if (converted) {
            converted =
                binding::convert_into(arguments.abi_major, "abi_major", parsed[4], binding::to_uint<std::uint16_t>);
        }
        if (converted) {
            converted =
                binding::convert_into(arguments.abi_minor, "abi_minor", parsed[5], binding::to_uint<std::uint16_t>);
        }
        if (converted) converted = binding::convert_into(arguments.ports, "ports", parsed[6], to_ports);
        if (!converted) return std::unexpected(std::move(converted.error()));
        // Runs once all seven arguments have the right types, so a type error in `ports` comes
        // before a complaint about the kind's value.
        if (auto valid = validate_descriptor(arguments); !valid) return std::unexpected(std::move(valid.error()));
        return PyRef::borrow(Py_None);
    });
}

// Python's method objects keep pointers into this table, so it needs static storage. The "--" line
// after each signature lets Python show it as the function's text signature. The null row ends the
// loop in `register_types`.
PyMethodDef module_functions[] = {
    {"extension_abi_version", extension_abi_version, METH_NOARGS, "extension_abi_version()\n--\n\n"},
    {"extension_abi_is_compatible", pygraph::fast_method(extension_abi_is_compatible), pygraph::fast_call,
     "extension_abi_is_compatible(abi_major, abi_minor, struct_size_bytes)\n--\n\n"},
    {"validate_extension_descriptor", pygraph::fast_method(validate_extension_descriptor), pygraph::fast_call,
     "validate_extension_descriptor(extension_id, kind, revision, generation, abi_major, abi_minor, ports)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Session.load_native_extension_library

constexpr std::array<const char*, 1> load_names = {"path"};
constexpr binding::Signature load_signature{"load_native_extension_library", load_names, 1, 1};

// Loads a library into the session's draft, which must not be frozen yet. The outcome is stored
// while the interpreter lock is released and turned into Python objects after it is held again.
PyObject* load_native_extension_library(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(load_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        // Converted before the lock is released, since it reads a Python object.
        auto path = binding::argument("path", binding::to_path(parsed[0]));
        if (!path) return std::unexpected(std::move(path.error()));
        session::Draft& draft = *binding::value_of<session::SessionState>(self).draft;
        // The library's constructors and entry run here and may take long or call back into
        // Python: the interpreter lock stays released throughout, and no Python object is touched.
        std::optional<PyResult<ext::NativeExtensionLibrary>> loaded;
        {
            // Given up before waiting for the draft's mutex: a thread that holds the mutex and
            // wants the interpreter lock would otherwise deadlock with this one. `guard` is
            // declared later and so destroyed first, which frees the mutex before the interpreter
            // lock is taken again.
            binding::ReleaseLock released;
            auto guard = draft.mutex.lock();
            // Poisoning is tested before `draft.session` is looked at, because the state behind a
            // poisoned mutex cannot be relied on. The loader runs only if the draft also still has
            // its session.
            if (guard.poisoned()) {
                loaded.emplace(std::unexpected(session::state_unavailable()));
            } else if (!draft.session) {
                loaded.emplace(std::unexpected(session::draft_frozen(draft)));
            } else if (auto library = ext::load_native_extension_library(*draft.session, *path); !library) {
                // Possible without the interpreter lock because `native_extension_error` just
                // builds text, with no exception object.
                loaded.emplace(std::unexpected(native_extension_error(std::move(library.error()))));
            } else {
                loaded.emplace(std::move(*library));
            }
        }
        if (!*loaded) return std::unexpected(std::move(loaded->error()));
        // The interpreter lock is held again here, as making the Python record requires.
        return python_native_extension_library(std::move(**loaded));
    });
}

// Has no closing null row because it is handed out as a span, which carries its length;
// `module_functions` is walked to its null row instead.
const PyMethodDef session_method_table[] = {
    {"load_native_extension_library", pygraph::fast_method(load_native_extension_library), pygraph::fast_call,
     "load_native_extension_library($self, path)\n--\n\n"},
};

}  // namespace

// Turns a C status into success or a RuntimeError. The detail is always shown, even when it is
// zero, as in "unsupported extension ABI major (detail=2)".
PyResult<void> check_status(std::uint32_t status, std::uint32_t detail) {
    if (status == TDV_EXTENSION_OK) {
        return {};
    }
    // Stays in place when the loop finds no match, so an unlisted status still gives a coded
    // error.
    const StatusText* text = &other_status;
    for (const StatusText& candidate : status_texts) {
        if (candidate.status == status) {
            text = &candidate;
        }
    }
    return std::unexpected(
        coded(ErrorKind::RuntimeError, text->code, fmt::format("{} (detail={})", text->message, detail)));
}

// The match is exact, including case; anything else, the empty string too, is a ValueError.
PyResult<std::uint32_t> parse_direction(std::string_view text) {
    if (text == "input") return TDV_EXTENSION_PORT_INPUT;
    if (text == "output") return TDV_EXTENSION_PORT_OUTPUT;
    return std::unexpected(invalid_descriptor("port direction must be input or output"));
}

// Borrows the text instead of copying it: the pointer is valid only while `text` lives unchanged.
// An empty string gives length 0 with a pointer that is not null.
PyResult<RawText> raw_utf8(const std::string& text) {
    // Without this test the cast below would wrap: a text of 4294967296 bytes would be passed on
    // with length 0.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid_descriptor("extension text exceeds the ABI range"));
    }
    return RawText{text.data(), static_cast<std::uint32_t>(text.size())};
}

// Takes the library by value and moves the path and summaries out of it, so nothing is copied. The
// interpreter lock must be held.
PyResult<PyRef> python_native_extension_library(ext::NativeExtensionLibrary library) {
    Library record{std::move(library.canonical_path), std::move(library.summaries)};
    // The executable registrations are the session's now; this record keeps none of them.
    library.registrations.clear();
    return make(LibraryType, std::move(record));
}

std::span<const PyMethodDef> session_methods() noexcept { return session_method_table; }

// Adds the types before the functions, so `registered_types` is filled by the time a function can
// call `make`. The first failure stops the work and leaves what was already added in the module.
PyResult<void> register_types(PyObject* module) {
    for (std::size_t i = 0; i < TypeCount; ++i) {
        if (auto added = binding::add_type(module, type_defs[i], registered_types[i]); !added) {
            return added;
        }
    }
    for (PyMethodDef* function = module_functions; function->ml_name != nullptr; ++function) {
        if (auto added = binding::add_function(module, function); !added) {
            return added;
        }
    }
    return {};
}

}  // namespace tindervox::python::extensions
