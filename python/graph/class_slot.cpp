// Registering one class of the unit.
#include "python/graph/class_slot.h"

#include <string>
#include <string_view>

namespace tindervox::python::pygraph {

binding::PyResult<void> ClassSlot::add_to(PyObject* module) {
    auto type = binding::make_type(*def_);
    if (!type) return std::unexpected(std::move(type.error()));
    // Added under the bare name, as the type itself is named.
    const std::string_view spec_name = def_->spec_name;
    const std::string name(spec_name.substr(spec_name.rfind('.') + 1));
    if (PyModule_AddObjectRef(module, name.c_str(), type->get()) != 0) return binding::pending();
    Py_XDECREF(type_);
    type_ = type->release();
    return {};
}

}  // namespace tindervox::python::pygraph
