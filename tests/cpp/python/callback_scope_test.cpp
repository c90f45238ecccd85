// Engine threads calling Python: the lock taken per call, the thread state kept per thread, the
// references released without the lock, the refusal after the exit hook, and the exception capture.
#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/poisonable_mutex.h"
#include "python/binding/callback_error.h"
#include "python/binding/callback_scope.h"
#include "python/binding/held_ref.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using test::EmbeddedPython;
using test::PythonScope;

// Runs real threads against the embedded interpreter to check how native code takes the lock,
// keeps its thread state, releases references and turns a raised exception into C++ data. Weak
// references act as probes: a dead one proves that a release took place, a live one that it is
// pending or leaked. enter_module() stands for a call into the module, the point where queued
// releases and the states of ended threads are dealt with. The test thread starts with the lock
// held, so it must give it up through ReleaseLock before waiting for a thread that needs it.
class CallbackScopes : public EmbeddedPython {
protected:
    void TearDown() override {
        // The exit mark is cleared first, so that the drain and the next test find the normal
        // state. The drain keeps a queued release from reaching into a later test.
        binding::detail::reset_python_exiting();
        binding::drain_released();
    }

    // What an entry point does on its way out.
    static void enter_module() {
        (void)binding::entry<int>(-1, [] { return 0; });
    }
};

TEST_F(CallbackScopes, AReferenceDroppedWithoutTheLockIsReleasedAtTheNextEntry) {
    PythonScope py;
    // An instance of a user class is needed, as a plain object() cannot be weakly referenced.
    ASSERT_EQ(py.exec("import weakref\nclass T: pass\nt = T()\nw = weakref.ref(t)"), "");
    const binding::HeldRefOwner owner = binding::new_held_ref_owner();
    // borrow() takes a reference of its own: the temporary from py.object() ends with this
    // statement and the name t is deleted next, which leaves held as the sole owner.
    binding::HeldRef held = binding::HeldRef::borrow(py.object("t").get(), owner);
    ASSERT_EQ(py.exec("del t"), "");

    // The main thread keeps the lock while it joins. If reset() waited for the lock, the two
    // threads would block each other for good.
    std::thread engine([&] { held.reset(); });  // this thread never takes the lock
    engine.join();
    // The object is still alive, so the release has been put off and not carried out.
    EXPECT_EQ(py.eval("w() is None"), "False");
    int visited = 0;
    auto count = [](PyObject*, void* total) {
        ++*static_cast<int*>(total);
        return 0;
    };
    (void)binding::visit_held_refs(owner, count, &visited);
    EXPECT_EQ(visited, 0);  // no longer the owner's, though not yet released

    enter_module();
    EXPECT_EQ(py.eval("w() is None"), "True");
}

TEST_F(CallbackScopes, ThreadLocalDataSurvivesBetweenScopesAndGoesWithTheThread) {
    PythonScope py;
    ASSERT_EQ(py.exec("import threading, weakref\nlocal = threading.local()\nclass T: pass"), "");
    std::string first, second;
    {
        // The engine thread needs the lock for its scopes, and join() would never return if this
        // thread kept it.
        binding::ReleaseLock released;
        std::thread engine([&] {
            {
                // The inner block ends this scope before the second begins. The local data can be
                // found again only if the thread state outlives the first scope.
                binding::CallbackScope scope;
                ASSERT_TRUE(scope);
                first = py.exec("local.kept = T()\nw = weakref.ref(local.kept)\nident = threading.get_ident()");
            }
            binding::CallbackScope scope;
            second = py.eval("(type(local.kept).__name__, ident == threading.get_ident(), w() is None)");
        });
        engine.join();
    }
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "('T', True, False)");
    enter_module();  // clears the ended thread's state, and its `threading.local` data with it
    EXPECT_EQ(py.eval("w() is None"), "True");
}

TEST_F(CallbackScopes, AnEndingThreadIsJoinedWhileAnotherThreadHoldsTheLock) {
    std::atomic<bool> may_end{false};
    std::atomic<bool> called{false};
    std::thread engine;
    {
        binding::ReleaseLock released;
        engine = std::thread([&] {
            {
                binding::CallbackScope scope;
                // Declared after the scope, value is destroyed before it, while the lock is still
                // held.
                PyRef value = PyRef::steal(PyLong_FromLong(1));
                called = static_cast<bool>(value);
            }
            // The thread stays alive outside its scope, so that its ending, with the cleanup of
            // its thread-local data, happens only once the main thread has the lock back.
            while (!may_end) {
                std::this_thread::yield();
            }
        });
        while (!called) {
            std::this_thread::yield();
        }
    }
    // By now the end of the ReleaseLock block has taken the lock again. If the thread's ending
    // needed the lock, the join would hang.
    may_end = true;
    engine.join();  // the lock is held here throughout
    EXPECT_TRUE(called);
    enter_module();
}

TEST_F(CallbackScopes, EngineThreadsComingAndGoingLeaveNothingBehind) {
    PythonScope py;
    // A call of make() creates two objects: one kept in the thread's local data, where it replaces
    // the previous one, and one returned to C++. The WeakSet counts those still alive without
    // keeping them so.
    ASSERT_EQ(py.exec("import threading, weakref\n"
                      "local = threading.local()\n"
                      "kept = weakref.WeakSet()\n"
                      "class T: pass\n"
                      "def make():\n"
                      "    local.value = T()\n"
                      "    kept.add(local.value)\n"
                      "    held = T()\n"
                      "    kept.add(held)\n"
                      "    return held"),
              "");
    // The threads share this one pointer. It is declared outside the released block, so it
    // outlives them and is dropped with the lock held.
    PyRef make = py.object("make");
    std::atomic<int> made{0};
    {
        binding::ReleaseLock released;
        // Four rounds of four threads with ten calls make 160 calls and 320 objects, none of which
        // may remain.
        for (int round = 0; round < 4; ++round) {
            std::vector<std::thread> engine;
            for (int t = 0; t < 4; ++t) {
                engine.emplace_back([&] {
                    for (int call = 0; call < 10; ++call) {
                        // Declared outside the scope's block so that it outlives the lock; its
                        // destructor runs at the end of the iteration, without it.
                        binding::HeldRef held;
                        {
                            binding::CallbackScope scope;
                            held = binding::HeldRef::steal(PyObject_CallNoArgs(make.get()));
                        }
                        made += held ? 1 : 0;
                    }  // each dropped without the lock
                });
            }
            // Meanwhile the main thread keeps entering the module.
            for (int entries = 0; entries < 20; ++entries) {
                // The lock is taken afresh for each entry, so releases are drained while the
                // engine threads are still queueing more.
                binding::AcquireLock again;
                enter_module();
            }
            for (auto& thread : engine) {
                thread.join();
            }
        }
    }
    EXPECT_EQ(made, 4 * 4 * 10);
    // Picks up what was queued after the last entry in the loop, along with the local data of the
    // threads that ended since.
    enter_module();
    EXPECT_EQ(py.eval("len(kept)"), "0");
}

TEST_F(CallbackScopes, AfterTheExitHookScopesAreRefusedAndReleasesLeak) {
    PythonScope py;
    ASSERT_EQ(py.exec("import weakref\nclass T: pass\nt = T()\nw = weakref.ref(t)"), "");
    binding::HeldRef held = binding::HeldRef::borrow(py.object("t").get());
    ASSERT_EQ(py.exec("del t"), "");
    binding::mark_python_exiting();

    // Both flags start as the opposite of what is expected, so a thread that never ran would fail
    // the test.
    bool entered = true;
    bool marked = true;
    {
        binding::ReleaseLock released;
        std::thread engine([&] {
            binding::CallbackScope scope;
            entered = scope.entered();
            marked = binding::in_session_callback() || binding::interpreter_lock_held();
            // The scope was refused, so the lock is not held here, and after the exit mark the
            // reference is given up for good.
            held.reset();
        });
        engine.join();
    }
    EXPECT_FALSE(entered);
    EXPECT_FALSE(marked);
    EXPECT_EQ(binding::python_shutting_down_text, "Python interpreter is shutting down");

    // With the mark gone, an entry would free anything that had been queued, so an object that
    // survives it was not in the queue.
    binding::detail::reset_python_exiting();
    enter_module();
    EXPECT_EQ(py.eval("w() is None"), "False");  // leaked, never queued
    // Gives back the leaked reference by hand; the one held by the temporary goes with the
    // temporary.
    Py_DECREF(py.object("w()").get());
}

TEST_F(CallbackScopes, AScopeUnderAnEngineMutexAborts) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is a debug-build assertion";
#else
    // This style runs the test binary anew for the child process instead of continuing from a bare
    // fork, which suits a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    util::PoisonableMutex mutex;
    // The mutex is locked inside the statement, so that happens in the child alone. The text is
    // matched against what the child writes to stderr.
    EXPECT_DEATH(
        {
            auto guard = mutex.lock();
            binding::CallbackScope scope;
        },
        "under an engine mutex");
#endif
}

TEST_F(CallbackScopes, AReferenceDroppedUnderAnEngineMutexWaitsForTheNextEntry) {
    PythonScope py;
    ASSERT_EQ(py.exec("import weakref\nclass T: pass\nt = T()\nw = weakref.ref(t)"), "");
    binding::HeldRef held = binding::HeldRef::borrow(py.object("t").get());
    ASSERT_EQ(py.exec("del t"), "");
    util::PoisonableMutex mutex;
    {
        auto guard = mutex.lock();
        // Moving a guard must neither add to the count nor take from it: one lock, two guard
        // objects, a count of 1.
        auto moved = std::move(guard);
        EXPECT_EQ(util::poisonable_guards_held(), 1);
        held.reset();  // the lock is held, but a finalizer must not run here
        // Even an entry leaves the reference waiting as long as the mutex is held.
        enter_module();
        EXPECT_EQ(py.eval("w() is None"), "False");
    }
    // Both guard objects have been destroyed, and the moved-from one must not count down a second
    // time.
    EXPECT_EQ(util::poisonable_guards_held(), 0);
    enter_module();
    EXPECT_EQ(py.eval("w() is None"), "True");
}

// One failing statement and what capture() must report for it. The statement is pasted in as the
// whole body of fail(), so it has to fit on one line.
struct CaptureCase {
    const char* raise;
    // The qualified name without the module, so a nested class reads Outer.Inner.
    const char* type_name;
    const char* text;
    bool str_failed;
    bool keyboard_interrupt;
    const char* code_repr;  // repr() of the `code` attribute; empty when it has none
    const char* code_text;  // the `code` attribute as text, or null when it is no str
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; otherwise
// it would show the struct's raw bytes.
void PrintTo(const CaptureCase& c, std::ostream* out) { *out << c.raise; }

class Captures : public CallbackScopes, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(Captures, TakeTheExceptionAndClearTheIndicator) {
    const CaptureCase& c = GetParam();
    PythonScope py;
    // The default handler is installed because it is what turns SIGINT into KeyboardInterrupt,
    // which the last check relies on. The previous handler is kept so that it can be put back.
    const std::string source = std::string("import signal\n"
                      "previous = signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                      "class Coded(Exception):\n"
                      "    def __init__(self, text, code):\n"
                      "        super().__init__(text)\n"
                      "        self.code = code\n"
                      "class Unprintable(Exception):\n"
                      "    def __str__(self): raise RuntimeError('no text')\n"
                      "class Outer:\n"
                      "    class Inner(Exception): pass\n"
                      "def fail():\n"
                      "    ") + c.raise;
    ASSERT_EQ(py.exec(source.c_str()), "");
    PyRef fail = py.object("fail");
    // Called through the C API so that the exception stays set as the error indicator for
    // capture() to take.
    ASSERT_EQ(PyObject_CallNoArgs(fail.get()), nullptr);

    // The optional lets the test destroy the captured exception at a chosen point, before signals
    // are checked.
    std::optional<binding::CallbackError> captured;
    captured.emplace(binding::CallbackError::capture());
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(captured->type_name(), c.type_name);
    EXPECT_EQ(captured->text(), c.text);
    EXPECT_EQ(captured->str_failed(), c.str_failed);
    EXPECT_EQ(captured->keyboard_interrupt(), c.keyboard_interrupt);
    // Many of the cases have no such attribute. That must give an empty reference and leave no
    // AttributeError set.
    PyRef code = captured->attribute("code");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(code ? binding::lenient_text(PyRef::steal(PyObject_Repr(code.get())).get()) : "", c.code_repr);
    if (c.code_text != nullptr) {
        // text_attribute() gives text for a str only: the code 7 has the repr "7" but no text.
        EXPECT_EQ(captured->text_attribute("code"), c.code_text);
    } else {
        EXPECT_EQ(captured->text_attribute("code"), std::nullopt);
    }
    code = {};
    captured.reset();

    // Only an interrupt is raised again, on this (the main) thread's next check.
    const int checked = PyErr_CheckSignals();
    const bool interrupted = checked != 0 && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    // Cleared in either case, because the exec below must not start with an exception set.
    PyErr_Clear();
    EXPECT_EQ(interrupted, c.keyboard_interrupt);
    ASSERT_EQ(py.exec("signal.signal(signal.SIGINT, previous)"), "");
}

// A lone surrogate cannot be encoded as UTF-8, so U+FFFD, the bytes EF BF BD, takes its place.
// That literal is split before "b" because b is a hex digit and would be read as part of the
// escape. SystemExit(3) gets its code attribute from Python itself, as an int, so it has a repr
// but no text.
INSTANTIATE_TEST_SUITE_P(
    CallbackErrors, Captures,
    ::testing::Values(
        CaptureCase{"raise Coded('refused', 'endpoint.refused')", "Coded", "refused", false, false, "'endpoint.refused'",
                    "endpoint.refused"},
        CaptureCase{"raise Coded('odd', 7)", "Coded", "odd", false, false, "7", nullptr},
        CaptureCase{"raise ValueError('a\\udc80b')", "ValueError", "a\xEF\xBF\xBD" "b", false, false, "", nullptr},
        CaptureCase{"raise Coded('x', '\\ud800')", "Coded", "x", false, false, "'\\ud800'", "\xEF\xBF\xBD"},
        CaptureCase{"raise Unprintable()", "Unprintable", "<exception str() failed>", true, false, "", nullptr},
        CaptureCase{"raise Outer.Inner('deep')", "Outer.Inner", "deep", false, false, "", nullptr},
        CaptureCase{"raise KeyboardInterrupt", "KeyboardInterrupt", "", false, true, "", nullptr},
        CaptureCase{"raise SystemExit(3)", "SystemExit", "3", false, false, "3", nullptr},
        CaptureCase{"1 / 0", "ZeroDivisionError", "division by zero", false, false, "", nullptr}));

}  // namespace
}  // namespace tindervox::python
