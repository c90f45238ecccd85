"""A whole session declared and run from Python.

A microphone is captured into polled audio, while a source written in Python ticks 100 texts through
an operator written in Python that upper-cases them. The operator's output feeds three consumers at
once: a subscription the application reads, an endpoint written in Python (which takes its input on a
thread of its own) and a connector written in Python (fed one item per call on the engine's connector
thread). The session is stopped, its metrics, the endpoint's counters, the connector's observations
and the microphone's observations are read, and its trace is checked. The example checks its own
results and exits non-zero when one is wrong, so it runs as a test as well.

On the simulated audio host of the build (the library libtindervox-vhost.so), the example first
adds a sine microphone as the default input; on a real host it uses the default microphone.
"""

import ctypes
import json
import sys
import tempfile
import threading
import time
from pathlib import Path

from tindervox._native import (Session, SessionTrace, Source, _ConnectorConfiguration, _ConnectorConfigurationSchema,
                               _ConnectorManifest, _EndpointManifest, _MediaCaps, _OperatorEmission, _OperatorManifest,
                               _PortSpec, _RouteSettings, _SignalSpec, _SourceEmission, _SourceManifest)

TICKS = 100
TEXT = _SignalSpec("text", "utf8")
SOURCE_TYPE = "io.example.source.ticker.v1"
# A typed route to an endpoint or a connector needs a bound on its payload.
TEXT_ROUTE = _RouteSettings.bounded_async().with_max_payload_bytes(256)


def text_port(name, direction):
    return _PortSpec(name, direction, TEXT, _MediaCaps("text"), "one", True)


# ---- a source written in Python ----

class Ticker:
    """Emits "tick 0" to "tick 99" on its output "out", one every 10 ms, then ends."""

    def __init__(self, count):
        self.count = count
        self.sent = 0

    def prepare(self, context):
        pass

    def next(self, cancellation):
        # Waiting inside `next` is how a Python source paces itself; sleeping releases the lock. A typed
        # edge holds at most 64 signals, so the pace leaves the operator slack on a busy machine.
        time.sleep(0.01)
        if self.sent == self.count or cancellation.cancelled:
            return None
        self.sent += 1
        return _SourceEmission.text("out", f"tick {self.sent - 1}", TEXT)

    def close(self):
        pass


class TickerFactory:
    def validate_config(self, config):
        int(config.get("count", "0"))  # raises for a count that is no number

    def create(self, config):
        return Ticker(int(config["count"]))


# ---- an operator written in Python ----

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


class UpperFactory:
    def validate_config(self, config):
        pass

    def create(self, config):
        return Upper()


# ---- an endpoint written in Python ----

class Collector:
    """The running endpoint: reads its input on its own thread once the start gate opens."""

    def __init__(self, inputs, gate):
        self.inputs, self.gate, self.texts, self.operators = inputs, gate, [], set()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.consume, name="collector")
        self.thread.start()

    def take(self):
        items = [port.receiver.try_recv() for port in self.inputs]
        for item in filter(None, items):
            self.texts.append(item.signal.text)
            self.operators.add(item.signal.derivation.operator_id)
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
        return self  # the counters below

    @property
    def frames_received_total(self):
        return len(self.texts)

    frames_delivered_total = frames_received_total
    frames_dropped_total = discontinuities_total = failures_total = 0


class PreparedCollector:
    def __init__(self, factory, inputs):
        self.factory, self.inputs = factory, inputs

    def start(self, gate):
        self.factory.running = Collector(self.inputs, gate)
        return self.factory.running

    def cancel_preparation(self):
        pass


class CollectorFactory:
    running = None

    def validate_configuration(self, config):
        pass

    def preparation_group(self, session_id, config):
        return None

    def prepare(self, inputs):
        return PreparedCollector(self, inputs)


# ---- a connector written in Python ----

class Forwarder:
    """Takes one item per call on the connector's worker thread; a real one would send it on."""

    def __init__(self):
        self.texts, self.operators = [], set()

    def start(self, context):
        context.set_ready()  # a connector not ready in time is aborted

    def deliver(self, item, context):
        self.texts.append(item.signal.text)
        self.operators.add(item.signal.derivation.operator_id)
        return "delivered"

    def shutdown(self, mode, context):
        pass


class ForwarderFactory:
    connector = None

    def preparation_group(self, configuration):
        return None

    def prepare(self, inputs):
        self.connector = Forwarder()
        return self.connector


def simulated_host():
    """The simulated audio host's command function, when the build's host is the simulated one."""
    try:
        host = ctypes.CDLL("libtindervox-vhost.so")
    except OSError:
        return None

    def command(**fields):
        reply = ctypes.create_string_buffer(1 << 16)
        host.tdvtest_command(json.dumps(fields).encode(), reply, len(reply))
        answer = json.loads(reply.value)
        if not answer["ok"]:
            raise RuntimeError(answer)

    return command


def check(condition, what):
    if not condition:
        raise SystemExit(f"python_pipeline: {what}")


def run(trace_path):
    session = Session(trace_path=trace_path)

    # Audio: the default microphone, polled by the application.
    stem = session.capture(Source.microphone_default())
    stem.send(session.polled_audio())

    # Signals: the Python source through the Python operator into a subscription.
    session.register_source_provider(_SourceManifest(SOURCE_TYPE, [text_port("out", "output")]), TickerFactory())
    session.register_operator_provider(
        # The operator's input drops the newest signal when full: room for every tick.
        _OperatorManifest("example.upper", [text_port("in", "input")], [text_port("out", "output")],
                          queue_capacity_signals=TICKS),
        UpperFactory())
    ticker = session.source(SOURCE_TYPE, {"count": str(TICKS)})
    upper = ticker.output("out").through("example.upper", [], "in", "out")
    subscription = session.subscribe_derived(upper, TEXT, _RouteSettings.bounded_async())

    # The same output also feeds the Python endpoint and the Python connector.
    collectors = CollectorFactory()
    registered_endpoint = session.register_endpoint_provider(
        _EndpointManifest("example.collect", "example.collect.v1", [text_port("in", "input")]), collectors)
    endpoint = session.declare_registered_endpoint(registered_endpoint, {}, TEXT_ROUTE)
    upper.send_to(endpoint, "in")
    forwarders = ForwarderFactory()
    registered_connector = session.register_connector(
        _ConnectorManifest("io.example.forward.v1", "example.forward", "1.0", [text_port("in", "input")],
                           _ConnectorConfigurationSchema(1, [])), forwarders)
    connector = session.declare_connector(registered_connector, _ConnectorConfiguration([]), TEXT_ROUTE)
    upper.send(connector)

    def all_arrived():
        return (len(texts) == TICKS and len(frames) >= 50 and collectors.running is not None
                and len(collectors.running.texts) == TICKS and len(forwarders.connector.texts) == TICKS)

    running = session.start()
    texts, frames = [], []
    deadline = time.monotonic() + 30
    while not all_arrived() and time.monotonic() < deadline:
        read = running.wait_signal(subscription, 20)
        while read.status == "item":
            check(read.envelope.derivation.operator_id == "example.upper", "outputs name their operator")
            texts.append(read.envelope.text)
            read = running.poll_signal(subscription)
        batch = running.poll_audio()
        if batch is not None:
            frames.extend(batch)
    result = running.stop()

    check(result.success, f"the session stops cleanly: {result.disposition}")
    expected = [f"TICK {i}" for i in range(TICKS)]
    for consumer, got in (("subscription", texts), ("endpoint", collectors.running.texts),
                          ("connector", forwarders.connector.texts)):
        check(got == expected, f"all 100 ticks reach the {consumer} upper-cased and in order: {got[:3]}.. {len(got)}")
    for consumer in (collectors.running, forwarders.connector):
        check(consumer.operators == {"example.upper"}, "the endpoint's and connector's texts name their operator")
    sequence = [frame.sequence_number for frame in frames]
    # A machine too busy to read in time makes the polled-audio queue drop frames (counted), so frames
    # come in order and never twice, but not always without a gap.
    check(len(frames) >= 50 and all(a < b for a, b in zip(sequence, sequence[1:])),
          f"polled frames come in sequence order: {sequence}, "
          f"{result.metrics.audio_queue_full_drops_total} dropped by a full queue")
    [operator_metrics] = result.metrics.operators
    check(operator_metrics.worker.processed_total == TICKS, "the operator processed every tick")
    [endpoint_route] = [route for route in result.metrics.derived_routes if route.endpoint_id == endpoint.id]
    check((endpoint_route.endpoint_frames_received_total, endpoint_route.endpoint_frames_delivered_total) ==
          (TICKS, TICKS), "the endpoint's counters are the session's")
    [connector_runtime] = registered_connector.observations()
    check((connector_runtime.frames_received_total, connector_runtime.frames_delivered_total) == (TICKS, TICKS),
          "the connector delivered every tick")
    observation = result.metrics.source_signals[0].evaluate(-60.0, -60.0, 2_000_000_000)
    check(observation.state == "meets-caller-thresholds", f"the microphone carries signal: {observation.state}")
    activity = result.metrics.source_activities[0].evaluate(2_000_000_000, 2_000_000_000)
    check(activity.state == "active", f"the microphone is active: {activity.state}")
    check(SessionTrace.read(trace_path).validate().lifecycle[-1] == "stopped", "the trace is complete")
    print(f"python_pipeline: {len(texts)} ticks to each of 3 consumers, {len(frames)} audio frames, "
          f"{result.disposition}")


def main():
    host = simulated_host()
    if host is not None:
        host(cmd="reset")
        host(cmd="add_microphone", uid="sine", name="sine", input_device_id="SINE",
             formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")])
        host(cmd="set_microphone_signal", uid="sine", signal=dict(kind="sine"))
        host(cmd="set_default_input", uid="sine")
    with tempfile.TemporaryDirectory() as directory:
        run(Path(directory) / "session.trace")
    return 0


if __name__ == "__main__":
    sys.exit(main())
