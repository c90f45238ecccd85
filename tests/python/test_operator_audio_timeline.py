"""An operator's audio output is a stream of its own: every frame it emits reaches a recording of its
re-entered output, right after the one before, however many it emits per input (none included) and
however many inputs feed it, with no silence between them, except where its input lost audio: a
capture's gap is the same silence in the operator's stem as in the capture's; and a typed source
feeding an operator is paced like a pushed input."""

import array
import pathlib
import time

import pytest

from conftest import (FRAME, PCM, FactoryOf, QuietOperator, host_command, pcm_port, ramp_frame as frame,
                      stem_samples, wait_until, wav_samples, write_retrying)
from tindervox._native import (Session, Source, _MediaCaps, _OperatorEmission, _OperatorManifest, _PortSpec,
                               _SignalSpec, _SourceEmission, _SourceManifest)

BINARY = _SignalSpec("binary", "raw")
PUSHED = 200


def binary_port(name, direction):
    return _PortSpec(name, direction, BINARY, _MediaCaps("binary", "raw"), "one", True)


def samples_of(envelope):
    samples = array.array("f")
    samples.frombytes(envelope.audio.samples_f32le)
    return samples


class Repeat(QuietOperator):
    """Emits, for its n-th input, `pattern[n % len(pattern)]` frames: the input plus 1000 × j for the
    j-th of them."""

    pattern = (1,)

    def __init__(self):
        self.seen = 0

    def process(self, port, envelope):
        count = self.pattern[self.seen % len(self.pattern)]
        self.seen += 1
        samples = samples_of(envelope)
        return [_OperatorEmission.audio(array.array("f", [s + 1000.0 * j for s in samples]), PCM)
                for j in range(count)]


def repeating(pattern):
    return type("Repeat", (Repeat,), {"pattern": tuple(pattern)})


def register(session, operator_id, operator_class, multiplicity="one"):
    session.register_operator_provider(
        _OperatorManifest(operator_id, [pcm_port("in", "input", multiplicity)], [pcm_port("out", "output")]),
        FactoryOf(operator_class))


def recorded_frames(result, label):
    """The first sample of every frame of the stem's WAV file, silent ones included, in file order."""
    samples = stem_samples(result, label)
    assert len(samples) % FRAME == 0
    return [samples[i] for i in range(0, len(samples), FRAME)]


def stem_of(result, label):
    [stem] = [stem for stem in result.recording.stems() if stem.stem_name == label]
    return stem


def assert_whole_stem(result, label, emitted):
    """A successful stop and a complete recording whose stem holds exactly the `emitted` frames."""
    assert result.success, [(f.operation, f.error_class) for f in result.terminal_event.failures()]
    assert result.recording.complete is True, result.recording.errors()
    stem = stem_of(result, label)
    assert (stem.frames_written_total, stem.stale_frames_total) == (len(emitted), 0)
    return stem


def push(inputs, count):
    """Writes `count` frames to each input in turn, retrying while an input is full."""
    for index in range(count):
        for offset, inp in enumerate(inputs):
            write_retrying(inp, frame(index + 1 + 500 * offset), deadline_s=30.0)


@pytest.mark.parametrize("pattern", [(2,), (3,), (1, 0, 2)], ids=["two-per-input", "three-per-input", "1-0-2"])
def test_every_frame_an_operator_emits_is_recorded_in_emission_order(tmp_path, pattern):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    register(session, "repeat", repeating(pattern))
    inp.output.through("repeat", [], "in", "out").reenter_audio().record("out")
    running = session.start()
    try:
        push([inp], PUSHED)
    finally:
        result = running.stop()
    emitted = [float(i + 1) + 1000.0 * j for i in range(PUSHED) for j in range(pattern[i % len(pattern)])]
    assert len(emitted) == {(2,): 400, (3,): 600, (1, 0, 2): 199}[tuple(pattern)]
    stem = assert_whole_stem(result, "out", emitted)
    assert recorded_frames(result, "out") == emitted
    # The stem's count of discontinuities is the number of records it lists.
    assert stem.discontinuities_total == len(stem.discontinuities())


def test_two_inputs_into_one_many_port_are_both_recorded_whole(tmp_path):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    left, right = session.audio_input(48000, 1), session.audio_input(48000, 1)
    register(session, "join", repeating((1,)), multiplicity="many")
    join = session.operator("join", [])
    left.output.connect(join.input("in"))
    right.output.connect(join.input("in"))
    join.output("out").reenter_audio().record("out")
    running = session.start()
    try:
        push([left, right], PUSHED)
    finally:
        result = running.stop()
    emitted = [float(i + 1 + 500 * side) for i in range(PUSHED) for side in (0, 1)]
    assert_whole_stem(result, "out", emitted)
    assert sorted(recorded_frames(result, "out")) == sorted(emitted)


def test_a_diamond_of_operators_records_what_both_branches_emit(tmp_path):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    register(session, "a", repeating((1,)))
    register(session, "b", type("Shift", (Repeat,), {"process": lambda self, port, envelope: [
        _OperatorEmission.audio(array.array("f", [s + 2000.0 for s in samples_of(envelope)]), PCM)]}))
    session.register_operator_provider(
        _OperatorManifest("c", [pcm_port("left", "input"), pcm_port("right", "input")], [pcm_port("out", "output")]),
        FactoryOf(repeating((1,))))
    branches = [inp.output.through(operator_id, [], "in", "out") for operator_id in ("a", "b")]
    joined = session.operator("c", [])
    for branch, port in zip(branches, ("left", "right")):
        branch.connect(joined.input(port))
    joined.output("out").reenter_audio().record("out")
    running = session.start()
    try:
        push([inp], PUSHED)
    finally:
        result = running.stop()
    emitted = [float(i + 1) + shift for i in range(PUSHED) for shift in (0.0, 2000.0)]
    assert_whole_stem(result, "out", emitted)
    assert sorted(recorded_frames(result, "out")) == sorted(emitted)


class Copy(QuietOperator):
    def process(self, port, envelope):
        return [_OperatorEmission.audio(samples_of(envelope), PCM)]


def microphone_framing(buffer_frames, cycles, lost):
    """What the microphone's frames of FRAME samples are, as the test told the host to run it:
    `cycles` cycles of `buffer_frames` samples each, those in `lost` lost (the device's own gaps).
    A gap keeps the frame it falls in: once the next cycle arrives, the samples it is missing become
    silence at their place, as far as the frame reaches; a frame that fills so ends there, and the
    arriving cycle starts the next one at its own time. The stop completes the last partial frame
    with silence. Returns the frames complete after each cycle, the frames at the stop, and the
    silence (in samples) between one frame and the next wherever that is not nothing."""
    starts, complete = [], []
    start, pending, missing = 0, 0, 0  # the frame being filled: where it starts, its samples so far
    for cycle in range(cycles):
        if cycle in lost:
            missing += buffer_frames
        else:
            if missing and pending:
                silence = min(missing, FRAME - pending)
                pending += silence
                if pending == FRAME:
                    starts.append(start)
                    pending = 0
            if missing and not pending:
                start = cycle * buffer_frames
            missing = 0
            pending += buffer_frames
            while pending >= FRAME:
                starts.append(start)
                start, pending = start + FRAME, pending - FRAME
        complete.append(len(starts))
    at_stop = starts + ([start] if pending else [])
    gaps = [later - (earlier + FRAME) for earlier, later in zip(at_stop, at_stop[1:]) if later > earlier + FRAME]
    return complete, len(at_stop), gaps


@pytest.fixture
def manual_microphone(vhost):
    """A ramp microphone, the default input, with its own cycle length, on the manual clock."""
    def add(buffer_frames):
        host_command(vhost, cmd="add_microphone", uid="mic-gaps", name="mic-gaps", input_device_id="GAPS-UID",
                     buffer_frames=buffer_frames, signal=dict(kind="ramp"),
                     formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")])
        host_command(vhost, cmd="set_default_input", uid="mic-gaps")
        host_command(vhost, cmd="use_manual_clock", start_ns=1_000_000_000)
    host_command(vhost, cmd="reset")
    yield add
    host_command(vhost, cmd="use_real_clock")
    host_command(vhost, cmd="reset")


def gap_samples(stem):
    """The silence each timestamp gap of a stem holds, in samples, in the stem's order."""
    return [round(48000 * (gap.timestamp_end_ns - gap.timestamp_start_ns) / 1e9)
            for gap in stem.discontinuities() if gap.kind == "timestamp-gap"]


@pytest.mark.parametrize("buffer_frames, cycles, lost", [
    (FRAME, 60, {10, 25, 26, 27, 40}),
    (FRAME // 2, 120, {21, 40, 61, 62, 80, 99}),
], ids=["cycles-of-one-frame", "cycles-of-half-a-frame"])
def test_a_captures_gaps_are_the_same_silence_in_an_operators_stem(manual_microphone, vhost, tmp_path,
                                                                    buffer_frames, cycles, lost):
    manual_microphone(buffer_frames)
    complete, frames, gaps = microphone_framing(buffer_frames, cycles, lost)
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    register(session, "copy", Copy)
    mic = session.capture(Source.microphone_default())
    mic.record("mic")
    mic.through("copy", [], "in", "out").reenter_audio().record("derived")
    running = session.start()
    try:
        for cycle in range(cycles):
            if cycle in lost:
                host_command(vhost, cmd="inject_stream_fault", uid="mic-gaps", fault="lost_cycle")
            host_command(vhost, cmd="advance_clock", duration_ns=buffer_frames * 1_000_000_000 // 48000)
            # Each frame reaches both stems before the next cycle: nothing is lost on the way.
            wait_until(lambda: [route.frames_delivered_total for route in running.metrics().routes]
                       == [complete[cycle]] * 2)
    finally:
        result = running.stop()
    assert result.success and result.recording.complete, result.recording.errors()
    silence = sum(gaps)
    for label in ("mic", "derived"):
        stem = stem_of(result, label)
        assert (stem.frames_written_total, stem.stale_frames_total) == (frames, 0), label
    # The microphone's stem records each of the device's gaps whole, the silence in its frames
    # included; the operator's stem has that silence in the frames it took, and records what it
    # placed between them.
    runs = []
    for cycle in sorted(lost):
        if cycle - 1 in lost:
            runs[-1] += buffer_frames
        else:
            runs.append(buffer_frames)
    assert gap_samples(stem_of(result, "mic")) == runs
    assert gap_samples(stem_of(result, "derived")) == gaps
    samples = {label: wav_samples(pathlib.Path(result.recording.session_directory) / "stems" / f"{label}.wav")
               for label in ("mic", "derived")}
    assert len(samples["mic"]) == frames * FRAME + silence
    assert samples["derived"] == samples["mic"]


class ByteSource:
    """Emits `count` byte items as fast as it is asked, pausing after every `burst` of them."""

    def __init__(self, count, burst):
        self.count, self.burst, self.sent = count, burst, 0

    def prepare(self, context):
        pass

    def next(self, cancellation):
        if self.sent == self.count:
            return None
        if self.burst and self.sent and self.sent % self.burst == 0:
            time.sleep(0.05)
        self.sent += 1
        return _SourceEmission.bytes("out", self.sent.to_bytes(2, "little"), BINARY)

    def close(self):
        pass


class BytesToPcm(QuietOperator):
    def process(self, port, envelope):
        return [_OperatorEmission.audio(frame(int.from_bytes(envelope.bytes, "little")), PCM)]


@pytest.mark.parametrize("count, burst", [(100, 0), (300, 64)], ids=["full-speed", "bursts-of-64"])
def test_a_full_speed_typed_source_loses_no_item_at_an_operator_input(tmp_path, count, burst):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    session.register_source_provider(_SourceManifest("io.example.source.bytes.v1", [binary_port("out", "output")]),
                                     type("Factory", (), {"validate_config": lambda self, config: None,
                                                          "create": lambda self, config: ByteSource(count, burst)})())
    session.register_operator_provider(
        _OperatorManifest("to_pcm", [binary_port("in", "input")], [pcm_port("out", "output")]), FactoryOf(BytesToPcm))
    source = session.source("io.example.source.bytes.v1", {})
    source.output("out").through("to_pcm", [], "in", "out").reenter_audio().record("out")
    running = session.start()
    try:
        deadline = time.monotonic() + 30
        while running.metrics().operators[0].worker.processed_total < count and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        result = running.stop()
    emitted = [float(i + 1) for i in range(count)]
    assert_whole_stem(result, "out", emitted)
    assert recorded_frames(result, "out") == emitted
