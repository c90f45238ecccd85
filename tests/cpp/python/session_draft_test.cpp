// The guarded draft of the Python class Session: a poisoned lock and a started session, which no
// Python call can bring about yet, reached from the inside.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "python/binding/types.h"
#include "python/module.h"
#include "python/session.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using test::EmbeddedPython;

// Builds the native module and one Session, then puts the C++ state behind it into conditions to
// be observed through the Python attribute `id` or through the session functions called directly.
// Poisoning the draft's mutex and emptying its engine session must give two different errors, and
// an exception thrown inside with_session must end in the first. The remaining tests cover the
// subscription id counter, which has a mutex of its own, and a draft held by another thread. Each
// test gets a new Session from SetUp, so a poisoned lock does not carry over.
class SessionDraft : public EmbeddedPython {
protected:
    void SetUp() override {
        auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
        PyRef spec = module_spec();
        module_ = PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
        ASSERT_TRUE(module_);
        PyRef args = PyRef::steal(PyTuple_New(0));
        session_ = PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(session::session_type()), args.get(), nullptr));
        ASSERT_TRUE(session_);
    }

    session::SessionState& state() { return binding::value_of<session::SessionState>(session_.get()); }

    // Expects the read to fail and takes the pending Python exception away as a value, so that a
    // test can read again afterwards.
    binding::PyError read_id_error() {
        PyRef id = PyRef::steal(PyObject_GetAttrString(session_.get(), "id"));
        EXPECT_FALSE(id);
        return binding::PyError::fetch();
    }

    PyRef module_;
    PyRef session_;
};

TEST_F(SessionDraft, APoisonedDraftIsUnavailableForGood) {
    test::poison(state().draft->mutex);
    // The second read shows that reporting the poison does not clear it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto error = read_id_error();
        EXPECT_EQ(error.kind(), binding::ErrorKind::RuntimeError);
        EXPECT_EQ(error.text(), "Session state is unavailable");
    }
}

TEST_F(SessionDraft, AStartedDraftIsFrozen) {
    state().draft->session.reset();
    const auto error = read_id_error();
    EXPECT_EQ(error.kind(), binding::ErrorKind::RuntimeError);
    EXPECT_EQ(error.text(), "[session.draft_frozen] Session has already started");
}

TEST_F(SessionDraft, AStepThatThrowsPoisonsTheDraft) {
    // The exception must pass through with_session to the caller and still mark the lock, since
    // the step may have left the session half changed. The engine session is still in the draft
    // here, so the later error is about the lock.
    auto failing = [&] {
        return session::with_session(*state().draft, [](tindervox::Session&) -> binding::PyResult<int> {
            throw std::runtime_error("step failed");
        });
    };
    EXPECT_THROW((void)failing(), std::runtime_error);
    EXPECT_EQ(read_id_error().text(), "Session state is unavailable");
}

TEST_F(SessionDraft, SubscriptionIdsCountFromOneAndStopAtTheEnd) {
    auto first = session::allocate_signal_subscription_id(state());
    auto second = session::allocate_signal_subscription_id(state());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(*second, 2u);

    // The largest value marks the end and is not handed out. The counter must also stay there
    // after the refusal: one more increment would wrap to 0 and ids would start to repeat.
    state().subscription_ids = std::numeric_limits<std::uint64_t>::max();
    auto exhausted = session::allocate_signal_subscription_id(state());
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().text(), "[session.capacity_exhausted] BusSubscription ID space is exhausted");
    EXPECT_EQ(state().subscription_ids, std::numeric_limits<std::uint64_t>::max());

    test::poison(*state().subscription_ids_mutex);
    auto poisoned = session::allocate_signal_subscription_id(state());
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().text(), "BusSubscription ID state is unavailable");
}

}  // namespace
}  // namespace tindervox::python

namespace tindervox::python {
namespace {

// A thread that holds the draft and then needs the interpreter lock must not deadlock a Python
// thread waiting for the draft: that one waits with the interpreter lock released.
TEST_F(SessionDraft, AContendedDraftIsAwaitedWithTheInterpreterLockReleased) {
    // Set once the other thread owns the draft, so the read below is certain to meet a locked
    // mutex. Spinning with the interpreter lock held is harmless, because the thread needs that
    // lock only after setting the flag.
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        auto guard = state().draft->mutex.lock();
        holding.store(true);
        binding::AcquireLock lock;  // blocks until the reader lets the interpreter lock go
    });
    while (!holding.load()) {
        std::this_thread::yield();
    }
    // The getter has to let the interpreter lock go while it waits: the holder then gets it,
    // leaves its scope and unlocks the draft. If the getter kept it, each thread would wait for
    // the other.
    PyRef id = PyRef::steal(PyObject_GetAttrString(session_.get(), "id"));
    EXPECT_TRUE(id);
    {
        // The holder takes the interpreter lock too, so joining while keeping it could hang if the
        // read had returned early.
        binding::ReleaseLock released;
        holder.join();
    }
}

}  // namespace
}  // namespace tindervox::python
