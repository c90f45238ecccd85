// Heap types from declarative tables. Every class of the module is a `PyType_Spec` made from one
// `TypeDef`: its instance is a `PyObject` header, an optional weak-reference list and one C++ value.
// Types have no `__dict__` on their instances and cannot be subclassed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <utility>

#include "python/binding/error.h"

namespace tindervox::python::binding {

struct ObjectHead {
    PyObject_HEAD
    PyObject* weak_references;
};

template <class T>
struct Object : ObjectHead {
    T value;
};

template <class T>
[[nodiscard]] T& value_of(PyObject* self) noexcept {
    return static_cast<Object<T>*>(reinterpret_cast<ObjectHead*>(self))->value;
}

struct TypeDef {
    // "tindervox._native.Session": the module's part becomes `__module__`, the rest `__name__`.
    const char* spec_name;
    // The constructor's text signature ("Session(*, ...)\n--\n\n"), or null.
    const char* doc = nullptr;
    Py_ssize_t basicsize = sizeof(ObjectHead);
    // Null: the class has no Python constructor.
    newfunc construct = nullptr;
    destructor dealloc = nullptr;
    // Set for types holding Python references; it must visit the type too.
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
    PyGetSetDef* getters = nullptr;  // null-terminated
    PyMethodDef* methods = nullptr;  // null-terminated
    lenfunc length = nullptr;
    binaryfunc subscript = nullptr;
    getiterfunc iter = nullptr;
    richcmpfunc compare = nullptr;
    reprfunc repr = nullptr;
    bool weak_references = false;
};

[[nodiscard]] PyResult<PyRef> make_type(const TypeDef& def);

// Adds `type` (or a function) to the module under its bare name.
[[nodiscard]] PyResult<void> add_type(PyObject* module, const TypeDef& def);
// The same, keeping a reference to the type in `kept` (replacing one kept before) for the code that
// makes its instances.
[[nodiscard]] PyResult<void> add_type(PyObject* module, const TypeDef& def, PyTypeObject*& kept);
// The type kept by that `add_type`, or an internal fault naming the class when it was never added.
[[nodiscard]] PyResult<PyTypeObject*> kept_type(PyTypeObject* kept, const char* name);
[[nodiscard]] PyResult<void> add_function(PyObject* module, PyMethodDef* def);

// A new instance of `type` holding `value`.
template <class T>
[[nodiscard]] PyResult<PyRef> make_instance(PyTypeObject* type, T&& value) {
    assert_lock_held();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
        return pending();
    }
    auto* object = static_cast<Object<std::decay_t<T>>*>(reinterpret_cast<ObjectHead*>(self));
    object->weak_references = nullptr;
    new (&object->value) std::decay_t<T>(std::forward<T>(value));
    return PyRef::steal(self);
}

// The start of every `traverse`: a heap type's instances keep their type alive.
[[nodiscard]] inline int visit_type(PyObject* self, visitproc visit, void* arg) noexcept {
    return visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg);
}

// The destructor of a type whose instances hold a T.
template <class T>
void dealloc(PyObject* self) noexcept {
    HeldByCaller held;
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) {
        PyObject_GC_UnTrack(self);
    }
    auto* object = static_cast<Object<T>*>(reinterpret_cast<ObjectHead*>(self));
    if (object->weak_references != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    object->value.~T();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    drain_released();
}

// A class whose instances hold a T that the module builds (Python cannot construct them).
template <class T>
constexpr TypeDef value_type(const char* spec_name, PyGetSetDef* getters, PyMethodDef* methods = nullptr,
                             bool weak_references = false) {
    return TypeDef{
        .spec_name = spec_name,
        .basicsize = sizeof(Object<T>),
        .dealloc = dealloc<T>,
        .getters = getters,
        .methods = methods,
        .weak_references = weak_references,
    };
}

}  // namespace tindervox::python::binding
