// Which thread runs Python's signal handlers.
#include "python/binding/gil.h"

#include "python/binding/ref.h"

namespace tindervox::python::binding {

namespace {

// The main thread's ident, looked up once; 0 while unknown. Read and written with the lock held.
unsigned long main_thread_ident = 0;

unsigned long look_up_main_thread() {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    const unsigned long found = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return 0;
    }
    return found;
}

}  // namespace

bool runs_signal_handlers() {
    assert_lock_held();
    if (main_thread_ident == 0) {
        main_thread_ident = look_up_main_thread();
    }
    // Unknown (the lookup failed): every thread waits in slices, as a main thread would.
    return main_thread_ident == 0 || PyThread_get_thread_ident() == main_thread_ident;
}

std::chrono::steady_clock::time_point interrupt_slice_end() {
    if (!runs_signal_handlers()) {
        return std::chrono::steady_clock::time_point::max();
    }
    return std::chrono::steady_clock::now() + interrupt_wait_slice;
}

}  // namespace tindervox::python::binding
