// A Python factory kept by a draft's registrations and keeping its Session in turn: the collector
// frees the pair while the draft is unstarted, and leaves it alone while the session runs.
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/model/contract/source/source_contract.h"
#include "python/binding/held_ref.h"
#include "python/binding/types.h"
#include "python/module.h"
#include "python/session.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using test::EmbeddedPython;
using test::PythonScope;
namespace source = ::tindervox::session::extensions::source;

// Stands in for a bridge's factory: the engine keeps it, it keeps the Python object.
class KeptObjectFactory final : public source::SourceFactory {
public:
    explicit KeptObjectFactory(binding::HeldRef object) : object_(std::move(object)) {}

    const source::SourceManifest& manifest() const override { throw std::logic_error("never started"); }
    util::Result<void, graph::ConfigError> validate_config(const source::SourceConfig&) const override { return {}; }
    util::Result<std::unique_ptr<source::SourceDriver>, std::string> create(const source::SourceConfig&) const override {
        return util::fail(std::string("never started"));
    }

private:
    binding::HeldRef object_;
};

class SessionCycles : public EmbeddedPython {
protected:
    void SetUp() override {
        auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
        PyRef spec = module_spec();
        module_ = PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
        ASSERT_TRUE(module_);
        PyRef args = PyRef::steal(PyTuple_New(0));
        PyRef made = PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(session::session_type()), args.get(), nullptr));
        ASSERT_TRUE(made);
        draft_ = binding::value_of<session::SessionState>(made.get()).draft;
        py_.bind("s", made.get());
        // The factory keeps its session; the session's draft keeps the factory.
        ASSERT_EQ(py_.exec("import gc, weakref\n"
                           "class Factory: pass\n"
                           "f = Factory()\n"
                           "f.session = s\n"
                           "wf, ws = weakref.ref(f), weakref.ref(s)"),
                  "");
        auto factory = std::make_shared<KeptObjectFactory>(binding::HeldRef::borrow(py_.object("f").get(), draft_->held_refs));
        ASSERT_TRUE(draft_->session->register_source(std::move(factory)));
        ASSERT_EQ(py_.exec("del f, s"), "");
    }

    // The draft's owner count without this fixture's share.
    void forget_draft() { draft_.reset(); }

    PyRef module_;
    PythonScope py_;
    std::shared_ptr<session::Draft> draft_;
};

TEST_F(SessionCycles, AnUnstartedSessionAndItsFactoryAreCollected) {
    // While another holder shares the draft, what it keeps may be reached from elsewhere.
    EXPECT_EQ(py_.eval("(gc.collect(), wf() is None, ws() is None)[1:]"), "(False, False)");
    forget_draft();
    EXPECT_EQ(py_.eval("(gc.collect(), wf() is None, ws() is None)[1:]"), "(True, True)");
}

TEST_F(SessionCycles, AStartedSessionIsARootUntilItsEngineSessionGoes) {
    std::optional<tindervox::Session> running(std::move(*draft_->session));  // as start does
    draft_->session.reset();
    forget_draft();
    EXPECT_EQ(py_.eval("(gc.collect(), wf() is None, ws() is None)[1:]"), "(False, False)");
    running.reset();  // the stop, with its references released
    EXPECT_EQ(py_.eval("(gc.collect(), wf() is None, ws() is None)[1:]"), "(True, True)");
}

}  // namespace
}  // namespace tindervox::python
