// Argument matching with the messages the module's functions share.
#include "python/binding/args.h"

#include <fmt/format.h>

namespace tindervox::python::binding {

namespace {

// Matches a call's arguments to the parameter slots of a `Signature`, for a fast call or a tuple
// with a dict. Both entry points clear `out`, place the positional arguments, then the keywords,
// and last look for a required slot still empty; the first failure ends the parse. Null is the
// only mark of an absent argument, so the clearing must come first and the required check last.
// Slots hold borrowed pointers, good only while the caller's arguments live.
PyError type_error(std::string text) { return PyError(ErrorKind::TypeError, std::move(text)); }

// Reads from `values` when it is set, else from `tuple`. The count is tested before anything is
// written, so `out` needs at least `signature.positional` slots and no more are touched here.
PyResult<void> check_positional(const Signature& signature, std::size_t given, std::span<PyObject*> out,
                                PyObject* const* values, PyObject* tuple) {
    if (given > signature.positional) {
        if (signature.positional == 0) {
            return std::unexpected(type_error(fmt::format("{}() takes no positional arguments", signature.function)));
        }
        return std::unexpected(type_error(fmt::format("{}() takes at most {} positional argument{} ({} given)",
                                                      signature.function, signature.positional,
                                                      signature.positional == 1 ? "" : "s", given)));
    }
    for (std::size_t i = 0; i < given; ++i) {
        out[i] = values != nullptr ? values[i] : PyTuple_GetItem(tuple, static_cast<Py_ssize_t>(i));
    }
    return {};
}

// The index of the matching name is also the slot index: with names `a, b`, the keyword `b` fills
// `out[1]`.
PyResult<void> place_keyword(const Signature& signature, PyObject* name, PyObject* value, std::span<PyObject*> out,
                             std::size_t positional_given) {
    for (std::size_t i = 0; i < signature.names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, signature.names[i]) != 0) {
            continue;
        }
        // Positional arguments fill the leading slots, so with two given, naming parameter 0 or 1
        // is a clash while parameter 2 is still free.
        if (i < positional_given) {
            return std::unexpected(type_error(fmt::format("argument '{}' given by name and position", signature.names[i])));
        }
        out[i] = value;
        return {};
    }
    // A name that is not valid UTF-8 (a lone surrogate) is still an unexpected keyword: it is shown
    // escaped rather than turned into an encoding error.
    PyRef encoded = PyRef::steal(PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
    char* text = nullptr;
    Py_ssize_t size = 0;
    // `text` points into `encoded`, which must stay alive until the message is formatted.
    if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &text, &size) != 0) {
        return pending();
    }
    return std::unexpected(type_error(fmt::format("got an unexpected keyword argument '{}'", std::string_view(text, static_cast<std::size_t>(size)))));
}

// Runs after the keywords, so a required parameter may be given either way. The first one missing,
// in signature order, is reported.
PyResult<void> check_required(const Signature& signature, std::span<PyObject*> out) {
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (out[i] == nullptr) {
            return std::unexpected(type_error(
                fmt::format("{}() missing required argument '{}'", signature.function, signature.names[i])));
        }
    }
    return {};
}

}  // namespace

// `nargs` must be the plain positional count, without vectorcall's offset flag.
PyResult<void> parse_fast(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          std::span<PyObject*> out) {
    assert_lock_held();
    const auto given = static_cast<std::size_t>(nargs);
    std::ranges::fill(out, nullptr);
    if (auto result = check_positional(signature, given, out, args, nullptr); !result) {
        return result;
    }
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        // Keyword values follow the positional ones: for `f(1, 2, x=3)`, `given` is 2 and the
        // value of `x` is `args[2]`.
        if (auto result = place_keyword(signature, PyTuple_GetItem(kwnames, k), args[given + static_cast<std::size_t>(k)],
                                        out, given);
            !result) {
            return result;
        }
    }
    return check_required(signature, out);
}

// Either of `args` and `kwargs` may be null, which counts as empty.
PyResult<void> parse_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    assert_lock_held();
    const auto given = static_cast<std::size_t>(args != nullptr ? PyTuple_Size(args) : 0);
    std::ranges::fill(out, nullptr);
    if (auto result = check_positional(signature, given, out, nullptr, args); !result) {
        return result;
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // `PyDict_Next` lends its references and needs a dict that does not change during the
        // walk; placing a keyword writes only to `out`.
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            if (auto result = place_keyword(signature, name, value, out, given); !result) {
                return result;
            }
        }
    }
    return check_required(signature, out);
}

}  // namespace tindervox::python::binding
