"""Every way a session ends says exactly what it delivered: a cancel counts each frame it discarded,
against the stems that missed it; a stem that missed frames reads incomplete in its own entry; a
released RunningSession stops like `stop()`; and the files of a recording never disagree."""

import array
import gc
import json
import pathlib
import time

import re

import pytest

from conftest import (FactoryOf, HostPace, check_ramp_stem, delivered_buffers, host_command, manual_clock, pcm_port,
                      ramp_runs, wait_until, wav_samples, write_retrying)
from test_stop_drain import FRAME, Copy, copying_operator, expected, failures, frame, push_for, recorded_frames
from tindervox._native import Session, Source, _OperatorManifest


def stem_entries(result):
    manifest = json.loads(pathlib.Path(result.recording.manifest_path).read_text())
    return manifest, {entry["label"]: entry for entry in manifest["stems"]}


def written_frames(result, label):
    """The frames of `label`'s file, each checked to be the next frame pushed; 0 without a file."""
    if not (pathlib.Path(result.recording.session_directory) / "stems" / f"{label}.wav").exists():
        return 0
    samples = recorded_frames(result, label)
    assert samples == expected(len(samples) // FRAME), label
    return len(samples) // FRAME


def frames_in(result, label):
    """The whole frames of `label`'s file; 0 for a stem left without a file."""
    wav = pathlib.Path(result.recording.session_directory) / "stems" / f"{label}.wav"
    return len(recorded_frames(result, label)) // FRAME if wav.exists() else 0


def missed_by(errors, label, ending):
    """The frames `label` missed by the recording's errors, 0 when none names it."""
    prefix, suffix = f"stem '{label}' missed ", f" frames that {ending}"
    counts = [int(error[len(prefix):-len(suffix)]) for error in errors
              if error.startswith(prefix) and error.endswith(suffix)]
    assert len(counts) <= 1, errors
    return counts[0] if counts else 0


def test_a_cancel_counts_every_frame_it_discarded_and_the_stems_that_missed_them_read_incomplete(tmp_path):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    inp.output.record("direct")
    copying_operator(session, inp.output, "slow", 0.06).reenter_audio().record("slow")
    running = session.start()
    for index in range(20):
        write_retrying(inp, frame(index))
    time.sleep(0.1)
    result = running.cancel()

    # The cancel itself went through: what it dropped is what it was asked to drop.
    assert (result.disposition, result.success, result.session_state) == ("cancelled", True, "stopped")
    errors = result.recording.errors()
    manifest, entries = stem_entries(result)
    assert (result.recording.state, manifest["state"]) == ("incomplete", "incomplete")
    assert manifest["errors"] == errors
    outcomes = {stem.stem_name: stem for stem in result.recording.stems()}
    discarded = {}
    for label in ("direct", "slow"):
        recorded = len(recorded_frames(result, label)) // FRAME
        assert recorded_frames(result, label) == expected(recorded)
        missed = missed_by(errors, label, "the cancel discarded")
        # Every accepted frame is in the stem or counted against it.
        assert recorded + missed == 20, (label, recorded, missed, errors)
        discarded[label] = missed
        text = f"stem '{label}' missed {missed} frames that the cancel discarded"
        assert (entries[label]["finalization_state"], entries[label]["error"]) == ("incomplete", text)
        assert outcomes[label].error == text
    assert discarded["direct"] > 0
    # One total: each discarded frame once, wherever it was dropped. The direct stem's missed
    # frames never reached the operator either.
    assert discarded["direct"] <= result.frames_discarded_total <= discarded["slow"], \
        (result.frames_discarded_total, discarded)


class Logged(Copy):
    """Copies after `delay_s`, noting when each call began and when `cancel` ran."""

    starts = cancels = None

    def process(self, port, envelope):
        type(self).starts.append(time.monotonic())
        return super().process(port, envelope)

    def cancel(self):
        type(self).cancels.append(time.monotonic())


def logged_operator(session, stream, operator_id, delay_s):
    operator = type(f"Logged_{operator_id}", (Logged,), {"delay_s": delay_s, "starts": [], "cancels": []})
    session.register_operator_provider(
        _OperatorManifest(operator_id, [pcm_port("in", "input")], [pcm_port("out", "output")]), FactoryOf(operator))
    return operator, stream.through(operator_id, [], "in", "out")


def test_a_cancel_reaches_every_operator_before_its_next_call_and_succeeds(tmp_path):
    # A slow stage and a fast one behind it, both with work queued when the cancel comes: neither
    # begins another call once the cancel is requested, and each one's `cancel` runs then.
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    one, first = logged_operator(session, inp.output, "one", 0.5)
    two, second = logged_operator(session, first, "two", 0.01)
    second.reenter_audio().record("two")
    running = session.start()
    try:
        push_for(inp, 1.0)
    finally:
        requested = time.monotonic()
        result = running.cancel()
    assert (result.disposition, result.success, result.session_state) == ("cancelled", True, "stopped"), \
        failures(result)
    for operator in (one, two):
        assert len(operator.cancels) == 1, (operator.__name__, operator.cancels)
        # At most the one call the operator was already on its way into when the request came.
        late = [start - requested for start in operator.starts if start > requested]
        assert len(late) <= 1, (operator.__name__, late)
        assert all(start < operator.cancels[0] for start in operator.starts), operator.__name__


def test_a_cancel_counts_the_frames_left_in_an_operators_input(tmp_path):
    # Cancels that come while the operator is still working through what it was given, at a spread of
    # moments: wherever a frame is when the cancel lands, it is in the stem or counted against it.
    for round_ in range(6):
        session = Session(frame_duration_ms=10, recording_root=tmp_path / str(round_))
        inp = session.audio_input(48000, 1)
        inp.output.record("direct")
        copying_operator(session, inp.output, "op", 0.01).reenter_audio().record("op")
        running = session.start()
        try:
            for index in range(34):
                write_retrying(inp, frame(index))
            time.sleep(0.25 + 0.01 * round_)
        finally:
            result = running.cancel()
        assert (result.disposition, result.success) == ("cancelled", True), failures(result)
        errors = result.recording.errors()
        for label in ("direct", "op"):
            # A stem the cancel left without a single frame has no file.
            recorded = frames_in(result, label)
            assert recorded == 0 or recorded_frames(result, label) == expected(recorded)
            missed = missed_by(errors, label, "the cancel discarded")
            assert recorded + missed == 34, (round_, label, recorded, missed, errors)


def test_a_stem_that_missed_frames_at_a_stop_reads_incomplete_in_its_own_entry(tmp_path):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    copying_operator(session, inp.output, "slow", 1.5).reenter_audio().record("slow")
    running = session.start()
    try:
        for index in range(5):
            write_retrying(inp, frame(index))
        wait_until(lambda: running.metrics().operators[0].worker.processed_total >= 1, deadline_s=30)
    finally:
        result = running.stop()
    recorded = len(recorded_frames(result, "slow")) // FRAME
    errors = result.recording.errors()
    missed = missed_by(errors, "slow", "the stop dropped on their way to it")
    assert recorded + missed == 5 and missed > 0, (recorded, errors)
    text = f"stem 'slow' missed {missed} frames that the stop dropped on their way to it"
    manifest, entries = stem_entries(result)
    assert (manifest["state"], manifest["errors"]) == ("incomplete", [text])
    assert (entries["slow"]["finalization_state"], entries["slow"]["error"]) == ("incomplete", text)
    [stem] = result.recording.stems()
    assert stem.error == text
    assert (result.recording.completed_stems, result.recording.failed_stems) == (0, 1)
    assert result.frames_discarded_total == missed
    summary = json.loads((pathlib.Path(result.recording.session_directory) / "metrics" / "summary.json").read_text())
    assert (summary["state"], summary["completed_stems"], summary["failed_stems"]) == ("incomplete", 0, 1)


def test_a_running_session_released_without_stop_delivers_what_it_accepted(tmp_path):
    session = Session(recording_root=tmp_path)
    inp = session.audio_input(48000, 1, frame_samples_per_channel=960)
    inp.output.record("voice")
    session.start()  # the RunningSession is released at once
    gc.collect()
    samples = array.array("f", [0.25] * 960)
    accepted = 0
    for _ in range(3):
        try:
            inp.try_write(samples)
            accepted += 1
        except RuntimeError as error:
            assert str(error).startswith("[audio_input.cancelled]"), error
    def finished():
        # The summary follows the final manifest.
        found = list(tmp_path.glob("session-*/manifest.json"))
        return (found and json.loads(found[0].read_text())["state"] != "recording"
                and (found[0].parent / "metrics" / "summary.json").exists())
    wait_until(finished, deadline_s=30)
    [manifest_path] = tmp_path.glob("session-*/manifest.json")
    manifest = json.loads(manifest_path.read_text())
    [entry] = manifest["stems"]
    if accepted == 0:
        # The stop came before any write: nothing was accepted, nothing is owed.
        assert manifest["state"] == "incomplete", manifest
        return
    assert (manifest["state"], manifest["errors"]) == ("complete", []), manifest
    assert (entry["finalization_state"], entry["written_frames"]) == ("complete", accepted)
    summary = json.loads((manifest_path.parent / "metrics" / "summary.json").read_text())
    assert summary["state"] == "complete"


def test_a_manifest_that_cannot_be_written_leaves_no_summary_that_says_otherwise(tmp_path):
    session = Session(recording_root=tmp_path)
    inp = session.audio_input(48000, 1, frame_samples_per_channel=960)
    inp.output.record("pushed")
    running = session.start()
    session_dir = tmp_path / f"session-{running.session_id}"
    try:
        for _ in range(5):
            write_retrying(inp, array.array("f", [0.25] * 960))
        wait_until((session_dir / "manifest.json").is_file)
        (session_dir / "manifest.json.next" / "taken").mkdir(parents=True)
    finally:
        result = running.stop()
    assert result.recording.state == "recording", (result.recording.state, result.recording.errors())
    assert result.recording.errors() == [f"I/O error: {session_dir / 'manifest.json.next'}: Is a directory"]
    assert json.loads((session_dir / "manifest.json").read_text())["state"] == "recording"
    assert not (session_dir / "metrics" / "summary.json").exists()
    # What the recording wrote is all there, and no half-written replacement is left beside it.
    assert sorted(p.name for p in (session_dir / "metrics").iterdir()) == ["destinations.jsonl"]
    assert (session_dir / "manifest.json.next" / "taken").is_dir()


def test_a_failed_stem_counts_every_frame_that_reached_it(tmp_path):
    # No file may grow past 8 KiB: the stem fails within its first frames while its queue still
    # holds most of the 100 pushed at once.
    from test_recording import recorded_under_a_file_size_limit
    written, dropped, stale, error = recorded_under_a_file_size_limit(tmp_path, 8192, [
        "frame = array.array('f', [0.5] * 960)",
        "for _ in range(100):",
        "    write_retrying(inp, frame)",
    ], "[(s.frames_written_total, s.frames_dropped_total, s.stale_frames_total, s.error) "
       "for s in result.recording.stems()][0]")
    assert error is not None and "File too large" in error
    assert written + dropped + stale == 100, (written, dropped, stale)


@pytest.mark.parametrize("delays_ms, ending", [((60, 60), "cancel"), ((1500, 60), "stop")],
                         ids=["60+60ms-cancel", "1500+60ms-stop"])
def test_every_frame_lost_before_the_last_operator_of_a_chain_counts_against_its_stem(tmp_path, delays_ms, ending):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    stream = inp.output
    for position, delay_ms in enumerate(delays_ms):
        stream = copying_operator(session, stream, f"op{position}", delay_ms / 1000.0)
    stream.reenter_audio().record("chain")
    running = session.start()
    try:
        for index in range(50):
            write_retrying(inp, frame(index))
        time.sleep(0.3)
    finally:
        result = running.cancel() if ending == "cancel" else running.stop()
    errors = result.recording.errors()
    recorded = written_frames(result, "chain")
    words = "the cancel discarded" if ending == "cancel" else "the stop dropped on their way to it"
    missed = missed_by(errors, "chain", words)
    assert recorded + missed == 50 and missed > 0, (recorded, missed, errors)
    text = f"stem 'chain' missed {missed} frames that {words}"
    manifest, entries = stem_entries(result)
    assert (manifest["state"], manifest["errors"]) == ("incomplete", [text])
    assert (entries["chain"]["finalization_state"], entries["chain"]["error"]) == ("incomplete", text)
    # Each lost frame once in the total, wherever in the chain it was lost.
    assert result.frames_discarded_total == missed, (result.frames_discarded_total, missed)


def test_a_capture_into_an_operator_slower_than_real_time_counts_what_its_input_refused(microphones, vhost, tmp_path):
    # The microphone makes 2 s of 10 ms frames on the manual clock; an operator taking 100 ms a call
    # keeps only what its input holds, and a capture is never held back, so its input refuses the
    # rest while the session runs. The stem behind it misses them; the stem straight from the
    # microphone misses nothing: the clock keeps no further ahead of what that stem's writer has
    # taken than the capture can hold, whatever the machine.
    with manual_clock(vhost):
        session = Session(frame_duration_ms=10, recording_root=tmp_path)
        mic = session.capture(Source.microphone_default())
        mic.record("mic")
        slow = copying_operator(session, mic, "slow", 0.1)
        slow.reenter_audio().record("op")
        running = session.start()
        try:
            def taken_s():
                # The stem straight from the microphone takes every frame, the operator's few.
                return max(route.frames_delivered_total for route in running.metrics().routes) * FRAME / 48000

            HostPace(vhost, taken_s).advance(2.0, step_ms=10)
            time.sleep(0.3)
            # The clock stands still from here: the device delivers nothing more.
            device_samples = delivered_buffers(vhost) * 512
        finally:
            result = running.stop()
    errors = result.recording.errors()
    manifest, entries = stem_entries(result)

    def audio_frames(label):
        """The frames of `label`'s file less the silence that fills its gaps."""
        wav = pathlib.Path(result.recording.session_directory) / "stems" / f"{label}.wav"
        samples = len(wav_samples(wav)) if wav.exists() else 0
        return (samples - (entries[label]["silence_filled_samples"] or 0)) // FRAME

    def counted_against(label):
        """Every frame the recording's errors count against `label`, whatever lost it."""
        counted = re.compile(rf"(?:^|; )stem '{label}' (?:missed|dropped|rejected) (\d+) frames")
        return sum(int(found.group(1)) for error in errors for found in counted.finditer(error))

    # What the microphone made is all in the stem recorded straight from it, every sample of its ramp
    # in 10 ms frames: at most 2 s of them.
    assert (counted_against("mic"), entries["mic"]["finalization_state"]) == (0, "complete"), errors
    check_ramp_stem(result.recording.session_directory, "mic", device_samples, frame=FRAME)
    produced = -(-device_samples // FRAME)
    assert 0 < produced <= 200 and audio_frames("mic") == produced, (produced, audio_frames("mic"))
    operator = f"OperatorInstanceId({slow.operator_instance_id})"
    refused = re.compile(rf"stem 'op' missed (\d+) frames that operator {re.escape(operator)} "
                         r"refused: its input was full")
    [count] = [int(match.group(1)) for match in map(refused.fullmatch, errors) if match]
    assert count > 0, errors
    recorded = audio_frames("op")
    # Every frame the microphone made is in the operator's stem or counted against it; what the stem
    # holds, silence apart, is the microphone's frames, whole and in order.
    assert recorded + counted_against("op") == produced, (recorded, count, errors)
    op = wav_samples(pathlib.Path(result.recording.session_directory) / entries["op"]["wav_path"])
    runs, breaks = ramp_runs(op)
    copied = []  # the device sample each frame the stem holds begins with, in order
    for level, at, length in runs:
        # A run may join frames that did not follow each other: it breaks where one ends.
        cuts = [at] + [index for index in breaks if at < index < at + length] + [at + length]
        for start, end in zip(cuts, cuts[1:]):
            # The ramp's level wraps every 65 536 samples; the frames come in order.
            level = round(op[start] * 32768) + 32768
            first = (copied[-1] + (level - copied[-1]) % 65536) if copied else level
            whole, last = divmod(end - start, FRAME)
            assert first % FRAME == 0 and (last == 0 or first + end - start == device_samples), (
                f"the operator's stem holds {end - start} samples from device sample {first} at {start}")
            assert not copied or first > copied[-1], f"the operator's stem goes back to sample {first} at {start}"
            copied += [first + k * FRAME for k in range(whole + (last > 0))]
    assert len(copied) == recorded and copied[-1] < device_samples, (len(copied), recorded, copied[-1:])
    assert manifest["state"] == result.recording.state == "incomplete"
    assert entries["op"]["finalization_state"] == "incomplete"
    # A loss while the session ran fails the stop, as any failed stem does.
    assert not result.success, failures(result)
    assert result.session_state == "failed"
