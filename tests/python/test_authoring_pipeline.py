"""A whole session of Python parts on the simulated host, and what is left of it once it is gone."""

import gc
import math
import threading
import time
import weakref
from array import array

import pytest

from conftest import (VHOST, QuietOperator, audio_end_s, host_command, manual_clock, paced_clock, stop_failures,
                      thread_names, traced_growth)
from tindervox._native import (Session, SessionTrace, Source, _ConnectorConfiguration, _ConnectorConfigurationSchema,
                               _ConnectorManifest, _EndpointManifest, _MediaCaps, _OperatorEmission, _OperatorManifest,
                               _PortSpec, _RouteSettings, _SignalSpec, _SourceEmission, _SourceManifest)

TICKS = 100
TEXT = _SignalSpec("text", "utf8")
SOURCE_TYPE = "io.example.source.ticker.v1"
ENGINE_THREAD_PREFIXES = ("tdv-", "tindervox-")
# Typed routes to endpoints and connectors need a payload bound; "TICK 99" is far below it.
TEXT_ROUTE = _RouteSettings.bounded_async().with_max_payload_bytes(256)


def text_port(name, direction):
    return _PortSpec(name, direction, TEXT, _MediaCaps("text"), "one", True)


class Ticker:
    def __init__(self, count, pace_s):
        self.count, self.pace_s, self.sent, self.closed = count, pace_s, 0, 0

    def prepare(self, context):
        pass

    def next(self, cancellation):
        # A typed edge holds at most 64 signals: at a tick every 5 ms the operator has 320 ms of
        # slack on a busy machine.
        time.sleep(self.pace_s)
        if self.sent == self.count or cancellation.cancelled:
            return None
        self.sent += 1
        return _SourceEmission.text("out", f"tick {self.sent - 1}", TEXT)

    def close(self):
        self.closed += 1


class Upper(QuietOperator):
    def process(self, port, envelope):
        return [_OperatorEmission.text(envelope.text.upper(), TEXT)]


class Collector:
    """A running Python endpoint: takes its inputs on its own thread once the gate opens."""

    def __init__(self, inputs, gate):
        self.inputs, self.gate, self.envelopes = inputs, gate, []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.consume, name="collector")
        self.thread.start()

    def take(self):
        items = [port.receiver.try_recv() for port in self.inputs]
        self.envelopes += [item.signal for item in items if item is not None]
        return any(items)

    def consume(self):
        while not self.gate.is_open:
            if self.stopping.wait(0.001):
                return
        while not self.stopping.is_set():
            if not self.take():
                time.sleep(0.001)
        while self.take():  # a drain keeps what is still queued
            pass

    def request_shutdown(self, mode):
        self.stopping.set()

    def join_and_finalize(self):
        self.thread.join()
        return self

    @property
    def frames_received_total(self):
        return len(self.envelopes)

    frames_delivered_total = frames_received_total
    frames_dropped_total = discontinuities_total = failures_total = 0


class PreparedCollector:
    def __init__(self, factory, inputs):
        self.factory, self.inputs = factory, inputs

    def start(self, gate):
        self.factory.made.append(Collector(self.inputs, gate))
        return self.factory.made[-1]

    def cancel_preparation(self):
        pass


class Forwarder:
    """A Python connector fed one item per call."""

    def __init__(self, inputs):
        self.inputs, self.envelopes, self.shutdowns = inputs, [], []

    def start(self, context):
        context.set_ready()

    def deliver(self, item, context):
        self.envelopes.append(item.signal)

    def shutdown(self, mode, context):
        self.shutdowns.append(mode)

    def cancel_preparation(self):
        pass


class Factory:
    """Makes `make(config)`; keeps the session and what it made, as applications tend to. One class
    serves the source, operator, endpoint and connector protocols."""

    def __init__(self, session, make):
        self.session, self.make, self.made = session, make, []

    def validate_config(self, config):
        pass

    validate_configuration = validate_config

    def create(self, config):
        self.made.append(self.make(config))
        return self.made[-1]

    def preparation_group(self, *session_and_config):
        return None

    def prepare(self, inputs):
        self.made.append(self.make(self, inputs))
        return self.made[-1]


@pytest.fixture
def sine_microphone(vhost):
    """A sine microphone, the default input, on the manual clock, which each run paces."""
    host_command(vhost, cmd="reset")
    host_command(vhost, cmd="add_microphone", uid="sine", name="sine", input_device_id="SINE",
                 formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")])
    host_command(vhost, cmd="set_microphone_signal", uid="sine", signal=dict(kind="sine"))
    host_command(vhost, cmd="set_default_input", uid="sine")
    with manual_clock(vhost):
        yield
    host_command(vhost, cmd="reset")


def sine_sample(index):
    """Sample `index` of the simulated host's default sine (440 Hz, amplitude 0.5, at 48 kHz),
    computed as the host does, so that it compares exactly."""
    cycles = math.fmod(index * 440.0 / 48000.0, 1.0)
    return array("f", [math.sin(2.0 * math.pi * cycles)])[0] * 0.5


def check_sine_frames(frames):
    """The polled frames hold the microphone's sine over the whole run, every sample of it in
    order from the first frame's on."""
    samples = array("f")
    for frame in frames:
        samples.frombytes(frame.samples_f32le)
    # The sine repeats every 1 200 samples: where in its cycle the first frame began.
    starts = [start for start in range(1200) if all(samples[k] == sine_sample(start + k) for k in range(960))]
    assert len(starts) == 1, f"the first frame is not the sine's ({len(starts)} places match)"
    wrong = [k for k, value in enumerate(samples) if value != sine_sample(starts[0] + k)]
    assert not wrong, f"{len(wrong)} of {len(samples)} samples are not the sine's, from sample {wrong[0]}"


def run_pipeline(trace_path=None, pace_s=0.005):
    """Runs one session; returns what it delivered and weak references to every object it made."""
    session = Session(trace_path=trace_path)
    session.capture(Source.microphone_default()).send(session.polled_audio())
    sources = Factory(session, lambda config: Ticker(int(config["count"]), pace_s))
    operators = Factory(session, lambda config: Upper())
    session.register_source_provider(_SourceManifest(SOURCE_TYPE, [text_port("out", "output")]), sources)
    session.register_operator_provider(
        _OperatorManifest("upper", [text_port("in", "input")], [text_port("out", "output")],
                          queue_capacity_signals=TICKS), operators)
    ticker = session.source(SOURCE_TYPE, {"count": str(TICKS)})
    derived = ticker.output("out").through("upper", [], "in", "out")
    subscription = session.subscribe_derived(derived, TEXT, _RouteSettings.bounded_async())
    # The same output also feeds an endpoint and a connector written in Python.
    endpoints = Factory(session, PreparedCollector)
    registered_endpoint = session.register_endpoint_provider(
        _EndpointManifest("collect", "collect.v1", [text_port("in", "input")]), endpoints)
    endpoint = session.declare_registered_endpoint(registered_endpoint, {}, TEXT_ROUTE)
    derived.send_to(endpoint, "in")
    connectors = Factory(session, lambda factory, inputs: Forwarder(inputs))
    registered_connector = session.register_connector(
        _ConnectorManifest("io.example.forward.v1", "forward", "1.0", [text_port("in", "input")],
                           _ConnectorConfigurationSchema(1, [])), connectors)
    connector = session.declare_connector(registered_connector, _ConnectorConfiguration([]), TEXT_ROUTE)
    derived.send(connector)

    def collected():
        return [made.envelopes for made in (*endpoints.made, *connectors.made) if hasattr(made, "envelopes")]

    running = session.start()
    envelopes, frames = [], []
    deadline = time.monotonic() + 30
    last_item = time.monotonic()
    # The microphone's clock keeps no further ahead of the audio polled than the capture can hold.
    with paced_clock(VHOST, lambda: audio_end_s(frames)):
        while time.monotonic() < deadline:
            read = running.wait_signal(subscription, 20)
            while read.status == "item":
                envelopes.append(read.envelope)
                last_item = time.monotonic()
                read = running.poll_signal(subscription)
            batch = running.poll_audio()
            if batch is not None:
                frames.extend(batch)
            if len(frames) >= 20 and all(len(sink) == TICKS for sink in (envelopes, *collected())):
                break
            ticker_done = sources.made and sources.made[0].sent == TICKS
            if ticker_done and len(frames) >= 20 and time.monotonic() - last_item > 2:
                break  # every tick went out and nothing more came through for a while
    result = running.stop()
    run = dict(result=result, envelopes=envelopes, frames=frames, endpoint=endpoint, connector=connector,
               registered_connector=registered_connector, collected=collected(),
               connector_shutdowns=[made.shutdowns for made in connectors.made])
    users = (session, sources, operators, endpoints, connectors, *sources.made, *operators.made, *endpoints.made,
             *connectors.made)
    return run, [weakref.ref(o) for o in users]


def test_the_whole_pipeline(sine_microphone, tmp_path):
    # A slower pace than the lifetime test's: here every tick must come through.
    run, _ = run_pipeline(tmp_path / "s.trace", pace_s=0.01)
    result = run["result"]
    assert result.success, stop_failures(result)
    # The subscription, the endpoint and the connector each get every tick, in order, with its derivation.
    assert len(run["collected"]) == 2
    for envelopes in (run["envelopes"], *run["collected"]):
        assert [e.text for e in envelopes] == [f"TICK {i}" for i in range(TICKS)]
        for index, envelope in enumerate(envelopes):
            assert envelope.derivation.operator_id == "upper"
            assert envelope.derivation.upstream_lineage.sequence_number == index == envelope.lineage.sequence_number
    # Every frame of the microphone, in order (on the paced clock no queue fills).
    sequence = [frame.sequence_number for frame in run["frames"]]
    assert len(sequence) >= 20 and sequence == list(range(sequence[0], sequence[0] + len(sequence)))
    check_sine_frames(run["frames"])
    metrics = result.metrics
    [operator_metrics] = metrics.operators
    assert operator_metrics.worker.processed_total == TICKS
    [source_metrics] = metrics.external_sources
    assert (source_metrics.emitted_total, source_metrics.failure_total) == (TICKS, 0)
    routes = {route.endpoint_id: route for route in metrics.derived_routes}
    endpoint_route = routes[run["endpoint"].id]
    assert (endpoint_route.endpoint_frames_received_total, endpoint_route.endpoint_frames_delivered_total,
            endpoint_route.endpoint_frames_dropped_total, endpoint_route.endpoint_failures_total) == (TICKS, TICKS, 0, 0)
    [connector_runtime] = run["registered_connector"].observations()
    assert connector_runtime.endpoint_ids == [run["connector"].id]
    assert (connector_runtime.frames_received_total, connector_runtime.frames_delivered_total,
            connector_runtime.frames_dropped_total) == (TICKS, TICKS, 0)
    assert connector_runtime.connector.last_error is None and run["connector_shutdowns"] == [["drain"]]
    assert metrics.source_signals[0].evaluate(-60.0, -60.0, 2_000_000_000).state == "meets-caller-thresholds"
    assert metrics.source_activities[0].evaluate(2_000_000_000, 2_000_000_000).state == "active"
    validation = SessionTrace.read(tmp_path / "s.trace").validate()
    assert validation.lifecycle == ["starting", "running", "stopping", "stopped" if result.success else "failed"]


def engine_threads():
    return [name for name in thread_names() if name.startswith(ENGINE_THREAD_PREFIXES)]


def test_twenty_pipelines_leave_nothing_behind(sine_microphone):
    def once():
        run, refs = run_pipeline()
        # What this test is after is what is left; the run itself must still succeed.
        assert run["result"].success, stop_failures(run["result"])
        assert run["envelopes"] and all(run["collected"])
        del run
        gc.collect()
        assert [ref() for ref in refs] == [None] * len(refs)
        deadline = time.monotonic() + 5
        while engine_threads() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert engine_threads() == []

    # One warm-up run: caches, interned names, the first thread states.
    assert traced_growth(once, 20, warm_up=1) < 1 << 20
