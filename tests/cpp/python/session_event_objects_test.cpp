// Session events as Python code sees them: every engine event kind with its fields and failures,
// the terminal event's failure order, component texts, retry dispositions and source runtime
// events, and conversions that leave nothing behind.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "python/observations/observations.h"
#include "python/observations/session_events.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"

namespace tindervox::python::observations {
namespace {

namespace events = tindervox::session::lifecycle::events;
namespace component = events::session_component;
using binding::PyRef;
using test::EmbeddedPython;
using test::PythonScope;

// Engine events are built by hand, converted to Python objects in two steps, an owned copy and
// then the Python event, and inspected by Python expressions in one scope. The usual path is a
// failure helper, then bind_event(), which leaves the event as `e` and its failures as `fs`, then
// scope_.eval(), whose text is compared with the expected repr. The helpers use fixed ids, route 6
// and endpoint 7, so the expected texts can name them. No Session runs here; the closing test
// instead repeats the conversion many times and counts Python's memory blocks and references.
constexpr std::uint64_t kSession = 3;

// The PLAYER dictionary built in SetUp repeats these values for the Python side, so the two have
// to change together.
const capture::identity::StableSourceId kPlayer{"app:com.example.player", capture::identity::SourceKind::Application,
                                                capture::identity::Platform::Macos};

// The kind is a plain number, which lets a test pass one the conversion has no name for. Leaving
// out the code is a case of its own: for a failed capture the failure class then becomes None.
events::SessionSourceFailure source_failure(std::uint64_t stem, std::uint32_t kind, std::optional<std::string> code) {
    return {graph::StemId(stem), capture::events::SourceRuntimeEvent{.kind = kind,
                                                                     .source_generation = 1,
                                                                     .code = std::move(code),
                                                                     .operation = "macOS tap reader",
                                                                     .source = kPlayer}};
}

// A retry disposition takes effect only together with details; given alone it is dropped. With
// neither, error_code and retryability are expected to be None in Python.
events::SessionEndpointFailure endpoint_failure(std::string message, std::optional<std::string> details = {},
                                                std::optional<endpoint::EndpointRetryDisposition> retry = {}) {
    endpoint::EndpointFailure failure(endpoint::EndpointFailureStage::Start, std::move(message));
    if (details) failure = std::move(failure).with_external_details(*details, retry);
    return {graph::RouteId(6), graph::EndpointId(7), std::move(failure)};
}

// The component is the caller's choice, since the Python failure derives its component text, kind
// and ids from it. The last text, "capture did not stop", comes out as error_class, and message
// stays None.
events::SessionRollbackFailure rollback_failure(events::SessionComponentId id) {
    return {events::SessionControlFailure(std::move(id), "stop_capture", "capture did not stop"),
            events::SessionRollbackStage::StopOpenedCapture};
}

events::SessionFinalizationFailure finalization_failure() {
    return {events::SessionControlFailure(component::Endpoint{graph::RouteId(6), graph::EndpointId(7)},
                                          "join_endpoint", "endpoint thread panicked"),
            events::SessionFinalizationStage::JoinEndpoint};
}

class EventObjects : public EmbeddedPython {
protected:
    void SetUp() override {
        // An empty module that receives just the observation types is enough, because these tests
        // create their events from C++.
        module_ = PyRef::steal(PyModule_New("tindervox._native"));
        auto registered = register_types(module_.get());
        ASSERT_TRUE(registered) << registered.error().text();
        scope_.bind("native", module_.get());
        // The differences() helper treats a name missing from the expectation as a demand for
        // None, so a field filled by mistake is reported too. It compares types as well as values
        // because Python holds 1 == True and 3 == 3.0. The attributes() helper lists the getset
        // descriptors of a class in definition order, leaving out names that begin with two
        // underscores.
        ASSERT_EQ(scope_.exec(R"(
SOURCE = ['source_event_kind', 'source_platform', 'source_kind', 'source_stable_key', 'source_source_id',
          'source_generation', 'source_recovery_requirement', 'source_failure_operation', 'source_failure_class',
          'source_platform_status_code', 'source_backend_class']
EVENT = ['kind', 'lifecycle_state', 'session_id', 'stem_id', 'endpoint_id', 'route_id', 'failures_total',
         'terminal_state'] + SOURCE
FAILURE = ['kind', 'stage', 'operation', 'error_class', 'error_code', 'retryability', 'component', 'component_kind',
           'message', 'stem_id', 'route_id', 'endpoint_id', 'operator_instance_id', 'sidecar_id'] + SOURCE

def differences(o, names, expected):
    # Every attribute not named in `expected` must be None; values and types must match.
    want = {n: expected.get(n) for n in names}
    got = {n: getattr(o, n) for n in names}
    return {n: (got[n], want[n]) for n in names if got[n] != want[n] or type(got[n]) is not type(want[n])}

def attributes(cls):
    return [n for n, v in vars(cls).items() if type(v).__name__ == 'getset_descriptor' and not n.startswith('__')]
)"),
                  "");
        // The source id is taken from kPlayer at run time instead of being written out. Tests
        // extend this dictionary, as in dict(PLAYER, kind='source'), for events that carry a
        // source.
        scope_.exec(fmt::format("PLAYER = dict(source_platform='macos', source_kind='application', "
                                "source_stable_key='app:com.example.player', source_source_id={}, "
                                "source_generation=1, source_failure_operation='macOS tap reader')",
                                kPlayer.source_id())
                        .c_str());
    }

    // Returns a new reference owned by the caller. A failed conversion is recorded with its error
    // text and gives an empty PyRef, so the failed result is not dereferenced.
    PyRef event(const events::SessionEvent& engine_event) {
        auto made = python_session_event(owned_session_event(engine_event));
        EXPECT_TRUE(made) << made.error().text();
        return made ? std::move(*made) : PyRef();
    }

    // Binds the event as `e` and its failures as `fs`.
    void bind_event(events::SessionEvent engine_event) {
        // The fixture keeps the event until the next bind_event() replaces it, which lets table
        // tests reuse the names `e` and `fs` for one row after another.
        made_ = event(engine_event);
        scope_.bind("e", made_.get());
        ASSERT_EQ(scope_.exec("fs = e.failures()"), "");
    }

    PyRef module_;
    PyRef made_;
    PythonScope scope_;
};

TEST_F(EventObjects, EveryEngineEventKindShowsItsFieldsAndFailures) {
    // The last two members are Python source text, pasted into the expressions below. They name
    // just the fields that should be set; the rollback row leaves out message, for example, so
    // message has to be None there.
    struct Row {
        const char* name;
        events::SessionEventPayload payload;
        const char* event;
        const char* failures;
    };
    const Row rows[] = {
        {"lifecycle", events::SessionLifecycleState::Running,
         "dict(kind='lifecycle', lifecycle_state='running', session_id=3, failures_total=0)", "[]"},
        {"source failure", source_failure(5, capture::events::source_runtime_event_capture_failed, "native-timeline-invalid"),
         "dict(PLAYER, kind='source-failure', session_id=3, stem_id=5, failures_total=1, "
         "source_event_kind='backend-failure', source_failure_class='backend-class', "
         "source_backend_class='native-timeline-invalid')",
         "[dict(PLAYER, kind='source', stem_id=5, source_event_kind='backend-failure', "
         "source_failure_class='backend-class', source_backend_class='native-timeline-invalid')]"},
        {"endpoint failure", endpoint_failure("sink refused", "endpoint.refused", endpoint::EndpointRetryDisposition::Retryable),
         "dict(kind='endpoint-failure', session_id=3, endpoint_id=7, route_id=6, failures_total=1)",
         "[dict(kind='endpoint', stage='start', error_class='endpoint-failure', error_code='endpoint.refused', "
         "retryability='retryable', message='sink refused', route_id=6, endpoint_id=7)]"},
        {"rollback failure", rollback_failure(component::Source{graph::StemId(5)}),
         "dict(kind='rollback-failure', session_id=3, failures_total=1)",
         "[dict(kind='rollback', stage='stop-opened-capture', operation='stop_capture', "
         "error_class='capture did not stop', component='Source { stem_id: StemId(5) }', component_kind='source', "
         "stem_id=5)]"},
        {"finalization failure", finalization_failure(),
         "dict(kind='finalization-failure', session_id=3, failures_total=1)",
         "[dict(kind='finalization', stage='join-endpoint', operation='join_endpoint', "
         "error_class='endpoint thread panicked', "
         "component='Endpoint { route_id: RouteId(6), endpoint_id: EndpointId(7) }', component_kind='endpoint', "
         "route_id=6, endpoint_id=7)]"},
        {"terminal", events::SessionTerminalOutcome::with_failed_flag(kSession, false, {}, {}, {}, {}),
         "dict(kind='terminal', lifecycle_state='stopped', session_id=3, failures_total=0, terminal_state='stopped')",
         "[]"},
    };
    // The same failure is checked twice, once through the event's own fields and once through its
    // failures() list. The event carries ids and source fields, while stage, message and component
    // are expected on the failure alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bind_event({kSession, row.payload});
        EXPECT_EQ(scope_.eval(fmt::format("differences(e, EVENT, {})", row.event).c_str()), "{}");
        // The length test is needed because zip() stops at the shorter list and would hide a
        // missing or extra failure. When the lengths differ the expression gives False instead of
        // a list; when all is well it gives "[]", also for an event without failures.
        EXPECT_EQ(scope_.eval(fmt::format("len(fs) == len({0}) and [differences(f, FAILURE, x) for f, x in "
                                          "zip(fs, {0}) if differences(f, FAILURE, x)]",
                                          row.failures)
                                  .c_str()),
                  "[]");
    }
    // Ties the name lists to the real classes, order included: an attribute added to a class but
    // not to EVENT or FAILURE fails here, where differences() alone would not look at it.
    EXPECT_EQ(scope_.eval("attributes(native.SessionEvent) == EVENT"), "True");
    EXPECT_EQ(scope_.eval("attributes(native._SessionFailure) == FAILURE"), "True");
}

TEST_F(EventObjects, ATerminalEventListsSourcesEndpointsRollbacksThenFinalizations) {
    // After the failed flag come the lists of sources, endpoints, rollbacks and finalizations. The
    // rollback list is empty here, so the total is 2 + 1 + 0 + 1 = 4.
    bind_event({kSession, events::SessionTerminalOutcome::with_failed_flag(
                              kSession, true,
                              {source_failure(1, capture::events::source_runtime_event_capture_failed, "a"),
                               source_failure(2, capture::events::source_runtime_event_application_ended, {})},
                              {endpoint_failure("sink refused")}, {}, {finalization_failure()})});
    // The two sources keep their given order, stems 1 and 2, and the empty rollback group leaves
    // no gap between endpoint and finalization.
    EXPECT_EQ(scope_.eval("[(f.kind, f.stem_id) for f in fs]"),
              "[('source', 1), ('source', 2), ('endpoint', None), ('finalization', None)]");
    EXPECT_EQ(scope_.eval("differences(e, EVENT, dict(kind='terminal', lifecycle_state='failed', session_id=3, "
                          "failures_total=4, terminal_state='failed'))"),
              "{}");
    EXPECT_EQ(scope_.eval("e.lifecycle_state == e.terminal_state"), "True");

    // One list per call, of the same objects.
    EXPECT_EQ(scope_.eval("e.failures() is not e.failures()"), "True");
    // The list is new for each call but its elements are not, so Python code may compare failures
    // from two calls by identity.
    EXPECT_EQ(scope_.eval("all(x is y for x, y in zip(e.failures(), e.failures()))"), "True");
}

TEST_F(EventObjects, ComponentsShowTheirTextKindAndIds) {
    // The expected tuple holds the component text, its kind, then the stem, route, endpoint,
    // operator instance and sidecar ids. Just the ids that belong to the component are set: an
    // endpoint fills two of the five, a runtime none.
    struct Row {
        events::SessionComponentId id;
        const char* expected;
    };
    const Row rows[] = {
        {component::Source{graph::StemId(5)},
         "('Source { stem_id: StemId(5) }', 'source', 5, None, None, None, None)"},
        {component::Endpoint{graph::RouteId(6), graph::EndpointId(7)},
         "('Endpoint { route_id: RouteId(6), endpoint_id: EndpointId(7) }', 'endpoint', None, 6, 7, None, None)"},
        {component::Operator{graph::OperatorInstanceId(8)},
         "('Operator { operator_instance_id: OperatorInstanceId(8) }', 'operator', None, None, None, 8, None)"},
        {component::Sidecar{9}, "('Sidecar { sidecar_id: 9 }', 'sidecar', None, None, None, None, 9)"},
        {component::Runtime{}, "('Runtime', 'runtime', None, None, None, None, None)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        // A rollback failure serves as the carrier for all rows, because its helper accepts any
        // component.
        bind_event({kSession, rollback_failure(row.id)});
        EXPECT_EQ(scope_.eval("(fs[0].component, fs[0].component_kind, fs[0].stem_id, fs[0].route_id, "
                              "fs[0].endpoint_id, fs[0].operator_instance_id, fs[0].sidecar_id)"),
                  row.expected);
    }
}

TEST_F(EventObjects, RetryDispositionsAndDetailsShowAsGiven) {
    using endpoint::EndpointRetryDisposition;
    // An empty retry stands here for a failure without external details at all, so the expected
    // error code is None as well.
    struct Row {
        std::optional<EndpointRetryDisposition> retry;
        const char* expected;
    };
    const Row rows[] = {
        {EndpointRetryDisposition::Never, "('never', 'endpoint.code')"},
        {EndpointRetryDisposition::Retryable, "('retryable', 'endpoint.code')"},
        {EndpointRetryDisposition::ReconfigurationRequired, "('reconfiguration-required', 'endpoint.code')"},
        {std::nullopt, "(None, None)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        endpoint::EndpointFailure failure(endpoint::EndpointFailureStage::Start, "refused");
        // The details are attached to a moved failure and the result is assigned back; without
        // this step the failure keeps neither a code nor a disposition.
        if (row.retry) failure = std::move(failure).with_external_details("endpoint.code", row.retry);
        bind_event({kSession, events::SessionEndpointFailure{graph::RouteId(6), graph::EndpointId(7), failure}});
        EXPECT_EQ(scope_.eval("(fs[0].retryability, fs[0].error_code)"), row.expected);
    }
}

TEST_F(EventObjects, SourceRuntimeEventsNameTheirKindRecoveryAndClass) {
    using capture::events::source_runtime_event_application_ended;
    using capture::events::source_runtime_event_capture_failed;
    // The expected tuple is event kind, recovery requirement, failure class, platform status code
    // and backend class. An ended application has a class and a recovery requirement of its own
    // without any code, whereas a failed capture has a class only when a code came with it.
    struct Row {
        std::uint32_t kind;
        std::optional<std::string> code;
        const char* expected;
    };
    // The last row passes kind 9, which gets a fallback name instead of failing the conversion.
    // Its code "odd" still shows as the backend class, so nothing the engine said is lost.
    const Row rows[] = {
        {source_runtime_event_application_ended, std::nullopt,
         "('source-unavailable', 'explicit-rediscovery-and-new-session', 'source-instance-exited', None, None)"},
        {source_runtime_event_capture_failed, "native-timeline-rejected",
         "('backend-failure', None, 'backend-class', None, 'native-timeline-rejected')"},
        {source_runtime_event_capture_failed, std::nullopt, "('backend-failure', None, None, None, None)"},
        {9, "odd", "('unrecognized-source-event-kind', None, 'backend-class', None, 'odd')"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        bind_event({kSession, source_failure(5, row.kind, row.code)});
        // The source fields exist on both the event and its failure, and the two must agree.
        for (const char* target : {"e", "fs[0]"}) {
            EXPECT_EQ(scope_.eval(fmt::format("({0}.source_event_kind, {0}.source_recovery_requirement, "
                                              "{0}.source_failure_class, {0}.source_platform_status_code, "
                                              "{0}.source_backend_class)",
                                              target)
                                      .c_str()),
                      row.expected);
        }
    }
}

TEST_F(EventObjects, ReprsShowTheKeyFieldsAndNoClassHasAConstructor) {
    bind_event({kSession, events::SessionLifecycleState::Running});
    EXPECT_EQ(scope_.eval("repr(e)"),
              "SessionEvent(kind='lifecycle', lifecycle_state='running', session_id=3, failures_total=0)");
    // The message contains single quotes, so the expected repr switches to double quotes around
    // it, as Python's own repr of a string does.
    bind_event({kSession, endpoint_failure("sink 'refused'")});
    EXPECT_EQ(scope_.eval("repr(fs[0])"), "_SessionFailure(kind='endpoint', stage='start', message=\"sink 'refused'\")");
    // A rollback failure carries its text in error_class, which is why the repr shows
    // message=None, without quotes, rather than an empty string.
    bind_event({kSession, rollback_failure(component::Runtime{})});
    EXPECT_EQ(scope_.eval("repr(fs[0])"), "_SessionFailure(kind='rollback', stage='stop-opened-capture', message=None)");
    EXPECT_EQ(scope_.eval("native.SessionEvent()"), "raised TypeError: cannot create 'SessionEvent' instances");
    EXPECT_EQ(scope_.eval("native._SessionFailure()"), "raised TypeError: cannot create '_SessionFailure' instances");
}

TEST_F(EventObjects, AnInvalidByteInAnEngineTextShowsAsAReplacementCharacter) {
    // The byte 0xff cannot occur in valid UTF-8, so a strict decode would raise and the event
    // would be lost. The space after it also ends the C++ hex escape, which would otherwise take
    // in any hex digits that followed.
    bind_event({kSession, endpoint_failure("bad \xff byte")});
    // The comparison is made inside Python with an escaped character, so the result is plain ASCII
    // whatever encoding the output uses.
    EXPECT_EQ(scope_.eval("fs[0].message == 'bad \\ufffd byte'"), "True");
}

TEST_F(EventObjects, ConversionsLeaveNoPythonMemoryBehindAndHandOutSingleReferences) {
    // Collecting garbage before counting keeps unreachable cycles out of the number. The touch()
    // helper reads fields, takes both reprs and calls failures() repeatedly, so what those produce
    // is measured along with the conversion; its index 3 needs an event with at least four
    // failures.
    ASSERT_EQ(scope_.exec(R"(
import gc, sys
def blocks():
    gc.collect()
    return sys.getallocatedblocks()
def touch(e):
    return [f.kind for f in e.failures()][3] + e.failures()[0].source_platform + repr(e) + repr(e.failures()[1])
)"),
              "");
    PyRef touch = scope_.object("touch");
    PyRef blocks = scope_.object("blocks");
    const auto allocated_blocks = [&] {
        PyRef count = PyRef::steal(PyObject_CallNoArgs(blocks.get()));
        return PyLong_AsLongLong(count.get());
    };
    // One failure of each of the four kinds, so each kind's conversion is measured and index 3 in
    // touch() is the finalization.
    const events::SessionEvent terminal{
        kSession, events::SessionTerminalOutcome::with_failed_flag(
                      kSession, true, {source_failure(1, capture::events::source_runtime_event_capture_failed, "a")},
                      {endpoint_failure("sink refused")}, {rollback_failure(component::Runtime{})},
                      {finalization_failure()})};
    const auto convert = [&] {
        PyRef made = event(terminal);
        // A count of one means the conversion kept no reference of its own; a higher count would
        // keep the event alive after `made` is gone.
        EXPECT_EQ(Py_REFCNT(made.get()), 1);
        PyRef touched = PyRef::steal(PyObject_CallFunctionObjArgs(touch.get(), made.get(), nullptr));
        EXPECT_TRUE(touched);
    };
    // Warm-up rounds, so that whatever is allocated once and then kept, such as caches, is in
    // place before the baseline is taken.
    for (int i = 0; i < 100; ++i) convert();
    (void)allocated_blocks();
    // The count made just before this one is thrown away, so anything the counting itself
    // allocates on first use does not enter the baseline.
    const long long start = allocated_blocks();
    // A single block kept per conversion would raise the count by 10,000, and since the comparison
    // is exact, one block left over in the whole run fails as well.
    for (int i = 0; i < 10'000; ++i) convert();
    EXPECT_EQ(allocated_blocks(), start);

    // The event holds its failures' only references; each list adds one.
    PyRef made = event(terminal);
    PyRef failures = PyRef::steal(PyObject_CallMethod(made.get(), "failures", nullptr));
    ASSERT_TRUE(failures);
    // PyList_GetItem returns a borrowed reference and adds nothing to the count, so the two are
    // the event's and the list's.
    EXPECT_EQ(Py_REFCNT(PyList_GetItem(failures.get(), 0)), 2);
}

}  // namespace
}  // namespace tindervox::python::observations
