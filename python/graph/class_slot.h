// One class of this unit: its table and, once start-up has registered it, its type object, through
// which the unit makes instances and checks arguments.
#pragma once

#include <Python.h>

#include <utility>

#include "python/binding/convert.h"
#include "python/binding/error.h"
#include "python/binding/types.h"

namespace tindervox::python::pygraph {

class ClassSlot {
public:
    explicit constexpr ClassSlot(const binding::TypeDef& def) noexcept : def_(&def) {}
    ClassSlot(const ClassSlot&) = delete;
    ClassSlot& operator=(const ClassSlot&) = delete;

    // Null before registration.
    [[nodiscard]] PyTypeObject* type() const noexcept { return reinterpret_cast<PyTypeObject*>(type_); }

    // Creates the type, adds it to the module and keeps it; a failed start-up that runs again
    // replaces the type of the discarded module.
    [[nodiscard]] binding::PyResult<void> add_to(PyObject* module);

    // A new instance holding `value`.
    template <class T>
    [[nodiscard]] binding::PyResult<binding::PyRef> make(T&& value) const {
        if (type_ == nullptr) {
            return std::unexpected(binding::PyError(binding::ErrorKind::RuntimeError, "class is not registered"));
        }
        return binding::make_instance(type(), std::forward<T>(value));
    }

    // The value held by `object` when it is an instance of this class; else the conversion's
    // TypeError ("must be _SignalSpec, not str").
    template <class T>
    [[nodiscard]] binding::PyResult<const T*> value_in(PyObject* object) const {
        if (type_ == nullptr) {
            return std::unexpected(binding::PyError(binding::ErrorKind::RuntimeError, "class is not registered"));
        }
        auto instance = binding::to_instance(object, type());
        if (!instance) {
            return std::unexpected(std::move(instance.error()));
        }
        return &binding::value_of<T>(*instance);
    }

private:
    const binding::TypeDef* def_;
    PyObject* type_ = nullptr;
};

}  // namespace tindervox::python::pygraph
