"""Ctrl-C during Session.start: a real SIGINT, sent in a child interpreter of its own, ends the start
with KeyboardInterrupt (or leaves a started session) at once, and nothing of the start is left
running: no engine thread, no open file."""

import json
import random
import socket
import subprocess
import threading
import time

import pytest

from conftest import subprocess_env

# Shared by the child scripts: the engine's threads, the open files, and a thread that sends the
# process SIGINT `delay_s` after `go` is set.
CHILD_PRELUDE = r"""
import json, os, signal, sys, threading, time
from tindervox._native import Session

def engine_threads():
    names = []
    for task in os.listdir('/proc/self/task'):
        try:
            with open(f'/proc/self/task/{task}/comm') as comm:
                names.append(comm.read().strip())
        except OSError:
            pass
    return sorted(name for name in names if name.startswith(('tindervox-', 'tdv-')))

def open_files():
    return len(os.listdir('/proc/self/fd'))

class Interrupter(threading.Thread):
    def __init__(self, delay_s):
        super().__init__()
        self.delay_s, self.go, self.sent_at = delay_s, threading.Event(), None
        self.start()

    def run(self):
        self.go.wait()
        time.sleep(self.delay_s)
        self.sent_at = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

# An operator whose `prepare`, which runs late in the start (after the recording and the trace are
# open, before the session is handed out), calls `on_prepare()`: a point inside the start from which a
# test sends its interrupt, or at which the start waits for an interrupt sent from outside.
def gate_operator(session, output, on_prepare):
    from tindervox._native import _MediaCaps, _OperatorManifest, _PortSpec, _RouteSettings, _SignalSpec
    pcm, caps = _SignalSpec("pcm-audio"), _MediaCaps("audio-pcm", None, 48000, 480, "mono")
    def port(name, direction):
        return _PortSpec(name, direction, pcm, caps, "one", True)
    class Gate:
        def prepare(self, context): on_prepare()
        def process(self, port, envelope): return []
        def flush(self): return []
        def cancel(self): pass
        def close(self): pass
    class Factory:
        def validate_config(self, config): pass
        def create(self, config): return Gate()
    session.register_operator_provider(_OperatorManifest("gate", [port("in", "input")], [port("out", "output")]),
                                       Factory())
    session.subscribe_derived(output.through("gate", [], "in", "out"), pcm,
                              _RouteSettings.bounded_async().with_media(caps))
"""

# The process's first start, interrupted `argv[1]` seconds in.
FIRST_START = CHILD_PRELUDE + r"""
session = Session()
inp = session.audio_input(48000, 1)
inp.output.send(session.polled_audio())
interrupter = Interrupter(float(sys.argv[1]))
running = None
began = time.monotonic()
try:
    interrupter.go.set()
    running = session.start()
    interrupter.join()
    time.sleep(0.02)  # an interrupt on its way lands here, inside the try
except KeyboardInterrupt:
    pass
interrupter.join()
outcome = 'interrupted' if running is None else 'started'
ended_after_s = time.monotonic() - began
if running is not None:
    running.stop()
# Threads of a stopped session that are still on their way out get a moment.
deadline = time.monotonic() + 5
while engine_threads() and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({'outcome': outcome, 'threads': engine_threads(), 'ended_after_s': ended_after_s}))
"""


def run_children(python, script, argument_lists, timeout_s, parallel=8):
    """Runs the script under `python` once per argument list, `parallel` at a time; each child's (returncode,
    stdout, stderr), with returncode None for a child still running after `timeout_s`."""
    results = [None] * len(argument_lists)
    pending = list(enumerate(argument_lists))
    while pending:
        batch, pending = pending[:parallel], pending[parallel:]
        children = [(index, time.monotonic(),
                     subprocess.Popen([python, "-c", script, *map(str, arguments)], env=subprocess_env(),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
                    for index, arguments in batch]
        for index, began, child in children:
            try:
                out, err = child.communicate(timeout=max(0.0, began + timeout_s - time.monotonic()))
                results[index] = (child.returncode, out, err)
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
                results[index] = (None, out, err)
    return results


# Children that start the interpreter and import the module on a loaded machine take a while; the
# start itself is timed inside each child, and a child that never ends is caught by the outer limit.
@pytest.mark.timeout(300)
def test_ctrl_c_during_a_first_start_ends_it_and_leaves_no_thread(python_executable):
    rng = random.Random(7301)
    delays = [[round(rng.uniform(0.001, 0.012), 4)] for _ in range(40)]
    results = run_children(python_executable, FIRST_START, delays, timeout_s=30.0, parallel=10)
    hung = [delay for delay, result in zip(delays, results) if result[0] is None]
    assert hung == [], f"{len(hung)} of 40 children never ended"
    for delay, (returncode, out, err) in zip(delays, results):
        assert returncode == 0, (delay, out, err)
        report = json.loads(out.strip().splitlines()[-1])
        assert report["outcome"] in ("interrupted", "started"), report
        assert report["ended_after_s"] < 8.0, (delay, report)
        assert report["threads"] == [], (delay, report)


class TricklingRelay:
    """A relay on 127.0.0.1 that accepts the signalling connection and answers its upgrade one byte
    every 50 ms, never finishing."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closing = threading.Event()
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(0.1)
        peers = []
        answer = b"HTTP/1.1 101 Switching Protocols\r\n" + b"X-Trickle: " + b"z" * 4096
        while not self.closing.is_set():
            try:
                peer, _ = self.listener.accept()
                peers.append([peer, 0])
                self.accepted.set()
            except socket.timeout:
                pass
            for entry in peers:
                peer, sent = entry
                if sent < len(answer):
                    try:
                        peer.send(answer[sent:sent + 1])
                        entry[1] += 1
                    except OSError:
                        entry[1] = len(answer)
            time.sleep(0.05)
        for peer, _ in peers:
            peer.close()
        self.listener.close()

    def close(self):
        self.closing.set()
        self.thread.join()


# A start publishing to the relay at `argv[1]`, interrupted after a second; prints how long the
# interrupt took to end it, and the threads and files before and after.
RELAY_START = CHILD_PRELUDE + r"""
import array
session = Session()
inp = session.audio_input(48000, 1)
publisher = session.relay(sys.argv[1], 'relay-session', 'publish-token-' + '9f8e7d6c5b4a' * 4)
inp.output.publish(publisher, 'music')
threads, files = len(os.listdir('/proc/self/task')), open_files()
interrupter = Interrupter(1.0)
outcome = None
try:
    interrupter.go.set()
    session.start()
    outcome = 'started'
except KeyboardInterrupt:
    outcome = 'interrupted'
ended_after_s = time.monotonic() - interrupter.sent_at
interrupter.join()
print(json.dumps({'outcome': outcome, 'ended_after_s': ended_after_s, 'engine_threads': engine_threads(),
                  'threads': [threads, len(os.listdir('/proc/self/task'))], 'files': [files, open_files()]}))
"""


@pytest.mark.timeout(120)
def test_ctrl_c_cancels_a_start_waiting_on_a_trickling_relay(python_executable):
    relay = TricklingRelay()
    try:
        [(returncode, out, err)] = run_children(python_executable, RELAY_START, [[f"http://127.0.0.1:{relay.port}"]],
                                                timeout_s=60.0)
    finally:
        relay.close()
    assert returncode == 0, (out, err)
    assert relay.accepted.is_set()
    report = json.loads(out.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted", report
    assert report["ended_after_s"] < 3.0, report
    assert report["engine_threads"] == [], report
    assert report["threads"][0] == report["threads"][1], report
    assert report["files"][0] == report["files"][1], report


# A recording and traced start under `argv[1]`, interrupted from inside: the gate operator's `prepare`
# sends the main thread SIGINT `argv[2]` seconds after it is called (at once for 0, without a timer),
# so that the rest of the start, its reply, and the interrupt meet at the start's end. Prints whether
# the interrupt ended the start, the engine threads left as KeyboardInterrupt arrives, and whether any
# file of the session changed in the half second after it.
FAST_START = CHILD_PRELUDE + r"""
import pathlib
root = pathlib.Path(sys.argv[1])
root.mkdir(parents=True)
delay_s = float(sys.argv[2])
main = threading.main_thread().ident

def files():
    return sorted((str(path), path.stat().st_size, path.stat().st_mtime_ns)
                  for path in root.rglob('*') if path.is_file())

gated, timers = [], []

def interrupt():
    gated.append(True)
    if delay_s == 0:
        signal.pthread_kill(main, signal.SIGINT)
    else:
        timers.append(threading.Timer(delay_s, signal.pthread_kill, (main, signal.SIGINT)))
        timers[-1].start()

session = Session(frame_duration_ms=10, recording_root=root / 'recordings', trace_path=root / 'session.trace')
inp = session.audio_input(48000, 1)
inp.output.record('pushed')
inp.output.send(session.polled_audio())
gate_operator(session, inp.output, interrupt)
running, threads, before = None, None, None
try:
    running = session.start()
    for timer in timers:
        timer.join()
    time.sleep(0.05)  # an interrupt on its way lands here, inside the try
except KeyboardInterrupt:
    if running is None:  # a session handed out still runs and writes until its stop
        threads, before = engine_threads(), files()
except RuntimeError as error:
    # A start that failed on its own before its operator's prepare (on a starved machine, say).
    print(json.dumps({'outcome': 'failed', 'gated': bool(gated), 'error': str(error)}))
    sys.exit(0)
if running is not None:
    running.stop()
    print(json.dumps({'outcome': 'started'}))
else:
    time.sleep(0.5)
    print(json.dumps({'outcome': 'interrupted', 'threads': threads, 'changed': files() != before}))
"""


# The start's reply can arrive with the interrupt inside one wait slice: the session that started is
# then cancelled before KeyboardInterrupt is raised, and nothing of it runs or writes afterwards. An
# interrupt sent from inside the start always ends it; one sent a moment later may find the session
# handed out, which is then stopped as usual.
@pytest.mark.timeout(300)
def test_ctrl_c_as_a_fast_start_succeeds_leaves_no_thread_and_no_file_changing(python_executable, tmp_path):
    delays = [0.0] * 10 + [0.0005 * index for index in range(1, 11)]
    arguments = [[tmp_path / f"child-{index}", delay] for index, delay in enumerate(delays)]
    results = run_children(python_executable, FAST_START, arguments, timeout_s=60.0, parallel=2)
    reports = []
    for (root, delay), (returncode, out, err) in zip(arguments, results):
        assert returncode == 0, (root, out, err)
        report = json.loads(out.strip().splitlines()[-1])
        reports.append(report)
        # Only a start that never reached the point the interrupt is sent from may fail on its own.
        assert report["outcome"] != "failed" or not report["gated"], (root, report)
        if delay == 0:
            assert report["outcome"] in ("interrupted", "failed"), (root, report)
        if report["outcome"] == "interrupted":
            assert report["threads"] == [], (root, report)
            assert not report["changed"], (root, report)
    assert [report["outcome"] for report in reports[:10]].count("interrupted") >= 5, reports


# Starts recording into a root that does not exist yet and tracing, each interrupted a random moment
# in: the gate operator's `prepare` holds the start until the interrupt was sent, so every start is
# under way when it comes, early or late. The files of every start that ended by the interrupt, as
# left behind.
REPEATED_STARTS = CHILD_PRELUDE + r"""
import pathlib, random
base, count = pathlib.Path(sys.argv[1]), int(sys.argv[2])
rng = random.Random(9203)
main = threading.main_thread().ident
interrupted, failed, left = 0, 0, []
for index in range(count):
    root, trace = base / f"root-{index}" / "recordings", base / f"trace-{index}.bin"
    session = Session(frame_duration_ms=10, recording_root=root, trace_path=trace)
    inp = session.audio_input(48000, 1)
    inp.output.record("pushed")
    inp.output.send(session.polled_audio())
    sent = threading.Event()
    def interrupt(sent=sent):
        try:
            signal.pthread_kill(main, signal.SIGINT)
        finally:
            sent.set()
    gate_operator(session, inp.output, lambda sent=sent: sent.wait(30))
    timer = threading.Timer(rng.uniform(0.0, 0.006), interrupt)
    running = None
    try:
        timer.start()
        running = session.start()
        timer.join()
        time.sleep(0.02)  # an interrupt on its way lands here, inside the try
    except KeyboardInterrupt:
        pass
    except RuntimeError:
        # A start that failed on its own before the interrupt came (on a starved machine, say)
        # keeps its trace, to say why.
        failed += 1
        try:
            timer.join()
            time.sleep(0.02)  # its interrupt lands here
        except KeyboardInterrupt:
            pass
        continue
    timer.join()
    if running is not None:
        running.stop()
        continue
    interrupted += 1
    left += [str(path) for path in (root.parent, trace) if path.exists()]
print(json.dumps({'interrupted': interrupted, 'failed': failed, 'left': left, 'threads': engine_threads()}))
"""


@pytest.mark.timeout(300)
def test_interrupted_starts_leave_no_trace_file_and_no_recording_root(python_executable, tmp_path):
    [(returncode, out, err)] = run_children(python_executable, REPEATED_STARTS, [[tmp_path, 200]], timeout_s=240.0)
    assert returncode == 0, (out, err)
    report = json.loads(out.strip().splitlines()[-1])
    assert report["left"] == [], report
    assert report["interrupted"] + report["failed"] == 200 and report["interrupted"] >= 150, report
    assert report["threads"] == [], report


# A start whose unwinding takes a while: the gate operator's `prepare` sleeps `argv[2]` seconds and
# cannot be cut short. SIGINT cancels the start once `prepare` has begun; `argv[1]` is then sent 0.1 s
# later: SIGUSR1, whose handler must run while the start unwinds, or a second SIGINT, raised at once.
SLOW_UNWINDING = CHILD_PRELUDE + r"""
preparing = threading.Event()
def prepare():
    preparing.set()
    time.sleep(float(sys.argv[2]))
handled = []
signal.signal(signal.SIGUSR1, lambda number, frame: handled.append(time.monotonic()))
second = getattr(signal, sys.argv[1])
session = Session(frame_duration_ms=10)
inp = session.audio_input(48000, 1)
gate_operator(session, inp.output, prepare)
sent = {}
def interrupt():
    preparing.wait()
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.1)
    sent['second'] = time.monotonic()
    os.kill(os.getpid(), second)
sender = threading.Thread(target=interrupt)
outcome = 'started'
began = time.monotonic()
try:
    sender.start()
    running = session.start()
    running.stop()
except KeyboardInterrupt:
    outcome = 'interrupted'
ended = time.monotonic()
sender.join()
deadline = time.monotonic() + 30
while engine_threads() and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({'outcome': outcome, 'handled_after_s': [t - sent['second'] for t in handled],
                  'raised_after_s': ended - sent['second'], 'start_s': ended - began,
                  'threads': engine_threads()}))
"""


# The unwinding of a cancelled start runs the host's signal handlers as they come, and a second Ctrl-C
# leaves it to finish in the background.
@pytest.mark.timeout(120)
def test_signals_are_handled_while_a_cancelled_start_unwinds(python_executable):
    [(code_usr1, out_usr1, err_usr1), (code_int, out_int, err_int)] = run_children(
        python_executable, SLOW_UNWINDING, [["SIGUSR1", 1.5], ["SIGINT", 1.5]], timeout_s=60.0)
    assert code_usr1 == 0, (out_usr1, err_usr1)
    report = json.loads(out_usr1.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted", report
    # Half the 1.5 s unwinding a handler held back until its end would wait.
    assert len(report["handled_after_s"]) == 1 and report["handled_after_s"][0] < 0.75, report
    assert report["start_s"] > 1.0, report  # the first Ctrl-C waited for the whole unwinding
    assert report["threads"] == [], report

    assert code_int == 0, (out_int, err_int)
    report = json.loads(out_int.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted", report
    assert report["raised_after_s"] < 0.75, report  # the same: not at the unwinding's end
    assert report["threads"] == [], report  # the unwinding finished in the background
