// The Python-free and Python-side pieces of the connector bridges, each against a table: what an
// exception becomes, how node configuration texts resolve, how a batch is gathered over its inputs,
// how discontinuities are counted and how `deliver_batch`'s result is read.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/connector/configuration_value.h"
#include "engine/model/graph/enum_text.h"
#include "engine/util/poisonable_mutex.h"
#include "engine/util/secret_string.h"
#include "python/binding/held_ref.h"
#include "python/connector/bridges.h"
#include "python/connector/gathering.h"
#include "python/connector/python_error.h"
#include "python/connector/resolve.h"
#include "python/connector/values.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python {
namespace {

using pyconnector::ConnectorRetryability;
using pyconnector::ConnectorStage;

// Tests of this fixture run Python source with `run`, which gives back an empty string when
// nothing was raised, and read the names it bound with `bound`. Names stay bound between runs
// within a test.
class ConnectorBridge : public test::GraphModule {};

// ---- python_error ----

struct ErrorCase {
    const char* name;
    // Statements binding the exception to `e`.
    const char* made;
    // Passed to `python_error` as the stage at which the call failed. It is the fallback: the
    // first row passes Delivery but expects Readiness, because its exception carries a readable
    // `stage`.
    ConnectorStage stage;
    std::string code;
    ConnectorStage expected_stage;
    ConnectorRetryability retryability;
    // Compared byte for byte as UTF-8. In the lone surrogate row the literal is split after `\xbd`
    // because a hex escape would otherwise take the following `b` as another digit.
    std::string message;
};


// Row order matters: the first row defines class `E`, and later rows build on it. Attributes are
// judged one by one, so an upper-case code falls back to `python.exception` while stage,
// retryability and message are still taken. A blank message differs, as it replaces a good code
// too. The limit is 4096 bytes: 4095 `a` plus a two-byte character would reach 4097, so the cut
// falls before that character and leaves 4095, while 4094 plus two fits exactly.
const ErrorCase error_cases[] = {
    {"attributes verbatim",
     "class E(Exception):\n    code = 'sink.refused'; stage = 'readiness'; retryability = 'retryable'; message = 'm'\n"
     "e = E('text')",
     ConnectorStage::Delivery, "sink.refused", ConnectorStage::Readiness, ConnectorRetryability::Retryable, "m"},
    {"readiness from prepare", "e = E('text')", ConnectorStage::Prepare, "sink.refused", ConnectorStage::Readiness,
     ConnectorRetryability::Retryable, "m"},
    {"readiness from shutdown", "e = E('text')", ConnectorStage::Shutdown, "sink.refused", ConnectorStage::Readiness,
     ConnectorRetryability::Retryable, "m"},
    {"upper-case code", "e = E('text'); e.code = 'Sink.refused'", ConnectorStage::Startup, "python.exception",
     ConnectorStage::Readiness, ConnectorRetryability::Retryable, "m"},
    {"blank code", "e = E('text'); e.code = '  '", ConnectorStage::Startup, "python.exception",
     ConnectorStage::Readiness, ConnectorRetryability::Retryable, "m"},
    {"blank message", "e = ValueError('text'); e.code = 'sink.refused'; e.message = ' \\t '", ConnectorStage::Delivery, "python.exception",
     ConnectorStage::Delivery, ConnectorRetryability::Never, "Python Connector failed"},
    {"other retryability and stage", "e = E('t'); e.retryability = 'retry-after-reconfiguration'; e.stage = 'Join'",
     ConnectorStage::Shutdown, "sink.refused", ConnectorStage::Shutdown,
     ConnectorRetryability::RetryAfterReconfiguration, "m"},
    {"no attributes", "e = KeyError('k')", ConnectorStage::Prepare, "python.exception", ConnectorStage::Prepare,
     ConnectorRetryability::Never, "KeyError: 'k'"},
    {"non-str attributes", "e = ValueError('v'); e.code = 3; e.stage = None; e.retryability = 1; e.message = b'x'",
     ConnectorStage::Delivery, "python.exception", ConnectorStage::Delivery, ConnectorRetryability::Never,
     "ValueError: v"},
    {"qualified type name", "class Outer:\n    class Inner(Exception): pass\ne = Outer.Inner('x')",
     ConnectorStage::Delivery, "python.exception", ConnectorStage::Delivery, ConnectorRetryability::Never,
     "Outer.Inner: x"},
    {"str raises", "class S(Exception):\n    def __str__(self): raise RuntimeError('no')\ne = S()",
     ConnectorStage::Delivery, "python.exception", ConnectorStage::Delivery, ConnectorRetryability::Never,
     "S: <exception str() failed>"},
    {"lone surrogate", "e = ValueError('a\\udc80b')", ConnectorStage::Delivery, "python.exception",
     ConnectorStage::Delivery, ConnectorRetryability::Never, "ValueError: a\xef\xbf\xbd" "b"},
    {"cut before a character", "e = ValueError(); e.message = 'a' * 4095 + '\\u00e9' + 'b' * 903",
     ConnectorStage::Delivery, "python.exception", ConnectorStage::Delivery, ConnectorRetryability::Never,
     std::string(4095, 'a')},
    {"exactly the limit", "e = ValueError(); e.message = 'a' * 4094 + '\\u00e9'", ConnectorStage::Delivery,
     "python.exception", ConnectorStage::Delivery, ConnectorRetryability::Never,
     std::string(4094, 'a') + "\xc3\xa9"},
};

TEST_F(ConnectorBridge, PythonErrorTable) {
    for (const ErrorCase& c : error_cases) {
        SCOPED_TRACE(c.name);
        // A failed row has to end the test, since `e` would still be the exception of the row
        // before and the checks would judge the wrong object.
        ASSERT_EQ(run(c.made), "");
        const auto error = pyconnector::python_error(bound("e"), c.stage);
        EXPECT_EQ(error.code().text(), c.code);
        EXPECT_EQ(error.stage(), c.expected_stage);
        EXPECT_EQ(error.retryability(), c.retryability);
        EXPECT_EQ(error.message(), c.message);
        // Conversion must leave no Python exception pending, even where `__str__` itself raises;
        // one left behind would surface in the next unrelated Python call.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

TEST_F(ConnectorBridge, ARecordedErrorIsMadeIntoItsExceptionFirst) {
    auto error = pyconnector::python_error(binding::PyError(binding::ErrorKind::TypeError, "must be str, not int"),
                                           ConnectorStage::Delivery);
    EXPECT_EQ(error.code().text(), "python.exception");
    EXPECT_EQ(error.message(), "TypeError: must be str, not int");
    EXPECT_FALSE(PyErr_Occurred());
}

// ---- resolve_configuration ----

struct Entry {
    std::string_view key;
    std::string_view text;
    // Has to agree with the field's type in both directions: a secret stored as plain text is
    // refused, and so is a plain text field stored as sensitive.
    bool sensitive = false;
};

struct ResolveCase {
    const char* name;
    Entry entry;
    // The resolved value's debug form, or the error's code.
    std::string_view expected;
};

constexpr std::string_view invalid_representation = "connector.configuration.invalid_representation";

// A number may carry a sign its type allows but no blanks, and the edges are exact:
// 9223372036854775808 is one more than a signed 64-bit integer holds, and 18446744073709551615 is
// the largest unsigned one. Text is kept untrimmed. An empty string for `n` is readable as text
// and only then fails the field's non-empty constraint, hence the different code; an empty secret
// is already refused as unreadable.
const ResolveCase resolve_cases[] = {
    {"plus sign", {"s", "+7"}, "SignedInteger(7)"},
    {"minus", {"s", "-7"}, "SignedInteger(-7)"},
    {"lone sign", {"s", "-"}, invalid_representation},
    {"trailing blank", {"s", "7 "}, invalid_representation},
    {"empty number", {"s", ""}, invalid_representation},
    {"signed overflow", {"s", "9223372036854775808"}, invalid_representation},
    {"unsigned minus", {"u", "-1"}, invalid_representation},
    {"unsigned maximum", {"u", "18446744073709551615"}, "UnsignedInteger(18446744073709551615)"},
    {"unsigned maximum + 1", {"u", "18446744073709551616"}, invalid_representation},
    {"duration", {"d", "+30000"}, "DurationMilliseconds(30000)"},
    {"upper-case boolean", {"b", "TRUE"}, invalid_representation},
    {"boolean", {"b", "false"}, "Boolean(false)"},
    {"text as given", {"t", " x "}, "Text(\" x \")"},
    {"secret", {"k", "token", true}, "Secret(<redacted>)"},
    {"secret not sensitive", {"k", "token", false}, invalid_representation},
    {"text sensitive", {"t", "x", true}, invalid_representation},
    {"empty secret", {"k", "", true}, invalid_representation},
    {"constraint", {"n", ""}, "connector.configuration.constraint_violation"},
};

TEST_F(ConnectorBridge, ResolveConfigurationTable) {
    // All seven fields are optional, so a row can set a single one without the others being
    // reported as missing.
    ASSERT_EQ(run("port = _PortSpec('in', 'input', _SignalSpec('pcm-audio'), _MediaCaps('audio-pcm'), 'one', True)\n"
                  "F = _ConnectorConfigurationField\n"
                  "schema = _ConnectorConfigurationSchema(1, [F('b', 'boolean', 'optional', 'doc'),\n"
                  "    F('d', 'duration-milliseconds', 'optional', 'doc'), F('k', 'secret', 'optional', 'doc'),\n"
                  "    F('n', 'text', 'optional', 'doc', constraints=[_ConnectorConfigurationConstraint.non_empty()]),\n"
                  "    F('s', 'signed-integer', 'optional', 'doc'), F('t', 'text', 'optional', 'doc'),\n"
                  "    F('u', 'unsigned-integer', 'optional', 'doc')])\n"
                  "m = _ConnectorManifest('com.example.v1', 'connector.example', '1.0', [port], schema)\n"),
              "");
    auto manifest = pyconnector::connector_manifest_of(bound("m"));
    ASSERT_TRUE(manifest.has_value());
    for (const ResolveCase& c : resolve_cases) {
        SCOPED_TRACE(c.name);
        // A key that names no field is never looked at.
        graph::NodeConfig config = graph::NodeConfig().with("unknown", "-");
        config = c.entry.sensitive
                     ? std::move(config).with_sensitive(c.entry.key, util::SecretString(c.entry.text))
                     : std::move(config).with(c.entry.key, std::string(c.entry.text));
        auto resolved = pyconnector::resolve_configuration(*manifest, config);
        if (resolved) {
            const auto* value = resolved->get(c.entry.key);
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(connector::configuration::debug_form(*value), c.expected);
            // Only the row's own key comes out: `unknown` neither fails the resolution nor appears
            // in its result, and unset optional fields are left out.
            EXPECT_EQ(resolved->size(), 1U);
        } else {
            const auto& error = resolved.error();
            EXPECT_EQ(error.code().text(), c.expected);
            EXPECT_EQ(error.stage(), ConnectorStage::Configuration);
            // An unreadable text gets one fixed message, so the offending text, which may be a
            // secret, is not quoted. A constraint violation may be retried after reconfiguration.
            if (c.expected == invalid_representation) {
                EXPECT_EQ(error.retryability(), ConnectorRetryability::Never);
                EXPECT_EQ(error.message(), "Connector configuration has an invalid encoded representation");
            } else {
                EXPECT_EQ(error.retryability(), ConnectorRetryability::RetryAfterReconfiguration);
                EXPECT_TRUE(error.message().starts_with(std::string(c.expected) + ": ")) << error.message();
            }
        }
    }
}

// ---- gathering and discontinuities ----

TEST(ConnectorGathering, PassesTakeOneItemPerInputUntilFullOrEmpty) {
    // Five items against one, with a limit of three. The first batch takes A and B in one pass and
    // A in the next, which fills it: `ABA`. The second finds only A's left and goes on passing
    // until it has three, and the third finds both inputs empty and stays empty.
    std::vector<std::deque<char>> inputs = {{'A', 'A', 'A', 'A', 'A'}, {'B'}};
    // An empty optional says this input has nothing at the moment; the other inputs are still
    // asked. The item is copied before `pop_front`, which destroys the element.
    auto take = [](std::deque<char>& input, std::size_t) -> std::optional<char> {
        if (input.empty()) return std::nullopt;
        const char item = input.front();
        input.pop_front();
        return item;
    };
    std::vector<std::string> batches;
    for (int cycle = 0; cycle < 3; ++cycle) {
        std::vector<char> batch;
        pyconnector::gather_batch<std::deque<char>, char>(std::span(inputs), 3, batch, take);
        batches.emplace_back(batch.begin(), batch.end());
    }
    EXPECT_EQ(batches, (std::vector<std::string>{"ABA", "AAA", ""}));
}

// The sequence 4, 4, none, 6, 6 has to count one discontinuity: the first 4 has nothing before it,
// repeats add nothing, and the item without an epoch in between does not make the move from 4 to 6
// count twice.
TEST(ConnectorGathering, AChangedEpochCountsOnceAndAFirstItemNever) {
    std::optional<std::uint64_t> last;
    int discontinuities = 0;
    for (std::optional<std::uint64_t> epoch : {std::optional<std::uint64_t>(4), std::optional<std::uint64_t>(4),
                                               std::optional<std::uint64_t>(), std::optional<std::uint64_t>(6),
                                               std::optional<std::uint64_t>(6)}) {
        // `epoch_changed` also stores the epoch in `last`, so it must be called exactly once for
        // each item and in order.
        discontinuities += pyconnector::epoch_changed(last, epoch) ? 1 : 0;
    }
    EXPECT_EQ(discontinuities, 1);
    EXPECT_EQ(last, 6U);
    std::optional<std::uint64_t> fresh;
    EXPECT_FALSE(pyconnector::epoch_changed(fresh, 9));
}

// ---- deliver_batch results ----

struct OutcomeCase {
    const char* result;
    // Delivered and dropped, or the error's code.
    std::optional<pyconnector::BatchCounts> counts;
    std::string_view code;
};

// All rows are for a batch of three. A single `None`, `'delivered'` or `'dropped'` covers the
// whole batch, giving 3 and 0 or 0 and 3. A list or tuple needs exactly one entry per item, so two
// or four entries give the count error. Inside a sequence `None` is not an outcome, the words are
// case-sensitive, and a set is not taken as a sequence.
const OutcomeCase outcome_cases[] = {
    {"None", pyconnector::BatchCounts{3, 0}, ""},
    {"'delivered'", pyconnector::BatchCounts{3, 0}, ""},
    {"'dropped'", pyconnector::BatchCounts{0, 3}, ""},
    {"['delivered', 'dropped', 'dropped']", pyconnector::BatchCounts{1, 2}, ""},
    {"('dropped', 'delivered', 'delivered')", pyconnector::BatchCounts{2, 1}, ""},
    {"['delivered', 'delivered']", std::nullopt, "python.invalid_batch_outcome_count"},
    {"('delivered',) * 4", std::nullopt, "python.invalid_batch_outcome_count"},
    {"['delivered', None, 'dropped']", std::nullopt, "python.invalid_batch_outcome"},
    {"['delivered', 'Dropped', 'dropped']", std::nullopt, "python.invalid_batch_outcome"},
    {"'Delivered'", std::nullopt, "python.invalid_batch_outcome"},
    {"3", std::nullopt, "python.invalid_batch_outcome"},
    {"{'delivered'}", std::nullopt, "python.invalid_batch_outcome"},
};

TEST_F(ConnectorBridge, BatchOutcomeTable) {
    for (const OutcomeCase& c : outcome_cases) {
        SCOPED_TRACE(c.result);
        ASSERT_EQ(run(std::string("r = ") + c.result), "");
        auto counts = pyconnector::count_outcomes(bound("r"), 3);
        if (c.counts) {
            ASSERT_TRUE(counts.has_value()) << counts.error().code().text();
            EXPECT_EQ(*counts, *c.counts);
        } else {
            ASSERT_FALSE(counts.has_value());
            EXPECT_EQ(counts.error().code().text(), c.code);
            EXPECT_EQ(counts.error().stage(), ConnectorStage::Delivery);
            EXPECT_EQ(counts.error().retryability(), ConnectorRetryability::Never);
        }
        EXPECT_FALSE(PyErr_Occurred());
    }
}

// ---- the bridges' engine faces ----

TEST_F(ConnectorBridge, ABridgeCalledUnderAnEngineMutexAborts) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is a debug-build assertion";
#else
    // The threadsafe style starts the test binary afresh for the child instead of carrying on from
    // a fork, which matters in a process that hosts an interpreter and may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(run("class Factory:\n    def preparation_group(self, configuration): return None\nf = Factory()"), "");
    auto factory = pyconnector::python_driver_factory(binding::PyRef::borrow(bound("f")));
    const auto configuration = *connector::configuration::ConnectorConfigurationSchema::create(1, {})->resolve({});
    util::PoisonableMutex mutex;
    // The guard has to be alive across the `preparation_group` call, since holding the mutex is
    // what triggers the abort. The expected text ties the death to that check rather than to some
    // other crash.
    EXPECT_DEATH(
        {
            auto guard = mutex.lock();
            (void)factory->preparation_group(graph::RouteId(1), configuration);
        },
        "under an engine mutex");
#endif
}

TEST_F(ConnectorBridge, AFactoryDroppedOnAnEngineThreadIsReleasedAtTheNextEntry) {
    ASSERT_EQ(run("import weakref\nclass Factory: pass\nf = Factory()\nw = weakref.ref(f)"), "");
    auto factory = pyconnector::python_driver_factory(binding::PyRef::borrow(bound("f")));
    // From here the bridge holds the last strong reference; the weak one in `w` only observes the
    // object.
    ASSERT_EQ(run("del f"), "");
    // The thread has no hold on the interpreter, so it must not touch the reference count;
    // dropping the bridge there only puts the release off.
    std::thread engine([&] { factory.reset(); });  // never takes the lock
    engine.join();
    EXPECT_EQ(repr_of("w() is None"), "False");
    (void)binding::entry<int>(-1, [] { return 0; });
    // The lambda passed to `binding::entry` does nothing, so the release comes from the entry
    // itself.
    EXPECT_EQ(repr_of("w() is None"), "True");
}

}  // namespace
}  // namespace tindervox::python
