// The one argument parser of the module: matches positional and keyword arguments against a
// function's parameter names, in either calling form the interpreter uses (a fast call with
// keyword names, or a tuple with a dict), and leaves each argument borrowed or null when absent.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "python/binding/error.h"

namespace tindervox::python::binding {

struct Signature {
    // As messages name the function: "Session", "start".
    const char* function;
    // Every parameter, positional ones first.
    std::span<const char* const> names;
    // How many parameters may be given by position (0: all keyword-only).
    std::size_t positional = 0;
    // How many of the leading parameters must be given.
    std::size_t required = 0;
};

// A fast call: `args[0..nargs)` positional, then one value for each name in `kwnames`.
[[nodiscard]] PyResult<void> parse_fast(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames, std::span<PyObject*> out);
// A classic call, as constructors receive it.
[[nodiscard]] PyResult<void> parse_tuple(const Signature& signature, PyObject* args, PyObject* kwargs,
                                         std::span<PyObject*> out);

// The parsed arguments of a function with N parameters.
template <std::size_t N>
struct Parsed {
    std::array<PyObject*, N> values{};
    [[nodiscard]] PyObject* operator[](std::size_t index) const noexcept { return values[index]; }
};

}  // namespace tindervox::python::binding
