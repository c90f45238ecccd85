"""Pushed audio is paced by what lies downstream of it: a producer that retries while the input is
full loses nothing on the way to a recording, and a must-deliver route that loses anything makes the
stop fail instead of reporting success."""

import array
import pathlib
import threading
import time

import pytest

from conftest import FactoryOf, QuietOperator, wav_samples, write_retrying
from tindervox._native import Session, _MediaCaps, _OperatorEmission, _OperatorManifest, _PortSpec, _RouteSettings, _SignalSpec

PCM = _SignalSpec("pcm-audio")
FRAME = 480  # 10 ms at 48 kHz


def pcm_port(name, direction):
    return _PortSpec(name, direction, PCM, _MediaCaps("audio-pcm", None, 48000, FRAME, "mono"), "one", True)


def frame(index):
    """Frame `index`: every sample exact in float32 and different from every other frame's."""
    return array.array("f", [float(index + 1) + k / 1024.0 for k in range(FRAME)])


def push_all(inp, count):
    """Writes `count` frames as fast as the input accepts them, retrying while it is full."""
    for index in range(count):
        write_retrying(inp, frame(index), deadline_s=30.0)


def failure_messages(result):
    return [(f.operation, f.error_class) for f in result.terminal_event.failures()] if result.terminal_event else []


def recorded(result, label):
    return wav_samples(pathlib.Path(result.recording.session_directory) / "stems" / f"{label}.wav")


def expected(count, scale=1.0):
    out = array.array("f")
    for index in range(count):
        out.extend(array.array("f", [s * scale for s in frame(index)]))
    return out


def assert_frames(samples, count, scale=1.0):
    """The recording holds exactly `count` frames, in order, with their exact values."""
    assert len(samples) == count * FRAME, f"{len(samples) // FRAME} frames recorded, {count} pushed"
    assert samples == expected(count, scale)


@pytest.mark.parametrize("count, capacity", [(400, 8), (63, 63)], ids=["a-fast-burst", "a-full-input-then-stop"])
def test_a_producer_that_retries_while_full_loses_no_recorded_frame(tmp_path, count, capacity):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1, capacity_frames=capacity)
    inp.output.record("pushed")
    running = session.start()
    try:
        push_all(inp, count)
    finally:
        result = running.stop()
    assert result.success, failure_messages(result)
    assert result.recording.complete is True
    assert_frames(recorded(result, "pushed"), count)


class Halve(QuietOperator):
    def process(self, port, envelope):
        samples = array.array("f")
        samples.frombytes(envelope.audio.samples_f32le)
        return [_OperatorEmission.audio(array.array("f", [s * 0.5 for s in samples]), PCM)]


def halving_stages(session, stream, stages, **manifest_args):
    """The outputs of `stages` operators in a chain, each halving what the one before it emits."""
    outputs = []
    for stage in range(stages):
        operator_id = f"halve{stage}"
        session.register_operator_provider(
            _OperatorManifest(operator_id, [pcm_port("in", "input")], [pcm_port("out", "output")], **manifest_args),
            FactoryOf(Halve))
        stream = stream.through(operator_id, [], "in", "out")
        outputs.append(stream)
    return outputs


def must_deliver():
    return _RouteSettings.bounded_async().with_media(_MediaCaps("audio-pcm", None, 48000, FRAME, "mono"))


def read_all(running, subscription, count, into, deadline_s=30.0):
    deadline = time.monotonic() + deadline_s
    while len(into) < count and time.monotonic() < deadline:
        read = running.wait_signal(subscription, 200)
        if read.status == "item":
            samples = array.array("f")
            samples.frombytes(read.envelope.audio.samples_f32le)
            into.append(samples[0])
        elif read.status != "empty":
            break


@pytest.mark.parametrize("concurrent_reader", [False, True], ids=["recorded", "recorded-and-read"])
def test_frames_pushed_through_a_chain_of_three_operators_are_all_recorded_after_re_entry(
        tmp_path, concurrent_reader):
    frames = 60
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    stages = halving_stages(session, inp.output, 3)
    stages[-1].reenter_audio().record("chain")
    # The reader follows the middle of the chain: what the second operator emits goes both to the
    # third and to the subscription.
    subscription = session.subscribe_derived(stages[1], PCM, must_deliver()) if concurrent_reader else None
    running = session.start()
    read = []
    reader = None
    try:
        if concurrent_reader:
            reader = threading.Thread(target=read_all, args=(running, subscription, frames, read))
            reader.start()
        push_all(inp, frames)
        if reader is not None:
            reader.join()
    finally:
        result = running.stop()
    assert result.success, failure_messages(result)
    assert_frames(recorded(result, "chain"), frames, scale=0.125)
    if concurrent_reader:
        assert read == [frame(i)[0] * 0.25 for i in range(frames)]


def test_a_must_deliver_route_that_dropped_fails_the_stop_naming_the_route_and_its_drops(tmp_path):
    frames = 30
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1, capacity_frames=frames)
    # A short process timeout: the operator waits that long for room in the unread subscription.
    [halved] = halving_stages(session, inp.output, 1, process_timeout_ms=5)
    subscription = session.subscribe_derived(halved, PCM, must_deliver())
    running = session.start()
    try:
        push_all(inp, frames)
        deadline = time.monotonic() + 30
        while running.metrics().operators[0].worker.processed_total < frames and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        result = running.stop()
    read = []
    read_all(running, subscription, frames, read, deadline_s=1.0)
    assert (result.success, result.session_state) == (False, "failed")
    dropped = frames - len(read)
    assert 0 < dropped < frames
    [failure] = [f for f in result.terminal_event.failures() if f.operation == "deliver_route"]
    assert failure.route_id == subscription.route_id
    assert f"dropped {dropped} of" in failure.error_class, failure.error_class


class Held(QuietOperator):
    """Emits nothing and, from its second call on, returns only once `release` is set."""

    release = None
    calls = 0

    def process(self, port, envelope):
        type(self).calls += 1
        if type(self).calls > 1:
            type(self).release.wait(30)
        return []


def test_the_metrics_name_the_route_that_holds_a_pushed_input_back_and_for_how_long(tmp_path):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1, capacity_frames=4)
    inp.output.record("pushed")
    operator = type("Held_now", (Held,), {"release": threading.Event(), "calls": 0})
    session.register_operator_provider(
        _OperatorManifest("held", [pcm_port("in", "input")], [pcm_port("out", "output")]), FactoryOf(operator))
    session.subscribe_derived(inp.output.through("held", [], "in", "out"), PCM, must_deliver())
    running = session.start()
    written = 0

    def operator_input():
        [port] = running.metrics().operators[0].input_ports()
        return port

    try:
        # Until the input refuses and the operator's input, behind its blocked call, is full: from
        # then on everything before it waits.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                inp.try_write(frame(written))
                written += 1
            except RuntimeError as error:
                assert str(error).startswith("[audio_input.full]"), error
                if operator.calls >= 2 and operator_input().queue_full_now_ns:
                    break
                time.sleep(0.002)
        # Inside its second call the operator takes nothing more, but the room its second item left
        # may be found by a look after this one, ending a spell and beginning the next: a wait in
        # which no spell began measures the one that holds the input.
        spells = operator_input().queue_full_total
        full_at = time.monotonic()
        held_for = 0.3
        for _ in range(3):
            time.sleep(held_for)
            during = running.metrics()
            [held_input] = during.operators[0].input_ports()
            if held_input.queue_full_total == spells:
                break
            spells = held_input.queue_full_total
            full_at = time.monotonic()
        [recorded_route] = during.routes
        released_at = time.monotonic()
        operator.release.set()
        write_retrying(inp, frame(written), deadline_s=30.0)
        written += 1
        deadline = time.monotonic() + 30
        while operator_input().queue_full_now_ns and time.monotonic() < deadline:
            time.sleep(0.005)
        after = operator_input()
    finally:
        operator.release.set()
        result = running.stop()
    assert result.success, failure_messages(result)
    # The operator's input has been full (holding the pushed input back) for as long as the test
    # waited at least, and counts that spell; the recording beside it, which holds nothing back,
    # has room.
    assert held_input.queue_full_total >= 1
    assert held_input.queue_full_now_ns >= held_for * 1e9
    assert held_input.queue_full_longest_ns >= held_input.queue_full_now_ns
    assert held_input.queue_full_ns >= held_input.queue_full_longest_ns
    assert recorded_route.queue_full_now_ns == 0
    # Once released, the spell is over, and lasted at least from the first look that found the
    # input full to the release.
    assert after.queue_full_now_ns == 0
    assert after.queue_full_longest_ns >= (released_at - full_at) * 1e9
    assert after.queue_full_ns >= after.queue_full_longest_ns
    assert_frames(recorded(result, "pushed"), written)
