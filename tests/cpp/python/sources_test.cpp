// What Python selectors become for the engine, identities discovery cannot offer on the simulated
// host, and a permission lifecycle whose lock a failed holder left behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python/binding/error.h"
#include "python/module.h"
#include "python/sources.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using capture::identity::CaptureSource;
using capture::identity::SourceKind;
using capture::identity::StableSourceId;
using test::EmbeddedPython;
namespace selector = ::tindervox::session::declaration::selector;

// Each test gets its own `native` module object and a globals dict that holds it, so the cases can
// be written as Python expressions. eval() turns an expression into an object, the tests pass that
// object to the C++ functions in `sources`, and text() reads attributes back as strings for
// comparison. A failed evaluation gives a null reference and leaves its message in `error_`.
class Sources : public EmbeddedPython {
protected:
    void SetUp() override {
        // With multi-phase initialization the init function returns the module definition
        // disguised as a PyObject, hence the cast. The module itself is made from that definition
        // and a spec.
        auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
        PyRef spec = module_spec();
        module_ = PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so tests can use
        // `module_` and `globals_` unchecked.
        ASSERT_TRUE(module_) << binding::PyError::fetch().text();
        globals_ = PyRef::steal(PyDict_New());
        // Evaluated code finds built-in names through this entry. PyEval_GetBuiltins() returns a
        // borrowed reference and the dict takes its own, so nothing is stolen or released here.
        PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals_.get(), "native", module_.get());
    }

    // The value of the expression, or null with the error fetched into `error_`.
    PyRef eval(const char* expression) {
        // Py_eval_input accepts a single expression and yields its value; a statement would fail
        // to compile with a SyntaxError.
        PyRef compiled = PyRef::steal(Py_CompileString(expression, "<sources>", Py_eval_input));
        // When compilation fails, the result stays null with the compile error still pending, so
        // the branch below handles both kinds of failure.
        PyRef result = compiled ? PyRef::steal(PyEval_EvalCode(compiled.get(), globals_.get(), globals_.get())) : PyRef();
        if (!result) {
            // Written only on failure, so after a success it still holds the text of an earlier
            // failure.
            error_ = binding::PyError::fetch().text();
        }
        return result;
    }

    // Reads an attribute that holds a str or None. An exception or None becomes ordinary text, so
    // a table can expect "None" and an unexpected exception shows up in the comparison's output.
    std::string text(PyObject* object, const char* attribute) {
        PyRef value = PyRef::steal(PyObject_GetAttrString(object, attribute));
        if (!value) {
            return "raised " + binding::PyError::fetch().text();
        }
        if (value.get() == Py_None) {
            return "None";
        }
        // The UTF-8 buffer belongs to the str object; the returned std::string copies it before
        // `value` is released.
        return PyUnicode_AsUTF8AndSize(value.get(), nullptr);
    }

    // These references are dropped by the destructor, after TearDown() but before the
    // EmbeddedPython base is destroyed.
    PyRef module_;
    PyRef globals_;
    std::string error_;
};

TEST_F(Sources, EachSelectorBecomesTheEngineSelectorWithItsTextsUntrimmed) {
    // 4294967295 is the largest 32-bit unsigned value and must pass unchanged. Only the platform
    // text is normalized: ' MacOS ' gives Macos and 'WEB' gives Web, while the key beside it keeps
    // its spaces. The two microphone forms share one selector type and differ in whether an id is
    // set.
    const std::vector<std::pair<const char*, selector::Source>> cases = {
        {"native.Source.application(' a ')", selector::ApplicationName{" a "}},
        {"native.Source.application_bundle_id(' com.example.music')", selector::ApplicationBundleId{" com.example.music"}},
        {"native.Source.application_process_id(4294967295)", selector::ApplicationProcessId{4294967295u}},
        {"native.Source.application_stable_id(' MacOS ', ' key ')",
         selector::ApplicationStableId{StableSourceId{" key ", SourceKind::Application, graph::Platform::Macos}}},
        {"native.Source.application_process_instance(7, 'WEB', 'pid:7')",
         selector::ApplicationProcessInstance{7, StableSourceId{"pid:7", SourceKind::Application, graph::Platform::Web}}},
        {"native.Source.system_audio()", selector::SystemAudio{}},
        {"native.Source.microphone_default()", selector::Microphone{std::nullopt}},
        {"native.Source.microphone_id(' BuiltInMic ')", selector::Microphone{" BuiltInMic "}},
    };
    for (const auto& [expression, expected] : cases) {
        PyRef source = eval(expression);
        ASSERT_TRUE(source) << expression << ": " << error_;
        auto declaration = sources::declaration_of(source.get());
        ASSERT_TRUE(declaration) << declaration.error().text();
        EXPECT_EQ((*declaration)->to_source(), expected) << expression;
    }
}

// The argument is a genuine object of the same module, so only its type can be the reason for
// refusal. The error comes back as a value, and its text uses the bare type name without a module
// prefix.
TEST_F(Sources, OnlyASourceHasADeclaration) {
    PyRef other = eval("native.CapturePermissionLifecycle('allowed')");
    ASSERT_TRUE(other);
    auto declaration = sources::declaration_of(other.get());
    ASSERT_FALSE(declaration);
    EXPECT_EQ(declaration.error().kind(), binding::ErrorKind::TypeError);
    EXPECT_EQ(declaration.error().text(), "must be Source, not CapturePermissionLifecycle");
}

// What a source carries, followed by the texts Python must see for it. The string "None" stands
// for a Python None, as text() reports it.
struct IdentityRow {
    SourceKind kind;
    std::optional<std::string> application_id;
    std::optional<std::uint32_t> process_id;
    std::optional<std::string> device_uid;
    const char* identity_strength;
    const char* selector_persistence_scope;
    const char* process_tree_scope;
    const char* capture_scope;
};

// For an application, both ids together rank first, then the application id, then the process id,
// then the platform fallback. With only process 42 known, the selector lasts for the process
// lifetime and covers that process alone. For devices the uid decides the strength, but only input
// devices have a persistence scope. The capture scope depends on the kind alone.
TEST_F(Sources, IdentityStrengthFollowsWhatTheSourceCarries) {
    const IdentityRow rows[] = {
        {SourceKind::Application, "com.example.music", 42, {}, "application-id-and-process-id", "application-identity",
         "application-identity", "exact-application"},
        {SourceKind::Application, "com.example.music", {}, {}, "stable-application-id", "application-identity",
         "application-identity", "exact-application"},
        {SourceKind::Application, {}, 42, {}, "process-id", "process-lifetime", "selected-process-only",
         "exact-application"},
        {SourceKind::Application, {}, {}, {}, "platform-stable-id", "None", "None", "exact-application"},
        {SourceKind::OutputDevice, {}, {}, "speakers-uid", "stable-device-uid", "None", "not-applicable",
         "exact-output-device"},
        {SourceKind::OutputDevice, {}, {}, {}, "platform-stable-id", "None", "not-applicable", "exact-output-device"},
        {SourceKind::InputDevice, {}, {}, "mic-uid", "stable-device-uid", "device-identity", "not-applicable",
         "exact-input-device"},
        {SourceKind::InputDevice, {}, {}, {}, "platform-stable-id", "session-default-device", "not-applicable",
         "exact-input-device"},
        {SourceKind::SystemMix, {}, {}, {}, "platform-stable-id", "platform-identity", "not-applicable", "system-mix"},
    };
    for (const IdentityRow& row : rows) {
        CaptureSource source;
        // Key, platform and name are the same for each row, so differing results can come only
        // from the kind and the three optional fields.
        source.identity = StableSourceId{"key", row.kind, graph::Platform::Macos};
        source.name = "source";
        source.application_id = row.application_id;
        source.process_id = row.process_id;
        source.device_uid = row.device_uid;
        auto discovered = sources::testing::discovered_source(source);
        ASSERT_TRUE(discovered);
        // The strength alone would not identify a row: "platform-stable-id" occurs for four kinds.
        // Together with the kind it is unique.
        const std::string label = std::string(graph::to_text(row.kind)) + " " + row.identity_strength;
        EXPECT_EQ(text(discovered->get(), "identity_strength"), row.identity_strength) << label;
        EXPECT_EQ(text(discovered->get(), "selector_persistence_scope"), row.selector_persistence_scope) << label;
        EXPECT_EQ(text(discovered->get(), "process_tree_scope"), row.process_tree_scope) << label;
        // The snapshot must repeat the strength read from the source itself. The capture scope is
        // checked only here.
        PyRef snapshot = PyRef::steal(PyObject_CallMethod(discovered->get(), "authorization_before_open", nullptr));
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(text(snapshot.get(), "identity_strength"), row.identity_strength) << label;
        EXPECT_EQ(text(snapshot.get(), "capture_scope"), row.capture_scope) << label;
    }
}

TEST_F(Sources, APoisonedLifecycleIsUnavailableForGood) {
    PyRef lifecycle = eval("native.CapturePermissionLifecycle('allowed')");
    ASSERT_TRUE(lifecycle);
    // Poisoning happens after construction, because the expression above must first yield a
    // working object. The same object is then bound to a name for the expressions below.
    sources::testing::poison_permission_lifecycle(lifecycle.get());
    PyDict_SetItemString(globals_.get(), "lifecycle", lifecycle.get());
    // Both methods and properties must fail, whatever the casing of the state text. The last call
    // repeats the state the object was created with, showing that even this does not bring it
    // back.
    for (const char* expression : {"lifecycle.observe('denied')", "lifecycle.observe('Denied')", "lifecycle.current",
                                   "lifecycle.permission_epoch", "lifecycle.observe('allowed')"}) {
        // Without the reset, a message left by the previous expression could satisfy the
        // comparison below.
        error_.clear();
        EXPECT_FALSE(eval(expression)) << expression;
        EXPECT_EQ(error_, "capture permission state is unavailable") << expression;
    }
    // A wrong kind of argument is still reported as such: conversion comes before the state.
    EXPECT_FALSE(eval("lifecycle.observe(1)"));
    EXPECT_EQ(error_, "argument 'current': must be str, not int");
}

}  // namespace
}  // namespace tindervox::python
