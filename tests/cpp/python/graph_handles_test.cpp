// The stream handles over a real engine draft: handles are declared through the engine session of a
// Python class Session, wrapped by the graph unit's functions, and driven from Python statements.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session_engine/session.h"
#include "python/binding/types.h"
#include "python/graph/handles.h"
#include "python/session.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
namespace draft = ::tindervox::session::declaration::draft;
namespace declared_spec = ::tindervox::session::declaration::spec;

// One case of a table: a name for the failure trace, the Python statements to run and the outcome
// expected. Checks inside the statements are Python asserts; a failing one raises AssertionError,
// which differs from the expected text and so fails the row.
struct HandleRow {
    const char* name;
    const char* statements;
    // "" for success, else "TypeName: text" with {a} and {b} standing for the two session ids.
    const char* raised;
};

// Holds two sessions so that handles of one can be offered to the other. The handles live as names
// in the Python namespace, while the ids are kept on the C++ side too, for filling in expected
// messages even when a session is gone.
class GraphHandles : public test::GraphModule {
protected:
    void SetUp() override {
        // The base comes first: it makes the module and the namespace that declare_handles binds
        // into. run_rows calls this method again for each row, so it has to replace everything a
        // previous row could have changed.
        GraphModule::SetUp();
        session_a_ = new_session();
        session_b_ = new_session();
        ASSERT_TRUE(session_a_ && session_b_);
        declare_handles();
    }

    // Calls the Python class with no arguments, as `Session()` would. A failure gives an empty
    // reference, which SetUp checks before going on.
    static PyRef new_session() {
        PyRef args = PyRef::steal(PyTuple_New(0));
        return PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(session::session_type()), args.get(), nullptr));
    }

    static session::SessionState& state_of(const PyRef& python_session) {
        return binding::value_of<session::SessionState>(python_session.get());
    }

    // Usable only while the Python session still holds its engine session; the frozen-draft test
    // takes that out, and this dereference is not valid afterwards.
    static tindervox::Session& engine_of(const PyRef& python_session) { return *state_of(python_session).draft->session; }

    template <class T, class Wrap>
    void bind_declared(const char* name, util::Result<T, ::tindervox::session::error::SessionError> declared,
                       Wrap wrap) {
        // Stops at an engine refusal under the handle's Python name; bind then checks the wrapping
        // step in the same way.
        ASSERT_TRUE(declared.has_value()) << name;
        bind(name, wrap(std::move(*declared)));
    }

    // stem, source, op, ep (polled audio, with a connector id), plain_ep (without one) in session
    // a; ep_b and op_b in session b; a and b their ids.
    void declare_handles() {
        auto& a = engine_of(session_a_);
        auto& b = engine_of(session_b_);
        a_id_ = a.session_id();
        b_id_ = b.session_id();
        // The order of declarations counts. plain_ep is the last endpoint of session a and op its
        // only operator, and rows rely on this when they expect the next ids to be plain_ep.id + 1
        // and op.instance_id + 1.
        bind_declared("stem", a.capture(::tindervox::session::declaration::selector::Microphone{}), pygraph::python_stem);
        bind_declared("source", a.source("io.example.source.tone.v1", {}), pygraph::python_source_instance);
        bind_declared("op", a.add_operator({"io.example.op.v1", {}}), pygraph::python_operator_instance);
        bind_declared("ep", a.polled_audio(), pygraph::python_endpoint);
        bind_declared("plain_ep",
                      a.endpoint({graph::NodeTypeId("endpoint.example"), "io.example.endpoint.v1", {}, std::nullopt}),
                      pygraph::python_endpoint);
        bind_declared("ep_b", b.polled_audio(), pygraph::python_endpoint);
        bind_declared("op_b", b.add_operator({"io.example.op.v1", {}}), pygraph::python_operator_instance);
        // Makes both ids plain Python integers, so statements can compare a handle's session_id
        // with a or b.
        ASSERT_EQ(run(fmt::format("a = {}\nb = {}", a_id_, b_id_)), "");
    }

    std::string expected(const char* raised) const {
        std::string text = raised;
        for (const auto& [mark, id] : {std::pair{std::string("{a}"), a_id_}, std::pair{std::string("{b}"), b_id_}}) {
            // Replaces every occurrence: with session a's id at 1, "SessionId({a})" becomes
            // "SessionId(1)". Searching again from the start still ends, since the digits put in
            // never contain a mark.
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                text.replace(at, mark.size(), std::to_string(id));
            }
        }
        return text;
    }

    // Each row on handles made afresh.
    void run_rows(const std::vector<HandleRow>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            // Rows expect ids counted from a fresh draft, such as a first route id of 1, so none
            // may see what an earlier row declared. The first row repeats the setup the test
            // framework has already done.
            SetUp();
            EXPECT_EQ(run(row.statements), expected(row.raised)) << row.statements;
        }
    }

    // The result holds the draft's lock for as long as it lives. Let it go before running Python
    // statements that lock the same draft; used as a temporary, it is released at the end of its
    // statement.
    draft::SessionShared::Locked locked_draft() {
        auto locked = engine_of(session_a_).draft().shared()->lock();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that has a result.
        EXPECT_TRUE(locked.has_value());
        return std::move(*locked);
    }

    PyRef session_a_;
    PyRef session_b_;
    std::uint64_t a_id_ = 0;
    std::uint64_t b_id_ = 0;
};

TEST_F(GraphHandles, RoutingMethods) {
    // In the first row, through and record each use up a route id themselves. The three routes
    // from stem get 1 to 3, through takes 4, the derived send gets 5, record takes 6, and the last
    // three get 7 to 9. In the second row 'o' and 'o ' are different ports, as names are compared
    // with their blanks: 'o' keeps the first stream id, 'p' gets the next and 'o ' the one after.
    run_rows({
        {"route ids increase by one per route",
         "out = source.output('o')\n"
         "ids = [stem.send(ep), stem.send_to(plain_ep, 'in'), stem.connect(op.input('in'))]\n"
         "derived = stem.through('io.example.gain.v1', [('gain', '2', False)])\n"
         "ids.append(derived.send(ep))\n"
         "recording = out.record('take')\n"
         "ids += [out.send(ep), derived.send_to(ep, None), derived.connect(op.input('side'))]\n"
         "assert ids == [1, 2, 3, 5, 7, 8, 9], ids",
         ""},
        {"the same source port gives one stream id, another port the next",
         "first, again, other = source.output('o'), source.output('o'), source.output('p')\n"
         "assert first is not again\n"
         "assert again.stream_id == first.stream_id and other.stream_id == first.stream_id + 1\n"
         "assert source.output('o ').stream_id == first.stream_id + 2\n"
         "assert (first.output_port, first.session_id) == ('o', a)\n"
         "assert (first.source_instance_id, first.source_id) == (source.instance_id, source.source_id)",
         ""},
        {"an endpoint of another session", "stem.send(ep_b)",
         "ValueError: [session.foreign_endpoint] endpoint belongs to session SessionId({b}), expected SessionId({a})"},
        {"send_to another session's endpoint", "source.output('o').send_to(ep_b, 'in')",
         "ValueError: [session.foreign_endpoint] endpoint belongs to session SessionId({b}), expected SessionId({a})"},
        {"send_to without a port is send", "assert stem.send_to(ep, None) == 1 and stem.send(ep) == 2", ""},
        {"send_to a blank port", "stem.send_to(ep, ' ')",
         "ValueError: [session.invalid_route] route descriptor is invalid: endpoint input port cannot be empty"},
        {"send_to an empty port", "op.output('o').send_to(ep, '')",
         "ValueError: [session.invalid_route] route descriptor is invalid: endpoint input port cannot be empty"},
        {"an operator input of another session", "stem.connect(op_b.input('in'))",
         "ValueError: [session.invalid_operator] operator descriptor is invalid: operator input belongs to a "
         "different Session"},
        {"record with a blank name", "stem.record('  ')",
         "ValueError: [session.invalid_endpoint] recording stem name must not be empty"},
        {"record declares an endpoint without a connector",
         "e = source.output('o').record(' a ')\n"
         "assert (e.session_id, e.connector_id) == (a, None) and type(e).__name__ == 'Endpoint'\n"
         "assert e.id == plain_ep.id + 1\n"
         "assert ep.connector_id is not None and plain_ep.connector_id is None",
         ""},
        {"reenter_audio gives a new stem each call",
         "derived = op.output('out')\n"
         "s1, s2 = derived.reenter_audio(), derived.reenter_audio()\n"
         "assert type(s1).__name__ == 'Stem' and s1.session_id == a\n"
         "assert s1.id == stem.id + 1 and s2.id == s1.id + 1\n"
         "assert s1.send(ep) == 1",
         ""},
        {"through with a str configuration", "stem.through('io.example.op.v1', 'k=v')",
         "TypeError: argument 'configuration': must be a sequence, not str"},
        {"through with a blank operator id", "stem.through(' ', [('k', 'v', True)])",
         "ValueError: [graph.invalid_contract] operator identifier cannot be empty"},
        {"through with a blank key", "stem.through('io.example.op.v1', [('', 'v', True)])",
         "ValueError: [graph.invalid_contract] configuration key cannot be empty"},
        {"through with a blank input port", "stem.through('io.example.op.v1', [], ' ')",
         "ValueError: [session.invalid_operator] operator descriptor is invalid: operator input port cannot be empty"},
        {"through keeps the output port as given",
         "d = stem.through('io.example.op.v1', [], input_port='in', output_port=' out ')\n"
         "assert (d.output_port, d.operator_instance_id, d.session_id) == (' out ', op.instance_id + 1, a)\n"
         "assert stem.through('io.example.op.v1', ()).output_port is None",
         ""},
        {"ports of operators are named without the draft",
         "i = op.input(' in ')\n"
         "assert i.port_name == ' in ' and op.output('o').output_port == 'o'\n"
         "assert op.output('o').output('p').output_port == 'p'\n"
         "assert op.output('o').operator_instance_id == op.instance_id and op.session_id == a",
         ""},
        {"a blank operator input", "op.input(' ')",
         "ValueError: [session.invalid_operator] operator descriptor is invalid: operator input port cannot be empty"},
        {"a blank operator output", "op.output('')",
         "ValueError: [session.invalid_operator] operator descriptor is invalid: operator output port cannot be "
         "empty"},
        {"a blank derived output", "op.output('o').output('\\t')",
         "ValueError: [session.invalid_operator] operator descriptor is invalid: operator output port cannot be "
         "empty"},
        {"a blank source output", "source.output(' ')",
         "ValueError: [session.invalid_route] route descriptor is invalid: external source output port cannot be "
         "empty"},
        {"send needs an Endpoint", "stem.send(op)", "TypeError: argument 'endpoint': must be Endpoint, not OperatorInstance"},
        {"connect needs an OperatorInput", "stem.connect(ep)",
         "TypeError: argument 'input': must be OperatorInput, not Endpoint"},
        {"send_to needs its port argument", "stem.send_to(ep)", "TypeError: send_to() missing required argument 'input_port'"},
        {"send_to by keyword", "assert stem.send_to(input_port='x', endpoint=ep) == 1", ""},
        {"record needs a str", "stem.record(None)", "TypeError: argument 'stem_name': must be str, not NoneType"},
        {"reenter_audio takes nothing", "op.output('o').reenter_audio(1)",
         "TypeError: reenter_audio() takes no positional arguments"},
        {"handles have no constructor", "type(stem)()", "TypeError: cannot create 'Stem' instances"},
        {"endpoints have no constructor", "type(ep)()", "TypeError: cannot create 'Endpoint' instances"},
        {"handles cannot be changed", "stem.id = 5", "AttributeError: attribute 'id' of 'Stem' objects is not writable"},
    });
}

TEST_F(GraphHandles, ARefusedRecordingDeclaresNothingAndANameIsKeptWithItsBlanks) {
    // The fixture has already declared endpoints in this draft, so the test compares against a
    // count taken beforehand. The lock is gone again by the end of the statement.
    const auto endpoints_before = locked_draft()->endpoints.size();
    // The doubled backslash leaves the escape to Python, which turns it into a tab, so the name
    // consists of blanks only.
    EXPECT_EQ(run("stem.record(' \\t')"), "ValueError: [session.invalid_endpoint] recording stem name must not be empty");
    EXPECT_EQ(locked_draft()->endpoints.size(), endpoints_before);
    // Nothing is half done: the refusal leaves neither an endpoint nor a route behind.
    EXPECT_TRUE(locked_draft()->connections.empty());

    ASSERT_EQ(run("recorded = stem.record(' a ')"), "");
    // Taken only after the statement has run, since record needs the same lock.
    auto locked = locked_draft();
    ASSERT_EQ(locked->endpoints.size(), endpoints_before + 1);
    const auto& recording = locked->endpoints.back();
    // The blank check looks past the blanks, but the stored name keeps them.
    EXPECT_EQ(recording.configuration.get("stem_name"), " a ");
    EXPECT_EQ(recording.operator_id, "io.tindervox.recording.wav-stems.v1");
    EXPECT_FALSE(recording.connector_id.has_value());
    ASSERT_EQ(locked->connections.size(), 1u);
    // The one new route leads to the endpoint that record has just declared.
    EXPECT_EQ(locked->connections[0].target, declared_spec::ConnectionTarget(recording.endpoint_id));
}

TEST_F(GraphHandles, ThroughDeclaresItsOperatorWithTheConfigurationAndKeepsItWhenTheRouteIsRefused) {
    ASSERT_EQ(run("stem.through('io.example.gain.v1', [('gain', '2', False), ('key', 'k3y', True)], 'in')"), "");
    // The operator is valid and only its input port is blank, so the refusal comes at the routing
    // step. The first 39 characters are the type, the bracketed code and the blank after it; the
    // rest of the message is not compared.
    EXPECT_EQ(run("stem.through('io.example.mix.v1', [], ' ')").substr(0, 39), "ValueError: [session.invalid_operator] ");
    auto locked = locked_draft();
    // The fixture's op is at index 0, followed by the gain operator and the mix operator. The
    // latter stays declared although its route was refused.
    ASSERT_EQ(locked->operators.size(), 3u);
    EXPECT_EQ(locked->operators[1].operator_id, "io.example.gain.v1");
    EXPECT_EQ(locked->operators[1].config.get("gain"), "2");
    // The third item of a configuration tuple marks the entry as sensitive; `key` was passed with
    // True.
    EXPECT_TRUE(locked->operators[1].config.is_sensitive("key"));
    EXPECT_EQ(locked->operators[2].operator_id, "io.example.mix.v1");
    // Only the gain operator was routed, through the port named in the first call.
    ASSERT_EQ(locked->connections.size(), 1u);
    EXPECT_EQ(locked->connections[0].input_port, "in");
}

// After start the handle methods that lock the draft report the engine's frozen error, while the
// Python class Session reports its own form of it.
TEST_F(GraphHandles, AFrozenDraftRefusesEveryLockingMethod) {
    // Made before the freeze, because naming a source's output locks the draft and would be
    // refused afterwards.
    ASSERT_EQ(run("derived = op.output('o')\nout = source.output('o')\ninput = op.input('i')"), "");
    (void)engine_of(session_a_).draft().freeze();
    const char* frozen = "ValueError: [session.draft_frozen] session draft SessionId({a}) is already frozen";
    // The rows also fix the order of checks. A foreign endpoint and a blank recording name are
    // refused before the draft is locked, so they keep their own errors even when frozen, and
    // ports that need no draft go on working.
    const std::vector<HandleRow> rows = {
        {"send", "stem.send(ep)", frozen},
        {"send_to", "out.send_to(ep, 'in')", frozen},
        {"connect", "derived.connect(input)", frozen},
        {"through", "stem.through('io.example.op.v1', [])", frozen},
        {"record", "out.record('take')", frozen},
        {"reenter_audio", "derived.reenter_audio()", frozen},
        {"output of a source", "source.output('o')", frozen},
        {"a foreign endpoint is refused before the lock", "stem.send(ep_b)",
         "ValueError: [session.foreign_endpoint] endpoint belongs to session SessionId({b}), expected SessionId({a})"},
        {"a blank record name is refused before the engine", "stem.record(' ')",
         "ValueError: [session.invalid_endpoint] recording stem name must not be empty"},
        {"ports without the draft still work",
         "assert op.output('x').output_port == 'x' and op.input('y').port_name == 'y'\n"
         "assert derived.output('z').output_port == 'z'",
         ""},
    };
    // The same rows run twice, first with the engine session still in place and then with it
    // removed. The answers must not change, because handles reach the draft without going through
    // the session. No row may use engine_of in the second pass; expected() works from the saved
    // ids.
    for (int started = 0; started < 2; ++started) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(run(row.statements), expected(row.raised));
        }
        // What the start does next: it takes the engine session out of the Python class Session.
        state_of(session_a_).draft->session.reset();
    }
    ASSERT_EQ(run("s = None"), "");
    bind("s", PyResult<PyRef>(session_a_));
    EXPECT_EQ(run("s.id"), "RuntimeError: [session.draft_frozen] Session has already started");
}

// A handle holds the draft itself: with its Session gone it still declares, into a draft that
// nothing can start any more.
TEST_F(GraphHandles, AHandleOutlivesItsSession) {
    // A weak pointer watches the shared draft without keeping it alive, so the test can tell when
    // its last owner goes.
    std::weak_ptr<draft::SessionShared> shared = engine_of(session_a_).draft().shared();
    session_a_.reset();
    // The session's own reference is gone, so what keeps the draft now are the handles in the
    // Python namespace.
    ASSERT_FALSE(shared.expired());
    EXPECT_EQ(run("assert stem.send(ep) == 1 and source.output('o').send(ep) == 2"), "");
    // These names are all the handles bound in session a. CPython frees an object when its last
    // reference goes, so the draft must be gone right after the statement, without a garbage
    // collection.
    ASSERT_EQ(run("del stem, source, op, ep, plain_ep"), "");
    EXPECT_TRUE(shared.expired());
}

TEST_F(GraphHandles, ManyHandleCallsAllocateNothingThatStays) {
    // A first churn of 100 rounds fills caches and other one-time allocations before anything is
    // measured. measure(0) then records what measuring itself costs. Each round also takes two
    // refused calls, a foreign endpoint and a blank operator id, so references held on the error
    // paths are covered as well.
    ASSERT_EQ(run("def churn(count):\n"
                  "    derived = op.output('o')\n"
                  "    for _ in range(count):\n"
                  "        stem.send(ep)\n"
                  "        source.output('o').send_to(ep, 'in')\n"
                  "        derived.connect(op.input('i'))\n"
                  "        derived.output('p')\n"
                  "        try:\n"
                  "            stem.send(ep_b)\n"
                  "        except ValueError:\n"
                  "            pass\n"
                  "        try:\n"
                  "            stem.through(' ', [('k', 'v', True)])\n"
                  "        except ValueError:\n"
                  "            pass\n"
                  "def measure(count):\n"
                  "    gc.collect()\n"
                  "    before = sys.getallocatedblocks()\n"
                  "    churn(count)\n"
                  "    gc.collect()\n"
                  "    return sys.getallocatedblocks() - before\n"
                  "churn(100)\n"
                  "baseline = measure(0)\n"
                  "grown = measure(10_000)\n"),
              "");
    // Exact equality is intended: one block kept per round would show as 10000. The draft does
    // grow by three routes a round, but the count covers only the interpreter's own memory blocks.
    EXPECT_EQ(repr_of("grown - baseline"), "0");
}

}  // namespace
}  // namespace tindervox::python
