// A file-system path as a new `pathlib.Path`, its bytes decoded with the file-system encoding.
#pragma once

#include <string_view>

#include "python/binding/error.h"

namespace tindervox::python::binding {

// pathlib is imported on the first call only: importing the module must not pull it in.
[[nodiscard]] PyResult<PyRef> to_python_path(std::string_view native);

}  // namespace tindervox::python::binding
