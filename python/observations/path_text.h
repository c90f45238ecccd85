// A file-system path as Python text, decoded by the file-system encoding (so an undecodable byte
// survives as a surrogate escape, as os.fsdecode would give it).
#pragma once

#include <Python.h>

#include <filesystem>

#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/binding/values.h"

namespace tindervox::python::observations {

[[nodiscard]] inline binding::PyResult<binding::PyRef> path_text(const std::filesystem::path& path) {
    const auto& native = path.native();
    return binding::checked(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
}

}  // namespace tindervox::python::observations
