"""Random graphs ended at random moments: for every recorded stem, the frames its file holds and the
frames counted lost against it add up to the frames that reached its path, and the stem, the
recording, summary.json and the stop's result agree on whether that is all of them.

A round builds a pushed input recorded directly and/or through a chain of 1 to 3 Python operators
(10 to 500 ms per call, 0 to 3 frames emitted per input, input capacities 1 to 8), the last
operator's audio and any earlier one's re-entered and recorded, with polled audio beside; pushes frames for a while, then stops, cancels or releases the
running session. Some rounds run with busy processes on the two cores the session's threads use.

TDV_ENDINGS_ROUNDS sets the number of rounds (default: as many as fit in about 45 s, at most 40);
TDV_ENDINGS_SEED the first seed. A failure names the round's seed."""

import array
import gc
import json
import os
import pathlib
import random
import re
import subprocess
import sys
import time

from conftest import FactoryOf, QuietOperator, pcm_port, wait_until
from tindervox._native import Session, _OperatorEmission, _OperatorManifest
from conftest import PCM, FRAME

COUNTED = re.compile(r"^stem '([^']+)' (?:missed|dropped|rejected) (\d+) frames")
DELAYS_MS = [10, 10, 20, 30, 60, 100, 250, 500]
PATTERNS = [[1], [1], [0, 1], [2], [3], [1, 0, 3], [0]]


def make_operator(session, stream, operator_id, delay_s, pattern, capacity, counts):
    """A copying operator emitting pattern[n % len] frames for its n-th input; `counts` holds
    [calls made, frames emitted], which the ledger uses when no `StopResult` has the engine's."""

    class Emit(QuietOperator):
        def process(self, port, envelope):
            taken = counts[0]
            counts[0] += 1
            time.sleep(delay_s)
            samples = array.array("f")
            samples.frombytes(envelope.audio.samples_f32le)
            emitted = [_OperatorEmission.audio(samples, PCM) for _ in range(pattern[taken % len(pattern)])]
            counts[1] += len(emitted)
            return emitted

    session.register_operator_provider(
        _OperatorManifest(operator_id, [pcm_port("in", "input")], [pcm_port("out", "output")],
                          queue_capacity_signals=capacity),
        FactoryOf(Emit))
    return stream.through(operator_id, [], "in", "out")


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


def run_round(seed, root):
    rng = random.Random(seed)
    operators = rng.randint(0, 3)
    direct = operators == 0 or rng.random() < 0.5
    # The last operator's audio is re-entered and recorded. Each earlier one feeds the next directly,
    # or is re-entered first, its stem recorded or not.
    reentered = [n for n in range(operators) if n == operators - 1 or rng.random() < 0.5]
    recorded_after = [n for n in reentered if n == operators - 1 or rng.random() < 0.7]
    ending = rng.choice(["stop", "cancel", "release"])
    busy = rng.random() < 0.3
    plan = dict(operators=operators, direct=direct, reentered=reentered, recorded_after=recorded_after, ending=ending, busy=busy)

    session = Session(frame_duration_ms=10, recording_root=root)
    inp = session.audio_input(48000, 1, capacity_frames=rng.randint(1, 8))
    inp.output.send(session.polled_audio())
    if direct:
        inp.output.record("direct")
    chain = []  # per operator: [inputs taken, frames emitted]
    stream = inp.output
    for position in range(operators):
        counts = [0, 0]
        delay_ms, pattern, capacity = rng.choice(DELAYS_MS), rng.choice(PATTERNS), rng.randint(1, 8)
        plan.setdefault("chain", []).append((delay_ms, pattern, capacity))
        stream = make_operator(session, stream, f"op{position}", delay_ms / 1000.0, pattern, capacity, counts)
        chain.append(counts)
        if position in reentered:
            stream = stream.reenter_audio()
            if position in recorded_after:
                stream.record(f"after{position}")
    push_s, end_after_s = rng.uniform(0.0, 0.5), rng.uniform(0.0, 0.4)
    # A stop drains everything accepted: the operators' time per accepted frame bounds how many are
    # pushed, so that a round's drain takes a few seconds at most.
    call_s, fan = 0.0, 1.0
    for delay_ms, pattern, _ in plan.get("chain", []):
        call_s += fan * delay_ms / 1000.0
        fan *= sum(pattern) / len(pattern)
    most = max(1, int(2.0 / call_s)) if call_s else None
    plan.update(push_s=round(push_s, 3), end_after_s=round(end_after_s, 3))

    main_affinity = os.sched_getaffinity(0)
    cores = set(sorted(main_affinity)[:2])
    load = None
    if busy:
        os.sched_setaffinity(0, cores)  # the session's threads start from this one
        load = Busy(cores)
    try:
        try:
            running = session.start()
        except RuntimeError as error:
            # Two busy processes on its cores may keep the runtime worker from getting ready in
            # time: the start says so and nothing ran.
            if busy and str(error).startswith("[session.runtime_start_failed]"):
                return plan, None, None, None, None
            raise
        session_dir = pathlib.Path(root) / f"session-{running.session_id}"
        accepted = 0
        until = time.monotonic() + push_s
        while time.monotonic() < until and (most is None or accepted < most):
            try:
                inp.try_write(array.array("f", [0.25] * FRAME))
                accepted += 1
            except RuntimeError as error:
                assert str(error).startswith("[audio_input.full]"), error
                time.sleep(0.002)
            if accepted % 4 == 0:
                running.poll_audio()
        time.sleep(end_after_s)
        result, cancel_s = None, None
        if ending == "stop":
            result = running.stop()
        elif ending == "cancel":
            started = time.monotonic()
            result = running.cancel()
            cancel_s = time.monotonic() - started
        else:
            del running
            gc.collect()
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
    manifest = json.loads((session_dir / "manifest.json").read_text())
    plan["accepted"] = accepted
    plan["operator_counts"] = chain
    if result is not None:
        # The engine's own counts: a call it gave up on at a cancel may have run in Python, but what
        # it emitted never left, and its input counts as lost. What each operator made (whether its
        # output then had room for it or not) is what reached the path after it.
        workers = sorted(result.metrics.operators, key=lambda op: op.operator_instance_id)
        plan["operator_counts"] = [
            [op.worker.processed_total, op.worker.output_nonterminal_total + op.worker.output_terminal_total]
            for op in workers]
    return plan, manifest, result, cancel_s, session_dir


def reached(plan, label):
    """The frames that reached `label`'s path: for a chained stem, what the last operator emitted
    and, before each operator, the input frames that did not reach it (counted in its input
    frames, whatever it would have emitted for them)."""
    if label == "direct":
        return plan["accepted"]
    last = int(label[len("after"):])
    offered, lost_upstream = plan["accepted"], 0
    for taken, emitted in plan["operator_counts"][:last + 1]:
        lost_upstream += offered - taken
        offered = emitted
    return offered + lost_upstream


def check_round(plan, manifest, result, cancel_s, session_dir):
    entries = {entry["label"]: entry for entry in manifest["stems"]}
    labels = (["direct"] if plan["direct"] else []) + [f"after{n}" for n in plan["recorded_after"]]
    assert sorted(entries) == sorted(labels)
    counted = {label: 0 for label in labels}
    for error in manifest["errors"]:
        found = COUNTED.match(error)
        if found:
            counted[found.group(1)] += int(found.group(2))
    for label in labels:
        entry = entries[label]
        written = entry.get("written_frames", 0)
        path = reached(plan, label)
        assert written + counted[label] == path, \
            f"{label}: written {written} + counted lost {counted[label]} != reached {path}; {manifest['errors']}"
        complete = counted[label] == 0 and path > 0
        assert (entry["finalization_state"] == "complete") == complete, (label, entry, manifest["errors"])
    whole = all(entry["finalization_state"] == "complete" for entry in entries.values()) and not manifest["errors"]
    assert manifest["state"] == ("complete" if whole else "incomplete"), manifest
    summary = json.loads((session_dir / "metrics" / "summary.json").read_text())
    failed = sum(entry["finalization_state"] != "complete" for entry in entries.values())
    assert (summary["state"], summary["completed_stems"], summary["failed_stems"]) == \
        (manifest["state"], len(entries) - failed, failed), (summary, manifest)
    if result is not None:
        assert result.recording.state == manifest["state"]
        assert result.recording.errors() == manifest["errors"]
    if plan["ending"] == "stop":
        # A stop that lost anything on the way to a stem does not say success.
        assert not (result.success and manifest["state"] != "complete"), (result.success, manifest["errors"])
    if plan["ending"] == "cancel":
        assert result.disposition == "cancelled"
        # What the cancel discarded it was asked to discard; anything else lost is a failure.
        beyond = [error for error in manifest["errors"] if not error.endswith("that the cancel discarded")]
        assert result.success == (not beyond), (result.success, manifest["errors"])
        longest_call_s = max([delay for delay, _, _ in plan.get("chain", [])] + [0]) / 1000.0
        # One call in flight at most, with room for a loaded machine's file syncs; a cancel that
        # worked through a queue of such calls would take several times longer.
        assert cancel_s < 2 * longest_call_s + 5.0, cancel_s


def test_every_ending_of_a_random_graph_accounts_for_every_frame_on_each_stem(tmp_path):
    rounds = os.environ.get("TDV_ENDINGS_ROUNDS")
    first = int(os.environ.get("TDV_ENDINGS_SEED", "9800"))
    limit = int(rounds) if rounds else 40
    budget_s = None if rounds else 45.0
    started = time.monotonic()
    for n in range(limit):
        if budget_s is not None and n > 0 and time.monotonic() - started > budget_s:
            break
        seed = first + n
        root = tmp_path / f"round-{seed}"
        plan = {}
        try:
            plan, manifest, result, cancel_s, session_dir = run_round(seed, root)
            if manifest is not None:
                check_round(plan, manifest, result, cancel_s, session_dir)
        except AssertionError as error:
            raise AssertionError(f"seed {seed} (TDV_ENDINGS_SEED={seed} TDV_ENDINGS_ROUNDS=1): {plan}: {error}") \
                from error
