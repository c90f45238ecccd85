// The code tables and the conversions.
#include "python/errors.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/util/debug.h"
#include "python/binding/gil.h"

namespace tindervox::python {

namespace {

using binding::PyRef;

// Indexed by the numeric value of the error kind, so the order must follow the engine's kinds. Two
// codes are listed twice because different kinds share them; removing a repeat would move the
// entries after it onto the wrong kinds.
constexpr std::array<std::string_view, 19> declaration_codes = {
    "session.no_sources",
    "session.no_routes",
    "session.no_source_outputs",
    "session.no_source_outputs",
    "session.invalid_selector",
    "session.invalid_endpoint",
    "session.invalid_operator",
    "session.invalid_route",
    "session.foreign_endpoint",
    "session.draft_frozen",
    "session.internal_state_unavailable",
    "session.id_exhausted",
    "session.unsupported_version",
    "session.unknown_endpoint",
    "session.unknown_stem",
    "session.unknown_source",
    "session.unknown_source",
    "session.unknown_operator_instance",
    "session.operator_has_no_destination",
};
// Compares the counts, which is what keeps the unchecked index in `session_error_code` within the
// table. A reordering of the engine's variant still compiles, so the table must be reordered with
// it.
static_assert(declaration_codes.size() == std::variant_size_v<session::error::SessionError::Variant>);

// Indexed by the loader error's `code_number()`. The last entry is also the answer for a number
// past the end (15 or more), so appending a code changes that fallback too.
constexpr std::array<std::string_view, 15> extension_codes = {
    "extension.path_not_absolute",
    "extension.path_canonicalization_failed",
    "extension.path_not_file",
    "extension.library_load_failed",
    "extension.entrypoint_missing",
    "extension.entrypoint_panicked",
    "extension.entrypoint_failed",
    "extension.unsupported_abi_major",
    "extension.unsupported_abi_minor",
    "extension.invalid_library_descriptor",
    "extension.registration_acquisition_panicked",
    "extension.registration_acquisition_failed",
    "extension.invalid_registration",
    "extension.duplicate_registration",
    "extension.registration_state_unavailable",
};

// Same text as the invalid selector entry above, so the validators below report the code the
// engine's own rejection carries.
constexpr std::string_view selector_code = "session.invalid_selector";

// An empty string stays an empty `str`; only a missing value becomes None. The result is null,
// with a Python exception pending, when the bytes are not valid UTF-8 or memory runs out.
PyRef text_or_none(const std::optional<std::string>& value) {
    if (!value) {
        return PyRef::borrow(Py_None);
    }
    return PyRef::steal(PyUnicode_FromStringAndSize(value->data(), static_cast<Py_ssize_t>(value->size())));
}

// Index 0 stays the integer 0, so Python can tell the first node from no node.
template <class T>
PyRef int_or_none(const std::optional<T>& value) {
    if (!value) {
        return PyRef::borrow(Py_None);
    }
    return PyRef::steal(PyLong_FromUnsignedLongLong(*value));
}

// Sets each attribute in order; one that cannot be made or set is skipped.
void set_diagnostic(PyObject* exception, const session::compile::error::SessionCompileDiagnostic& d) {
    // Fields the diagnostic lacks are set to None rather than left off. The array owns the
    // references until the function returns.
    const std::pair<const char*, PyRef> attributes[] = {
        {"_tindervox_compile_code", text_or_none(std::optional(d.code))},
        {"_tindervox_compile_node_index", int_or_none(d.node_index)},
        {"_tindervox_compile_edge_index", int_or_none(d.edge_index)},
        {"_tindervox_compile_operator_id", text_or_none(d.operator_id)},
        {"_tindervox_compile_operator_instance_id", int_or_none(d.operator_instance_id)},
        {"_tindervox_compile_node_type_id", text_or_none(d.node_type_id)},
        {"_tindervox_compile_source_type_id", text_or_none(d.source_type_id)},
        {"_tindervox_compile_port_name", text_or_none(d.port_name)},
        {"_tindervox_compile_direction", text_or_none(d.direction)},
        {"_tindervox_compile_expected", text_or_none(d.expected)},
        {"_tindervox_compile_actual", text_or_none(d.actual)},
    };
    for (const auto& [name, value] : attributes) {
        // The null test must come first: setting an attribute to null would ask Python to delete
        // it. Clearing the exception keeps a lost attribute from replacing the error being
        // reported.
        if (!value || PyObject_SetAttrString(exception, name, value.get()) != 0) {
            PyErr_Clear();
        }
    }
}

}  // namespace

std::string coded_reason(std::string_view code, std::string_view message) {
    return fmt::format("[{}] {}", code, message);
}

// Only views the string; nothing is moved out of it.
std::string coded_reason(std::string_view code, std::string&& message) {
    return coded_reason(code, std::string_view(message));
}

// There is no bounds check, so `kind` must be one of the engine's enumerators.
std::string_view session_error_code(session::error::SessionErrorKind kind) noexcept {
    return declaration_codes[static_cast<std::size_t>(kind)];
}

PyError wait_timeout_too_long(std::string_view function, std::uint64_t longest_ms) {
    return coded(ErrorKind::ValueError, "session.invalid_timeout",
                 fmt::format("timeout_ms must be at most {0}: {1} waits at most {0} ms a call; call it again to wait "
                             "longer",
                             longest_ms, function));
}

PyError session_error(session::error::SessionError error) {
    return coded(ErrorKind::ValueError, session_error_code(error.kind()), error.to_string());
}

// Without a diagnostic the result is just a kind and a text. With one, the exception object is
// built here, because the attributes need an object to sit on.
PyError session_start_error(SessionStartError error) {
    std::string message(error.message());
    // Where a Python program finds what it can select instead.
    if (error.code() == "capture.source_unavailable") message += " (discover_sources() lists what can be captured now)";
    std::string text = coded_reason(error.code(), std::move(message));
    const auto* diagnostic = error.diagnostic();
    if (diagnostic == nullptr) {
        return PyError(ErrorKind::RuntimeError, std::move(text));
    }
    // Declared before the references below so that it is destroyed after them: they are released
    // while the interpreter lock is still held.
    binding::AcquireLock lock;
    PyRef argument = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    // A failed `argument` leaves `exception` null as well, so one check below covers both
    // failures.
    PyRef exception = argument ? PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, argument.get(), nullptr)) : PyRef();
    if (!exception) {
        // The caller still gets the same coded text and loses just the diagnostic attributes.
        PyErr_Clear();
        return PyError(ErrorKind::RuntimeError, std::move(text));
    }
    set_diagnostic(exception.get(), *diagnostic);
    return PyError(ErrorKind::RuntimeError, std::move(text), std::move(exception));
}

PyError native_extension_error(abi::extension::NativeExtensionLibraryError error) {
    const auto index = static_cast<std::size_t>(error.code_number());
    const std::string_view code = index < extension_codes.size() ? extension_codes[index]
                                                                 : extension_codes.back();
    // The loader's own texts name the library; the path checks' do not, so the path is added.
    std::string text = error.to_string();
    // A plain substring search decides whether the path is already named; an empty path adds
    // nothing.
    if (const std::string path = error.path().string(); !path.empty() && text.find(path) == std::string::npos) {
        text += fmt::format(" (path {})", util::debug_quote(path));
    }
    return coded(ErrorKind::RuntimeError, code, text);
}

PyError session_endpoint_error(SessionEndpointError error) {
    return coded(ErrorKind::RuntimeError, "session.endpoint_registration_unavailable", error.to_string());
}

namespace {

// ASCII blanks only: a non-breaking space counts as content.
constexpr std::string_view blanks = " \t\n\r\f\v";

// The result points into the caller's text and must not outlive it. For "  mac " the first kept
// index is 2 and the last is 4, so three characters remain.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Trimming serves the test alone: " \t" is rejected, while an accepted text keeps its outer blanks
// in the caller's hands.
PyResult<void> validate_nonempty(std::string_view label, std::string_view text) {
    if (trimmed(text).empty()) {
        return std::unexpected(coded(ErrorKind::ValueError, selector_code, fmt::format("{} must not be empty", label)));
    }
    return {};
}

PyResult<graph::Platform> parse_platform(std::string_view text) {
    // " MacOS " becomes "macos". Lowering by hand touches A to Z only, whatever the locale, and
    // leaves non-ASCII bytes alone.
    std::string lowered(trimmed(text));
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    using graph::Platform;
    constexpr std::pair<std::string_view, Platform> names[] = {
        {"macos", Platform::Macos},     {"windows", Platform::Windows}, {"linux", Platform::Linux},
        {"ios", Platform::Ios},         {"android", Platform::Android}, {"web", Platform::Web},
        {"unknown", Platform::Unknown},
    };
    // "unknown" is a name the caller may pass, not a fallback: unlisted text, the empty string
    // included, ends in the error below.
    for (const auto& [name, platform] : names) {
        if (lowered == name) {
            return platform;
        }
    }
    return std::unexpected(coded(ErrorKind::ValueError, selector_code,
                                 "platform must be macos, windows, linux, ios, android, web, or unknown"));
}

// Rejects zero and nothing else; whether such a process exists is not looked up.
PyResult<void> validate_process_id(std::uint32_t process_id) {
    if (process_id == 0) {
        return std::unexpected(coded(ErrorKind::ValueError, selector_code, "application process ID must be non-zero"));
    }
    return {};
}

}  // namespace tindervox::python
