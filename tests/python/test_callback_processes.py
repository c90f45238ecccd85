"""Programs started, signals sent and processes forked from an operator's `process`: the callback
runs with the main thread's signal mask, so a started program gets the mask of one started from the
main thread and a signal the main thread blocked waits for it; a forked child ends as it returns to
the engine, the parent's audio untouched. Each case runs in a child interpreter of its own."""

import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import subprocess_env

# A session of pushed audio through a Python operator `op` whose `process(index)` hook each case
# sets; `run(count)` pushes `count` frames in lockstep with the operator's outputs and returns the
# outputs read and the stop's result.
OPERATOR_SESSION = r"""
import array, json, os, signal, subprocess, sys, time
from tindervox._native import Session, _MediaCaps, _OperatorEmission, _OperatorManifest, _PortSpec, _RouteSettings, _SignalSpec
PCM = _SignalSpec("pcm-audio")
MEDIA = _MediaCaps("audio-pcm", None, 48000, 480, "mono")
def pcm_port(name, direction):
    return _PortSpec(name, direction, PCM, MEDIA, "one", True)
class Operator:
    def __init__(self):
        self.index = 0
    def prepare(self, context): pass
    def process(self, port, envelope):
        self.index += 1
        hook(self.index)
        return [_OperatorEmission.audio(array.array("f", [0.0] * 480), PCM)]
    def flush(self): return []
    def cancel(self): pass
    def close(self): pass
class Factory:
    def validate_config(self, config): pass
    def create(self, config): return Operator()
def hook(index): pass
def run(count, **manifest):
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    session.register_operator_provider(_OperatorManifest("op", [pcm_port("in", "input")], [pcm_port("out", "output")],
                                                         **manifest), Factory())
    sub = session.subscribe_derived(inp.output.through("op", [], "in", "out"), PCM,
                                    _RouteSettings.bounded_async().with_media(MEDIA))
    running = session.start()
    outputs = 0
    for index in range(count):
        inp.try_write(array.array("f", [0.25] * 480))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            read = running.wait_signal(sub, 200)
            if read.status == "item":
                outputs += 1
                break
            if read.status != "empty":
                break
    return outputs, running.stop()
def blocked_mask(pid="self"):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1], 16) for line in status if line.startswith("SigBlk:"))
"""


def run_script(script, *arguments, timeout=30):
    process = subprocess.Popen([sys.executable, "-c", script, *map(str, arguments)], env=subprocess_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"the script never ended: {err}")
    assert process.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


# Each way a callback starts a program: the program reports its blocked signals in `path`. (The shell
# behind `os.system` clears its mask itself; `grep`, started straight, keeps what it was given.) The
# main thread first blocks the signals named in `argv[3]`.
STARTED_MASKS = OPERATOR_SESSION + r"""
way, path = sys.argv[1], sys.argv[2]
signal.pthread_sigmask(signal.SIG_BLOCK, [getattr(signal, name) for name in sys.argv[3].split(",") if name])
grep = ["grep", "SigBlk:", "/proc/self/status"]
def start():
    if way == "popen":
        with open(path, "w") as out:
            subprocess.run(grep, stdout=out, check=True)
    elif way == "system":
        assert os.system(f"grep SigBlk: /proc/self/status > {path}") == 0
    else:
        pid = os.fork()
        if pid == 0:
            os.dup2(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 1)
            os.execvp("grep", grep)
        os.waitpid(pid, 0)
def read():
    with open(path) as written:
        return int(written.read().split()[1], 16)
start()
from_main = read()
def hook(index):
    if index == 1:
        start()
outputs, result = run(3)
print(json.dumps([from_main, read(), outputs, result.success]))
"""


@pytest.mark.parametrize("blocked", ["", "SIGUSR1,SIGWINCH"], ids=["none-blocked", "usr1-winch-blocked"])
@pytest.mark.parametrize("way", ["popen", "system", "fork_exec"])
def test_a_program_started_from_process_gets_the_main_threads_signal_mask(way, blocked, tmp_path):
    from_main, from_callback, outputs, success = run_script(STARTED_MASKS, way, tmp_path / "mask", blocked)
    assert from_callback == from_main, (hex(from_callback), hex(from_main))
    if blocked and way != "system":
        assert from_main == (1 << (signal.SIGUSR1 - 1)) | (1 << (signal.SIGWINCH - 1)), hex(from_main)
    assert (outputs, success) == (3, True)


# The main thread blocks SIGUSR1 and takes it with `sigtimedwait`; `process` sends it to the process
# on its second frame. It stays blocked inside the callback, so it waits for the main thread (taken
# by the engine thread at its default action, it would end the process).
TAKEN_BY_SIGTIMEDWAIT = OPERATOR_SESSION + r"""
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
def hook(index):
    if index == 2:
        os.kill(os.getpid(), signal.SIGUSR1)
outputs, result = run(4)
taken = signal.sigtimedwait([signal.SIGUSR1], 10)
print(json.dumps([taken.si_signo if taken else None, taken.si_pid if taken else None, os.getpid(), outputs,
                  result.success]))
"""


def test_a_signal_the_main_thread_blocked_and_sent_during_process_reaches_sigtimedwait():
    signo, sender, pid, outputs, success = run_script(TAKEN_BY_SIGTIMEDWAIT)
    assert (signo, sender) == (signal.SIGUSR1, pid)
    assert (outputs, success) == (4, True)


# A `sleep` started from `process` ends on `terminate()` from the main thread.
TERMINATED_SLEEP = OPERATOR_SESSION + r"""
started = []
def hook(index):
    if index == 1:
        started.append(subprocess.Popen(["sleep", "30"]))
outputs, result = run(2)
[sleeper] = started
sleeper.terminate()
try:
    code = sleeper.wait(timeout=2)
except subprocess.TimeoutExpired:
    sleeper.kill()
    code = "still running 2 s after terminate()"
print(json.dumps([code, outputs, result.success]))
"""


def test_a_program_started_from_process_ends_on_terminate():
    assert run_script(TERMINATED_SLEEP) == [-signal.SIGTERM, 2, True]


# `process` forks on its fifth frame; the child returns, raises SystemExit or raises ValueError, and
# the parent's operator goes on.
FORK_IN_PROCESS = OPERATOR_SESSION + r"""
ending = sys.argv[1]
children = []
def hook(index):
    if index != 5:
        return
    pid = os.fork()
    if pid:
        children.append(pid)
        return
    if ending == "SystemExit":
        raise SystemExit(0)
    if ending == "ValueError":
        raise ValueError("in the child")
outputs, result = run(100)
[child] = children
code = None
deadline = time.monotonic() + 5
while code is None and time.monotonic() < deadline:
    pid, status = os.waitpid(child, os.WNOHANG)
    if pid:
        code = os.waitstatus_to_exitcode(status)
    else:
        time.sleep(0.01)
if code is None:
    os.kill(child, signal.SIGKILL)
print(json.dumps([code, outputs, result.success, result.metrics.operators[0].worker.process_failure_total]))
"""


@pytest.mark.parametrize("ending, code", [("return", 0), ("SystemExit", 1), ("ValueError", 1)])
def test_a_child_forked_in_process_exits_as_it_returns_and_the_parent_loses_nothing(ending, code):
    assert run_script(FORK_IN_PROCESS, ending) == [code, 100, True, 0]


# SystemExit raised by the parent's own `process` is an operator failure like any exception.
SYSTEM_EXIT_IN_PROCESS = OPERATOR_SESSION + r"""
def hook(index):
    if index == 5:
        raise SystemExit(3)
outputs, result = run(100, continue_on_failure=True)
print(json.dumps([outputs, result.success, result.metrics.operators[0].worker.process_failure_total]))
"""


def test_system_exit_in_process_is_an_operator_failure():
    assert run_script(SYSTEM_EXIT_IN_PROCESS) == [99, True, 1]
