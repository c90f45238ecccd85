"""A whole session declared and run from Python.

A microphone is captured into polled audio, while a source written in Python ticks 100 texts through
an operator written in Python that upper-cases them into a subscription. The session is stopped, its
metrics and source observations are read, and its trace is checked. The example checks its own
results and exits non-zero when one is wrong, so it runs as a test as well.

On the simulated audio host of the build (the library libtindervox-vhost.so), the example first
adds a sine microphone as the default input; on a real host it uses the default microphone.
"""

import ctypes
import json
import sys
import tempfile
import time
from pathlib import Path

from tindervox._native import (Session, SessionTrace, Source, _MediaCaps, _OperatorEmission, _OperatorManifest,
                               _PortSpec, _RouteSettings, _SignalSpec, _SourceEmission, _SourceManifest)

TICKS = 100
TEXT = _SignalSpec("text", "utf8")
SOURCE_TYPE = "io.example.source.ticker.v1"


def text_port(name, direction):
    return _PortSpec(name, direction, TEXT, _MediaCaps("text"), "one", True)


# ---- a source written in Python ----

class Ticker:
    """Emits "tick 0" to "tick 99" on its output "out", one every 5 ms, then ends."""

    def __init__(self, count):
        self.count = count
        self.sent = 0

    def prepare(self, context):
        pass

    def next(self, cancellation):
        # Waiting inside `next` is how a Python source paces itself; sleeping releases the lock.
        time.sleep(0.005)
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

    running = session.start()
    texts, frames = [], []
    deadline = time.monotonic() + 30
    while (len(texts) < TICKS or len(frames) < 50) and time.monotonic() < deadline:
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
    check(texts == [f"TICK {i}" for i in range(TICKS)], f"all 100 ticks arrive upper-cased and in order: {texts[:3]}.. {len(texts)}")
    sequence = [frame.sequence_number for frame in frames]
    check(len(frames) >= 50 and sequence == list(range(sequence[0], sequence[0] + len(sequence))),
          "polled frames keep consecutive sequence numbers")
    [operator_metrics] = result.metrics.operators
    check(operator_metrics.worker.processed_total == TICKS, "the operator processed every tick")
    observation = result.metrics.source_signals[0].evaluate(-60.0, -60.0, 2_000_000_000)
    check(observation.state == "meets-caller-thresholds", f"the microphone carries signal: {observation.state}")
    activity = result.metrics.source_activities[0].evaluate(2_000_000_000, 2_000_000_000)
    check(activity.state == "active", f"the microphone is active: {activity.state}")
    check(SessionTrace.read(trace_path).validate().lifecycle[-1] == "stopped", "the trace is complete")
    print(f"python_pipeline: {len(texts)} ticks, {len(frames)} audio frames, {result.disposition}")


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
