// Capturing a callback's exception: its type name, its text and its object.
#include "python/binding/callback_error.h"

#include <string_view>

#include "python/binding/callback_scope.h"

namespace tindervox::python::binding {

namespace {

// Turns the pending Python exception into strings and one owned reference. `capture()` first takes
// the exception out of the indicator, then reads its type name, origin and text through helpers
// that call back into Python. Those calls can raise too, so the helpers clear such errors and fall
// back to a default, and the failure being captured is not replaced by a second one. The attribute
// readers later work on the kept object in the same way.
constexpr std::string_view str_failed_text = "<exception str() failed>";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// A surrogate written by "surrogatepass" is 0xED followed by 0xA0..0xBF; valid UTF-8 never has
// that pair, so each such three-byte run is one lone surrogate.
std::string replace_surrogates(std::string_view bytes) {
    std::string out;
    // A replacement is three bytes, like the run it replaces, so the output never outgrows this
    // reservation.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // The second byte decides: a lone U+D800 is ED A0 80 and is replaced, while the valid
        // U+D7FF is ED 9F BF and is copied.
        if (byte == 0xED && i + 2 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0xA0) {
            out += replacement_character;
            i += 3;
        } else {
            out += bytes[i];
            ++i;
        }
    }
    return out;
}

// `str()` of the object, or none when it raised (the error cleared).
std::optional<std::string> str_of(PyObject* object) {
    PyRef text = PyRef::steal(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    return lenient_text(text.get());
}

std::string qualified_type_name(PyObject* type) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
    // The clear below serves both cases: a failed lookup left an error, a value that is not a str
    // left none.
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return "BaseException";
    }
    return lenient_text(name.get());
}

// The attribute's value; null with the error cleared when it is missing.
PyRef attribute_of(PyObject* object, const char* name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) PyErr_Clear();
    return value;
}

// "file:line" of the traceback's innermost frame, the line that raised; empty when it has none.
std::string innermost_origin(PyObject* traceback) {
    if (traceback == nullptr) return {};
    PyRef frame = PyRef::borrow(traceback);
    // A traceback is a chain from the outermost call to the raising one, so the last entry is
    // wanted. `frame` holds a traceback entry, not a frame object.
    for (PyRef next = attribute_of(frame.get(), "tb_next"); next && next.get() != Py_None;
         next = attribute_of(frame.get(), "tb_next")) {
        frame = std::move(next);
    }
    // The line comes from the traceback entry, since a frame's own current line can move on after
    // the raise.
    PyRef line = attribute_of(frame.get(), "tb_lineno");
    PyRef code = PyRef();
    if (PyRef python_frame = attribute_of(frame.get(), "tb_frame")) code = attribute_of(python_frame.get(), "f_code");
    PyRef file = code ? attribute_of(code.get(), "co_filename") : PyRef();
    if (!line || !file || !PyLong_Check(line.get()) || !PyUnicode_Check(file.get())) return {};
    const long number = PyLong_AsLong(line.get());
    // -1 is also what a failed conversion returns, so only the indicator tells the two apart.
    if (number < 0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return {};
    }
    return lenient_text(file.get()) + ":" + std::to_string(number);
}

}  // namespace

// `typed` says that `text` already names the type, so it is not added again. With no origin,
// "boom" becomes "boom (ValueError)" when untyped and stays as it is when typed.
std::string CallbackError::located(const std::string& text, bool typed) const {
    if (origin_.empty()) return typed ? text : text + " (" + type_name_ + ")";
    return text + " (" + (typed ? std::string() : type_name_ + " ") + "raised at " + origin_ + ")";
}

std::string lenient_text(PyObject* text) noexcept {
    if (text == nullptr || !PyUnicode_Check(text)) {
        return {};
    }
    // The function is `noexcept`, so a failed allocation must end here as an empty string rather
    // than terminate the process.
    try {
        Py_ssize_t size = 0;
        // Strict encoding serves ordinary text and fails on a lone surrogate; only then is the
        // slower path below taken. The buffer belongs to the str object, hence the copy.
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size); utf8 != nullptr) {
            return std::string(utf8, static_cast<std::size_t>(size));
        }
        PyErr_Clear();
        PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
        if (!bytes) {
            PyErr_Clear();
            return {};
        }
        char* data = nullptr;
        if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
            PyErr_Clear();
            return {};
        }
        return replace_surrogates(std::string_view(data, static_cast<std::size_t>(size)));
    } catch (...) {
        return {};
    }
}

CallbackError CallbackError::capture() {
    assert_lock_held();
    CallbackError captured;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The fetch has emptied the indicator, so this flag is what tells the closing `CallbackScope`
    // that the call failed, which sets a forked child's exit status.
    detail::exception_taken = true;
    if (type == nullptr) {
        captured.type_name_ = "SystemError";
        captured.text_ = "error return without exception set";
        return captured;
    }
    // The fetched value may not be an exception instance yet. Normalizing can replace all three
    // pointers, so they get owners only afterwards.
    PyErr_NormalizeException(&type, &value, &traceback);
    // Fetching hands the traceback over separately; without this the kept exception object could
    // lack it.
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_traceback = PyRef::steal(traceback);
    captured.exception_ = PyRef::steal(value);
    // The raw pointers stay valid from here on because the owners above, and `captured`, hold the
    // references.
    captured.keyboard_interrupt_ = PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) != 0;
    captured.type_name_ = qualified_type_name(type);
    captured.origin_ = innermost_origin(traceback);
    if (auto text = str_of(value != nullptr ? value : type)) {
        captured.text_ = std::move(*text);
    } else {
        captured.text_ = str_failed_text;
        captured.str_failed_ = true;
    }
    // Comes after the lookups and `str()` above, so the simulated interrupt cannot cut into them
    // when this is the main thread.
    if (captured.keyboard_interrupt_) {
        PyErr_SetInterrupt();
    }
    return captured;
}

// Can run Python code, such as a property, so the lock must be held.
PyRef CallbackError::attribute(const char* name) const noexcept {
    if (!exception_) {
        return {};
    }
    PyRef value = PyRef::steal(PyObject_GetAttrString(exception_.get(), name));
    if (!value) {
        PyErr_Clear();
    }
    return value;
}

// Nothing is converted: an attribute holding the int 5 gives none, while an empty str gives a
// present, empty text.
std::optional<std::string> CallbackError::text_attribute(const char* name) const {
    PyRef value = attribute(name);
    if (!value || !PyUnicode_Check(value.get())) {
        return std::nullopt;
    }
    return lenient_text(value.get());
}

}  // namespace tindervox::python::binding
