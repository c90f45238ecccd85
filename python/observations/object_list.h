// The list a list-returning attribute or method hands out: new on every call, holding the objects
// made once when the owner was made.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/binding/values.h"

namespace tindervox::python::observations {

[[nodiscard]] inline binding::PyResult<binding::PyRef> new_list(const std::vector<binding::PyRef>& objects) {
    binding::PyRef list = binding::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(objects.size())));
    if (!list) {
        return binding::pending();
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // PyList_SetItem takes the new reference over.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), binding::PyRef(objects[i]).release());
    }
    return list;
}

// A new list of `texts` (strings or string views) as Python strings.
template <class Text>
[[nodiscard]] binding::PyResult<binding::PyRef> text_list(const std::vector<Text>& texts) {
    binding::PyRef list = binding::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) {
        return binding::pending();
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto text = binding::to_python(texts[i]);
        if (!text) return text;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text->release());
    }
    return list;
}

}  // namespace tindervox::python::observations
