// The extension module tindervox._native: its multi-phase initialisation over the limited API, so
// one abi3 build serves every CPython from 3.11 on. Its classes register here as they are added.
#include <Python.h>

namespace {

PyModuleDef_Slot native_slots[] = {
    {0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "tindervox._native",
    "The tindervox real-time audio session engine.",
    0,
    nullptr,
    native_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&native_module); }
