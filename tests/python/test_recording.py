"""What a recording leaves on disk and reports when things go wrong: a killed process, a stem that
fails part way (a replaced microphone, a file-size limit), a flaky microphone, an unplugged one, and
a file that cannot be written when the recording finishes."""

import ctypes
import json
import pathlib
import re
import signal
import struct
import subprocess
import sys
import time
from array import array

import pytest

from conftest import (HostPace, audio_end_s, check_ramp_stem, delivered_buffers, host_command, manual_clock, run_child, stop_failures, subprocess_env,
                      wait_until, write_retrying)
from tindervox._native import Session, Source

RATE = 48000
FRAME = 960  # samples of a 20 ms mono frame
BYTES_PER_SECOND = RATE * 4
HEADER = 68


@pytest.fixture
def microphones(microphones, vhost):
    """The shared microphones, on the manual clock."""
    with manual_clock(vhost):
        yield


def advance(vhost, seconds, step_ms=20):
    """Moves the simulated clock on by `seconds` in steps, in real time."""
    HostPace(vhost).advance(seconds, step_ms)


def wav_header_sizes(path):
    """The RIFF size and the data size the header declares."""
    head = path.read_bytes()[:HEADER]
    return struct.unpack_from("<I", head, 4)[0], struct.unpack_from("<I", head, 64)[0]


def fnv1a64(data):
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


def manifest_of(recording_root):
    [manifest] = pathlib.Path(recording_root).rglob("manifest.json")
    return manifest.parent, json.loads(manifest.read_text())


def expect_entry_matches_its_wav(session_dir, entry, frame=FRAME):
    """A stem's entry counts what its WAV holds: frames of `frame` samples, silence, size and
    checksum."""
    wav = session_dir / entry["wav_path"]
    data = wav.read_bytes()
    riff, declared = wav_header_sizes(wav)
    assert (riff, declared) == (len(data) - 8, len(data) - HEADER)
    assert entry["wav_bytes"] == len(data)
    assert entry["checksum"] == fnv1a64(data)
    samples = declared // 4
    assert entry["written_frames"] > 0
    assert entry["written_frames"] * frame + entry["silence_filled_samples"] == samples


def recorded_under_a_file_size_limit(tmp_path, limit, feed, report, rate=RATE, frame_duration_ms=20):
    """Runs a child that records one pushed stem while no file may grow past `limit` bytes: it
    feeds the input with the lines `feed` (`write_retrying(inp, frame)` writes one frame, retrying
    while the input is full), stops, and prints the JSON of the expression `report` (over
    `result`). Returns what it printed."""
    code = "\n".join([
        "import array, json, resource, signal, time",
        "from tindervox._native import Session",
        "def write_retrying(inp, frame):",
        "    while True:",
        "        try:",
        "            return inp.try_write(frame)",
        "        except RuntimeError as error:",
        "            if not str(error).startswith('[audio_input.full]'): raise",
        "            time.sleep(0.002)",
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)",
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))",
        f"session = Session(recording_root={str(tmp_path)!r}, sample_rate_hz={rate}, "
        f"frame_duration_ms={frame_duration_ms})",
        f"inp = session.audio_input({rate}, 1)",
        "inp.output.record('pushed')",
        "running = session.start()",
        *feed,
        "result = running.stop()",
        f"print(json.dumps({report}))",
    ])
    result = run_child(code)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def killed_while_recording(tmp_path, feed):
    """Runs a child that records one pushed stem, feeds it with the lines `feed` (which end once
    it is time to kill it), then SIGKILLs it; returns the path of the stem's WAV file."""
    wav = tmp_path / "session-1" / "stems" / "pushed.wav"
    code = "\n".join([
        "import array, pathlib, time",
        "from tindervox._native import Session",
        f"session = Session(recording_root={str(tmp_path)!r})",
        "inp = session.audio_input(48000, 1, frame_samples_per_channel=960)",
        "inp.output.record('pushed')",
        "running = session.start()",
        f"wav = pathlib.Path({str(wav)!r})",
        *feed,
        "print('ready', flush=True)",
        "time.sleep(60)",
    ])
    child = subprocess.Popen([sys.executable, "-c", code], env=subprocess_env(), stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(30)
        child.stdout.close()
    return wav


def test_a_killed_recording_leaves_a_header_that_covers_all_but_the_last_second(tmp_path):
    wav = killed_while_recording(tmp_path, [
        "frame = array.array('f', [0.25] * 960)",
        "began = time.monotonic()",
        "for index in range(150):",
        "    time.sleep(max(0.0, began + index * 0.02 - time.monotonic()))",
        "    inp.try_write(frame)",
        # Everything but what one write buffer holds has reached the file.
        "while not wav.exists() or wav.stat().st_size < 68 + 3 * 192000 - 8192: time.sleep(0.01)",
    ])
    on_disk = wav.stat().st_size - HEADER
    riff, declared = wav_header_sizes(wav)
    assert declared > 0
    assert riff == declared + HEADER - 8
    assert declared <= on_disk
    assert on_disk - declared <= 1.5 * BYTES_PER_SECOND


def test_a_process_killed_a_second_after_its_first_frame_leaves_a_valid_wav(tmp_path):
    wav = killed_while_recording(tmp_path, [
        "inp.try_write(array.array('f', [0.25] * 960))",
        "while not wav.exists(): time.sleep(0.01)",
        "time.sleep(1.0)",
    ])
    data = wav.read_bytes()
    assert len(data) >= HEADER
    assert (data[:4], data[8:16], data[60:64]) == (b"RIFF", b"WAVEfmt ", b"data")
    riff, declared = wav_header_sizes(wav)
    assert riff == declared + HEADER - 8
    assert declared <= len(data) - HEADER


def test_a_stem_ended_by_a_replaced_microphone_keeps_its_accounting(microphones, vhost, tmp_path):
    session = Session(recording_root=tmp_path)
    stem = session.capture(Source.microphone_default())
    stem.record("mic")
    running = session.start()
    try:
        advance(vhost, 1.0)
        running.replace_microphone_source(stem.id, Source.microphone_id("B-UID"))
        advance(vhost, 0.5)
    finally:
        result = running.stop()
    session_dir, manifest = manifest_of(tmp_path)
    [entry] = manifest["stems"]
    assert (manifest["state"], entry["finalization_state"]) == ("incomplete", "incomplete")
    assert "'mic'" in entry["error"]
    assert entry["source_id"] is not None
    expect_entry_matches_its_wav(session_dir, entry)
    assert manifest["errors"] and all("'mic'" in error for error in manifest["errors"])
    [outcome] = result.recording.stems()
    assert outcome.frames_written_total == entry["written_frames"]


def test_a_file_size_limit_keeps_the_failed_stems_accounting(tmp_path):
    limit = 68 + 60 * FRAME * 4 + 100  # room for a little over a second of audio
    state, frames_written, error, dropped = recorded_under_a_file_size_limit(tmp_path, limit, [
        "frame = array.array('f', [0.5] * 960)",
        "for _ in range(100):",
        "    write_retrying(inp, frame)",
        "    time.sleep(0.02)",
        "time.sleep(0.2)",
    ], "[result.recording.state, *[(s.frames_written_total, s.error, s.frames_dropped_total) "
       "for s in result.recording.stems()][0]]")
    session_dir, manifest = manifest_of(tmp_path)
    [entry] = manifest["stems"]
    assert (state, manifest["state"], entry["finalization_state"]) == ("incomplete", "incomplete", "incomplete")
    assert manifest["errors"] == [entry["error"]] == [error]
    assert error == f"stem 'pushed': WAV error: {session_dir / entry['wav_path']}: File too large"
    expect_entry_matches_its_wav(session_dir, entry)
    assert frames_written == entry["written_frames"]
    assert (session_dir / entry["wav_path"]).stat().st_size <= limit
    # Every frame reached the stem's edge; those that came after the stem failed count as dropped,
    # and so do those it took in but could not keep: the stem's counts add up to the 100.
    [destination] = [json.loads(line) for line in (session_dir / "metrics" / "destinations.jsonl").open()]
    assert destination["frames_enqueued_total"] + destination["frames_dropped_total"] == 100
    assert 0 < destination["frames_dropped_total"] <= dropped
    assert frames_written + dropped == 100


# Frames far smaller than a write buffer: a buffer that never reached the file holds hundreds of them.
@pytest.mark.parametrize("rate, limit, expected_frames", [
    (1000, HEADER + 500 * 40 + 20, 500),  # 10 samples a frame; the limit cuts a frame in half
    (3000, HEADER + 3 * 8192, 204),  # 30 samples a frame; the limit falls on a buffer boundary
], ids=["1kHz", "3kHz-buffer-boundary"])
def test_a_file_size_limit_counts_what_the_wav_of_small_frames_holds(tmp_path, rate, limit, expected_frames):
    samples = rate // 100
    frames_written, error = recorded_under_a_file_size_limit(tmp_path, limit, [
        f"frame = array.array('f', [0.5] * {samples})",
        f"for _ in range({expected_frames + 200}):",
        "    write_retrying(inp, frame)",
    ], "[(s.frames_written_total, s.error) for s in result.recording.stems()][0]", rate=rate, frame_duration_ms=10)
    session_dir, manifest = manifest_of(tmp_path)
    [entry] = manifest["stems"]
    assert entry["finalization_state"] == "incomplete"
    assert "File too large" in error
    expect_entry_matches_its_wav(session_dir, entry, frame=samples)
    assert entry["written_frames"] == frames_written == expected_frames


def test_a_recording_that_fails_at_its_start_reaches_the_stop_result(tmp_path):
    # No file of the recording can hold its first document.
    state, code, directory, errors, stem_error, written, success = recorded_under_a_file_size_limit(tmp_path, 64, [
        "for _ in range(5):",
        "    write_retrying(inp, array.array('f', [0.25] * 960))",
    ], "[result.recording.state, result.recording.error_code, result.recording.session_directory, "
       "result.recording.errors(), *[(s.error, s.frames_written_total) for s in result.recording.stems()][0], "
       "result.success]")
    session_dir = tmp_path / "session-1"
    error = f"I/O error: {session_dir / 'manifest.json.next'}: File too large"
    assert (state, code, directory, errors) == ("incomplete", "recording.incomplete", str(session_dir), [error])
    assert (stem_error, written, success) == (f"stem 'pushed': {error}", 0, False)
    assert not session_dir.exists()


def test_a_flaky_microphone_keeps_recording_past_the_bounded_gap_list(microphones, vhost, tmp_path):
    session = Session(recording_root=tmp_path)
    stem = session.capture(Source.microphone_default())
    stem.record("mic")
    # The polled copy tells how far the capture has got: the frames' stamps place the gaps.
    stem.send(session.polled_audio())
    running = session.start()
    try:
        # A lost cycle every 25 ms of audio, as a failing device would lose them: more gaps than the
        # list holds, each recorded once at least (a gap shorter than the rest of its frame is
        # silence inside that frame, recorded as its sequence gap). The clock keeps no further ahead
        # of what the stem's writer has taken than the capture can hold: nothing may be lost.
        first, ends = [], []

        def taken_s():
            while (batch := running.poll_audio()) is not None:
                first[:] = first or [batch[0]]
                ends.extend(audio_end_s([*first, frame]) for frame in batch)
            # Both routes carry the same frames: the writer has taken its first `written`.
            written = min(min(route.frames_delivered_total for route in running.metrics().routes), len(ends))
            return ends[written - 1] if written else 0.0

        pace = HostPace(vhost, taken_s)
        # The cycle each fault takes: the device's next one, which the clock's next 25 ms reaches.
        lost = []
        for _ in range(1100):
            lost.append(delivered_buffers(vhost) + len(lost))
            host_command(vhost, cmd="inject_stream_fault", uid="mic-a", fault="lost_cycle")
            pace.advance(0.025, step_ms=5)
        pace.advance(5.0, step_ms=5)
        time.sleep(0.2)
        device_samples = (delivered_buffers(vhost) + len(lost)) * 512
    finally:
        result = running.stop()
    session_dir, manifest = manifest_of(tmp_path)
    [entry] = manifest["stems"]
    # The device's own gaps are no loss: the stem is complete, and the only error is the note of
    # the records the manifest has no room for.
    note = manifest["errors"][0] if manifest["errors"] else ""
    assert manifest["errors"] == [note], manifest["errors"]
    assert re.fullmatch(r"stem 'mic' left \d+ discontinuity records out of the manifest", note), note
    assert (entry["finalization_state"], entry["error"]) == ("complete", None)
    assert len(entry["gap_ranges"]) == 1024
    expect_entry_matches_its_wav(session_dir, entry)
    # The WAV spans the whole session, 27 s of dropouts and 5 s after them: every sample the device
    # made, each lost cycle a silence of its length, each a gap record, nothing else lost.
    check_ramp_stem(session_dir, "mic", device_samples, lost)
    left_out = int(note.split()[3])
    lines = (session_dir / "events" / "discontinuities.jsonl").read_text().splitlines()
    assert len(lines) == 1024 + left_out
    assert result.recording.state == manifest["state"] == "incomplete"
    assert result.recording.errors() == manifest["errors"]
    # The stop fails for the note alone: nothing was lost on the way to the stem.
    assert result.frames_discarded_total == 0
    assert stop_failures(result) == [(None, "endpoint-failure"),
                                     ("finalize_endpoint", f"endpoint JoinFinalize failed: {note}")]


def test_an_unplugged_microphone_makes_the_recording_incomplete(microphones, vhost, tmp_path):
    session = Session(recording_root=tmp_path)
    stem = session.capture(Source.microphone_default())
    stem.record("mic")
    running = session.start()
    try:
        advance(vhost, 1.0)
        host_command(vhost, cmd="unplug_microphone", uid="mic-a")
        advance(vhost, 2.0)
    finally:
        result = running.stop()
    session_dir, manifest = manifest_of(tmp_path)
    [entry] = manifest["stems"]
    assert manifest["state"] == "incomplete"
    [error] = manifest["errors"]
    # The simulated host reports the unplug as the platform's capture stream would.
    assert error == "stem 'mic' lost its source: macOS input stream callback failed (audio-input-device-not-available)"
    # The audio before the loss is a whole stem.
    assert (entry["finalization_state"], entry["error"]) == ("complete", None)
    expect_entry_matches_its_wav(session_dir, entry)
    assert (result.recording.state, result.recording.errors()) == ("incomplete", [error])
    messages = [failure.message for event in result.remaining_events() for failure in event.failures()
                if failure.kind == "endpoint"]
    assert error in messages


def block_metrics_directory(metrics):
    """The metrics directory turns into a file: destinations.jsonl cannot be created."""
    metrics.rmdir()
    metrics.write_text("")
    return metrics / "destinations.jsonl", "Not a directory"


def block_summary(metrics):
    """A directory stands where summary.json goes: the manifest is written before it."""
    (metrics / "summary.json" / "taken").mkdir(parents=True)
    return metrics / "summary.json", "Is a directory"


# A file that fails before the manifest leaves it "recording", as the stop result says; the summary
# follows the final manifest, so one that fails leaves the manifest's final state, and no summary.
@pytest.mark.parametrize("block, state, error_code", [
    (block_metrics_directory, "recording", "recording.not_finalized"),
    (block_summary, "complete", None),
], ids=["destinations", "summary"])
def test_a_file_that_cannot_be_written_at_the_finish_reaches_the_stop_result(tmp_path, block, state, error_code):
    session = Session(recording_root=tmp_path)
    inp = session.audio_input(RATE, 1, frame_samples_per_channel=FRAME)
    inp.output.record("pushed")
    running = session.start()
    session_dir = tmp_path / f"session-{running.session_id}"
    metrics = session_dir / "metrics"
    try:
        for _ in range(10):
            write_retrying(inp, array("f", [0.25] * FRAME))
        wait_until(metrics.is_dir)
        failed, reason = block(metrics)
    finally:
        result = running.stop()
    recording = result.recording
    assert (recording.state, recording.error_code) == (state, error_code)
    [error] = recording.errors()
    assert error == f"I/O error: {failed}: {reason}"
    # The manifest never claims more than the stop result, and no summary disagrees with it.
    assert json.loads((session_dir / "manifest.json").read_text())["state"] == state
    assert not (metrics / "summary.json").is_file()
    messages = [failure.message for event in result.remaining_events() for failure in event.failures()
                if failure.kind == "endpoint"]
    assert error in messages
    assert result.success is False
