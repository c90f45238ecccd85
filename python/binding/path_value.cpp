// Paths handed to Python as pathlib objects.
#include "python/binding/path_value.h"

#include "python/binding/values.h"

namespace tindervox::python::binding {

// Decodes the bytes first, then looks up pathlib.Path and calls it with the text. A step that
// fails returns the pending Python exception, and the PyRefs drop what was already made. The
// interpreter lock must be held throughout.
PyResult<PyRef> to_python_path(std::string_view native) {
    PyRef text = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
    if (!text) {
        return pending();
    }
    PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
    if (!pathlib) {
        return pending();
    }
    PyRef path_type = PyRef::steal(PyObject_GetAttrString(pathlib.get(), "Path"));
    if (!path_type) {
        return pending();
    }
    return checked(PyObject_CallFunctionObjArgs(path_type.get(), text.get(), nullptr));
}

}  // namespace tindervox::python::binding
