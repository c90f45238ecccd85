"""Random graphs ended at random moments: for every recorded stem, the frames its file holds and the
frames counted lost against it add up to the frames that reached its path, and the stem, the
recording, summary.json and the stop's result agree on whether that is all of them.

What reached a path is the test's own count: the frames it pushed, or the frames the simulated
microphone produced (on the manual clock, which the test moves on itself), and after each operator
the inputs its Python object took and the frames it emitted. The WAV files are read: a pushed stem
holds the pushed frames themselves, in order; a captured one holds whole frames of the
microphone's ramp.

A round builds a source, pushed (input capacities 1 to 8) or captured from the simulated
microphone, recorded directly and/or through Python operators (10 to 500 ms per call behind pushed
audio, 2 to 100 ms behind the microphone's 10 ms frames, so faster and slower than real time; 0 to
3 frames emitted per input; queue capacities 1 to 8): a chain of up to three, each one's audio fed
on directly or re-entered and recorded, a fan-out of the source or of a re-entered operator's
audio into two operators, all recorded, or such a fan-out merged again into a fourth operator
that takes both on one input, so that a loss upstream reaches its stem along two paths and counts
once; sometimes with a Python endpoint on a must-deliver route
reading the source or the last re-entered audio, to the end of its input or leaving as soon as it
is asked to shut down (what it leaves counts on its route). It runs for a while, then stops,
cancels or releases the session. Some rounds run with busy processes on the two cores the
session's threads use; some captured rounds have the microphone deliver a burst of 9 or 20 buffers
at once, more than the hand-off to its reader holds. No operator call may begin after a cancel but the one in flight, and the
cancel returns within that call's rest plus a margin for the files.

TDV_ENDINGS_ROUNDS sets the number of rounds (default: as many as fit in about 50 s);
TDV_ENDINGS_SEED the first seed; TDV_ENDINGS_BUSY the share of rounds with busy cores (0.3). Every
failing round is reported with its seed, and the test fails once all rounds have run."""

import array
import gc
import json
import os
import pathlib
import random
import re
import subprocess
import sys
import threading
import time

import pytest

from conftest import VHOST, FactoryOf, QuietOperator, host_command, pcm_port, ramp_frame, wait_until, wav_samples
from tindervox._native import (Session, Source, _EndpointManifest, _MediaCaps, _OperatorEmission,
                               _OperatorManifest, _PortSpec, _RouteSettings)
from conftest import PCM, FRAME

ROUNDS = os.environ.get("TDV_ENDINGS_ROUNDS")
# One error can tell several losses of a stem, joined by "; ".
COUNTED = re.compile(r"(?:^|; )stem '([^']+)' (?:missed|dropped|rejected) (\d+) frames")
GAVE_UP = "that the stop dropped on their way to it"
CAPTURE_LOST = re.compile(r"^stem '([^']+)' missed (\d+) frames that the capture ")
CANCEL_MARGIN_S = 5.0
PUSHED_DELAYS_MS = [10, 10, 20, 30, 60, 100, 250, 500]
CAPTURE_DELAYS_MS = [2, 5, 8, 15, 25, 100]  # behind 10 ms frames
PATTERNS = [[1], [1], [0, 1], [2], [3], [1, 0, 3], [0]]
MEDIA = _MediaCaps("audio-pcm", None, 48000, FRAME, "mono")
MIC = "mic-ledger"


def pushed_frame(index):
    """Pushed frame `index`: exact in float32, its first sample index + 1, unlike any other."""
    return ramp_frame(index + 1)


class Calls:
    """One operator's calls as its Python object saw them: [start, end, frames emitted] each."""

    def __init__(self):
        self.calls = []

    @property
    def taken(self):
        return len(self.calls)

    @property
    def emitted(self):
        return sum(call[2] for call in self.calls)


def make_operator(session, upstreams, operator_id, delay_s, pattern, capacity, calls):
    """A copying operator emitting pattern[n % len] copies of its n-th input, placed on the one
    upstream stream, or taking several on one input."""

    class Emit(QuietOperator):
        def process(self, port, envelope):
            call = [time.monotonic(), None, 0]
            calls.calls.append(call)
            time.sleep(delay_s)
            samples = array.array("f")
            samples.frombytes(envelope.audio.samples_f32le)
            emitted = [_OperatorEmission.audio(samples, PCM)
                       for _ in range(pattern[(len(calls.calls) - 1) % len(pattern)])]
            call[1], call[2] = time.monotonic(), len(emitted)
            return emitted

    many = len(upstreams) > 1
    session.register_operator_provider(
        _OperatorManifest(operator_id, [pcm_port("in", "input", "many" if many else "one")], [pcm_port("out", "output")],
                          queue_capacity_signals=capacity),
        FactoryOf(Emit))
    if not many:
        return upstreams[0].through(operator_id, [], "in", "out")
    instance = session.operator(operator_id, [])
    for upstream in upstreams:
        upstream.connect(instance.input("in"))
    return instance.output("out")


class Reader:
    """A Python endpoint (factory, prepared and running object in one) that reads its one input on
    a thread of its own, `delay_s` an item. On "drain" it reads until its input is abandoned, or,
    when `leaves`, leaves at once; on "abort" it leaves at once."""

    def __init__(self, delay_s, leaves):
        self.delay_s, self.leaves = delay_s, leaves
        self.items, self.mode, self.thread = [], None, None

    def validate_configuration(self, configuration):
        pass

    def preparation_group(self, session_id, configuration):
        return None

    def prepare(self, inputs):
        [self.port] = inputs
        return self

    def start(self, gate):
        self.gate = gate
        self.thread = threading.Thread(target=self.consume)
        self.thread.start()
        return self

    def cancel_preparation(self):
        pass

    def consume(self):
        receiver = self.port.receiver
        while not self.gate.is_open and self.mode is None:
            time.sleep(0.001)
        while True:
            if self.mode == "abort" or (self.mode == "drain" and self.leaves):
                return
            abandoned = receiver.is_abandoned()
            item = receiver.try_recv()
            if item is not None:
                self.items.append(item.audio.samples_f32le)
                if self.delay_s:
                    time.sleep(self.delay_s)
            elif abandoned:
                return
            else:
                time.sleep(0.001)

    def request_shutdown(self, mode):
        self.mode = mode

    def join_and_finalize(self):
        if self.thread is not None:
            self.thread.join()
        return self

    @property
    def frames_received_total(self):
        return len(self.items)

    frames_delivered_total = frames_received_total
    frames_dropped_total = discontinuities_total = failures_total = 0


class Busy:
    """Processes that keep `cores` busy while the round runs."""

    def __init__(self, cores):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
        for proc in self.procs:
            os.sched_setaffinity(proc.pid, cores)

    def end(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def draw_plan(rng, busy_share):
    """The round's graph: `operators` as (upstreams, re-entered, recorded labels) with upstreams
    [None] for the source or the indexes of earlier, re-entered operators; the source's own stems."""
    capture = rng.random() < 0.35
    shape = rng.choice(["chain", "chain", "fan-out", "merge"])
    operators = []
    if shape == "chain":
        length = rng.randint(0, 3)
        for position in range(length):
            operators.append(dict(upstream=position - 1 if position else None,
                                  reentered=position == length - 1 or rng.random() < 0.5))
        source_stems = ["direct"] if not operators or rng.random() < 0.5 else []
    elif shape == "merge":
        # The source into one operator, its audio into two, and theirs together into a fourth.
        operators = [dict(upstream=None, reentered=True, stems=[]), dict(upstream=0, reentered=True),
                     dict(upstream=0, reentered=True), dict(upstreams=[1, 2], reentered=True)]
        source_stems = ["direct"] if rng.random() < 0.5 else []
    else:
        # One upstream into two operators: the source's or a re-entered operator's, itself recorded.
        operators = [dict(upstream=None, reentered=True)]
        if rng.random() < 0.5:
            operators += [dict(upstream=0, reentered=True), dict(upstream=0, reentered=True)]
            operators[0]["stems"] = ["after0"]
        else:
            operators.append(dict(upstream=None, reentered=True))
        source_stems = ["direct"] if rng.random() < 0.5 else []
    delays = CAPTURE_DELAYS_MS if capture else PUSHED_DELAYS_MS
    for operator in operators:
        operator.setdefault("upstreams", [operator.pop("upstream", None)])
        operator.pop("upstream", None)
    for index, operator in enumerate(operators):
        operator.setdefault("reentered", False)
        downstream = any(index in other["upstreams"] for other in operators)
        if operator["reentered"]:
            default = [f"after{index}"] if not downstream or rng.random() < 0.7 else []
            operator.setdefault("stems", default)
        else:
            operator["stems"] = []
        operator.update(delay_ms=rng.choice(delays), pattern=rng.choice(PATTERNS), capacity=rng.randint(1, 8))
    # A chain always ends re-entered and recorded.
    if operators and shape == "chain" and not operators[-1]["stems"]:
        operators[-1].update(reentered=True, stems=[f"after{len(operators) - 1}"])
    endpoint = None
    if rng.random() < 0.3:
        reentered = [n for n, operator in enumerate(operators) if operator["reentered"]]
        endpoint = dict(at=rng.choice([None] + reentered[-1:]), delay_ms=rng.choice([0, 0, 5]),
                        leaves=rng.random() < 0.5)
    return dict(source="capture" if capture else "pushed", shape=shape, operators=operators,
                source_stems=source_stems, endpoint=endpoint, ending=rng.choice(["stop", "cancel", "release"]),
                burst=rng.choice([0, 0, 0, 9, 20]) if capture else 0,
                busy=rng.random() < busy_share, capacity=rng.randint(1, 8),
                run_s=round(rng.uniform(0.0, 0.5), 3), end_after_s=round(rng.uniform(0.0, 0.4), 3))


class MicrophoneClock:
    """The simulated microphone, a ramp in frames of 10 ms, on the manual clock, which the test
    keeps a little ahead of the real one: the session takes its own time from the real clock, and a
    microphone clock behind it would deliver frames older than the session's start."""

    LEAD_FRAMES = 10

    def __init__(self):
        self.began = None

    def keep_up(self, most=None):
        """Moves the clock on to the real one's time, by `most` frames at most."""
        if self.began is None:
            host_command(VHOST, cmd="add_microphone", uid=MIC, name=MIC, input_device_id="LEDGER-UID",
                         buffer_frames=FRAME, formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")],
                         signal=dict(kind="ramp"))
            host_command(VHOST, cmd="set_default_input", uid=MIC)
            host_command(VHOST, cmd="use_manual_clock", start_ns=1_000_000_000)
            self.began, self.moved = time.monotonic(), 0
        due = int((time.monotonic() - self.began) * 100) + self.LEAD_FRAMES
        if most is not None:
            due = min(due, self.moved + most)
        if due > self.moved:
            host_command(VHOST, cmd="advance_clock", duration_ns=(due - self.moved) * 10_000_000)
            self.moved = due

    def burst(self, frames):
        """Moves the clock on by `frames` at once: that many callbacks in a row."""
        host_command(VHOST, cmd="advance_clock", duration_ns=frames * 10_000_000)
        self.moved += frames


def produced_frames():
    """The frames the simulated microphone has delivered: its stream's cycles of one frame each."""
    [stream] = host_command(VHOST, cmd="snapshot")["input_streams"]
    assert stream["buffer_frames"] == FRAME, stream
    return stream["callbacks_total"]


def run_round(plan, root, clock):
    capture = plan["source"] == "capture"
    if capture:
        clock.keep_up()
    session = Session(frame_duration_ms=10, recording_root=root)
    if capture:
        source = session.capture(Source.microphone_default())
    else:
        inp = session.audio_input(48000, 1, capacity_frames=plan["capacity"])
        source = inp.output
        source.send(session.polled_audio())
    for label in plan["source_stems"]:
        source.record(label)
    outputs, calls = [], []
    for index, operator in enumerate(plan["operators"]):
        upstreams = [source if at is None else outputs[at] for at in operator["upstreams"]]
        calls.append(Calls())
        stream = make_operator(session, upstreams, f"op{index}", operator["delay_ms"] / 1000.0,
                               operator["pattern"], operator["capacity"], calls[-1])
        if operator["reentered"]:
            stream = stream.reenter_audio()
            for label in operator["stems"]:
                stream.record(label)
        outputs.append(stream)
    reader, endpoint = None, None
    if plan["endpoint"]:
        reader = Reader(plan["endpoint"]["delay_ms"] / 1000.0, plan["endpoint"]["leaves"])
        registered = session.register_endpoint_provider(
            _EndpointManifest("org.example.ledger-reader", "org.example.ledger-reader.v1",
                              [_PortSpec("audio", "input", PCM, _MediaCaps("audio-pcm"), "one", False)]),
            reader)
        endpoint = session.declare_registered_endpoint(registered, {}, _RouteSettings.bounded_async().with_media(MEDIA))
        at = plan["endpoint"]["at"]
        (source if at is None else outputs[at]).send_to(endpoint, "audio")
    # A stop drains everything pushed: the operators' time per pushed frame bounds how many are
    # pushed, so that a round's drain takes a few seconds at most.
    per_frame_s = {}
    for index, operator in enumerate(plan["operators"]):
        fan = sum(1.0 if upstream is None else sum(plan["operators"][upstream]["pattern"]) / len(
            plan["operators"][upstream]["pattern"]) * per_frame_s[upstream][1] for upstream in operator["upstreams"])
        per_frame_s[index] = (operator["delay_ms"] / 1000.0 * fan, fan)
    call_s = sum(cost for cost, _ in per_frame_s.values())
    most = max(1, int(2.0 / call_s)) if call_s and not capture else None

    main_affinity = os.sched_getaffinity(0)
    cores = set(sorted(main_affinity)[:2])
    load = None
    if plan["busy"]:
        os.sched_setaffinity(0, cores)  # the session's threads start from this one
        load = Busy(cores)
    record = dict(accepted=0, produced=0, calls=calls, reader=reader, endpoint=endpoint, result=None,
                  ending_s=None, ending_took_s=None)
    try:
        try:
            running = session.start()
        except RuntimeError as error:
            # Two busy processes on its cores may keep the runtime worker from getting ready in
            # time: the start says so and nothing ran.
            if plan["busy"] and str(error).startswith("[session.runtime_start_failed]"):
                return None
            raise
        session_dir = pathlib.Path(root) / f"session-{running.session_id}"
        record["session_dir"] = session_dir
        until = time.monotonic() + plan["run_s"]
        if capture:
            # Frames as a host delivers them: the time the start took is made up two frames at a
            # time, not in one burst.
            burst_at = until - plan["run_s"] / 2 if plan["burst"] else None
            while time.monotonic() < until + plan["end_after_s"]:
                if burst_at is not None and time.monotonic() >= burst_at:
                    # More buffers at once than the hand-off to the reader holds: a host that
                    # stalled and caught up, as some do.
                    clock.burst(plan["burst"])
                    burst_at = None
                clock.keep_up(most=2)
                time.sleep(0.003)
            record["produced"] = produced_frames()
        else:
            while time.monotonic() < until and (most is None or record["accepted"] < most):
                try:
                    inp.try_write(pushed_frame(record["accepted"]))
                    record["accepted"] += 1
                except RuntimeError as error:
                    assert str(error).startswith("[audio_input.full]"), error
                    time.sleep(0.002)
                if record["accepted"] % 4 == 0:
                    running.poll_audio()
            time.sleep(plan["end_after_s"])
        record["ending_s"] = time.monotonic()
        if plan["ending"] == "stop":
            record["result"] = running.stop()
        elif plan["ending"] == "cancel":
            record["result"] = running.cancel()
        else:
            del running
            gc.collect()
        record["ending_took_s"] = time.monotonic() - record["ending_s"]
    finally:
        if load:
            load.end()
            os.sched_setaffinity(0, main_affinity)

    def finished():
        # The summary follows the final manifest: a released session's recording has finished once
        # both are there.
        path = session_dir / "manifest.json"
        return (path.exists() and json.loads(path.read_text())["state"] != "recording"
                and (session_dir / "metrics" / "summary.json").exists())
    wait_until(finished, deadline_s=60)
    if reader is not None:
        wait_until(lambda: reader.thread is None or not reader.thread.is_alive(), deadline_s=60)
    record["manifest"] = json.loads((session_dir / "manifest.json").read_text())
    return record


def path_of(plan, at):
    """The operators on the paths from the source to operator `at` (None: the source itself), each
    once, in order."""
    path = set()
    pending = [at]
    while pending:
        index = pending.pop()
        if index is not None and index not in path:
            path.add(index)
            pending += plan["operators"][index]["upstreams"]
    return sorted(path)


def reached(plan, offered, counts, at):
    """The frames that reached the paths ending at operator `at`'s output (None: the source's):
    what the last operator emitted and, before each operator on the way, the input frames that did
    not reach it (counted in its input frames, whatever it would have emitted for them), each
    operator once however many paths lead through it. `counts` holds each operator's (inputs taken,
    frames emitted)."""
    if at is None:
        return offered
    lost_upstream = 0
    for index in path_of(plan, at):
        taken, emitted = counts[index]
        into = sum(offered if upstream is None else counts[upstream][1]
                   for upstream in plan["operators"][index]["upstreams"])
        lost_upstream += into - taken
    return counts[at][1] + lost_upstream


def reached_range(plan, offered, counts, at):
    """The least and the most of `reached` a stem behind a merge can be told: operators fed by the
    same upstream each miss what it emitted and they did not take, and frames all of them missed
    may have been lost once before the paths part (in the upstream's bridge, counted once) or at
    each one's input (counted at each). Elsewhere both are `reached`."""
    most = reached(plan, offered, counts, at)
    if at is None:
        return most, most
    siblings = {}
    for index in path_of(plan, at):
        upstreams = tuple(plan["operators"][index]["upstreams"])
        if len(upstreams) == 1:
            siblings.setdefault(upstreams, []).append(index)
    shared = 0
    for (upstream,), group in siblings.items():
        if len(group) < 2:
            continue
        into = offered if upstream is None else counts[upstream][1]
        shared += (len(group) - 1) * min(into - counts[index][0] for index in group)
    return most - shared, most


def merged(plan, at):
    """Whether two paths from the source meet at or before operator `at`."""
    return any(len(plan["operators"][index]["upstreams"]) > 1 for index in path_of(plan, at))


def stems_at(plan):
    """Every recorded stem and the operator whose output it records (None: the source)."""
    stems = {label: None for label in plan["source_stems"]}
    for index, operator in enumerate(plan["operators"]):
        stems.update({label: index for label in operator["stems"]})
    return stems


def in_flight(plan, record):
    """The operator call that may have been given up at the ending, at a cancel or a stop that gave
    up: the session's last call, as (operator, call), or None. Every operator call runs on one
    thread, so at a cancel one at most may still run when it comes."""
    calls = [(call[0], index, call) for index, per in enumerate(record["calls"]) for call in per.calls]
    if not calls:
        return None
    if plan["ending"] == "cancel":
        running = [call for _, _, call in calls if call[1] is None or call[1] > record["ending_s"]]
        assert len(running) <= 1, f"{len(running)} operator calls ran on after the cancel: {running}"
    elif not any(error.endswith(GAVE_UP) for error in record["manifest"]["errors"]):
        return None
    # The last call: the one in flight, or the last that ended before the ending came (its result
    # may still have been on its way out).
    _, index, call = max(calls, key=lambda entry: entry[0])
    return index, call


def check_frames(plan, record, entry, at):
    """The stem's WAV holds whole frames, each a frame of the source: a pushed stem the pushed frames
    in order (every one, up to its last, when it records the input itself; behind operators that
    merge two paths, in order along each but not between them), a captured one frames of the
    microphone's unbroken ramp, broken only by silence where frames were lost before it. Returns the
    frames it holds, silence apart."""
    label = entry["label"]
    path = record["session_dir"] / entry["wav_path"]
    if not path.exists():
        # A stem that never received a frame has no file.
        assert (entry["written_frames"], entry["wav_bytes"]) == (0, None), (label, entry)
        return 0
    samples = wav_samples(path)
    assert len(samples) % FRAME == 0, f"{label}: {len(samples)} samples are not whole frames"
    frames = [samples[start:start + FRAME] for start in range(0, len(samples), FRAME)]
    if plan["source"] == "pushed":
        indexes = [round(frame[0]) - 1 for frame in frames]
        wrong = [n for n, (index, frame) in enumerate(zip(indexes, frames)) if frame != pushed_frame(index)]
        assert not wrong, f"{label}: frames {wrong[:5]} are not frames that were pushed"
        if at is None:
            assert indexes == list(range(len(frames))), f"{label}: holds pushed frames {indexes[:40]}"
        elif not merged(plan, at):
            assert indexes == sorted(indexes), f"{label}: holds pushed frames out of order {indexes[:40]}"
    elif at is None:
        # The gaps a capture's losses left are silence; the audio on either side is the ramp's.
        runs, run = [], []
        for frame in frames:
            if any(frame):
                run += frame
            elif run:
                runs.append(run)
                run = []
        runs.append(run)
        assert all(unbroken_ramp(run) for run in runs), f"{label}: the microphone's ramp is broken"
        return sum(1 for frame in frames if any(frame))
    else:
        # Behind operators too, a capture's gaps are silence.
        wrong = [n for n, frame in enumerate(frames) if any(frame) and not unbroken_ramp(frame)]
        assert not wrong, f"{label}: frames {wrong[:5]} are not pieces of the microphone's ramp"
        return sum(1 for frame in frames if any(frame))
    return len(frames)


def unbroken_ramp(samples):
    """Whether `samples` are consecutive samples of the simulated microphone's ramp."""
    levels = [round(value * 32768) + 32768 for value in samples]
    return all((later - earlier) % 65536 == 1 for earlier, later in zip(levels, levels[1:]))


def check_round(plan, record):
    manifest, result = record["manifest"], record["result"]
    offered = record["accepted"] if plan["source"] == "pushed" else record["produced"]
    stems = stems_at(plan)
    entries = {entry["label"]: entry for entry in manifest["stems"]}
    assert sorted(entries) == sorted(stems)
    counted = {label: 0 for label in stems}
    for error in manifest["errors"]:
        for found in COUNTED.finditer(error):
            counted[found.group(1)] += int(found.group(2))
    written = {}
    for label, at in stems.items():
        written[label] = check_frames(plan, record, entries[label], at)
        assert entries[label].get("written_frames", 0) == written[label], (label, entries[label])

    # What each operator took and emitted; the call in flight at the ending may have been given up,
    # its input then lost and its output never sent: the ledger holds one way or the other.
    counts = [(calls.taken, calls.emitted) for calls in record["calls"]]
    ways = [counts]
    flight = in_flight(plan, record)
    if flight:
        index, call = flight
        given_up = list(counts)
        given_up[index] = (counts[index][0] - 1, counts[index][1] - call[2])
        ways.append(given_up)
    mismatches = []
    def outside(label, at, way):
        low, high = reached_range(plan, offered, way, at)
        return not low <= written[label] + counted[label] <= high

    for way in ways:
        wrong = {label: (written[label], counted[label], reached_range(plan, offered, way, at))
                 for label, at in stems.items() if outside(label, at, way)}
        if not wrong:
            counts = way
            break
        mismatches.append(wrong)
    assert len(mismatches) < len(ways), \
        f"written + counted lost outside reached (label: written, counted, (least, most) reached): {mismatches}; {manifest['errors']}"
    for label, at in stems.items():
        complete = counted[label] == 0 and reached(plan, offered, counts, at) > 0
        assert (entries[label]["finalization_state"] == "complete") == complete, (label, entries[label],
                                                                                   manifest["errors"])
    whole = all(entry["finalization_state"] == "complete" for entry in entries.values()) and not manifest["errors"]
    assert manifest["state"] == ("complete" if whole else "incomplete"), manifest
    summary = json.loads((record["session_dir"] / "metrics" / "summary.json").read_text())
    failed = sum(entry["finalization_state"] != "complete" for entry in entries.values())
    assert (summary["state"], summary["completed_stems"], summary["failed_stems"]) == \
        (manifest["state"], len(entries) - failed, failed), (summary, manifest)

    endpoint_lost = 0
    if record["reader"] is not None:
        endpoint_lost = check_endpoint(plan, record, offered, counts)
    if result is not None:
        assert result.recording.state == manifest["state"]
        assert result.recording.errors() == manifest["errors"]
    if plan["ending"] == "stop":
        # A stop that lost anything on the way to a stem or a must-deliver reader does not say
        # success.
        assert not (result.success and (manifest["state"] != "complete" or endpoint_lost)), \
            (result.success, endpoint_lost, manifest["errors"])
    if plan["ending"] == "cancel":
        assert result.disposition == "cancelled"
        # What the cancel discarded it was asked to discard; anything else lost is a failure.
        beyond = [error for error in manifest["errors"] if not error.endswith("that the cancel discarded")]
        assert result.success == (not beyond), (result.success, manifest["errors"])
        # One call in flight at most (counted exactly by in_flight): the cancel waits for its end
        # and not for a queue of calls. The time after it is the cancel's own work and the files'
        # syncs, which on a loaded machine took up to 3.7 s.
        flight_s = max(0.0, flight[1][1] - record["ending_s"]) if flight and flight[1][1] else 0.0
        assert record["ending_took_s"] < flight_s + CANCEL_MARGIN_S, \
            f"the cancel took {record['ending_took_s']:.3f} s with {flight_s:.3f} s of a call in flight"


def check_endpoint(plan, record, offered, counts):
    """The reader got the frames that reached it, in order, and what it did not get is counted on
    its route or at the inputs of the operators on its path. Returns what its route dropped
    (released sessions: what it missed)."""
    reader, at = record["reader"], plan["endpoint"]["at"]
    got = len(reader.items)
    if plan["source"] == "capture":
        assert all(unbroken_ramp(array.array("f", item)) for item in reader.items), \
            "the reader got frames that are not pieces of the microphone's ramp"
    else:
        indexes = [round(array.array("f", item)[0]) - 1 for item in reader.items]
        assert all(item == pushed_frame(index).tobytes() for index, item in zip(indexes, reader.items)), \
            "the reader got frames that were not pushed"
        # Behind a merge the two paths' frames interleave as they come.
        if not merged(plan, at):
            assert indexes == sorted(indexes), f"the reader got pushed frames out of order: {indexes[:40]}"
    least, expected = reached_range(plan, offered, counts, at)
    result = record["result"]
    if result is None:
        assert got <= expected, (got, expected)
        return expected - got
    routes = [route.frames_dropped_total for route in result.metrics.routes
              if route.endpoint_id == record["endpoint"].id]
    routes += [route.output.dropped_total for route in result.metrics.derived_routes
               if route.endpoint_id == record["endpoint"].id]
    assert len(routes) == 1, routes
    # What the operators on its path refused or left queued is counted at their inputs
    # (`input_dropped_total`, the refused ones included), not on the reader's route; operators are
    # numbered in the order the test declared them.
    operators = sorted(result.metrics.operators, key=lambda metrics: metrics.operator_instance_id)
    upstream = sum(operators[index].worker.input_dropped_total for index in path_of(plan, at))
    # What the capture lost before the plan: the same for every stem behind it, as the manifest
    # tells it (every round records one).
    capture_lost = {}
    for error in record["manifest"]["errors"]:
        found = CAPTURE_LOST.match(error)
        if found:
            capture_lost[found.group(1)] = capture_lost.get(found.group(1), 0) + int(found.group(2))
    upstream += max(capture_lost.values(), default=0)
    accounted = got + routes[0] + upstream
    if plan["ending"] == "cancel":
        # A cancel discards what is still on its way to the reader without counting it on its route.
        assert accounted <= expected, \
            f"the reader got {got} + its route dropped {routes[0]} + its path lost {upstream} > reached {expected}"
    else:
        assert least <= accounted <= expected, \
            f"the reader got {got} + its route dropped {routes[0]} + its path lost {upstream}: not {least} to {expected}"
    return routes[0]


@pytest.mark.timeout(0 if ROUNDS else 300)
def test_every_ending_of_a_random_graph_accounts_for_every_frame_on_each_stem(tmp_path):
    first = int(os.environ.get("TDV_ENDINGS_SEED", "9800"))
    busy_share = float(os.environ.get("TDV_ENDINGS_BUSY", "0.3"))
    limit = int(ROUNDS) if ROUNDS else 10_000
    budget_s = None if ROUNDS else 50.0
    started = time.monotonic()
    failures, ran = [], 0
    host_command(VHOST, cmd="reset")
    clock = MicrophoneClock()
    for n in range(limit):
        if budget_s is not None and n > 0 and time.monotonic() - started > budget_s:
            break
        seed = first + n
        plan = draw_plan(random.Random(seed), busy_share)
        ran += 1
        try:
            record = run_round(plan, tmp_path / f"round-{seed}", clock)
            if record is not None:
                check_round(plan, record)
        except Exception as error:  # every round runs, each failure with its seed
            failures.append(f"seed {seed} (TDV_ENDINGS_SEED={seed} TDV_ENDINGS_ROUNDS=1 TDV_ENDINGS_BUSY={busy_share})"
                            f": {plan}: {type(error).__name__}: {error}")
    # The next tests start their own clocks: the host goes back to the real one.
    host_command(VHOST, cmd="use_real_clock")
    host_command(VHOST, cmd="reset")
    if failures:
        pytest.fail(f"{len(failures)} of {ran} rounds failed:\n" + "\n".join(failures), pytrace=False)
