// C++ values as new Python values (ints, texts, None for an absent optional), and the read-only
// attribute that reads a field of an instance's value through a chain of member pointers, so that
// a value class lists its attributes as a table instead of one function each.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr PyGetSetDef end_of_getters{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace tindervox::python::binding
