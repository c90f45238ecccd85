// The Session's declaration methods once its draft is gone (as after a start): the frozen-draft error,
// a subscription id taken all the same, and a factory reference released before the error is raised.
#include <Python.h>

#include <gtest/gtest.h>

#include "python/binding/types.h"
#include "python/graph/handles.h"
#include "python/session.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python::session::forward_testing {
namespace {

// Each test drives a Python-visible Session through script text while C++ reaches the SessionState
// behind the same object and alters its draft. Resetting the draft's session puts it in the state
// a start leaves, and unwinding with the draft's mutex held poisons the lock. The error text, the
// next subscription id or a weak reference then shows what the refused call did.
constexpr const char* frozen = "RuntimeError: [session.draft_frozen] Session has already started";

class SessionForward : public test::GraphModule {
protected:
    SessionState& state(const char* name) { return binding::value_of<SessionState>(bound(name)); }
};

TEST_F(SessionForward, AFrozenDraftRefusesEveryDeclarationAfterTheSubscriptionIdWasTaken) {
    ASSERT_EQ(run("s = Session()\n"
                  "spec = _SidecarProcessSpec(1, '/bin/true')\n"
                  "text = _SignalSpec('text', format='utf8')\n"
                  "bounded = _RouteSettings.bounded_async()\n"),
              "");
    const tindervox::Session& engine = *state("s").draft->session;
    auto source = engine.source("org.example.source.counter.v1", {});
    ASSERT_TRUE(source);
    bind("stream", pygraph::python_source_output(*source->output("out")));
    // The stream handle has to be made and bound before this reset, since it comes from the
    // session being destroyed. The engine reference dangles from here on.
    state("s").draft->session.reset();

    EXPECT_EQ(run("s.register_sidecar(spec)"), frozen);
    EXPECT_EQ(run("s.subscribe_source_output(stream, text, bounded)"), frozen);
    EXPECT_EQ(run("s.subscribe_source_output(stream, text, bounded)"), frozen);
    auto next = allocate_signal_subscription_id(state("s"));
    ASSERT_TRUE(next);
    // The two refused subscribe calls used up ids 1 and 2. Ids taken only on success would give 1
    // here.
    EXPECT_EQ(*next, 3U);
}

TEST_F(SessionForward, ATakenReferenceIsReleasedBeforeTheErrorGoesUp) {
    ASSERT_EQ(run("import weakref\n"
                  "class Factory: pass\n"
                  "factory = Factory()\n"
                  "alive = weakref.ref(factory)\n"
                  "s = Session()\n"),
              "");
    state("s").draft->session.reset();
    PyObject* factory = bound("factory");
    auto result = forward(
        *state("s").draft, [&]() -> PyResult<binding::PyRef> { return binding::PyRef::borrow(factory); },
        [](tindervox::Session&, binding::PyRef&) -> PyResult<std::uint64_t> { return 0; },
        [](std::uint64_t) -> PyResult<binding::PyRef> { return binding::PyRef::borrow(Py_None); });
    // The result is still in scope, so a reference kept in the error or inside forward would leave
    // the weak reference alive.
    ASSERT_EQ(run("del factory"), "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "[session.draft_frozen] Session has already started");
    EXPECT_EQ(run("assert alive() is None"), "");
}

TEST_F(SessionForward, APoisonedDraftLockIsTheUnavailableState) {
    ASSERT_EQ(run("s = Session()\nspec = _SidecarProcessSpec(1, '/bin/true')\n"), "");
    // The guard must be destroyed by the exception's unwinding to poison the mutex, so the catch
    // sits outside the guard's scope.
    try {
        auto guard = state("s").draft->mutex.lock();
        throw std::runtime_error("unwinding with the draft held");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(run("s.register_sidecar(spec)"), "RuntimeError: Session state is unavailable");
}

}  // namespace
}  // namespace tindervox::python::session::forward_testing
