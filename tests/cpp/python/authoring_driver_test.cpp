// Sources and operators written in Python, driven directly as the engine drives them: the texts of
// their failures, numbering and timing of source emissions, and what operator outputs carry.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/graph/node_config.h"
#include "python/binding/held_ref.h"
#include "python/operator_authoring/driver.h"
#include "python/source_authoring/driver.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python::authoring_testing {
namespace {

namespace src = ::tindervox::session::extensions::source;
namespace ops = ::tindervox::graph::operators;
using operator_authoring::PythonOperatorFactory;
using source_authoring::PythonSourceDriver;
using source_authoring::PythonSourceFactory;

// A source whose `next` returns the items of `script` in turn (a callable is called first).
constexpr const char* source_code = R"(
import time
class ScriptedSource:
    def __init__(self, script):
        self.script = list(script)
        self.closed = 0
        self.contexts = []
    def prepare(self, context):
        self.contexts.append(context)
    def next(self, cancellation):
        item = self.script.pop(0) if self.script else None
        return item() if callable(item) else item
    def close(self):
        self.closed += 1

class Factory:
    def __init__(self, source=None, invalid=None):
        self.source, self.invalid = source, invalid
    def validate_config(self, config):
        self.seen = config
        if self.invalid is not None:
            raise self.invalid
    def create(self, config):
        return self.source

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")

def boom():
    raise ValueError("boom")

TEXT = _SignalSpec("text", "utf8")
OUT = _PortSpec("out", "output", TEXT, _MediaCaps("text"), "one", True)
LOG = _PortSpec("log", "output", TEXT, _MediaCaps("text"), "one", True)
manifest = _SourceManifest("io.example.source.ticker.v1", [OUT, LOG])
)";
// Where `boom` raises, as a failure text tells it: its `raise` is line 31 of the code above.
const std::string boom_raised_at = " (ValueError raised at <table>:31)";

// Runs the scripted Python source through PythonSourceDriver and PythonSourceFactory. SetUp
// defines the Python classes and the manifest; tests then bind a source under a name, wrap it with
// driver(), and call prepare, next and close in the engine's order.
class PythonSources : public test::GraphModule {
protected:
    void SetUp() override {
        GraphModule::SetUp();
        // run returns an empty string on success and the failure's text otherwise, so comparing
        // with "" also prints what went wrong.
        ASSERT_EQ(run(source_code), "");
    }

    PythonSourceDriver driver(const char* source) {
        return PythonSourceDriver(binding::HeldRef::borrow(bound(source)));
    }

    // Builds what the engine hands to prepare. The session part is optional, and it supplies the
    // ids that emissions are stamped with: session 7, source 9, stream 100 for "out" and 200 for
    // "log".
    static src::SourcePrepareContext context(bool with_session = true) {
        src::SourcePrepareContext context{
            .source_type_id = src::SourceTypeId::create("io.example.source.ticker.v1").value(),
            .revision = 1,
            .implementation_generation = 1,
            .outputs = {},
            .partition = graph::ExecutionPartition::BlockingWorker,
            .safety = graph::ExecutionSafety::AllocationAllowed,
            .session = std::nullopt,
        };
        if (with_session) {
            context.session = src::SourceSessionContext{.session_id = 7, .source_id = 9,
                                                        .outputs = {{"out", 100}, {"log", 200}}};
        }
        return context;
    }

    // The failure `next` gives for a source that emits `item` (a Python expression).
    std::string next_failure(const std::string& item, bool with_session = true) {
        // The item is pasted into a one-element script, so it is evaluated here, before the driver
        // runs. Since this must succeed, a bad timing or output name is refused by next and not by
        // the emission's constructor.
        EXPECT_EQ(run("s = ScriptedSource([" + item + "])\n"), "");
        PythonSourceDriver d = driver("s");
        EXPECT_TRUE(d.prepare(context(with_session)));
        auto next = d.next(src::SourceCancellation());
        // This word matches none of the expected texts, so an unexpected success shows up as a
        // readable mismatch in the caller.
        if (next) return "succeeded";
        return next.error();
    }
};

TEST_F(PythonSources, NextFailuresCarryTheirTexts) {
    // Output names are matched exactly, so ' out' with its leading space is unknown, and they are
    // quoted with quotes, backslashes and newlines escaped. A start of 2**64 - 1 plus a duration
    // of 1 reaches 2**64, one past the largest u64. boom is given uncalled: the script calls it
    // inside next, so its exception passes through the driver.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"_SourceEmission.text('nope', 'x', TEXT)", "Python source emitted unknown output \"nope\""},
        {"_SourceEmission.text('a\"b\\\\c\\n', 'x', TEXT)", "Python source emitted unknown output \"a\\\"b\\\\c\\n\""},
        {"_SourceEmission.text(' out', 'x', TEXT)", "Python source emitted unknown output \" out\""},
        {"_SourceEmission.text('out', 'x', TEXT, duration_ns=0)", "signal timing duration must be non-zero when present"},
        {"_SourceEmission.text('out', 'x', TEXT, source_timestamp_ns=2**64 - 1, duration_ns=1)",
         "signal timing range overflows u64 nanoseconds"},
        {"3", "must be _SourceEmission, not int"},
        {"boom", "boom" + boom_raised_at},
        // Thrown into a generator made on the table's first line.
        {"lambda: (_ for _ in ()).throw(Unprintable())",
         "Unprintable: <exception str() failed> (raised at <table>:1)"},
    };
    for (const auto& [item, text] : cases) {
        SCOPED_TRACE(item);
        EXPECT_EQ(next_failure(item), text);
    }
    // The emission itself is valid here; it fails because the context had no session to take its
    // ids and stream from.
    EXPECT_EQ(next_failure("_SourceEmission.text('out', 'x', TEXT)", false),
              "Python source has no Session prepare context");
}

TEST_F(PythonSources, EmissionsAreNumberedPerOutputAndStampedFromTheirTimes) {
    // The outputs alternate out, log, out, which tells a counter per output (0, 0, 1) from one
    // shared by the source (0, 1, 2). The second item sets all its optional fields to distinct
    // values, so that swapped fields would show.
    ASSERT_EQ(run("s = ScriptedSource([\n"
                  "    _SourceEmission.text('out', 'a', TEXT),\n"
                  "    _SourceEmission.text('log', 'b', TEXT, source_timestamp_ns=50, observed_timestamp_ns=70,\n"
                  "                         duration_ns=5, source_generation=3, discontinuity_epoch=4,\n"
                  "                         policy_epoch=6, clock_domain_id=2, terminal=True),\n"
                  "    _SourceEmission.bytes('out', b'c', _SignalSpec('any')),\n"
                  "])\n"),
              "");
    PythonSourceDriver d = driver("s");
    ASSERT_TRUE(d.prepare(context()));
    // The assertions run in Python and their text comes back through run. The outputs property
    // builds a new list at each access but hands out the same elements, so changing a list does
    // not change the context.
    EXPECT_EQ(run("c = s.contexts[0]\n"
                  "assert (c.source_type_id, c.session_id, c.source_id) == ('io.example.source.ticker.v1', 7, 9)\n"
                  "assert [(o.output_port, o.stream_id) for o in c.outputs] == [('out', 100), ('log', 200)]\n"
                  "assert c.outputs is not c.outputs and c.outputs[0] is c.outputs[0]\n"),
              "");

    const src::SourceCancellation cancellation;
    auto first = d.next(cancellation);
    ASSERT_TRUE(first) << first.error();
    const auto& a = std::get<src::SourceEmission>(*first);
    EXPECT_EQ(a.output, "out");
    // Numbering starts at 0, and the stream id is the one the session context gives for this
    // output's name.
    EXPECT_EQ(a.envelope.lineage->sequence_number(), 0U);
    EXPECT_EQ(a.envelope.lineage->stream_id(), 100U);
    EXPECT_EQ(a.envelope.lineage->session_id(), 7U);
    EXPECT_EQ(a.envelope.lineage->source_id(), 9U);
    // The emission named no clock domain, so it gets clock 1.
    EXPECT_EQ(a.envelope.lineage->clock_id(), 1U);
    // No source time was given, so both optional times stay empty, while the mandatory session
    // time is filled in with a non-zero value.
    EXPECT_EQ(a.envelope.timing.source_timestamp_ns(), std::nullopt);
    EXPECT_EQ(a.envelope.timing.observed_timestamp_ns(), std::nullopt);
    EXPECT_GT(a.envelope.timing.session_timestamp_ns(), 0U);
    EXPECT_EQ(*a.envelope.payload.as_text(), "a");
    EXPECT_FALSE(a.terminal);

    auto second = d.next(cancellation);
    ASSERT_TRUE(second) << second.error();
    const auto& b = std::get<src::SourceEmission>(*second);
    EXPECT_EQ(b.output, "log");
    // The first emission on "log" is number 0 again, although the source has already emitted once.
    EXPECT_EQ(b.envelope.lineage->sequence_number(), 0U);
    EXPECT_EQ(b.envelope.lineage->stream_id(), 200U);
    EXPECT_EQ(b.envelope.lineage->source_generation(), 3U);
    EXPECT_EQ(b.envelope.lineage->discontinuity_epoch(), 4U);
    EXPECT_EQ(b.envelope.lineage->policy_epoch(), 6U);
    EXPECT_EQ(b.envelope.lineage->clock_id(), 2U);
    // Python's observed time is the engine's mandatory one; its session time the source's.
    EXPECT_EQ(b.envelope.timing.session_timestamp_ns(), 70U);
    // The one source_timestamp_ns=50 given in Python fills both optional times; the observed time
    // of 70 went to the mandatory one above.
    EXPECT_EQ(b.envelope.timing.source_timestamp_ns(), 50U);
    EXPECT_EQ(b.envelope.timing.observed_timestamp_ns(), 50U);
    EXPECT_EQ(b.envelope.timing.duration_ns(), 5U);
    EXPECT_TRUE(b.terminal);

    // The terminal mark on "log" does not end the source: next still delivers the following item
    // on "out".
    auto third = d.next(cancellation);
    ASSERT_TRUE(third) << third.error();
    const auto& c = std::get<src::SourceEmission>(*third);
    // The second emission on "out" continues that output's own count.
    EXPECT_EQ(c.envelope.lineage->sequence_number(), 1U);
    EXPECT_EQ(*c.envelope.payload.as_bytes(), std::vector<std::uint8_t>{'c'});

    // The script is used up, so Python's next returns None, which the driver reports as the end of
    // the source and not as an error.
    auto end = d.next(cancellation);
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<src::SourceEnd>(*end));
    ASSERT_TRUE(d.close());
    // The counter shows that the driver passed close on to Python, and did so once.
    EXPECT_EQ(run("assert s.closed == 1\n"), "");
}

TEST_F(PythonSources, CancellationReadsTheEngineFlagAtEachAccess) {
    // Watcher stores the value it reads during the call, not the cancellation object, so seen
    // records the flag as it stood at each next.
    ASSERT_EQ(run("seen = []\n"
                  "class Watcher:\n"
                  "    def prepare(self, context): pass\n"
                  "    def next(self, cancellation):\n"
                  "        seen.append(cancellation.cancelled)\n"
                  "        return None\n"
                  "    def close(self): pass\n"
                  "w = Watcher()\n"),
              "");
    PythonSourceDriver d = driver("w");
    ASSERT_TRUE(d.prepare(context()));
    src::SourceCancellation cancellation;
    ASSERT_TRUE(d.next(cancellation));
    // The same C++ object is changed between the two calls; the second call must see the request,
    // giving [False, True].
    cancellation.request_finish();
    ASSERT_TRUE(d.next(cancellation));
    EXPECT_EQ(run("assert seen == [False, True], seen\n"), "");
}

TEST_F(PythonSources, FactoryFailuresBecomeConfigurationErrorsAndTexts) {
    // The exceptions are made here but raised inside validate_config, so their location is that
    // line of the class. create is replaced on the instance, where a function is not bound to
    // self, so the lambda takes the config alone.
    ASSERT_EQ(run("bad = Factory(invalid=ValueError('X'))\n"
                  "odd = Factory(invalid=Unprintable())\n"
                  "good = Factory(source=ScriptedSource([]))\n"
                  "broken_create = Factory()\n"
                  "broken_create.create = lambda config: boom()\n"),
              "");
    const src::SourceManifest& manifest = **source_authoring::source_manifest_in(bound("manifest"));
    src::SourceConfig config;
    // The keys go in as b, then a, so that the order seen in Python can be checked.
    config.emplace("b", util::SecretString::take(std::string("2")));
    config.emplace("a", util::SecretString::take(std::string("1")));

    PythonSourceFactory bad(manifest, binding::HeldRef::borrow(bound("bad")));
    auto refused = bad.validate_config(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid config 'configuration': X (ValueError raised at <table>:22)");
    // The config was stored before the exception was raised, so it can be read back: the keys
    // arrive sorted, and the values as ordinary strings.
    EXPECT_EQ(run("assert list(bad.seen.items()) == [('a', '1'), ('b', '2')], bad.seen\n"), "");

    // An exception whose str() fails must still give a text. This path words it as an unprintable
    // object, unlike the "exception str() failed" wording of a failure in next.
    PythonSourceFactory odd(manifest, binding::HeldRef::borrow(bound("odd")));
    EXPECT_EQ(odd.validate_config(config).error().to_string(),
              "invalid config 'configuration': <unprintable Unprintable object> (raised at <table>:22)");

    PythonSourceFactory good(manifest, binding::HeldRef::borrow(bound("good")));
    EXPECT_TRUE(good.validate_config(config));
    EXPECT_TRUE(good.create(config));

    PythonSourceFactory broken(manifest, binding::HeldRef::borrow(bound("broken_create")));
    // A failure in create is the bare exception text; it lacks the "invalid config" prefix that
    // validation adds.
    auto failed = broken.create(config);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "boom" + boom_raised_at);
}

TEST_F(PythonSources, PrepareAndCloseFailuresKeepTheirTexts) {
    // The replacements are instance attributes and so get no self, which is why boom, having no
    // parameters, can serve as close directly. The script holds a valid emission, so a later
    // failure of next cannot come from the item.
    ASSERT_EQ(run("s = ScriptedSource([_SourceEmission.text('out', 'x', TEXT)])\n"
                  "s.prepare = lambda context: boom()\n"
                  "s.close = boom\n"),
              "");
    PythonSourceDriver d = driver("s");
    auto prepared = d.prepare(context());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "boom" + boom_raised_at);
    // The failed prepare kept no session context.
    EXPECT_EQ(d.next(src::SourceCancellation()).error(), "Python source has no Session prepare context");
    // close still reaches Python after a failed prepare, and its own exception is reported.
    auto closed = d.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "boom" + boom_raised_at);
}

// ---- operators ----

constexpr const char* operator_code = R"(
import array
TEXT = _SignalSpec("text", "utf8")
PCM = _SignalSpec("pcm-audio")
def text_port(name, direction):
    return _PortSpec(name, direction, TEXT, _MediaCaps("text"), "one", True)
def pcm_port(name, direction, layout="mono", frames=480, rate=48000):
    return _PortSpec(name, direction, PCM, _MediaCaps("audio-pcm", None, rate, frames, layout), "one", True)

class Scripted:
    def __init__(self):
        self.result = []
        self.flushed = []
        self.calls = []
    def prepare(self, context):
        self.context = context
    def process(self, port, envelope):
        self.calls.append((port, envelope.text))
        return self.result
    def flush(self):
        return self.flushed
    def cancel(self):
        pass
    def close(self):
        pass

class Factory:
    def __init__(self, op):
        self.op = op
    def validate_config(self, config):
        self.config = config
    def create(self, config):
        return self.op

op = Scripted()
factory = Factory(op)
text_manifest = _OperatorManifest("upper", [text_port("in", "input")], [text_port("out", "output")], revision=3,
                                  implementation_generation=4)
pcm_manifest = _OperatorManifest("gain", [pcm_port("in", "input")], [pcm_port("out", "output")],
                                 queue_capacity_signals=100)
)";

// Runs one scripted Python operator behind the engine's AsyncNode interface. Tests set what op
// returns by assigning op.result or op.flushed, send an envelope in, and examine the emissions or
// the error.
class PythonOperators : public test::GraphModule {
protected:
    void SetUp() override {
        GraphModule::SetUp();
        ASSERT_EQ(run(operator_code), "");
    }

    // Builds a node for the manifest bound under the given name. The Python factory returns the
    // same op object to each node, so a test steers its node through the global name op.
    std::unique_ptr<ops::AsyncNode> node(const char* manifest_name) {
        const auto& manifest = **operator_authoring::operator_manifest_in(bound(manifest_name));
        // For a text manifest this succeeds and holds no PCM output; the factory accepts that as
        // an operator without an audio pool.
        auto pcm = operator_authoring::pcm_output_of(manifest);
        EXPECT_TRUE(pcm);
        PythonOperatorFactory factory(manifest, *pcm, binding::HeldRef::borrow(bound("factory")));
        auto created = factory.create(graph::NodeConfig());
        EXPECT_TRUE(created);
        // The C++ factory is a local variable, so the node outlives it.
        return std::move(*created);
    }

    // Makes a text input whose three times are all different (10, 20, 30), so an output shows
    // which one it was stamped from. The caller picks the sequence number to recognise this input
    // later.
    static graph::SignalEnvelope text_input(std::string text, std::uint64_t sequence) {
        auto lineage = graph::SignalLineage::try_new({.session_id = 1, .stream_id = 2, .source_id = 3, .clock_id = 1,
                                                      .sequence_number = sequence, .source_generation = 1,
                                                      .discontinuity_epoch = 0, .policy_epoch = 0});
        auto timing = graph::SignalTiming::try_new(
            {.source_timestamp_ns = 10, .session_timestamp_ns = 20, .observed_timestamp_ns = 30, .duration_ns = 5});
        return graph::SignalEnvelope{graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8)},
                                     graph::SignalPayload::text(std::move(text)), *lineage, *timing, std::nullopt};
    }

    // take_ready expects the result to be there already: the Python call is finished when
    // process_port returns.
    static ops::OperatorEmissions processed(ops::AsyncNode& node, graph::SignalEnvelope input) {
        return node.process_port("in", std::move(input)).take_ready();
    }
};

TEST_F(PythonOperators, OutputsCarryTheInputsLineageTimingAndADerivation) {
    auto upper = node("text_manifest");
    // Two emissions of different kinds come from one call, so the checks below cover a result with
    // more than one output.
    ASSERT_EQ(run("op.result = [_OperatorEmission.text('A', TEXT), _OperatorEmission.bytes(b'b', _SignalSpec('any'))]\n"),
              "");
    // The input is kept and passed as a copy, because the outputs are compared with it afterwards.
    const graph::SignalEnvelope input = text_input("a", 41);
    auto out = processed(*upper, input);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->size(), 2U);
    for (const graph::SignalEnvelope& envelope : *out) {
        // Unlike a source's emissions, operator outputs are not renumbered: both carry the input's
        // sequence number 41.
        EXPECT_EQ(envelope.lineage, input.lineage);
        EXPECT_EQ(envelope.timing, input.timing);
        ASSERT_TRUE(envelope.derivation);
        EXPECT_EQ(envelope.derivation->operator_id(), "upper");
        // Revision 3 and generation 4 come from the text manifest, not from the input.
        EXPECT_EQ(envelope.derivation->operator_revision(), 3U);
        EXPECT_EQ(envelope.derivation->operator_generation(), 4U);
        // The derivation stores the input's lineage by value, whereas the envelope's own lineage
        // is optional, hence the dereference.
        EXPECT_EQ(envelope.derivation->upstream_lineage(), *input.lineage);
        EXPECT_EQ(envelope.derivation->upstream_timing(), input.timing);
    }
    EXPECT_EQ(*(*out)[0].payload.as_text(), "A");
    EXPECT_EQ(run("assert op.calls == [('in', 'a')], op.calls\n"), "");

    // The engine's process without a port names it "input".
    ASSERT_TRUE(upper->process(text_input("b", 42)).take_ready());
    EXPECT_EQ(run("assert op.calls[-1] == ('input', 'b'), op.calls\n"), "");
}

TEST_F(PythonOperators, BadResultsFailTheCallWithTheirTexts) {
    auto upper = node("text_manifest");
    // None is refused although Python functions return it by default; an empty list is how an
    // operator emits nothing. The audio emission is well formed, but this manifest declares just a
    // text output, so there is no pool to put it in. An empty expected text marks the case that
    // succeeds.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"None", "operator process returned None, not an iterable of _OperatorEmission (return [] to emit nothing)"},
        {"3", "operator process returned int, not an iterable of _OperatorEmission (return [] to emit nothing)"},
        {"[3]", "must be _OperatorEmission, not int"},
        {"[_OperatorEmission.audio(array.array('f', [0.0]), PCM)]",
         "operator audio emission requires one concrete PCM output"},
        {"[]", ""},
    };
    for (const auto& [result, text] : cases) {
        SCOPED_TRACE(result);
        ASSERT_EQ(run("op.result = " + result + "\n"), "");
        auto out = processed(*upper, text_input("x", 0));
        if (text.empty()) {
            ASSERT_TRUE(out);
            EXPECT_TRUE(out->empty());
        } else {
            ASSERT_FALSE(out);
            // Python-side mistakes arrive as process failures that carry the text unchanged.
            EXPECT_EQ(out.error(), graph::NodeError::process_failed(text));
        }
    }
    // The last case left op.result as an empty list, so this failure is due to the input alone:
    // lineage is required even when nothing would be emitted.
    graph::SignalEnvelope no_lineage = text_input("x", 0);
    no_lineage.lineage.reset();
    EXPECT_EQ(processed(*upper, std::move(no_lineage)).error(),
              graph::NodeError::process_failed("operator input has no lineage"));
}

TEST_F(PythonOperators, FlushNeedsAnInputBeforeItEmits) {
    auto upper = node("text_manifest");
    // A flush before any input succeeds as long as there is nothing to emit.
    ASSERT_TRUE(upper->flush().take_ready());
    ASSERT_EQ(run("op.flushed = [_OperatorEmission.text('late', TEXT)]\n"), "");
    // Flushed output takes its lineage from an earlier input, and there has been none yet.
    EXPECT_EQ(upper->flush().take_ready().error(),
              graph::NodeError::process_failed("operator cannot flush output before input"));
    // This input emits nothing itself, as op.result is still empty, but the node remembers its
    // lineage for the flush.
    ASSERT_TRUE(processed(*upper, text_input("x", 5)));
    auto flushed = upper->flush().take_ready();
    ASSERT_TRUE(flushed);
    ASSERT_EQ(flushed->size(), 1U);
    // The number 5 shows that the flushed emission was stamped from the input just processed.
    EXPECT_EQ((*flushed)[0].lineage->sequence_number(), 5U);
}

TEST_F(PythonOperators, AudioEmissionsAreFramedIntoThePoolAtTheirExactLength) {
    auto gain = node("pcm_manifest");
    // The port declares 480 mono samples per frame. A shorter emission is refused rather than
    // padded, here at 479, one below the length. The input can be a text envelope because the
    // script reads nothing but its text.
    ASSERT_EQ(run("op.result = [_OperatorEmission.audio(array.array('f', [0.25] * 479), PCM)]\n"), "");
    EXPECT_EQ(processed(*gain, text_input("x", 0)).error(),
              graph::NodeError::process_failed("operator audio emission has 479 samples; expected 480"));

    ASSERT_EQ(run("op.result = [_OperatorEmission.audio(array.array('f', [0.25] * 480), PCM)]\n"), "");
    auto out = processed(*gain, text_input("x", 8));
    ASSERT_TRUE(out) << out.error().to_string();
    const auto* audio = (*out)[0].payload.as_audio();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->frame().sample_count(), 480U);
    // Index 479 is the last sample, so this shows that the copy into the slot reached the end.
    EXPECT_EQ(audio->frame().samples()[479], 0.25F);
    // Sequence number and stream id come from the input's lineage, while the sample rate comes
    // from the declared port.
    EXPECT_EQ(audio->frame().sequence_number(), 8U);
    EXPECT_EQ(audio->frame().stream_id(), 2U);
    EXPECT_EQ(audio->frame().sample_rate_hz(), 48000U);
    // The input's optional observed time (Python's session time) stamps the frame.
    EXPECT_EQ(audio->frame().timestamp_ns(), 30U);
    EXPECT_TRUE((*out)[0].validate());
}

TEST_F(PythonOperators, PcmRegistrationRules) {
    // An empty error means that the manifest is accepted; slots of 0 then means that it has no PCM
    // output and needs no pool.
    struct Case {
        std::string outputs;
        std::string error;  // empty: accepted
        std::size_t slots = 0;
        std::uint64_t slot_samples = 0;
    };
    // A slot holds frames times channels, so stereo at 480 gives 960 samples. The largest accepted
    // stereo frame has 131072 * 2 = 262144 floats, or 1048576 bytes, and one frame more exceeds
    // the bound. With both rate and frame count absent, the rate is reported first.
    const std::vector<Case> cases = {
        {"[pcm_port('out', 'output')]", "", 8, 480},
        {"[pcm_port('out', 'output', layout='stereo')]", "", 8, 960},
        {"[pcm_port('out', 'output', layout='stereo', frames=131072)]", "", 8, 262144},
        {"[pcm_port('out', 'output', layout='stereo', frames=131073)]",
         "[operator.invalid_contract] Python Operator PCM frame exceeds its output edge payload bound"},
        {"[pcm_port('out', 'output', layout='any')]",
         "[operator.invalid_contract] Python Operator PCM output requires a concrete channel layout"},
        {"[pcm_port('out', 'output', frames=None, rate=None)]",
         "[operator.invalid_contract] Python Operator PCM output requires an exact sample rate"},
        {"[pcm_port('out', 'output', frames=None)]",
         "[operator.invalid_contract] Python Operator PCM output requires an exact frame sample count"},
        {"[text_port('out', 'output')]", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputs);
        ASSERT_EQ(run("m = _OperatorManifest('x', [pcm_port('in', 'input')], " + c.outputs + ")\n"), "");
        auto pcm = operator_authoring::pcm_output_of(**operator_authoring::operator_manifest_in(bound("m")));
        if (!c.error.empty()) {
            ASSERT_FALSE(pcm);
            EXPECT_EQ(pcm.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(pcm) << pcm.error().text();
        // Text output: the call succeeded, but the optional inside is empty and must not be
        // dereferenced.
        if (c.slots == 0) {
            EXPECT_FALSE(*pcm);
            continue;
        }
        ASSERT_TRUE(*pcm);
        EXPECT_EQ((*pcm)->pool_slots, c.slots);
        // The pool is really built from the description, so its slot count and slot length are
        // checked as well as the planned numbers.
        operator_authoring::OperatorAudioOutput output(**pcm);
        EXPECT_EQ(output.pool().slot_count(), c.slots);
        EXPECT_EQ(output.samples_per_frame(), c.slot_samples);
    }
    // A very deep queue does not grow the pool without limit: 1000 queued signals still give 64
    // slots.
    ASSERT_EQ(run("m = _OperatorManifest('x', [pcm_port('in', 'input')], [pcm_port('out', 'output')],\n"
                  "                      queue_capacity_signals=1000)\n"),
              "");
    EXPECT_EQ((*operator_authoring::pcm_output_of(**operator_authoring::operator_manifest_in(bound("m"))))->pool_slots,
              64U);
}

// What a branch after the operator holds back keeps the emission slots taken: the pool is sized at
// prepare for the deepest branch (its queue, the frame in its consumer's hand, one call's worth).
TEST_F(PythonOperators, TheEmissionPoolHasRoomForWhatItsBranchesHoldBack) {
    ASSERT_EQ(run("m = _OperatorManifest('x', [pcm_port('in', 'input')], [pcm_port('out', 'output')])\n"), "");
    const auto& manifest = **operator_authoring::operator_manifest_in(bound("m"));
    // The PCM description is copied out as a constant, so each case below is sized from the same
    // starting point.
    const auto pcm = **operator_authoring::pcm_output_of(manifest);
    const auto& port = manifest.descriptor().outputs().front();
    struct Case {
        std::vector<std::uint64_t> capacities;
        std::size_t slots;
    };
    // The counts fit 2 * capacity + 2, kept between 8 and 64: capacity 8 gives 18, 20 gives 42, 1
    // would give 4 and is raised to 8, and 64 would give 130 and is cut to 64. With branches of 8
    // and 20, the deeper one decides and the two are not added. No branches leave the 8 slots of
    // registration.
    const Case cases[] = {{{}, 8}, {{1}, 8}, {{8}, 18}, {{8, 20}, 42}, {{8, 64}, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.capacities));
        std::vector<graph::PortPrepareContext> outputs;
        for (const std::uint64_t capacity : c.capacities) {
            // Each capacity becomes one branch leaving the same port "out"; the branches differ in
            // nothing but their queue depth.
            auto out = graph::PortPrepareContext::create("out", std::nullopt, true, port.signal(), port.media(),
                                                         manifest.output_route(), capacity);
            ASSERT_TRUE(out) << out.error().to_string();
            outputs.push_back(std::move(*out));
        }
        const auto sized = pcm.with_room_for(outputs);
        EXPECT_EQ(sized.pool_slots, c.slots);
        // Building the pool confirms that the planned count is the one allocated.
        EXPECT_EQ(operator_authoring::OperatorAudioOutput(sized).pool().slot_count(), c.slots);
        // Room for more branches changes the number of slots, not the length of a frame.
        EXPECT_EQ(sized.frame_samples, pcm.frame_samples);
    }
}

TEST_F(PythonOperators, FactoryValidationAndPrepareFailures) {
    const auto& manifest = **operator_authoring::operator_manifest_in(bound("text_manifest"));
    // The class lacks validate_config altogether, so the failure comes from looking the method up
    // and not from running it. No Python line raised it, which is why the expected text names the
    // exception without a location.
    ASSERT_EQ(run("class NoValidation:\n    pass\nmissing = NoValidation()\n"), "");
    PythonOperatorFactory missing(manifest, std::nullopt, binding::HeldRef::borrow(bound("missing")));
    auto refused = missing.validate_config(graph::NodeConfig());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "invalid config 'configuration': 'NoValidation' object has no attribute 'validate_config' "
              "(AttributeError)");

    auto upper = node("text_manifest");
    const graph::SignalSpec text{graph::SignalClass::text(graph::TextFormat::Utf8)};
    // The input is attached to edge 4 and the output has no edge id, so both forms can be checked
    // from Python. The third argument tells an output from an input.
    auto in = graph::PortPrepareContext::create("in", graph::EdgeId(4), false, text, graph::MediaCaps::text(),
                                                manifest.input_route(), 8);
    auto out = graph::PortPrepareContext::create("out", std::nullopt, true, text, graph::MediaCaps::text(),
                                                 manifest.output_route(), 8);
    ASSERT_TRUE(in && out);
    auto prepare_context =
        ops::AsyncOperatorPrepareContext::create(graph::ExecutionPartition::AsyncWorker, {*in, *out});
    ASSERT_TRUE(prepare_context);
    // Binds the class's own prepare to op as an instance attribute; it stores the context that the
    // assertions below read.
    ASSERT_EQ(run("op.prepare = Scripted.prepare.__get__(op)\n"), "");
    // The context is passed as a copy here because the failing prepare further down needs it
    // again.
    ASSERT_TRUE(upper->prepare(*prepare_context).take_ready());
    // The inputs list is new at each access, but the ports in it, and each port's signal and route
    // settings, are the same objects every time. An absent edge id reads as None.
    EXPECT_EQ(run("c = op.context\n"
                  "assert c.execution_partition == 'async-worker'\n"
                  "i, o = c.inputs[0], c.outputs[0]\n"
                  "assert c.inputs is not c.inputs and c.inputs[0] is i\n"
                  "assert (i.edge_id, i.port_name, i.direction, i.capacity_signals) == (4, 'in', 'input', 8)\n"
                  "assert (o.edge_id, o.port_name, o.direction) == (None, 'out', 'output')\n"
                  "assert i.signal is i.signal and i.signal.kind == 'text' and i.media.kind == 'text'\n"
                  "r = i.route_settings\n"
                  "assert r is i.route_settings\n"
                  "assert (r.backpressure, r.loss, r.clock, r.max_payload_bytes) == \\\n"
                  "    ('drop-newest', 'must-deliver-or-fail', 'inherited', 1048576), r\n"),
              "");
    ASSERT_EQ(run("op.prepare = lambda context: 1 / 0\n"), "");
    auto prepared = upper->prepare(std::move(*prepare_context)).take_ready();
    ASSERT_FALSE(prepared);
    // The same Python exception is classed by the call it came from: prepare gives prepare_failed,
    // while close below gives process_failed.
    EXPECT_EQ(prepared.error(),
              graph::NodeError::prepare_failed("division by zero (ZeroDivisionError raised at <table>:1)"));
    ASSERT_EQ(run("op.close = lambda: 1 / 0\n"), "");
    EXPECT_EQ(upper->close().take_ready().error(),
              graph::NodeError::process_failed("division by zero (ZeroDivisionError raised at <table>:1)"));
}

}  // namespace
}  // namespace tindervox::python::authoring_testing
