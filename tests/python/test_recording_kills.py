"""A process killed at any instant leaves a recording whose files agree: SIGKILL at instants spread
through the stop never leaves a summary.json that disagrees with manifest.json, and at no instant,
from the start through the stop, is a stem's WAV without its whole header.

The sessions run in children forked from one fresh interpreter that has imported the module and
started no thread, so each kill costs a fork rather than an interpreter's start.
TDV_RECORDING_KILLS sets the number of kills during the stop (200 by default)."""

import concurrent.futures
import inspect
import json
import os
import select
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import write_retrying

STOP_KILLS = int(os.environ.get("TDV_RECORDING_KILLS", "200"))
# How long a child may go without reporting before it counts as hung.
CHILD_SILENCE_S = 30
START_KILLS = max(1, STOP_KILLS // 10)

# Reads "<root>" lines; for each forks a child that records one session under that root, reporting
# "<pid> <mark>" lines on the way; on the next line read it reaps the child and answers "done".
# The suite's own write_retrying is defined in it as it stands.
FORK_SERVER = inspect.getsource(write_retrying) + textwrap.dedent("""
    import array, os, sys, time
    from tindervox._native import Session

    def mark(text):
        os.write(1, f"{os.getpid()} {text}\\n".encode())

    def started(root):
        # A machine loaded hard enough can miss the runtime's start deadline; the start then
        # leaves nothing behind and is tried again.
        for attempt in range(3):
            session = Session(recording_root=root)
            inputs = []
            for label in ("voice", "music"):
                inp = session.audio_input(48000, 1, frame_samples_per_channel=960)
                inp.output.record(label)
                inputs.append(inp)
            try:
                return session.start(), inputs
            except RuntimeError as error:
                if attempt == 2 or not str(error).startswith("[session.runtime_start_failed]"):
                    raise

    def record(root):
        running, inputs = started(root)
        mark("started")
        samples = array.array("f", [0.25] * 960)
        for _ in range(6):
            for inp in inputs:
                write_retrying(inp, samples, deadline_s=10)
        mark("stopping")
        running.stop()
        mark("stopped")

    while line := sys.stdin.readline():
        pid = os.fork()
        if pid != 0:
            os.write(1, f"{pid} forked\\n".encode())
        if pid == 0:
            try:
                record(line.strip())
            except BaseException as error:
                mark("failed " + repr(error).replace("\\n", " "))
            os._exit(0)
        # Reaped only when told, so that the pid stays this child's while the test may kill it.
        sys.stdin.readline()
        os.waitpid(pid, 0)
        os.write(1, b"0 done\\n")
""")


class ForkServer:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", FORK_SERVER], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, env=os.environ.copy(),
                                         # Unbuffered, so that a line read is never held back from select.
                                         bufsize=0)

    def run(self, root, kill_after=None, delay_s=0.0):
        """Records one session under `root`; SIGKILLs it `delay_s` after the mark `kill_after`.
        Returns the times of the marks seen, from the first."""
        self.send(root)
        marks = {}
        child = None
        while "stopped" not in marks and "failed" not in marks:
            # A child that stops reporting is killed and reported as failed.
            if not select.select([self.process.stdout], [], [], CHILD_SILENCE_S)[0]:
                if child is not None:
                    os.kill(child, signal.SIGKILL)
                marks["failed"] = f"the child reported nothing for {CHILD_SILENCE_S} s after {list(marks)}"
                break
            line = self.process.stdout.readline()
            assert line, "the fork server ended"
            pid, mark, *details = line.decode().split(maxsplit=2)
            child = int(pid)
            marks[mark] = details or time.monotonic()
            if mark == kill_after:
                if delay_s > 0:
                    time.sleep(delay_s)
                os.kill(child, signal.SIGKILL)
                break
        self.send("reap")
        while self.process.stdout.readline().split()[-1] != b"done":
            pass
        return marks

    def send(self, line):
        self.process.stdin.write(f"{line}\n".encode())
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


# Children run side by side, one per fork server and two cores, so that the kills take a modest time.
PARALLEL = max(1, min(4, len(os.sched_getaffinity(0)) // 2))


@pytest.fixture
def fork_servers():
    servers = [ForkServer() for _ in range(PARALLEL)]
    yield servers
    for server in servers:
        server.close()


def check_wav_header(path):
    data = path.read_bytes()
    assert len(data) >= 68, (path, len(data))
    assert (data[0:4], data[8:16], data[60:64]) == (b"RIFF", b"WAVEfmt ", b"data"), path
    riff_size, = struct.unpack_from("<I", data, 4)
    data_size, = struct.unpack_from("<I", data, 64)
    assert riff_size == data_size + 60, path
    assert data_size <= len(data) - 68, path


def check_files_agree(root):
    """The pair of JSON documents agrees, and every stem present is a WAV with its whole header."""
    found = list(root.glob("session-*"))
    assert len(found) <= 1, found
    if not found:
        return False
    session_dir = found[0]
    manifest_path = session_dir / "manifest.json"
    summary_path = session_dir / "metrics" / "summary.json"
    if manifest_path.exists():
        manifest = json.loads(manifest_path.read_text())
        if summary_path.exists():
            summary = json.loads(summary_path.read_text())
            assert summary["state"] == manifest["state"], (summary, manifest["state"])
            complete = sum(stem["finalization_state"] == "complete" for stem in manifest["stems"])
            assert (summary["completed_stems"], summary["failed_stems"]) == \
                (complete, len(manifest["stems"]) - complete)
    else:
        assert not summary_path.exists()
    stems = session_dir / "stems"
    for wav in (stems.glob("*.wav") if stems.is_dir() else []):
        check_wav_header(wav)
    return manifest_path.exists() and json.loads(manifest_path.read_text())["state"] != "recording"


# Some 220 sessions: seconds on an idle machine, minutes on two loaded cores.
@pytest.mark.timeout(900)
def test_a_kill_at_any_instant_leaves_files_that_agree(tmp_path, fork_servers):
    # Unkilled runs measure how long the stop and the first writes take here, side by side as the
    # killed ones will run.
    def whole(server, index):
        marks = server.run(tmp_path / f"whole-{index}")
        assert "failed" not in marks, marks["failed"]
        assert check_files_agree(tmp_path / f"whole-{index}")
        return marks["stopped"] - marks["stopping"], marks["stopping"] - marks["started"]

    stops, starts = [], []
    for round_ in range(2):
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            for stop_s, start_s in pool.map(whole, fork_servers, range(round_ * PARALLEL, (round_ + 1) * PARALLEL)):
                stops.append(stop_s)
                starts.append(start_s)
    # A margin past the slowest, so that the last kills find some stops already done.
    stop_window, start_window = max(stops) * 2, max(starts) * 1.5

    # (root, the mark the kill follows, its delay): instants spread evenly through each window.
    runs = [(tmp_path / f"stop-{index}", "stopping", stop_window * index / max(1, STOP_KILLS - 1))
            for index in range(STOP_KILLS)]
    runs += [(tmp_path / f"start-{index}", "started", start_window * index / START_KILLS)
             for index in range(START_KILLS)]

    def serve(server, share):
        finished = 0
        for root, mark, delay_s in share:
            marks = server.run(root, mark, delay_s)
            assert "failed" not in marks, marks["failed"]
            finished += check_files_agree(root) and mark == "stopping"
        return finished

    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        shares = [pool.submit(serve, server, runs[n::PARALLEL]) for n, server in enumerate(fork_servers)]
        finished = sum(share.result() for share in shares)
    # The kills reached across the stop: some before the final manifest, some after it.
    assert 0 < finished < STOP_KILLS, (finished, stop_window)
