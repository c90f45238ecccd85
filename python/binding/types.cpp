// Building a heap type from its table.
#include "python/binding/types.h"

#include <structmember.h>

#include <cstring>
#include <string>
#include <vector>

#include "python/docstrings.h"

namespace tindervox::python::binding {

namespace {

// The part after the last dot, as a pointer into spec_name rather than a copy:
// "tindervox._native.Session" gives "Session", and a name without a dot comes back whole.
const char* bare_name(const char* spec_name) {
    const char* dot = std::strrchr(spec_name, '.');
    return dot != nullptr ? dot + 1 : spec_name;
}

}  // namespace

PyResult<PyRef> make_type(const TypeDef& def) {
    assert_lock_held();
    // Kept alive by the type: the members table is read once, at creation.
    PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(ObjectHead, weak_references)), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    std::vector<PyType_Slot> slots;
    // Leaves out the slots the definition does not set, since a null function pointer is not a
    // valid entry in a PyType_Spec.
    const auto add = [&](int slot, void* pointer) {
        if (pointer != nullptr) {
            slots.push_back({slot, pointer});
        }
    };
    const char* name = bare_name(def.spec_name);
    // The docstrings join the text signatures here, in the method and getter tables the type keeps.
    for (PyMethodDef* method = def.methods; method != nullptr && method->ml_name != nullptr; ++method) {
        // Writes into the caller's own table, because the type's method descriptors keep pointing
        // at these entries: the table must be writable and must outlive the type.
        method->ml_doc = docstrings::with_docstring(method->ml_doc, name, method->ml_name);
    }
    for (PyGetSetDef* getter = def.getters; getter != nullptr && getter->name != nullptr; ++getter) {
        getter->doc = docstrings::attribute_docstring(getter->doc, name, getter->name);
    }
    add(Py_tp_doc, const_cast<char*>(docstrings::with_docstring(def.doc, name, {})));
    add(Py_tp_new, reinterpret_cast<void*>(def.construct));
    add(Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc));
    add(Py_tp_traverse, reinterpret_cast<void*>(def.traverse));
    add(Py_tp_clear, reinterpret_cast<void*>(def.clear));
    add(Py_tp_getset, def.getters);
    add(Py_tp_methods, def.methods);
    add(Py_mp_length, reinterpret_cast<void*>(def.length));
    add(Py_mp_subscript, reinterpret_cast<void*>(def.subscript));
    add(Py_tp_iter, reinterpret_cast<void*>(def.iter));
    add(Py_tp_richcompare, reinterpret_cast<void*>(def.compare));
    add(Py_tp_repr, reinterpret_cast<void*>(def.repr));
    if (def.weak_references) {
        add(Py_tp_members, members);
    }
    // The terminator is pushed directly, as add would drop its null pointer. It must come last,
    // because PyType_FromSpec stops reading at slot 0.
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Without this flag the type would inherit object's constructor, and Python could create an
    // instance whose C++ value was never constructed.
    if (def.construct == nullptr) {
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    }
    // The flag follows traverse, and dealloc reads it back to decide whether the instance must be
    // untracked before its value is destroyed.
    if (def.traverse != nullptr) {
        flags |= Py_TPFLAGS_HAVE_GC;
    }
    PyType_Spec spec{def.spec_name, static_cast<int>(def.basicsize), 0, flags, slots.data()};
    PyRef type = PyRef::steal(PyType_FromSpec(&spec));
    if (!type) {
        return pending();
    }
    // Assigning __name__ on a heap type also replaces tp_name, which PyType_FromSpec had set to
    // the full dotted name.
    PyRef type_name = PyRef::steal(PyUnicode_FromString(name));
    if (!type_name || PyObject_SetAttrString(type.get(), "__name__", type_name.get()) != 0) {
        return pending();
    }
    return type;
}

PyResult<void> add_type(PyObject* module, const TypeDef& def) {
    auto type = make_type(def);
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    // The module takes a reference of its own here, so the local one can be dropped on return.
    if (PyModule_AddObjectRef(module, bare_name(def.spec_name), type->get()) != 0) {
        return pending();
    }
    return {};
}

PyResult<void> add_type(PyObject* module, const TypeDef& def, PyTypeObject*& kept) {
    auto type = make_type(def);
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    if (PyModule_AddObjectRef(module, bare_name(def.spec_name), type->get()) != 0) {
        return pending();
    }
    // Reached only once the module has accepted the type, so a failure leaves kept as it was. The
    // local reference then passes to kept without a change of count.
    Py_XDECREF(reinterpret_cast<PyObject*>(kept));
    kept = reinterpret_cast<PyTypeObject*>(type->release());
    return {};
}

PyResult<PyTypeObject*> kept_type(PyTypeObject* kept, const char* name) {
    if (kept == nullptr) {
        return std::unexpected(PyError(ErrorKind::RuntimeError,
                                       std::string("tindervox._native internal fault: ") + name + " is not registered"));
    }
    return kept;
}

// The function object keeps a pointer to def, not a copy, so def must be writable for the
// docstring and must outlive the function. The module's name becomes the function's __module__.
PyResult<void> add_function(PyObject* module, PyMethodDef* def) {
    assert_lock_held();
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) {
        return pending();
    }
    def->ml_doc = docstrings::with_docstring(def->ml_doc, {}, def->ml_name);
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, nullptr, name.get()));
    if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) != 0) {
        return pending();
    }
    return {};
}

}  // namespace tindervox::python::binding
