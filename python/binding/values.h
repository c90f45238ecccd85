// C++ values as new Python values (ints, texts, ids as ints, enumerations as their text, None for
// an absent optional), and the read-only attributes built on them: a field reached through a chain
// of member pointers, or a value computed from the instance's value, so that a value class lists
// its attributes as a table instead of one function each.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/ids.h"
#include "python/binding/error.h"
#include "python/binding/types.h"

namespace tindervox::python::binding {

[[nodiscard]] inline PyResult<PyRef> checked(PyObject* made) {
    if (made == nullptr) {
        return pending();
    }
    return PyRef::steal(made);
}

// A template, so that a pointer never turns into a bool on the way.
template <std::same_as<bool> T>
[[nodiscard]] PyResult<PyRef> to_python(T value) {
    return PyRef::borrow(value ? Py_True : Py_False);
}

template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
[[nodiscard]] PyResult<PyRef> to_python(T value) {
    return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

template <std::signed_integral T>
[[nodiscard]] PyResult<PyRef> to_python(T value) {
    return checked(PyLong_FromLongLong(static_cast<long long>(value)));
}

template <std::floating_point T>
[[nodiscard]] PyResult<PyRef> to_python(T value) {
    return checked(PyFloat_FromDouble(static_cast<double>(value)));
}

// An object made before (a nested value object): the same object again.
[[nodiscard]] inline PyResult<PyRef> to_python(const PyRef& object) { return PyRef(object); }

// Engine texts are UTF-8; a stray invalid byte shows as U+FFFD rather than failing the read.
[[nodiscard]] inline PyResult<PyRef> to_python(std::string_view text) {
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
[[nodiscard]] inline PyResult<PyRef> to_python(const std::string& text) { return to_python(std::string_view(text)); }
// A fixed text (a literal or a table's entry).
[[nodiscard]] inline PyResult<PyRef> to_python(const char* text) { return to_python(std::string_view(text)); }

// Raw bytes as `bytes`: a byte span is never taken for text.
[[nodiscard]] inline PyResult<PyRef> py_bytes(std::span<const std::uint8_t> bytes) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size())));
}

template <class Tag, class Rep>
[[nodiscard]] PyResult<PyRef> to_python(graph::Identifier<Tag, Rep> id) {
    return to_python(id.value());
}

// The enumeration's host-facing text ("not-observable").
template <graph::NamedEnum E>
[[nodiscard]] PyResult<PyRef> to_python(E value) {
    return to_python(graph::to_text(value));
}

[[nodiscard]] inline PyResult<PyRef> to_python(std::nullopt_t) { return PyRef::borrow(Py_None); }

template <class T>
[[nodiscard]] PyResult<PyRef> to_python(const std::optional<T>& value) {
    if (!value) {
        return PyRef::borrow(Py_None);
    }
    return to_python(*value);
}

namespace detail {

template <class M>
struct member_class;
template <class C, class T>
struct member_class<T C::*> {
    using type = C;
};

template <auto First, auto... Rest>
[[nodiscard]] const auto& follow(const auto& object) noexcept {
    if constexpr (sizeof...(Rest) == 0) {
        return object.*First;
    } else {
        return follow<Rest...>(object.*First);
    }
}

template <auto First, auto...>
struct root_of {
    using type = typename member_class<decltype(First)>::type;
};

}  // namespace detail

// A getter of `PyGetSetDef`: the field reached from the instance's value through the member
// pointers, as a new Python value.
template <auto... Path>
PyObject* attribute(PyObject* self, void*) {
    return entry_object([&]() -> PyResult<PyRef> {
        return to_python(detail::follow<Path...>(value_of<typename detail::root_of<Path...>::type>(self)));
    });
}

// One row of a getter table.
template <auto... Path>
[[nodiscard]] constexpr PyGetSetDef read_only(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, attribute<Path...>, nullptr, doc, nullptr};
}

// A getter of `PyGetSetDef` for a class whose instances hold a T: `Read` (a data member pointer of
// T or a function of `const T&`) gives the attribute, either built already or as a C++ value.
template <class T, auto Read>
PyObject* computed(PyObject* self, void*) {
    return entry_object([&]() -> PyResult<PyRef> {
        using Result = std::remove_cvref_t<std::invoke_result_t<decltype(Read), const T&>>;
        if constexpr (std::same_as<Result, PyResult<PyRef>>) {
            return std::invoke(Read, value_of<T>(self));
        } else {
            return to_python(std::invoke(Read, value_of<T>(self)));
        }
    });
}

// One row of a getter table.
template <class T, auto Read>
[[nodiscard]] constexpr PyGetSetDef computed_read_only(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, computed<T, Read>, nullptr, doc, nullptr};
}

inline constexpr PyGetSetDef end_of_getters{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace tindervox::python::binding
