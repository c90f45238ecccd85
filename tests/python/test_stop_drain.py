"""A stop drains what the session accepted before it: everything reaches every lossless destination
however slow an operator on the way is, a reader that stopped reading holds nobody back (what it
misses is counted against its route), and the operators wait without keeping their thread busy."""

import array
import pathlib
import threading
import time

import pytest

from conftest import (FRAME, PCM, FactoryOf, QuietOperator, host_command, manual_clock, pcm_port, ramp_frame,
                      stem_samples as recorded_frames)
from tindervox._native import (Session, Source, _EndpointManifest, _MediaCaps, _OperatorEmission, _OperatorManifest,
                               _PortSpec, _RouteSettings, _SignalSpec, _SourceManifest)

MEDIA = _MediaCaps("audio-pcm", None, 48000, FRAME, "mono")


def frame(index):
    """Frame `index`: every sample exact in float32 and different from every other frame's."""
    return ramp_frame(index + 1)


def expected(count):
    out = array.array("f")
    for index in range(count):
        out.extend(frame(index))
    return out


def failures(result):
    return [(f.operation, f.error_class) for f in result.terminal_event.failures()] if result.terminal_event else []


def push_for(inp, seconds):
    """Writes frames for `seconds`, retrying while the input is full; the number it accepted."""
    accepted = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            inp.try_write(frame(accepted))
            accepted += 1
        except RuntimeError as error:
            assert str(error).startswith("[audio_input.full]"), error
            time.sleep(0.002)
    return accepted


def must_deliver():
    return _RouteSettings.bounded_async().with_media(MEDIA)


class Copy(QuietOperator):
    """Emits each input unchanged, after `delay_s`."""

    delay_s = 0.0

    def process(self, port, envelope):
        if self.delay_s:
            time.sleep(self.delay_s)
        samples = array.array("f")
        samples.frombytes(envelope.audio.samples_f32le)
        return [_OperatorEmission.audio(samples, PCM)]


def copying_operator(session, stream, operator_id, delay_s=0.0, **manifest_args):
    operator = type(f"Copy_{operator_id}", (Copy,), {"delay_s": delay_s})
    session.register_operator_provider(
        _OperatorManifest(operator_id, [pcm_port("in", "input")], [pcm_port("out", "output")], **manifest_args),
        FactoryOf(operator))
    return stream.through(operator_id, [], "in", "out")


@pytest.mark.parametrize("delay_ms", [150, 60], ids=["150ms-per-frame", "60ms-per-frame"])
def test_a_stop_behind_a_slow_operator_delivers_every_accepted_frame_and_succeeds(tmp_path, delay_ms):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    inp.output.record("direct")
    copying_operator(session, inp.output, "slow", delay_ms / 1000.0).reenter_audio().record("slow")
    running = session.start()
    try:
        accepted = push_for(inp, 1.0)
    finally:
        result = running.stop()
    assert result.success, failures(result)
    assert result.recording.complete is True
    for label in ("direct", "slow"):
        samples = recorded_frames(result, label)
        assert len(samples) // FRAME == accepted, f"{label}: {len(samples) // FRAME} of {accepted} frames"
        assert samples == expected(accepted)


class Lingering:
    """A typed source that emits nothing and, once a stop asks it to finish, lingers until the test
    lets it end: the stop's first stage, before the captures stop, lasts as long as the test needs."""

    def __init__(self, asked, done):
        self.asked, self.done = asked, done

    def prepare(self, context):
        pass

    def next(self, cancellation):
        while not cancellation.cancelled:
            time.sleep(0.002)
        self.asked.set()
        self.done.wait(5)
        return None

    def close(self):
        pass


class LingeringFactory:
    def __init__(self, asked, done):
        self.asked, self.done = asked, done

    def validate_config(self, config):
        pass

    def create(self, config):
        return Lingering(self.asked, self.done)


def test_a_stop_waits_for_room_at_an_operator_input_and_records_a_microphones_burst_whole(vhost, tmp_path):
    """A microphone feeds an operator that takes 20 ms a frame behind a queue of 8. Once a stop has
    begun, and before it stops the microphone, the device delivers a burst of 60 frames of audio, far
    more than the operator's input holds: the stop waits for room there instead of refusing frames,
    it succeeds, and the operator's stem holds the device's ramp, every sample of it, in order. The
    device's buffers are 40 ms long, so that the hand-off to the capture's reader holds 400 ms of
    them on a busy machine."""
    buffer, buffer_ns = 4 * FRAME, 40_000_000
    host_command(vhost, cmd="reset")
    host_command(vhost, cmd="add_microphone", uid="mic", name="mic", input_device_id="MIC-UID", buffer_frames=buffer,
                 formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")], signal=dict(kind="ramp"))
    host_command(vhost, cmd="set_default_input", uid="mic")
    asked, done = threading.Event(), threading.Event()
    text, source_type = _SignalSpec("text", "utf8"), "io.example.source.lingering.v1"
    try:
        with manual_clock(vhost):
            session = Session(frame_duration_ms=10, recording_root=tmp_path)
            session.register_source_provider(
                _SourceManifest(source_type, [_PortSpec("out", "output", text, _MediaCaps("text"), "one", True)]),
                LingeringFactory(asked, done))
            session.subscribe_source_output(session.source(source_type, {}).output("out"), text,
                                            _RouteSettings.bounded_async())
            mic = session.capture(Source.microphone_default())
            copying_operator(session, mic, "slow", 0.02, queue_capacity_signals=8).reenter_audio().record("op")
            running = session.start()
            stopped = []
            stopping = threading.Thread(target=lambda: stopped.append(running.stop()))
            stopping.start()
            try:
                assert asked.wait(5), "the stop never asked its typed source to finish"
                # Four times as fast as the operator takes their frames.
                for _ in range(15):
                    host_command(vhost, cmd="advance_clock", duration_ns=buffer_ns)
                    time.sleep(0.01)
                [stream] = host_command(vhost, cmd="snapshot")["input_streams"]
            finally:
                done.set()
                stopping.join()
            delivered = stream["callbacks_total"]
    finally:
        host_command(vhost, cmd="reset")
    [result] = stopped
    assert delivered == 15
    assert result.success, (failures(result), result.recording.errors())
    assert result.recording.complete is True
    samples = recorded_frames(result, "op")
    assert len(samples) == delivered * buffer, f"{len(samples) // FRAME} of {delivered * buffer // FRAME} frames"
    assert samples == array.array("f", [((n % 65536) - 32768) / 32768.0 for n in range(delivered * buffer)])


def operator_thread_cpu_s():
    """CPU seconds of every live thread whose name the kernel shows as the session's threads."""
    cpu = {}
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            stat = (task / "stat").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name.startswith("tindervox-sessi"):
            fields = stat[stat.rindex(")") + 2:].split()
            cpu[task.name] = (int(fields[11]) + int(fields[12]))
    return cpu


def test_a_stop_with_a_must_deliver_subscription_read_only_afterwards_ends_soon_without_spinning(tmp_path):
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    first = copying_operator(session, inp.output, "first")
    second = copying_operator(session, first, "second")
    subscription = session.subscribe_derived(second, PCM, must_deliver())
    running = session.start()
    stopped = {}

    def stop():
        started = time.monotonic()
        stopped["result"] = running.stop()
        stopped["seconds"] = time.monotonic() - started

    try:
        accepted = push_for(inp, 0.5)
    finally:
        # The session's threads, sampled while the stop waits: their CPU time, first and last seen.
        ticks_per_s = 100
        first_seen, last_seen = {}, {}
        stopper = threading.Thread(target=stop)
        began = time.monotonic()
        stopper.start()
        while stopper.is_alive() and time.monotonic() - began < 120:
            for tid, ticks in operator_thread_cpu_s().items():
                first_seen.setdefault(tid, ticks)
                last_seen[tid] = ticks
            stopper.join(0.05)
        stopper.join()
        waited = time.monotonic() - began
    assert stopped["seconds"] < 5.0, stopped["seconds"]
    busy = sum(last_seen[tid] - first_seen[tid] for tid in last_seen) / ticks_per_s
    assert busy < 0.5 * waited + 0.2, f"the session's threads used {busy:.2f} s of CPU in {waited:.2f} s"

    read = 0
    while running.wait_signal(subscription, 0).status == "item":
        read += 1
    result = stopped["result"]
    assert (result.success, result.session_state) == (False, "failed")
    [failure] = [f for f in result.terminal_event.failures() if f.operation == "deliver_route"]
    assert failure.route_id == subscription.route_id
    assert f"dropped {accepted - read} of" in failure.error_class, (accepted, read, failure.error_class)
    assert [op for op, _ in failures(result)] == ["deliver_route"], failures(result)


class NeverReads:
    """A Python endpoint that takes nothing until it is finalized, then counts what is queued."""

    def __init__(self):
        self.inputs = []
        self.queued = None

    def validate_configuration(self, configuration):
        pass

    def preparation_group(self, session_id, configuration):
        return None

    def prepare(self, inputs):
        self.inputs = inputs
        return self

    def start(self, gate):
        return self

    def cancel_preparation(self):
        pass

    def request_shutdown(self, mode):
        pass

    def join_and_finalize(self):
        self.queued = 0
        while self.inputs[0].receiver.try_recv() is not None:
            self.queued += 1
        return self

    frames_received_total = frames_delivered_total = frames_dropped_total = 0
    discontinuities_total = failures_total = 0


def test_an_endpoint_that_never_reads_holds_nothing_back_and_the_stop_names_what_it_missed(tmp_path):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    copied = copying_operator(session, inp.output, "copy")
    reentered = copied.reenter_audio()
    reentered.record("copied")
    factory = NeverReads()
    registered = session.register_endpoint_provider(
        _EndpointManifest("org.example.never-reads", "org.example.never-reads.v1",
                          [_PortSpec("audio", "input", PCM, _MediaCaps("audio-pcm"), "one", False)]),
        factory)
    endpoint = session.declare_registered_endpoint(registered, {}, must_deliver())
    reentered.send_to(endpoint, "audio")
    running = session.start()
    try:
        accepted = push_for(inp, 1.0)
    finally:
        result = running.stop()
    samples = recorded_frames(result, "copied")
    assert len(samples) // FRAME == accepted, f"{len(samples) // FRAME} of {accepted} frames"
    assert samples == expected(accepted)
    assert result.recording.complete is True
    assert (result.success, result.session_state) == (False, "failed")
    [failure] = [f for f in result.terminal_event.failures() if f.operation == "deliver_route"]
    assert failure.endpoint_id == endpoint.id
    assert f"dropped {accepted - factory.queued} of" in failure.error_class, (accepted, factory.queued,
                                                                              failure.error_class)
    assert [op for op, _ in failures(result)] == ["deliver_route"], failures(result)


def test_frames_a_stop_drops_on_the_way_to_a_stem_make_it_incomplete_and_are_counted(tmp_path):
    # An operator slower than the drain deadline: once nothing has moved for it, the frames still
    # waiting at the operator's input are dropped, and the stem it re-enters says how many it missed.
    # The stop comes once the first frame is through, so that the stem holds at least that one.
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    copying_operator(session, inp.output, "slowest", 1.5).reenter_audio().record("slowest")
    running = session.start()
    try:
        for index in range(4):
            inp.try_write(frame(index))
        deadline = time.monotonic() + 30
        while running.metrics().operators[0].worker.processed_total < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)
    finally:
        result = running.stop()
    recorded = len(recorded_frames(result, "slowest")) // FRAME
    missed = 4 - recorded
    assert 0 < missed < 4, recorded
    assert recorded_frames(result, "slowest") == expected(recorded)
    assert (result.recording.complete, result.recording.state) == (False, "incomplete")
    assert f"stem 'slowest' missed {missed} frames that the stop dropped on their way to it" in \
        result.recording.errors(), result.recording.errors()
    assert (result.success, result.session_state) == (False, "failed")
    [failure] = [f for f in result.terminal_event.failures() if f.operation == "drain_runtime"]
    assert f"({missed} frames discarded)" in failure.error_class, failure.error_class


class Timed(Copy):
    """Copies after `delay_s`, noting when each call ended."""

    ends = None

    def process(self, port, envelope):
        out = super().process(port, envelope)
        type(self).ends.append(time.monotonic())
        return out


@pytest.mark.parametrize("lands", ["as-a-call-ends", "mid-call"])
def test_a_stop_behind_an_operator_slower_than_the_deadline_gives_up_wherever_it_lands(tmp_path, lands):
    # 1.5 s a call: once the stop has begun, the next call always ends more than 1000 ms after the
    # last move, so the stop gives up there, however the stop and the calls line up, and ends with
    # that call. The path straight to its stem loses nothing.
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    inp.output.record("direct")
    operator = type("Timed_slowest", (Timed,), {"delay_s": 1.5, "ends": []})
    session.register_operator_provider(
        _OperatorManifest("slowest", [pcm_port("in", "input")], [pcm_port("out", "output")]), FactoryOf(operator))
    inp.output.through("slowest", [], "in", "out").reenter_audio().record("slowest")
    running = session.start()
    try:
        for index in range(4):
            inp.try_write(frame(index))
        deadline = time.monotonic() + 30
        while len(operator.ends) < 1 and time.monotonic() < deadline:
            time.sleep(0.001)
        if lands == "mid-call":
            time.sleep(0.75)
    finally:
        result = running.stop()
    stopped = time.monotonic()
    assert (result.success, result.session_state) == (False, "failed"), failures(result)
    assert "drain_runtime" in [op for op, _ in failures(result)], failures(result)
    # It gave up at the first call that ended past the deadline, and waited for nothing after it.
    assert len(operator.ends) in (2, 3), operator.ends
    assert stopped - operator.ends[-1] < 1.0, (stopped, operator.ends)
    assert recorded_frames(result, "direct") == expected(4)
    recorded = len(recorded_frames(result, "slowest")) // FRAME
    assert recorded_frames(result, "slowest") == expected(recorded)
    assert f"stem 'slowest' missed {4 - recorded} frames" in " ".join(result.recording.errors())
