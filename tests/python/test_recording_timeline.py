"""Recordings from a session's start to its stop: the session directory is taken at start, a captured
stem records what its capture delivers, an operator's flush output and frames pushed before the
start reach the WAV file whole and in order."""

import array
import ctypes
import json
import pathlib
import re
import random
import time

import pytest

from conftest import (FactoryOf, QuietOperator, host_command, manual_clock, ramp_level_runs, run_child,
                      wav_chunks, wav_samples, write_retrying)
from tindervox._native import Session, Source, _MediaCaps, _OperatorEmission, _OperatorManifest, _PortSpec, _SignalSpec

PCM = _SignalSpec("pcm-audio")
FRAME = 480  # 10 ms at 48 kHz


def frame_of(index):
    """Frame `index`: values no other frame holds, exact in 32-bit floats."""
    return array.array("f", [(index * FRAME + k) / 1024 for k in range(FRAME)])


def wav_rate_and_channels(path):
    fmt = wav_chunks(path)[b"fmt "]
    return int.from_bytes(fmt[4:8], "little"), int.from_bytes(fmt[2:4], "little")


def recorded(result, label):
    """The stem's manifest entry and its WAV file, after checking that the stop told the truth."""
    assert result.success is True
    recording = result.recording
    assert (recording.complete, recording.state) == (True, "complete")
    manifest = json.loads(pathlib.Path(recording.manifest_path).read_text())
    [entry] = [stem for stem in manifest["stems"] if stem["label"] == label]
    return entry, pathlib.Path(recording.session_directory) / entry["wav_path"]


def expect_frames(path, count):
    samples = wav_samples(path)
    expected = array.array("f")
    for index in range(count):
        expected += frame_of(index)
    assert len(samples) == len(expected), f"{len(samples) // FRAME} frames of {count}"
    assert samples == expected


def start_error(session):
    with pytest.raises(RuntimeError) as raised:
        session.start()
    return str(raised.value)


# ---- the session directory, taken at start ----

@pytest.mark.parametrize("where", ["a file", "below a file", "proc"])
def test_a_recording_root_that_cannot_hold_a_recording_refuses_the_start(tmp_path, where):
    blocker = tmp_path / "taken"
    blocker.write_text("not a directory")
    root, named = {
        "a file": (blocker, blocker),
        "below a file": (blocker / "recordings", blocker),
        "proc": (pathlib.Path("/proc/tindervox-recordings/root"), pathlib.Path("/proc/tindervox-recordings")),
    }[where]
    session = Session(frame_duration_ms=10, recording_root=root)
    session.audio_input(48000, 1).output.record("pushed")
    message = start_error(session)
    assert message.startswith("[session.endpoint_start_failed] "), message
    assert "I/O error: " in message and str(named) in message, message
    assert blocker.read_text() == "not a directory"


def test_a_start_that_is_rolled_back_removes_the_directories_it_created(tmp_path, vhost):
    host_command(vhost, cmd="reset")
    try:
        root = tmp_path / "made" / "by" / "start"
        session = Session(recording_root=root)
        # The capture opens after the recording has taken its directory, and fails.
        stem = session.capture(Source.microphone_id("NO-SUCH-UID"))
        stem.record("mic")
        start_error(session)
        assert list(tmp_path.iterdir()) == []
    finally:
        host_command(vhost, cmd="reset")


# ---- a captured stem records what the capture delivers ----

@pytest.mark.parametrize("rate, channels", [(44100, 1), (44100, 2), (48000, 2)])
def test_a_captured_stem_records_at_48_khz_whatever_the_sessions_format(microphones, tmp_path, rate, channels):
    session = Session(sample_rate_hz=rate, channels=channels, recording_root=tmp_path)
    session.capture(Source.microphone_default()).record("mic")
    running = session.start()
    try:
        time.sleep(0.3)
    finally:
        result = running.stop()
    entry, wav = recorded(result, "mic")
    assert (entry["sample_rate_hz"], entry["channels"], entry["finalization_state"]) == (48000, 1, "complete")
    assert entry["written_frames"] > 0
    assert wav_rate_and_channels(wav) == (48000, 1)
    assert len(wav_samples(wav)) == entry["written_frames"] * 960


def test_a_session_records_its_microphone_whatever_the_host_clock_did_before_it(tmp_path):
    # Two sessions in one process of their own, on the manual clock. Between them the host clock
    # stands still while the session clock moves on a second: the second session's microphone runs
    # on a host clock well behind where the first session left it, and still records every frame.
    code = "\n".join([
        "import ctypes, json, sys, time",
        "from tindervox._native import Session, Source",
        "vhost = ctypes.CDLL('libtindervox-vhost.so')",
        "def command(**fields):",
        "    reply = ctypes.create_string_buffer(1 << 16)",
        "    vhost.tdvtest_command(json.dumps(fields).encode(), reply, len(reply))",
        "    assert json.loads(reply.value)['ok'], reply.value",
        "command(cmd='add_microphone', uid='mic', name='mic', input_device_id='MIC-UID', buffer_frames=480,",
        "        formats=[dict(sample_rate_hz=48000, channels=1, sample_format='f32')], signal=dict(kind='ramp'))",
        "command(cmd='set_default_input', uid='mic')",
        "command(cmd='use_manual_clock', start_ns=1_000_000_000)",
        "def record(root, cycles):",
        "    session = Session(frame_duration_ms=10, recording_root=root)",
        "    session.capture(Source.microphone_default()).record('mic')",
        "    running = session.start()",
        "    try:",
        "        for cycle in range(cycles):",
        "            command(cmd='advance_clock', duration_ns=10_000_000)",
        "            deadline = time.monotonic() + 10",
        "            while running.metrics().routes[0].frames_delivered_total <= cycle:",
        "                assert time.monotonic() < deadline, 'the recording did not take the frame'",
        "                time.sleep(0.001)",
        "    finally:",
        "        result = running.stop()",
        "    [stem] = result.recording.stems()",
        "    return [stem.frames_written_total, stem.stale_frames_total, result.recording.complete]",
        "first = record(sys.argv[1], 20)",
        "time.sleep(1.0)",
        "print(json.dumps([first, record(sys.argv[2], 20)]))",
    ])
    child = run_child(code, str(tmp_path / "first"), str(tmp_path / "second"))
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [[20, 0, True], [20, 0, True]]


class Copying(QuietOperator):
    """Emits each input unchanged."""

    def process(self, port, envelope):
        samples = array.array("f")
        samples.frombytes(envelope.audio.samples_f32le)
        return [_OperatorEmission.audio(samples, PCM)]


def ramp(samples):
    """The simulated microphone's first `samples` samples, as float32 holds them."""
    return array.array("f", [((n % 65536) - 32768) / 32768.0 for n in range(samples)])


def test_a_slow_start_keeps_what_the_microphone_delivered_from_the_sessions_origin(vhost, tmp_path):
    """An operator's factory takes half a second, while the microphone delivers 48 frames of audio on
    the manual clock (which stood still from before the start until then): the microphone's stem and
    the operator's copy of it both begin at the session's origin with the device's first sample and
    hold the ramp unbroken to the last buffer; the stop succeeds. The device's buffers are 40 ms
    long, so that the hand-off to the capture's reader holds 400 ms of them on a busy machine."""
    buffer, buffer_ns = 4 * FRAME, 40_000_000
    host_command(vhost, cmd="reset")
    host_command(vhost, cmd="add_microphone", uid="mic", name="mic", input_device_id="MIC-UID", buffer_frames=buffer,
                 formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")], signal=dict(kind="ramp"))
    host_command(vhost, cmd="set_default_input", uid="mic")

    def deliver(buffers):
        for _ in range(buffers):
            host_command(vhost, cmd="advance_clock", duration_ns=buffer_ns)
            time.sleep(buffer_ns / 1e9)

    class SlowFactory(FactoryOf):
        def create(self, config):
            deliver(12)
            return super().create(config)

    port = lambda name, direction: _PortSpec(name, direction, PCM, _MediaCaps("audio-pcm", None, 48000, FRAME, "mono"),
                                             "one", True)
    try:
        with manual_clock(vhost):
            session = Session(frame_duration_ms=10, recording_root=tmp_path)
            session.register_operator_provider(_OperatorManifest("copy", [port("in", "input")], [port("out", "output")]),
                                               SlowFactory(Copying))
            mic = session.capture(Source.microphone_default())
            mic.record("mic")
            mic.through("copy", [], "in", "out").reenter_audio().record("copy")
            running = session.start()
            try:
                deliver(5)
                [stream] = host_command(vhost, cmd="snapshot")["input_streams"]
            finally:
                result = running.stop()
            assert stream["callbacks_total"] == 17
    finally:
        host_command(vhost, cmd="reset")
    manifest = json.loads(pathlib.Path(result.recording.manifest_path).read_text())
    assert result.success and result.recording.complete, (result.recording.errors(), manifest["errors"])
    for label in ("mic", "copy"):
        entry, wav = recorded(result, label)
        assert entry["first_timestamp_ns"] == 0, (label, entry["first_timestamp_ns"])
        samples = wav_samples(wav)
        assert len(samples) == 17 * buffer, (label, len(samples) // FRAME)
        assert samples == ramp(17 * buffer), (label, ramp_level_runs(samples)[:4])


# ---- an operator's flush output ----

class Doubler(QuietOperator):
    """Emits each input doubled, and at flush one more frame: the last input tripled."""

    def __init__(self):
        self.last = None

    def process(self, port, envelope):
        samples = array.array("f")
        samples.frombytes(envelope.audio.samples_f32le)
        self.last = samples
        return [_OperatorEmission.audio(array.array("f", [s * 2 for s in samples]), PCM)]

    def flush(self):
        return [_OperatorEmission.audio(array.array("f", [s * 3 for s in self.last]), PCM)]


def test_what_an_operator_emits_at_flush_is_recorded_after_its_other_output(tmp_path):
    frames = 10
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    port = lambda name, direction: _PortSpec(name, direction, PCM, _MediaCaps("audio-pcm", None, 48000, FRAME, "mono"),
                                             "one", True)
    session.register_operator_provider(_OperatorManifest("doubler", [port("in", "input")], [port("out", "output")]),
                                       FactoryOf(Doubler))
    inp = session.audio_input(48000, 1)
    inp.output.through("doubler", [], "in", "out").reenter_audio().record("doubled")
    running = session.start()
    try:
        for index in range(frames):
            write_retrying(inp, frame_of(index))
            time.sleep(0.01)
    finally:
        result = running.stop()
    _, wav = recorded(result, "doubled")
    expected = array.array("f")
    for index in range(frames):
        expected += array.array("f", [s * 2 for s in frame_of(index)])
    expected += array.array("f", [s * 3 for s in frame_of(frames - 1)])
    samples = wav_samples(wav)
    assert len(samples) == len(expected), f"{len(samples) // FRAME} frames of {frames + 1}"
    assert samples == expected


# ---- frames pushed before the start ----

@pytest.mark.parametrize("early, wait_s, paced", [(3, 0.2, 5), (1, 0.5, 100)])
def test_frames_written_before_the_start_are_recorded_with_those_after_it(tmp_path, early, wait_s, paced):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    inp.output.record("early")
    for index in range(early):
        inp.try_write(frame_of(index))
    time.sleep(wait_s)
    running = session.start()
    try:
        began = time.monotonic()
        for index in range(early, early + paced):
            time.sleep(max(0.0, began + (index - early) * 0.01 - time.monotonic()))
            write_retrying(inp, frame_of(index))
    finally:
        result = running.stop()
    entry, wav = recorded(result, "early")
    assert (entry["written_frames"], entry["stale_frames"]) == (early + paced, 0)
    expect_frames(wav, early + paced)


# ---- a captured stem on the real clock: every gap at its place, to the sample ----

@pytest.mark.parametrize("buffer_frames, latency_frames", [(480, 0), (512, 480), (441, 4800)],
                         ids=["one-frame-cycles", "512-cycles-10-ms-latency", "441-cycles-100-ms-latency"])
def test_a_captured_stem_on_the_real_clock_places_every_gap_to_the_sample(vhost, tmp_path, buffer_frames,
                                                                          latency_frames):
    """Callbacks run late on the real clock (a thread wakes when it can); the device's own capture
    instants place its audio. A lost cycle every 150 ms leaves silence of exactly the samples the
    ramp skips across it, whatever the engine lost besides on a busy machine; the device's latency
    fails nothing: what it captured before the session began is not the session's."""
    host_command(vhost, cmd="reset")
    host_command(vhost, cmd="add_microphone", uid="mic-late", name="mic-late", input_device_id="LATE-UID",
                 buffer_frames=buffer_frames, latency_frames=latency_frames, signal=dict(kind="ramp"),
                 formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")])
    host_command(vhost, cmd="set_default_input", uid="mic-late")
    try:
        session = Session(frame_duration_ms=10, recording_root=tmp_path)
        session.capture(Source.microphone_default()).record("mic")
        running = session.start()
        try:
            for _ in range(12):
                time.sleep(0.15)
                host_command(vhost, cmd="inject_stream_fault", uid="mic-late", fault="lost_cycle")
            time.sleep(0.1)
        finally:
            result = running.stop()
    finally:
        host_command(vhost, cmd="reset")
    assert not [error for error in result.recording.errors() if "stale" in error], result.recording.errors()
    manifest = json.loads(pathlib.Path(result.recording.manifest_path).read_text())
    [entry] = manifest["stems"]
    runs = ramp_level_runs(wav_samples(pathlib.Path(result.recording.session_directory) / entry["wav_path"]))
    assert len(runs) >= 2, "the lost cycles left no gap"
    skipped_total = 0
    for (level, at, length), (next_level, next_at, _) in zip(runs, runs[1:]):
        silence = next_at - (at + length)
        skipped = (next_level - (level + length)) % 65536
        assert silence == skipped, f"a gap of {skipped} samples at {at + length} holds {silence} samples of silence"
        skipped_total += skipped
    # The device lost its 12 cycles; anything the ramp skips beyond them the engine lost on a busy
    # machine, and only then may the stop fail, with the microphone's stem counting the loss.
    engine_lost = skipped_total - 12 * buffer_frames
    assert engine_lost >= 0, f"the ramp skips {skipped_total} samples, less than the 12 cycles the device lost"
    if engine_lost == 0:
        assert result.success and result.recording.complete, result.recording.errors()
    else:
        errors = result.recording.errors()
        assert not result.success and errors, (engine_lost, errors)
        assert all(re.match(r"stem 'mic' (?:missed|dropped) \d+ frames", error) for error in errors), errors


@pytest.mark.parametrize("buffer_frames, latency_frames", [(480, 0), (512, 480), (441, 4800), (64, 0), (2048, 0)],
                         ids=["one-frame-cycles", "512-cycles-10-ms-latency", "441-cycles-100-ms-latency",
                              "64-cycles", "2048-cycles"])
def test_a_captured_stem_whose_callbacks_run_late_places_every_gap_to_the_sample(vhost, tmp_path, buffer_frames,
                                                                                 latency_frames):
    """The device calls back late against its schedule, by up to two and a half periods (the cycles
    due meanwhile follow at once, as from a thread woken late), on the manual clock, which the test
    moves on about as fast as real time; it loses a cycle now and then. Its capture instants place
    its audio: the silence of each gap is exactly the samples the ramp skips across it, and those
    are the samples of the cycles the device lost there, or of whole buffers the engine lost and
    counted (a reader starved on a busy machine); nothing is stale."""
    rate, start_ns = 48000, 1_000_000_000
    rng = random.Random(buffer_frames)
    host_command(vhost, cmd="reset")
    host_command(vhost, cmd="add_microphone", uid="mic-late", name="mic-late", input_device_id="LATE-UID",
                 buffer_frames=buffer_frames, latency_frames=latency_frames, signal=dict(kind="ramp"),
                 formats=[dict(sample_rate_hz=rate, channels=1, sample_format="f32")])
    host_command(vhost, cmd="set_default_input", uid="mic-late")
    host_command(vhost, cmd="use_manual_clock", start_ns=start_ns)

    def deadline(cycle):
        return start_ns + ((cycle + 1) * buffer_frames * 1_000_000_000 + rate // 2) // rate

    period_ns = deadline(1) - deadline(0)
    # Positions below 65536: each ramp level is one device sample.
    cycles = min(int(1.2 * rate / buffer_frames), 60000 // buffer_frames)
    lost, fired, now, late_until = set(), 0, start_ns, 0
    try:
        for attempt in range(3):
            session = Session(frame_duration_ms=10, recording_root=tmp_path)
            session.capture(Source.microphone_default()).record("mic")
            try:
                running = session.start()
                break
            except RuntimeError as error:
                # A machine busy enough may keep the runtime worker from getting ready in time:
                # the start says so, nothing ran, and the device never called back.
                if attempt == 2 or not str(error).startswith("[session.runtime_start_failed]"):
                    raise
        began = time.monotonic()
        try:
            while fired < cycles:
                if fired % 11 == 5:
                    host_command(vhost, cmd="inject_stream_fault", uid="mic-late", fault="lost_cycle")
                    lost.add(fired)
                late_ns = int(period_ns * rng.uniform(0.0, 2.5))
                host_command(vhost, cmd="inject_stream_fault", uid="mic-late", fault="late_callback", ns=late_ns)
                late_until = max(late_until, deadline(fired) + late_ns)
                target = max(deadline(fired), late_until)
                time.sleep(max(0.0, began + (target - start_ns) / 1e9 - time.monotonic()))
                host_command(vhost, cmd="advance_clock", duration_ns=target - now)
                now = target
                while deadline(fired) <= now:
                    fired += 1
        finally:
            result = running.stop()
    finally:
        host_command(vhost, cmd="use_real_clock")
        host_command(vhost, cmd="reset")
    errors = result.recording.errors()
    assert not [error for error in errors if "stale" in error], errors
    assert lost, "the device lost no cycle"
    manifest = json.loads(pathlib.Path(result.recording.manifest_path).read_text())
    [entry] = manifest["stems"]
    runs = ramp_level_runs(wav_samples(pathlib.Path(result.recording.session_directory) / entry["wav_path"]))
    # The ramp's zero, at level 32768, cannot be told from silence at a gap's edge.
    edge = lambda level: 32768 if level == 32769 else level
    engine_lost, kept = 0, set()
    for (level, at, length), (next_level, next_at, _) in zip(runs, runs[1:]):
        silence = next_at - (at + length)
        skipped = (next_level - (level + length)) % 65536
        assert silence == skipped, f"a gap of {skipped} samples at {at + length} holds {silence} samples of silence"
        # The cycles the device lost there, or samples the engine lost (a reader or a writer
        # starved on a busy machine), counted.
        first, end = edge(level + length), edge(next_level)
        engine_lost += not (first % buffer_frames == 0 and end % buffer_frames == 0 and all(
            cycle in lost for cycle in range(first // buffer_frames, end // buffer_frames)))
    for index, (level, _, length) in enumerate(runs):
        end = edge(level + length) if index + 1 < len(runs) else level + length
        kept.update(range(edge(level) // buffer_frames, (end - 1) // buffer_frames + 1))
    # No cycle the device lost after the first sample kept is in the file; the file ends with the
    # device's last sample, or what follows was lost and counted.
    assert not kept & {cycle for cycle in lost if cycle > runs[0][0] // buffer_frames}
    end = runs[-1][0] + runs[-1][2]
    engine_lost += any(cycle not in lost for cycle in range(-(-end // buffer_frames), fired))
    if engine_lost:
        assert errors and not result.success, errors
    else:
        assert result.success and result.recording.complete, errors
