// The conversion of a callback's Python exception into the engine's connector error.
#include "python/connector/python_error.h"

#include <optional>
#include <utility>

#include "engine/model/graph/enum_text.h"
#include "python/binding/ref.h"

namespace tindervox::python::pyconnector {

namespace {

using binding::PyRef;

constexpr std::size_t message_limit = 4096;
constexpr std::string_view default_code = "python.exception";
constexpr std::string_view fallback_message = "Python Connector failed";

// The attribute, or null when it is missing or its lookup failed (the error dropped).
PyRef attribute(PyObject* object, const char* name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) {
        PyErr_Clear();
    }
    return value;
}

// The attribute's text when it is a str.
std::optional<std::string> text_attribute(PyObject* object, const char* name) {
    PyRef value = attribute(object, name);
    if (!value || !PyUnicode_Check(value.get())) {
        return std::nullopt;
    }
    return lenient_utf8(value.get());
}

void append_utf8(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// "TypeName: str(exception)", or "TypeName: <exception str() failed>".
std::string exception_text(PyObject* exception) {
    std::string name = "BaseException";
    if (PyRef qualified = PyRef::steal(PyType_GetQualName(Py_TYPE(exception)))) {
        name = lenient_utf8(qualified.get());
    } else {
        PyErr_Clear();
    }
    PyRef text = PyRef::steal(PyObject_Str(exception));
    if (!text) {
        PyErr_Clear();
        return name + ": <exception str() failed>";
    }
    return name + ": " + lenient_utf8(text.get());
}

std::optional<ConnectorStage> stage_named(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return graph::parse<ConnectorStage>(*text);
}

ConnectorRetryability retryability_named(const std::optional<std::string>& text) {
    if (text == "retryable") return ConnectorRetryability::Retryable;
    if (text == "retry-after-reconfiguration") return ConnectorRetryability::RetryAfterReconfiguration;
    return ConnectorRetryability::Never;
}

// Ctrl-C met inside a callback fails the callback like any exception, and is raised again on the
// main thread at its next check so that the program still stops.
void rearm_interrupt(PyObject* exception) {
    if (exception != nullptr && PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt)) {
        PyErr_SetInterrupt();
    }
}

}  // namespace

std::string_view cut_on_character(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string lenient_utf8(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    // Only a str holding lone surrogates gets here: rebuild it character by character.
    std::string out;
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0) {
        PyErr_Clear();
        return out;
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text, i);
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        append_utf8(out, c);
    }
    return out;
}

ConnectorError python_error(PyObject* exception, ConnectorStage stage) {
    binding::assert_lock_held();
    std::optional<ConnectorErrorCode> code;
    if (auto text = text_attribute(exception, "code")) {
        if (auto valid = ConnectorErrorCode::create(*text)) code = std::move(*valid);
    }
    if (!code) code = *ConnectorErrorCode::create(default_code);
    if (auto named = stage_named(text_attribute(exception, "stage"))) stage = *named;
    const ConnectorRetryability retryability = retryability_named(text_attribute(exception, "retryability"));
    std::string message;
    if (auto given = text_attribute(exception, "message")) {
        message = std::move(*given);
    } else {
        message = exception_text(exception);
    }
    message.resize(cut_on_character(message, message_limit).size());
    auto error = ConnectorError::create(std::move(*code), stage, retryability, std::move(message));
    if (!error) {
        return *ConnectorError::create(*ConnectorErrorCode::create(default_code), stage, ConnectorRetryability::Never,
                                       std::string(fallback_message));
    }
    return std::move(*error);
}

ConnectorError python_error(binding::PyError&& error, ConnectorStage stage) {
    binding::assert_lock_held();
    if (error.made() == nullptr) {
        // A recorded error has no object yet: raise it to make one.
        std::move(error).raise();
        return pending_python_error(stage);
    }
    ConnectorError converted = python_error(error.made(), stage);
    rearm_interrupt(error.made());
    return converted;
}

ConnectorError pending_python_error(ConnectorStage stage) {
    binding::assert_lock_held();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return fixed_error(default_code, stage, "Python callback failed without an exception");
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_value = PyRef::steal(value);
    PyRef owned_traceback = PyRef::steal(traceback);
    PyObject* exception = owned_value ? owned_value.get() : owned_type.get();
    ConnectorError converted = python_error(exception, stage);
    rearm_interrupt(exception);
    return converted;
}

binding::PyResult<ConnectorErrorCode> make_error_code(std::string_view text) {
    auto code = ConnectorErrorCode::create(text);
    if (!code) {
        return std::unexpected(binding::PyError(binding::ErrorKind::ValueError,
                                                std::string(::tindervox::connector::error::to_string(code.error()))));
    }
    return std::move(*code);
}

ConnectorError fixed_error(std::string_view code, ConnectorStage stage, std::string_view message) {
    return ConnectorError::internal_with_retryability(code, stage, ConnectorRetryability::Never, message);
}

}  // namespace tindervox::python::pyconnector
