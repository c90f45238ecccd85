"""A microphone keeps its device's own time: a device whose clock runs off the host's fills its stem
with every sample it delivered, in order, and a lost cycle leaves exactly its samples of silence;
every run of silence a device's gap puts in a WAV has its "timestamp_gap" record, which is on disk
before the WAV's header covers any of that silence, whatever kills the process."""

import array
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import delivered_buffers, host_command, ramp_level_runs, subprocess_env, wait_until, wav_samples

RATE = 48000
START_NS = 1_000_000_000
UID = "mic-clock"


def silences(runs):
    """The runs of silence between the ramp's runs, as (where, length)."""
    return [(at + length, next_at - (at + length)) for (_, at, length), (_, next_at, _) in zip(runs, runs[1:])]


def device_deadline(cycle, buffer_frames, ppm):
    """When the device's `cycle` (from 0) calls back on the host's clock: its frames take a
    millionth `ppm` times less of the host's time than at its nominal rate."""
    per_second = RATE * (1_000_000 + ppm)
    return START_NS + ((cycle + 1) * buffer_frames * 1_000_000_000 * 1_000_000 + per_second // 2) // per_second


def add_microphone(vhost, buffer_frames, ppm=0):
    host_command(vhost, cmd="reset")
    host_command(vhost, cmd="add_microphone", uid=UID, name=UID, input_device_id="CLOCK-UID",
                 buffer_frames=buffer_frames, clock_offset_ppm=ppm, signal=dict(kind="ramp"),
                 formats=[dict(sample_rate_hz=RATE, channels=1, sample_format="f32")])
    host_command(vhost, cmd="set_default_input", uid=UID)
    host_command(vhost, cmd="use_manual_clock", start_ns=START_NS)


def record_on_the_manual_clock(vhost, tmp_path, buffer_frames, frame_ms, cycles, lost, ppm=0, real_time=False):
    """Records the microphone for `cycles` of its cycles, losing those in `lost`, moving the manual
    clock on no faster than the session takes the device's audio (and, `real_time`, than real
    time: where many gaps put silence in the frames, their count no longer tells how much of the
    device's audio the session has taken); the stop's result, the stem's manifest entry and its
    directory."""
    from tindervox._native import Session, Source
    add_microphone(vhost, buffer_frames, ppm)
    frame_samples = RATE * frame_ms // 1000
    try:
        session = Session(frame_duration_ms=frame_ms, recording_root=tmp_path)
        session.capture(Source.microphone_default()).record("mic")
        running = session.start()
        fired, now = 0, START_NS
        # A step of at most four cycles, of one below 480 samples: with a frame's worth besides
        # that the session may not have taken yet, never more than the hand-off holds. A lost
        # cycle begins a step, so that the fault takes that cycle.
        step = 4 if buffer_frames >= 480 else 1
        began = time.monotonic()
        try:
            while fired < cycles:
                if fired in lost:
                    host_command(vhost, cmd="inject_stream_fault", uid=UID, fault="lost_cycle")
                upto = min([cycles, fired + step] + [cycle for cycle in lost if cycle > fired])
                target = device_deadline(upto - 1, buffer_frames, ppm)
                host_command(vhost, cmd="advance_clock", duration_ns=target - now)
                now, fired = target, upto
                if real_time:
                    time.sleep(max(0.0, began + (now - START_NS) / 1e9 - time.monotonic()))
                made = (delivered_buffers(vhost) * buffer_frames) // frame_samples
                wait_until(lambda: running.metrics().routes[0].frames_delivered_total >= made - 1)
        finally:
            result = running.stop()
    finally:
        host_command(vhost, cmd="use_real_clock")
        host_command(vhost, cmd="reset")
    manifest = json.loads(pathlib.Path(result.recording.manifest_path).read_text())
    [entry] = manifest["stems"]
    return result, entry, pathlib.Path(result.recording.session_directory)


def gap_records(directory, stem=None):
    """The "timestamp_gap" records in order: of the recording, or, as a stem writes them while it
    runs, of the stem `stem`."""
    name = "discontinuities.jsonl" if stem is None else f".discontinuities-{stem}.jsonl"
    records = [json.loads(line) for line in (directory / "events" / name).read_text().splitlines()]
    return [record for record in records if record["kind"] == "timestamp_gap"]


@pytest.mark.parametrize("ppm", [500, -500])
def test_a_drifting_device_fills_its_stem_with_every_sample_and_a_lost_cycle_with_its_own(vhost, tmp_path, ppm):
    """Forty seconds of a device 500 ppm fast or slow against the host, one cycle lost after half a
    minute: the stem holds every sample the device delivered in order, as many more or fewer than
    the clock's forty seconds hold as the device's clock ran off, and exactly the lost cycle's 480
    samples of silence where it was."""
    buffer_frames, cycles, lost = 480, 4000, 3000
    result, entry, directory = record_on_the_manual_clock(vhost, tmp_path, buffer_frames, 10, cycles, {lost}, ppm)
    assert result.success and result.recording.complete, result.recording.errors()
    samples = wav_samples(directory / entry["wav_path"])
    runs = ramp_level_runs(samples)
    # The device's first sample the stem kept; the ramp's levels tell it, the session having begun
    # within the first second of the device's audio.
    first = runs[0][0]
    assert first < RATE
    # Every sample the device delivered to the last is in the stem: as many more (fewer) than the
    # session's clock counts for the time they span as the device's clock runs fast (slow).
    assert len(samples) == cycles * buffer_frames - first
    # From the first cycle's end to the last one's: the samples between, and the session clock's.
    clock_samples = RATE * (device_deadline(cycles - 1, buffer_frames, ppm) - device_deadline(
        0, buffer_frames, ppm)) / 1e9
    spanned = (cycles - 1) * buffer_frames
    assert (spanned - clock_samples) * ppm > 0 and abs(spanned - clock_samples) > 900
    # The lost cycle, exactly, at its place; the ramp unbroken before and after it.
    assert silences(runs) == [(lost * buffer_frames - first, buffer_frames)]
    assert [(level, at) for level, at, _ in runs] == [(first, 0),
                                                      (((lost + 1) * buffer_frames) % 65536,
                                                       (lost + 1) * buffer_frames - first)]
    [record] = gap_records(directory)
    assert round(RATE * (record["timestamp_end_ns"] - record["timestamp_start_ns"]) / 1e9) == buffer_frames
    assert round(RATE * (record["timestamp_start_ns"] - entry["first_timestamp_ns"]) / 1e9) == \
        lost * buffer_frames - first


@pytest.mark.parametrize("buffer_frames", [512, 480, 256])
def test_every_run_of_silence_a_devices_gaps_leave_has_its_whole_record(vhost, tmp_path, buffer_frames):
    """Forty cycles lost, one every thirteenth, in buffers that fit 20 ms frames in any phase:
    inside a frame, across a frame's end, at a frame's start. Each leaves one run of silence of its
    buffer's samples, and one "timestamp_gap" record that converts back to all of it, at its place."""
    # Away from the ramp's own zero (level 32768), which cannot be told from silence at a gap's edge.
    lost = set([cycle for cycle in range(20, 1000, 13)
                if 32768 not in ((cycle * buffer_frames) % 65536, ((cycle + 1) * buffer_frames) % 65536)][:40])
    cycles = max(lost) + 20
    result, entry, directory = record_on_the_manual_clock(vhost, tmp_path, buffer_frames, 20, cycles, lost,
                                                          real_time=True)
    assert result.success and result.recording.complete, result.recording.errors()
    runs = ramp_level_runs(wav_samples(directory / entry["wav_path"]))
    first = runs[0][0]
    expected = sorted((cycle * buffer_frames - first, buffer_frames) for cycle in lost)
    assert silences(runs) == expected
    told = sorted((round(RATE * (r["timestamp_start_ns"] - entry["first_timestamp_ns"]) / 1e9),
                   round(RATE * (r["timestamp_end_ns"] - r["timestamp_start_ns"]) / 1e9))
                  for r in gap_records(directory))
    assert told == expected


# A child that records the microphone on the manual clock, losing the cycles it is given, then
# holds the clock and reports "held"; the test kills it.
KILLED_CHILD = textwrap.dedent("""
    import ctypes, json, sys, time
    from tindervox._native import Session, Source
    vhost = ctypes.CDLL("libtindervox-vhost.so")

    def command(**fields):
        reply = ctypes.create_string_buffer(1 << 16)
        vhost.tdvtest_command(json.dumps(fields).encode(), reply, len(reply))
        answer = json.loads(reply.value)
        assert answer["ok"], answer
        return answer

    root, buffer_frames, cycles, lost = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
    command(cmd="add_microphone", uid="mic", name="mic", input_device_id="MIC-UID", buffer_frames=buffer_frames,
            formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")], signal=dict(kind="ramp"))
    command(cmd="set_default_input", uid="mic")
    command(cmd="use_manual_clock", start_ns=1_000_000_000)
    session = Session(frame_duration_ms=20, recording_root=root)
    session.capture(Source.microphone_default()).record("mic")
    running = session.start()
    # No faster than real time: with silence in many frames, their count alone does not tell how
    # much of the device's audio the session has taken.
    delivered, began = 0, time.monotonic()
    for cycle in range(cycles):
        time.sleep(max(0.0, began + cycle * buffer_frames / 48000 - time.monotonic()))
        if cycle in lost:
            command(cmd="inject_stream_fault", uid="mic", fault="lost_cycle")
        else:
            delivered += 1
        command(cmd="advance_clock", duration_ns=(buffer_frames * 1_000_000_000) // 48000 + 1)
        deadline = time.monotonic() + 10
        while running.metrics().routes[0].frames_delivered_total < delivered * buffer_frames // 960 - 1:
            assert time.monotonic() < deadline, "the session took no audio"
            time.sleep(0.001)
    print("held", flush=True)
    time.sleep(60)
""")


def test_a_kill_leaves_a_record_for_every_run_of_silence_under_the_header(tmp_path):
    """512-sample buffers in 20 ms frames, cycles lost all through the first second and around its
    end, where the header takes new sizes with the frame that completes a second of audio (with
    the session beginning on the first packet's first sample, that is the frame cycle 93's silence
    completes, and the clock stands still before the next one is); killed a second later, the
    process leaves a WAV whose header covers runs of silence (inside frames, across their ends, and
    the last one perhaps in part), each with its whole record on disk."""
    buffer_frames, cycles = 512, 98
    lost = list(range(7, 90, 9)) + [93, 95]
    child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, str(tmp_path), str(buffer_frames), str(cycles),
                              json.dumps(lost)], env=subprocess_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        assert line == "held\n", child.stderr.read() if child.poll() is not None else line
        # The stem's writer has long written what the session took.
        time.sleep(1.0)
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
    [directory] = [path for path in tmp_path.iterdir() if path.is_dir()]
    [wav] = list(directory.glob("**/*.wav"))
    raw = wav.read_bytes()
    data_at = raw.index(b"data") + 8
    declared = int.from_bytes(raw[data_at - 4:data_at], "little")
    covered = wav_samples_of(raw[data_at:data_at + declared])
    assert len(covered) >= RATE, "the header covers less than a second"
    runs = ramp_level_runs(covered)
    first = runs[0][0]
    # Every run of silence under the header, the one it ends in (cut there) included.
    under_header = silences(runs)
    end = runs[-1][1] + runs[-1][2]
    if end < len(covered):
        under_header.append((end, len(covered) - end))
    assert len(under_header) >= 10
    assert [(at + first) // buffer_frames for at, _ in under_header] == lost[:len(under_header)]
    records = gap_records(directory, "mic")
    assert len(records) >= len(under_header), (records, under_header)
    told = [round(RATE * (r["timestamp_end_ns"] - r["timestamp_start_ns"]) / 1e9) for r in records]
    assert told[:len(under_header)] == [buffer_frames] * len(under_header)
    assert all(length == buffer_frames for _, length in under_header[:-1])
    assert under_header[-1][1] <= buffer_frames
    starts = [r["timestamp_start_ns"] for r in records]
    for (at, _), (next_at, _), start, next_start in zip(under_header, under_header[1:], starts, starts[1:]):
        assert round(RATE * (next_start - start) / 1e9) == next_at - at


def wav_samples_of(data):
    samples = array.array("f")
    samples.frombytes(data[:len(data) // 4 * 4])
    return samples
