// What the classes of this unit share at their Python edge: the calling form of their methods and
// the optional forms of the binding layer's converters.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/binding/types.h"

namespace tindervox::python::pygraph {

using binding::PyRef;
using binding::PyResult;

// Converts `object` with `convert` unless it is absent or None.
template <class F>
[[nodiscard]] auto to_optional(PyObject* object, F&& convert)
    -> PyResult<std::optional<typename std::invoke_result_t<F&, PyObject*>::value_type>> {
    using Value = typename std::invoke_result_t<F&, PyObject*>::value_type;
    if (object == nullptr || object == Py_None) {
        return std::optional<Value>();
    }
    auto value = convert(object);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return std::optional<Value>(std::move(*value));
}

[[nodiscard]] inline PyResult<std::optional<std::string>> to_optional_string(PyObject* object) {
    return to_optional(object, binding::to_string);
}

// A method taking positional and keyword arguments in the fast-call form, as `PyMethodDef` holds it
// (with METH_FASTCALL | METH_KEYWORDS).
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
[[nodiscard]] inline PyCFunction fast_method(FastMethod method) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}
inline constexpr int fast_call = METH_FASTCALL | METH_KEYWORDS;

// The body of a fast-call method with N parameters: parses them, then runs `body` on the parsed
// arguments.
template <std::size_t N, class F>
PyObject* method_call(const binding::Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, F&& body) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<N> parsed;
        if (auto matched = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !matched) {
            return std::unexpected(std::move(matched.error()));
        }
        return body(parsed);
    });
}

}  // namespace tindervox::python::pygraph
