// The converters over the limited API.
#include "python/binding/convert.h"

#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace tindervox::python::binding {

// Turns Python arguments into C++ values, handing every failure back as a PyError value instead of
// leaving it pending in the interpreter. A failed CPython call goes through pending(), which takes
// the interpreter's error. A check made here builds its own error, mostly through wrong_kind, and
// prefixed then adds the place, such as a dict key. The path and byte converters build on the
// simpler ones. Results are copies that outlive the argument, except for to_instance and
// sequence_items, which give back Python objects.
std::string type_name(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(text, static_cast<std::size_t>(size));
}

PyError wrong_kind(std::string_view expected, PyObject* object) {
    return PyError(ErrorKind::TypeError, fmt::format("must be {}, not {}", expected, type_name(object)));
}

// Works on the text alone: the result is a new PyError without the exception object a fetched
// error carries, so raising it builds a fresh exception that shows the prefix.
PyError prefixed(std::string_view prefix, PyError error) {
    if (error.kind() != ErrorKind::TypeError && error.kind() != ErrorKind::OverflowError) {
        return error;
    }
    // A coded text keeps its code first: the prefix goes after "[code] ".
    const std::string& text = error.text();
    // For "[argument.out_of_range] must be ..." the "] " is found at 22, so the prefix goes in at
    // 24. Text without a code takes it at 0. A second call puts its prefix before the first,
    // giving "argument 'x': item 3: ...".
    std::size_t at = 0;
    if (text.starts_with('[')) {
        const auto end = text.find("] ");
        if (end != std::string::npos) at = end + 2;
    }
    return PyError(error.kind(), text.substr(0, at) + std::string(prefix) + text.substr(at));
}

namespace {

// An int as the refusal shows it: its digits while it fits 64 bits, else which way it is past them.
std::string int_text(PyObject* index) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    // -1 is both a real value and the failure mark, so only a pending exception tells them apart.
    // An int too large for long long sets `overflow` without raising.
    if (overflow == 0 && !(value == -1 && PyErr_Occurred() != nullptr)) return std::to_string(value);
    PyErr_Clear();
    if (overflow < 0) return fmt::format("an int below {}", std::numeric_limits<long long>::min());
    // Covers 2^63 to 2^64-1: 9223372036854775808 overflows the signed read but is still shown by
    // its digits, while 2^64 fails here too and becomes "an int above 18446744073709551615".
    const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(index);
    if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
        return std::to_string(unsigned_value);
    }
    PyErr_Clear();
    return fmt::format("an int above {}", std::numeric_limits<unsigned long long>::max());
}

}  // namespace

PyResult<std::uint64_t> to_unsigned(PyObject* object, std::uint64_t max) {
    assert_lock_held();
    // A float or a str has no `__index__`, so it fails here with CPython's own TypeError instead
    // of being rounded or parsed.
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
        return pending();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The largest 64-bit value equals the failure mark, so it counts as refused only with an
    // exception pending.
    const bool refused = value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
    if (refused && PyErr_ExceptionMatches(PyExc_OverflowError) == 0) {
        return pending();
    }
    // With a max of 255, 300 converts but exceeds the max, while -1 is refused by CPython; both
    // end in the same range text. The error has to be cleared before int_text runs, since int_text
    // reads a pending exception beside -1 as a failed conversion.
    if (refused || value > max) {
        // Negative, or past the argument's width: the range it takes, coded like every refusal.
        PyErr_Clear();
        return std::unexpected(PyError(ErrorKind::OverflowError,
                                       fmt::format("[argument.out_of_range] must be from 0 to {}, not {}", max,
                                                   int_text(index.get()))));
    }
    return static_cast<std::uint64_t>(value);
}

PyResult<std::int64_t> to_signed(PyObject* object) {
    assert_lock_held();
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
        return pending();
    }
    const long long value = PyLong_AsLongLong(index.get());
    // A real -1 passes. An int beyond 64 bits keeps CPython's own OverflowError text, with no code
    // or range added.
    if (value == -1 && PyErr_Occurred() != nullptr) {
        return pending();
    }
    return static_cast<std::int64_t>(value);
}

PyResult<bool> to_bool(PyObject* object) {
    // Compares identity with the two singletons, so 1, 0 and other truthy or falsy objects are
    // refused.
    if (object == Py_True) {
        return true;
    }
    if (object == Py_False) {
        return false;
    }
    return std::unexpected(wrong_kind("bool", object));
}

PyResult<std::string> to_string(PyObject* object) {
    assert_lock_held();
    if (!PyUnicode_Check(object)) {
        return std::unexpected(wrong_kind("str", object));
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    // A str holding a lone surrogate has no UTF-8 form. The resulting UnicodeEncodeError is
    // fetched as a ValueError, which prefixed passes on unchanged.
    if (text == nullptr) {
        return pending();
    }
    // The explicit size keeps any null characters inside the text.
    return std::string(text, static_cast<std::size_t>(size));
}

PyResult<std::filesystem::path> to_path(PyObject* object) {
    assert_lock_held();
    PyRef fspath = PyRef::steal(PyOS_FSPath(object));
    if (!fspath) {
        return pending();
    }
    PyRef encoded;
    // os.fspath gives either str or bytes; bytes are taken as already encoded.
    if (PyUnicode_Check(fspath.get())) {
        encoded = PyRef::steal(PyUnicode_EncodeFSDefault(fspath.get()));
        if (!encoded) {
            return pending();
        }
    } else {
        encoded = std::move(fspath);
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) != 0) {
        return pending();
    }
    // PyBytes_AsStringAndSize accepts embedded nulls when it is given a size pointer, so they are
    // looked for here; a system call would end the path at the first one.
    if (std::memchr(bytes, '\0', static_cast<std::size_t>(size)) != nullptr) {
        return std::unexpected(PyError(ErrorKind::ValueError, "embedded null byte"));
    }
    return std::filesystem::path(std::string(bytes, static_cast<std::size_t>(size)));
}

PyResult<std::optional<std::filesystem::path>> to_optional_path(PyObject* object) {
    if (object == nullptr || object == Py_None) {
        return std::optional<std::filesystem::path>();
    }
    auto path = to_path(object);
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    return std::optional(std::move(*path));
}

PyResult<std::vector<std::byte>> to_bytes(PyObject* object) {
    assert_lock_held();
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0) {
        return pending();
    }
    const auto* begin = static_cast<const std::byte*>(view.buf);
    std::vector<std::byte> out(begin, begin + view.len);
    PyBuffer_Release(&view);
    return out;
}

PyResult<std::vector<std::uint8_t>> to_byte_values(PyObject* object) {
    // A buffer is read as raw memory whatever its item type: an array of three 4-byte items gives
    // 12 values, not three.
    if (PyObject_CheckBuffer(object) != 0) {
        auto bytes = to_bytes(object);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        std::vector<std::uint8_t> out(bytes->size());
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!out.empty()) {
            std::memcpy(out.data(), bytes->data(), out.size());
        }
        return out;
    }
    return to_sequence(object, to_uint<std::uint8_t>);
}

namespace detail {

PyResult<PyRef> sequence_items(PyObject* object) {
    assert_lock_held();
    // A str is a sequence too, and would otherwise be split into its characters.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        return std::unexpected(wrong_kind("a sequence", object));
    }
    // The tuple is a snapshot with its own references: converting an item can run Python code,
    // such as `__index__`, that changes the original list.
    PyRef items = PyRef::steal(PySequence_Tuple(object));
    if (!items) {
        return pending();
    }
    return items;
}

}  // namespace detail

PyResult<std::map<std::string, std::string>> to_string_map(PyObject* object) {
    assert_lock_held();
    if (!PyDict_Check(object)) {
        return std::unexpected(wrong_kind("dict", object));
    }
    std::map<std::string, std::string> out;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // `key` and `value` are borrowed from the dict, and PyDict_Next needs the dict to keep its
    // size during the walk; the body only reads.
    while (PyDict_Next(object, &position, &key, &value)) {
        auto name = to_string(key);
        if (!name) {
            return std::unexpected(prefixed("key: ", std::move(name.error())));
        }
        auto text = to_string(value);
        if (!text) {
            return std::unexpected(prefixed(fmt::format("item '{}': ", *name), std::move(text.error())));
        }
        // `name` is moved only now because the value's error message above still uses it. Should
        // two keys have the same text, the later one wins.
        out.insert_or_assign(std::move(*name), std::move(*text));
    }
    return out;
}

PyResult<PyObject*> to_instance(PyObject* object, PyTypeObject* type) {
    // Instances of subclasses pass as well. The pointer returned is the caller's own, with no
    // reference added.
    if (PyObject_TypeCheck(object, type)) {
        return object;
    }
    // `text` points into `name`, which therefore has to live until wrong_kind has formatted the
    // message.
    PyRef name = PyRef::steal(PyType_GetName(type));
    Py_ssize_t size = 0;
    const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (text == nullptr) {
        return pending();
    }
    return std::unexpected(wrong_kind(std::string_view(text, static_cast<std::size_t>(size)), object));
}

}  // namespace tindervox::python::binding
