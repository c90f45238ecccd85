// What the module's start-up offers its tests.
#pragma once

#include <Python.h>

extern "C" PyObject* PyInit__native(void);

namespace tindervox::python::testing {
// Makes start-up fail at the given step (0: none), as a failure to create its classes would.
void fail_start_up_step(int step) noexcept;
// Drops the filled module, so the next import starts over whatever tests imported it before.
void forget_module() noexcept;
}  // namespace tindervox::python::testing
