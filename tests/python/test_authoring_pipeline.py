"""A whole session of Python parts on the simulated host, and what is left of it once it is gone."""

import gc
import json
import ctypes
import time
import tracemalloc
import weakref

import pytest

from conftest import thread_names
from tindervox._native import (Session, SessionTrace, Source, _MediaCaps, _OperatorEmission, _OperatorManifest,
                               _PortSpec, _RouteSettings, _SignalSpec, _SourceEmission, _SourceManifest)

TICKS = 100
TEXT = _SignalSpec("text", "utf8")
SOURCE_TYPE = "io.example.source.ticker.v1"
ENGINE_THREAD_PREFIXES = ("tdv-", "tindervox-")


def text_port(name, direction):
    return _PortSpec(name, direction, TEXT, _MediaCaps("text"), "one", True)


class Ticker:
    def __init__(self, count):
        self.count, self.sent, self.closed = count, 0, 0

    def prepare(self, context):
        pass

    def next(self, cancellation):
        # A typed edge holds at most 64 signals: a tick every 5 ms leaves the operator 320 ms of
        # slack on a busy machine.
        time.sleep(0.005)
        if self.sent == self.count or cancellation.cancelled:
            return None
        self.sent += 1
        return _SourceEmission.text("out", f"tick {self.sent - 1}", TEXT)

    def close(self):
        self.closed += 1


class Upper:
    def prepare(self, context):
        pass

    def process(self, port, envelope):
        return [_OperatorEmission.text(envelope.text.upper(), TEXT)]

    def flush(self):
        return []

    def cancel(self):
        pass

    def close(self):
        pass


class Factory:
    """Makes `make(config)`; keeps the session and what it made, as applications tend to."""

    def __init__(self, session, make):
        self.session, self.make, self.made = session, make, []

    def validate_config(self, config):
        pass

    def create(self, config):
        self.made.append(self.make(config))
        return self.made[-1]


def host_command(vhost, **fields):
    reply = ctypes.create_string_buffer(1 << 16)
    vhost.tdvtest_command(json.dumps(fields).encode(), reply, len(reply))
    answer = json.loads(reply.value)
    assert answer["ok"], answer


@pytest.fixture
def sine_microphone(vhost):
    host_command(vhost, cmd="reset")
    host_command(vhost, cmd="add_microphone", uid="sine", name="sine", input_device_id="SINE",
                 formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")])
    host_command(vhost, cmd="set_microphone_signal", uid="sine", signal=dict(kind="sine"))
    host_command(vhost, cmd="set_default_input", uid="sine")
    yield
    host_command(vhost, cmd="reset")


def run_pipeline(trace_path=None):
    """Runs one session; returns what it delivered and weak references to every object it made."""
    session = Session(trace_path=trace_path)
    session.capture(Source.microphone_default()).send(session.polled_audio())
    sources = Factory(session, lambda config: Ticker(int(config["count"])))
    operators = Factory(session, lambda config: Upper())
    session.register_source_provider(_SourceManifest(SOURCE_TYPE, [text_port("out", "output")]), sources)
    session.register_operator_provider(
        _OperatorManifest("upper", [text_port("in", "input")], [text_port("out", "output")],
                          queue_capacity_signals=TICKS), operators)
    ticker = session.source(SOURCE_TYPE, {"count": str(TICKS)})
    derived = ticker.output("out").through("upper", [], "in", "out")
    subscription = session.subscribe_derived(derived, TEXT, _RouteSettings.bounded_async())

    running = session.start()
    envelopes, frames = [], []
    deadline = time.monotonic() + 30
    last_item = time.monotonic()
    while (len(envelopes) < TICKS or len(frames) < 20) and time.monotonic() < deadline:
        read = running.wait_signal(subscription, 20)
        while read.status == "item":
            envelopes.append(read.envelope)
            last_item = time.monotonic()
            read = running.poll_signal(subscription)
        ticker_done = sources.made and sources.made[0].sent == TICKS
        if ticker_done and len(frames) >= 20 and time.monotonic() - last_item > 2:
            break  # every tick went out and nothing more came through for a while
        batch = running.poll_audio()
        if batch is not None:
            frames.extend(batch)
    result = running.stop()
    refs = [weakref.ref(o) for o in (sources, operators, *sources.made, *operators.made)]
    return result, envelopes, frames, refs


def test_the_whole_pipeline(sine_microphone, tmp_path):
    result, envelopes, frames, _ = run_pipeline(tmp_path / "s.trace")
    assert result.success
    assert [e.text for e in envelopes] == [f"TICK {i}" for i in range(TICKS)]
    for index, envelope in enumerate(envelopes):
        assert envelope.derivation.operator_id == "upper"
        assert envelope.derivation.upstream_lineage.sequence_number == index == envelope.lineage.sequence_number
    sequence = [frame.sequence_number for frame in frames]
    assert len(sequence) >= 20 and sequence == list(range(sequence[0], sequence[0] + len(sequence)))
    [operator_metrics] = result.metrics.operators
    assert operator_metrics.worker.processed_total == TICKS
    [source_metrics] = result.metrics.external_sources
    assert (source_metrics.emitted_total, source_metrics.failure_total) == (TICKS, 0)
    assert result.metrics.source_signals[0].evaluate(-60.0, -60.0, 2_000_000_000).state == "meets-caller-thresholds"
    assert result.metrics.source_activities[0].evaluate(2_000_000_000, 2_000_000_000).state == "active"
    validation = SessionTrace.read(tmp_path / "s.trace").validate()
    assert validation.lifecycle == ["starting", "running", "stopping", "stopped"]


def engine_threads():
    return [name for name in thread_names() if name.startswith(ENGINE_THREAD_PREFIXES)]


def test_twenty_pipelines_leave_nothing_behind(sine_microphone):
    def once():
        result, envelopes, _, refs = run_pipeline()
        # Under a loaded machine a typed edge may drop ticks; what this test is after is what is left.
        assert result.success and envelopes
        del result, envelopes
        gc.collect()
        assert [ref() for ref in refs] == [None] * len(refs)
        deadline = time.monotonic() + 5
        while engine_threads() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert engine_threads() == []

    once()  # warm-up: caches, interned names, the first thread states
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            once()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 1 << 20
