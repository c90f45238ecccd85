"""Sources and operators written in Python, running inside a session on the simulated host."""

import array
import gc
import pathlib
import threading
import time
import weakref

import pytest

from conftest import wait_until as shared_wait_until

from tindervox._native import (Session, _MediaCaps, _OperatorEmission, _OperatorManifest, _PortSpec,
                               _RegisteredSource, _RouteSettings, _SignalSpec, _SourceEmission, _SourceManifest)

TEXT = _SignalSpec("text", "utf8")
TEXT_MEDIA = _MediaCaps("text")
PCM = _SignalSpec("pcm-audio")
SOURCE_TYPE = "io.example.source.ticker.v1"
SOURCE_THREAD = "tdv-typed-sourc"
OPERATOR_THREAD = "tindervox-sessi"


def text_port(name, direction="output"):
    return _PortSpec(name, direction, TEXT, TEXT_MEDIA, "one", True)


def pcm_port(name, direction, frames=480):
    return _PortSpec(name, direction, PCM, _MediaCaps("audio-pcm", None, 48000, frames, "mono"), "one", True)


def thread_name():
    return pathlib.Path(f"/proc/self/task/{threading.get_native_id()}/comm").read_text().strip()


def bounded():
    return _RouteSettings.bounded_async()


def read_signals(running, subscription, count, deadline_s=10.0):
    envelopes = []
    deadline = time.monotonic() + deadline_s
    while len(envelopes) < count and time.monotonic() < deadline:
        read = running.wait_signal(subscription, 200)
        if read.status == "item":
            envelopes.append(read.envelope)
        elif read.status != "empty":
            break
    return envelopes


def wait_for(predicate, deadline_s=10.0):
    shared_wait_until(predicate, deadline_s, 0.01)


class Ticker:
    """Emits the items of `script` (emissions or callables returning one), then ends."""

    def __init__(self, script):
        self.script = list(script)
        self.closed = 0
        self.threads = set()
        self.context = None

    def prepare(self, context):
        self.context = context

    def next(self, cancellation):
        self.threads.add(thread_name())
        if not self.script:
            return None
        item = self.script.pop(0)
        return item() if callable(item) else item

    def close(self):
        self.closed += 1


class SourceFactory:
    def __init__(self, make, invalid=None):
        self.make, self.invalid, self.created = make, invalid, []

    def validate_config(self, config):
        if self.invalid is not None:
            raise self.invalid

    def create(self, config):
        self.created.append(self.make())
        return self.created[-1]


def source_session(script, outputs=("out", "log"), invalid=None):
    session = Session()
    manifest = _SourceManifest(SOURCE_TYPE, [text_port(name) for name in outputs])
    factory = SourceFactory(lambda: Ticker(script), invalid)
    registered = session.register_source_provider(manifest, factory)
    assert type(registered) is _RegisteredSource and registered.source_type_id == SOURCE_TYPE
    source = session.source(SOURCE_TYPE, {"rate": "fast"})
    return session, factory, source


def text(output, payload, **kwargs):
    return _SourceEmission.text(output, payload, TEXT, **kwargs)


# ---- sources ----

def test_a_ticker_numbers_each_output_and_carries_its_lineage():
    script = [text("out", f"t{i}") for i in range(5)] + [text("log", "l0"), text("log", "l1")]
    session, factory, source = source_session(script)
    out, log = source.output("out"), source.output("log")
    subscriptions = [session.subscribe_source_output(stream, TEXT, bounded()) for stream in (out, log)]
    running = session.start()
    try:
        received = [read_signals(running, sub, count) for sub, count in zip(subscriptions, (5, 2))]
    finally:
        assert running.stop().success
    for stream, envelopes, count in zip((out, log), received, (5, 2)):
        assert [e.lineage.sequence_number for e in envelopes] == list(range(count))
        for envelope in envelopes:
            assert (envelope.lineage.session_id, envelope.lineage.source_id, envelope.lineage.stream_id) == (
                stream.session_id, stream.source_id, stream.stream_id)
    assert [e.text for e in received[0]] == [f"t{i}" for i in range(5)]
    ticker = factory.created[0]
    assert ticker.closed == 1
    assert ticker.threads == {SOURCE_THREAD}
    assert ticker.context.session_id == out.session_id and ticker.context.source_type_id == SOURCE_TYPE
    assert sorted((o.output_port, o.stream_id) for o in ticker.context.outputs) == sorted(
        [("out", out.stream_id), ("log", log.stream_id)])


# (emission arguments, expected (source, python observed, python session) with "now" for a fresh stamp).
TIMING = [
    ({}, (None, "now", None)),
    (dict(source_timestamp_ns=1_000), (1_000, "now", 1_000)),
    (dict(observed_timestamp_ns=5_000), (None, 5_000, None)),
    (dict(source_timestamp_ns=1_000, observed_timestamp_ns=5_000, duration_ns=20), (1_000, 5_000, 1_000)),
]


@pytest.mark.parametrize("kwargs, expected", TIMING)
def test_source_timing(kwargs, expected):
    session, _, source = source_session([text("out", "x", **kwargs)], outputs=("out",))
    sub = session.subscribe_source_output(source.output("out"), TEXT, bounded())
    running = session.start()
    try:
        [envelope] = read_signals(running, sub, 1)
    finally:
        running.stop()
    timing = envelope.timing
    source_ts, observed, session_ts = expected
    assert timing.source_timestamp_ns == source_ts
    assert timing.session_timestamp_ns == session_ts
    if observed == "now":
        assert timing.observed_timestamp_ns > 0
    else:
        assert timing.observed_timestamp_ns == observed
    assert timing.duration_ns == kwargs.get("duration_ns")


def routed(session, source):
    return session.subscribe_source_output(source.output("out"), TEXT, bounded())


def test_a_source_that_ends_at_once_is_closed_once():
    session, factory, source = source_session([], outputs=("out",))
    routed(session, source)
    running = session.start()
    wait_for(lambda: factory.created and factory.created[0].closed)
    assert running.stop().success
    assert factory.created[0].closed == 1


def boom():
    raise ValueError("boom")


@pytest.mark.parametrize("item", [
    text("nope", "x"),
    text("out", "x", duration_ns=0),
    lambda: 3,
    boom,
], ids=["unknown-output", "zero-duration", "not-an-emission", "raises"])
def test_a_failing_next_ends_the_source_and_counts_one_failure(item):
    session, factory, source = source_session([text("out", "first"), item, text("out", "never")], outputs=("out",))
    sub = session.subscribe_source_output(source.output("out"), TEXT, bounded())
    running = session.start()
    try:
        assert [e.text for e in read_signals(running, sub, 1)] == ["first"]
        wait_for(lambda: factory.created[0].closed)
        [metrics] = running.metrics().external_sources
        assert (metrics.emitted_total, metrics.failure_total) == (1, 1)
    finally:
        running.stop()
    # The stream ended with the failure: nothing after it was asked for or delivered.
    assert running.wait_signal(sub, 100).status == "closed"
    assert len(factory.created[0].script) == 1 and factory.created[0].closed == 1


def test_start_refusals_of_python_sources():
    session, _, source = source_session([], outputs=("out",), invalid=ValueError("X"))
    routed(session, source)
    with pytest.raises(Exception) as raised:
        session.start()
    raised_at = f"{__file__}:{SourceFactory.validate_config.__code__.co_firstlineno + 2}"
    assert f"invalid config 'configuration': X (ValueError raised at {raised_at})" in str(raised.value)

    session, factory, source = source_session([], outputs=("out",))
    routed(session, source)
    factory.make = lambda: type("Bad", (Ticker,), {"prepare": lambda self, context: boom()})([])
    with pytest.raises(Exception) as raised:
        session.start()
    assert "boom" in str(raised.value)

    session, factory, source = source_session([], outputs=("out",))
    routed(session, source)
    session.register_source_provider(_SourceManifest(SOURCE_TYPE, [text_port("out")]), factory)
    with pytest.raises(Exception) as raised:
        session.start()
    assert "source type" in str(raised.value) and "is already registered" in str(raised.value)


def test_an_endless_source_ends_soon_after_stop():
    class Endless(Ticker):
        def next(self, cancellation):
            self.threads.add(thread_name())
            while not cancellation.cancelled:
                time.sleep(0.01)
            return None

    session = Session()
    session.register_source_provider(_SourceManifest(SOURCE_TYPE, [text_port("out")]),
                                     SourceFactory(lambda: Endless([])))
    routed(session, session.source(SOURCE_TYPE, {}))
    running = session.start()
    time.sleep(0.1)
    began = time.monotonic()
    assert running.stop().success
    # Before the 1000 ms the stop gives its typed sources, which one that missed the cancellation
    # would use up.
    assert time.monotonic() - began < 1.0


# ---- operators ----

class Upper:
    def __init__(self):
        self.threads = set()
        self.contexts = []
        self.result = None
        self.flushed = []

    def prepare(self, context):
        self.threads.add(thread_name())
        self.contexts.append(context)

    def process(self, port, envelope):
        self.threads.add(thread_name())
        if self.result is not None:
            return self.result(envelope)
        return [_OperatorEmission.text(envelope.text.upper(), TEXT)]

    def flush(self):
        self.threads.add(thread_name())
        return self.flushed

    def cancel(self):
        pass

    def close(self):
        self.threads.add(thread_name())


class OperatorFactory:
    def __init__(self, make=Upper):
        self.make, self.created = make, []

    def validate_config(self, config):
        pass

    def create(self, config):
        self.created.append(self.make())
        return self.created[-1]


def operator_session(script, **manifest_args):
    session, _, source = source_session(script, outputs=("out",))
    manifest = _OperatorManifest("upper", [text_port("in", "input")], [text_port("out")], revision=2,
                                 implementation_generation=3, **manifest_args)
    factory = OperatorFactory()
    assert session.register_operator_provider(manifest, factory) is None
    derived = source.output("out").through("upper", [], "in", "out")
    sub = session.subscribe_derived(derived, TEXT, bounded())
    return session, factory, source, sub


def test_an_upper_casing_operator_keeps_lineage_and_timing_and_records_its_derivation():
    script = [text("out", f"t{i}", source_timestamp_ns=100 + i, observed_timestamp_ns=200 + i) for i in range(3)]
    session, factory, source, sub = operator_session(script)
    upstream = session.subscribe_source_output(source.output("out"), TEXT, bounded())
    running = session.start()
    try:
        outputs = read_signals(running, sub, 3)
        inputs = read_signals(running, upstream, 3)
    finally:
        assert running.stop().success
    assert [e.text for e in outputs] == ["T0", "T1", "T2"]
    for output, source_envelope in zip(outputs, inputs):
        assert output.lineage.sequence_number == source_envelope.lineage.sequence_number
        assert (output.timing.source_timestamp_ns, output.timing.observed_timestamp_ns) == (
            source_envelope.timing.source_timestamp_ns, source_envelope.timing.observed_timestamp_ns)
        derivation = output.derivation
        assert (derivation.operator_id, derivation.operator_revision, derivation.operator_generation) == (
            "upper", 2, 3)
        assert derivation.upstream_lineage.sequence_number == source_envelope.lineage.sequence_number
        assert derivation.upstream_lineage.stream_id == source_envelope.lineage.stream_id
        assert derivation.upstream_timing.source_timestamp_ns == source_envelope.timing.source_timestamp_ns
    op = factory.created[0]
    assert op.threads == {OPERATOR_THREAD}


def route_fields(route):
    return route.backpressure, route.loss, route.clock, route.max_payload_bytes


class GainFactory(OperatorFactory):
    """Reads a key the configuration does not have, as a first operator often does."""

    def validate_config(self, config):
        config["gain"]


@pytest.mark.parametrize("declare", ["source", "operator"])
def test_a_key_error_in_validate_config_keeps_its_type_and_key(declare):
    if declare == "source":
        session, _, source = source_session([], outputs=("out",), invalid=KeyError("gain"))
        routed(session, source)
        refused = "invalid config 'configuration': KeyError: 'gain'"
    else:
        session, _, source = source_session([], outputs=("out",))
        manifest = _OperatorManifest("example.gain", [text_port("in", "input")], [text_port("out")])
        session.register_operator_provider(manifest, GainFactory())
        session.subscribe_derived(source.output("out").through("example.gain", [], "in", "out"), TEXT, bounded())
        refused = "node example.gain has invalid config: invalid config 'configuration': KeyError: 'gain'"
    with pytest.raises(Exception) as raised:
        session.start()
    assert refused in str(raised.value), str(raised.value)


def test_port_contexts_show_the_derived_edge_settings():
    session, factory, _, _ = operator_session([text("out", "x")])
    running = session.start()
    try:
        wait_for(lambda: factory.created and factory.created[0].contexts)
    finally:
        running.stop()
    [context] = factory.created[0].contexts
    assert context.execution_partition == "async-worker"
    [inp], [out] = context.inputs, context.outputs
    assert (inp.port_name, inp.direction, out.port_name, out.direction) == ("in", "input", "out", "output")
    assert route_fields(inp.route_settings) == ("drop-newest", "must-deliver-or-fail", "inherited", 1048576)
    assert route_fields(out.route_settings)[0::3] == ("bounded-queue", 1048576)


def test_pcm_input_port_context_conceals_on_the_capture_clock():
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    factory = OperatorFactory()
    session.register_operator_provider(
        _OperatorManifest("gain", [pcm_port("in", "input")], [pcm_port("out", "output")]), factory)
    derived = inp.output.through("gain", [], "in", "out")
    session.subscribe_derived(derived, PCM, bounded().with_media(_MediaCaps("audio-pcm", None, 48000, 480, "mono")))
    running = session.start()
    try:
        wait_for(lambda: factory.created and factory.created[0].contexts)
    finally:
        running.stop()
    [port] = factory.created[0].contexts[0].inputs
    assert route_fields(port.route_settings) == ("drop-newest", "conceal-for-audio", "capture", None)


def operator_metrics(metrics):
    [op] = metrics.operators
    return op.worker


def test_flush_output_needs_an_input_first():
    session, factory, _, sub = operator_session([])
    factory.make = lambda: type("Flusher", (Upper,), {"flush": lambda self: [_OperatorEmission.text("late", TEXT)]})()
    running = session.start()
    result = running.stop()
    assert operator_metrics(result.metrics).process_failure_total == 1

    session, factory, _, sub = operator_session([text("out", "x")])
    factory.make = lambda: type("Flusher", (Upper,), {"flush": lambda self: [_OperatorEmission.text("late", TEXT)]})()
    running = session.start()
    try:
        assert [e.text for e in read_signals(running, sub, 1)] == ["X"]
    finally:
        result = running.stop()
    assert result.success
    assert [e.text for e in read_signals(running, sub, 1, deadline_s=2)] == ["late"]


def test_a_failed_process_call_is_counted_and_later_outputs_still_flow():
    session, factory, _, sub = operator_session([text("out", f"t{i}") for i in range(3)], continue_on_failure=True)

    def make():
        op = Upper()
        op.result = lambda envelope: None if envelope.text == "t0" else [_OperatorEmission.text(envelope.text.upper(),
                                                                                                 TEXT)]
        return op

    factory.make = make
    running = session.start()
    try:
        assert [e.text for e in read_signals(running, sub, 2)] == ["T1", "T2"]
        assert operator_metrics(running.metrics()).process_failure_total == 1
    finally:
        running.stop()


def raise_value_error(envelope):
    raise ValueError("gain must be positive")


RAISE_LINE = raise_value_error.__code__.co_firstlineno + 1


# (what the operator's process does, the text its failure carries at the stop)
PROCESS_FAILURES = [
    pytest.param(lambda envelope: None,
                 "operator process returned None, not an iterable of _OperatorEmission (return [] to emit nothing)",
                 id="returns-none"),
    pytest.param(lambda envelope: 7,
                 "operator process returned int, not an iterable of _OperatorEmission (return [] to emit nothing)",
                 id="returns-int"),
    pytest.param(raise_value_error, f"gain must be positive (ValueError raised at {__file__}:{RAISE_LINE})",
                 id="raises"),
]


@pytest.mark.parametrize("result, expected", PROCESS_FAILURES)
def test_a_failed_process_call_says_what_went_wrong_and_where(result, expected):
    session, factory, _, _ = operator_session([text("out", "t0")])

    def make():
        op = Upper()
        op.result = result
        return op

    factory.make = make
    running = session.start()
    try:
        wait_for(lambda: operator_metrics(running.metrics()).process_failure_total == 1)
    finally:
        stopped = running.stop()
    classes = [f.error_class for f in stopped.terminal_event.failures() if f.operation == "finish_operator"]
    assert len(classes) == 1 and expected in classes[0], classes


def test_an_operator_with_no_route_for_its_output_is_named_by_its_type():
    session, _, source = source_session([], outputs=("out",))
    manifest = _OperatorManifest("upper", [text_port("in", "input")], [text_port("out")])
    session.register_operator_provider(manifest, OperatorFactory())
    source.output("out").through("upper", [], "in", "out")
    with pytest.raises(Exception) as raised:
        session.start()
    assert "has no terminal destination (the operator 'upper' needs a route for an output" in str(raised.value)


def gain_session(frame_samples=480):
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)

    class Gain(Upper):
        def process(self, port, envelope):
            self.threads.add(thread_name())
            samples = array.array("f")
            samples.frombytes(envelope.audio.samples_f32le)
            return [_OperatorEmission.audio(array.array("f", [s * 2.0 for s in samples[:frame_samples]]), PCM)]

    factory = OperatorFactory(Gain)
    session.register_operator_provider(
        _OperatorManifest("gain", [pcm_port("in", "input")], [pcm_port("out", "output")], continue_on_failure=True),
        factory)
    derived = inp.output.through("gain", [], "in", "out")
    sub = session.subscribe_derived(derived, PCM, bounded().with_media(_MediaCaps("audio-pcm", None, 48000, 480, "mono")))
    return session, inp, factory, sub


def test_a_pcm_gain_operator_scales_pushed_frames():
    session, inp, factory, sub = gain_session()
    running = session.start()
    try:
        frames = []
        for index in range(3):
            inp.try_write(array.array("f", [float(index + i) / 1000 for i in range(480)]))
            frames += read_signals(running, sub, 1)
    finally:
        assert running.stop().success
    assert len(frames) == 3
    for index, envelope in enumerate(frames):
        samples = array.array("f")
        samples.frombytes(envelope.audio.samples_f32le)
        expected = array.array("f", [2.0 * float(index + i) / 1000 for i in range(480)])
        assert samples == expected
        assert envelope.lineage.sequence_number == index
    assert factory.created[0].threads == {OPERATOR_THREAD}


def test_an_operator_audio_output_sent_straight_to_polled_audio_is_refused_naming_reenter_audio():
    session, inp, factory, sub = gain_session()
    inp.output.through("gain", [], "in", "out").send(session.polled_audio())
    prefix = "polled-audio endpoint accepts only realtime audio inputs"
    with pytest.raises(RuntimeError) as raised:
        session.start()
    message = str(raised.value)
    assert prefix in message and "reenter_audio()" in message.split(prefix, 1)[1], message


def test_a_short_audio_emission_fails_its_call():
    session, inp, factory, sub = gain_session(frame_samples=479)
    running = session.start()
    try:
        inp.try_write(array.array("f", [0.0] * 480))
        wait_for(lambda: operator_metrics(running.metrics()).process_failure_total == 1)
    finally:
        running.stop()


# ---- audio operators ----

def pushed_frames(running, writes, sub, count):
    """Each write, then its `count` outputs read back before the next, so no queue can overflow."""
    read = []
    for write in writes:
        write()
        read += read_signals(running, sub, count)
    return read


class PortMeter(Upper):
    """Names the port and the first sample of every frame it is given."""

    def process(self, port, envelope):
        samples = array.array("f")
        samples.frombytes(envelope.audio.samples_f32le)
        return [_OperatorEmission.text(f"{port}:{samples[0]:.1f}", TEXT)]


def test_each_audio_input_arrives_under_the_port_its_route_binds():
    frames = 20
    session = Session(frame_duration_ms=10)
    left, right = session.audio_input(48000, 1), session.audio_input(48000, 1)
    factory = OperatorFactory(PortMeter)
    session.register_operator_provider(
        _OperatorManifest("mix2", [pcm_port("left", "input"), pcm_port("right", "input")], [text_port("out")]), factory)
    mix = session.operator("mix2", [])
    left.output.connect(mix.input("left"))
    right.output.connect(mix.input("right"))
    sub = session.subscribe_derived(mix.output("out"), TEXT, bounded())
    running = session.start()
    try:
        def write_both():
            left.try_write(array.array("f", [0.1] * 480))
            right.try_write(array.array("f", [0.2] * 480))

        seen = [e.text for e in pushed_frames(running, [write_both] * frames, sub, 2)]
        [op] = running.metrics().operators
        ports = {port.port_name: port.delivery.frames_delivered_total for port in op.input_ports()}
    finally:
        assert running.stop().success
    assert sorted(seen) == ["left:0.1"] * frames + ["right:0.2"] * frames
    assert ports == {"left": frames, "right": frames}
    assert [(p.port_name, p.direction) for p in factory.created[0].contexts[0].inputs] == [
        ("left", "input"), ("right", "input")]


class Halve(Upper):
    def process(self, port, envelope):
        samples = array.array("f")
        samples.frombytes(envelope.audio.samples_f32le)
        return [_OperatorEmission.audio(array.array("f", [s * 0.5 for s in samples]), PCM)]


def stop(running):
    return running.stop()


@pytest.mark.parametrize("operators, connected, end", [
    (["gain", "gain"], False, stop),
    (["gain", "gainb"], False, stop),
    (["gain", "gainb", "gain"], False, stop),
    (["gain", "gainb"], True, stop),
], ids=["same-type", "two-types", "three", "connected"])
def test_chains_of_audio_operators_pass_every_frame_on(operators, connected, end):
    frames = 12
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    for operator_id in dict.fromkeys(operators):
        session.register_operator_provider(
            _OperatorManifest(operator_id, [pcm_port("in", "input")], [pcm_port("out", "output")]),
            OperatorFactory(Halve))
    stream = inp.output
    for operator_id in operators:
        if connected:
            op = session.operator(operator_id, [])
            stream.connect(op.input("in"))
            stream = op.output("out")
        else:
            stream = stream.through(operator_id, [], "in", "out")
    sub = session.subscribe_derived(stream, PCM, bounded().with_media(_MediaCaps("audio-pcm", None, 48000, 480, "mono")))
    running = session.start()
    try:
        writes = [lambda i=i: inp.try_write(array.array("f", [0.01 * (i + 1)] * 480)) for i in range(frames)]
        out = pushed_frames(running, writes, sub, 1)
        stages = running.metrics().operators
    finally:
        assert end(running).success
    firsts = []
    for envelope in out:
        samples = array.array("f")
        samples.frombytes(envelope.audio.samples_f32le)
        firsts.append(samples[0])
    assert firsts == pytest.approx([0.01 * (i + 1) * 0.5 ** len(operators) for i in range(frames)])
    assert len(stages) == len(operators)
    for stage in stages:
        assert stage.input_delivery.frames_delivered_total == frames
        assert (stage.worker.processed_total, stage.worker.output_emitted_total) == (frames, frames)
        assert stage.worker.output_dropped_total == 0


def test_a_stop_right_after_the_writes_passes_every_frame_down_a_chain_of_audio_operators():
    frames = 8
    for _ in range(5):
        session = Session(frame_duration_ms=10)
        inp = session.audio_input(48000, 1, capacity_frames=frames)
        for operator_id in ("gain", "gainb"):
            session.register_operator_provider(
                _OperatorManifest(operator_id, [pcm_port("in", "input")], [pcm_port("out", "output")]),
                OperatorFactory(Halve))
        stream = inp.output.through("gain", [], "in", "out").through("gainb", [], "in", "out")
        session.subscribe_derived(stream, PCM, bounded().with_media(_MediaCaps("audio-pcm", None, 48000, 480, "mono")))
        running = session.start()
        for i in range(frames):
            inp.try_write(array.array("f", [0.01 * (i + 1)] * 480))
        result = running.stop()
        assert result.success
        stages = result.metrics.operators
        assert len(stages) == 2
        for stage in stages:
            assert (stage.worker.processed_total, stage.worker.output_emitted_total) == (frames, frames)


# ---- registration ----

FROZEN = "[session.draft_frozen] Session has already started"


def test_provider_registration_takes_only_its_manifest_and_not_after_start():
    session = Session(frame_duration_ms=10)
    session.audio_input(48000, 1).output.send(session.polled_audio())
    source_manifest = _SourceManifest(SOURCE_TYPE, [text_port("out")])
    operator_manifest = _OperatorManifest("upper", [text_port("in", "input")], [text_port("out")])
    with pytest.raises(TypeError) as raised:
        session.register_source_provider(operator_manifest, object())
    assert str(raised.value) == "argument 'manifest': must be _SourceManifest, not _OperatorManifest"
    with pytest.raises(TypeError) as raised:
        session.register_operator_provider(manifest=source_manifest, factory=object())
    assert str(raised.value) == "argument 'manifest': must be _OperatorManifest, not _SourceManifest"
    assert session.register_operator_provider(operator_manifest, factory=object()) is None

    factory = SourceFactory(lambda: Ticker([]))
    running = session.start()
    running.stop()
    before = gc.get_referrers(factory)
    for register, manifest in ((session.register_source_provider, source_manifest),
                               (session.register_operator_provider, operator_manifest)):
        with pytest.raises(RuntimeError) as raised:
            register(manifest, factory)
        assert str(raised.value) == FROZEN
    # The refused registrations kept no reference to the factory.
    assert gc.get_referrers(factory) == before
    ref = weakref.ref(factory)
    del factory
    assert ref() is None


def test_providers_that_keep_their_unstarted_session_are_collected_with_it():
    class KeepsSession:
        def __init__(self, session):
            self.session = session

    session = Session()
    source_factory, operator_factory = KeepsSession(session), KeepsSession(session)
    session.register_source_provider(_SourceManifest(SOURCE_TYPE, [text_port("out")]), source_factory)
    session.register_operator_provider(
        _OperatorManifest("upper", [text_port("in", "input")], [text_port("out")]), operator_factory)
    refs = [weakref.ref(o) for o in (session, source_factory, operator_factory)]
    del session, source_factory, operator_factory
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]
