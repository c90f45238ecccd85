"""A RunningSession read from several threads at once: a thread waiting for events or audio holds
no other thread's call (a poller keeps up with a microphone, the lifecycle state and the polls
answer at once), a stop or cancel from another thread ends a wait at once, a wait that Ctrl-C ended
leaves the session free, and a cancel that comes while a stop drains changes nothing of that stop."""

import _thread
import os
import pathlib
import resource
import subprocess
import threading
import time
from array import array

import pytest

from conftest import PACKAGE_ROOT, PCM, host_command, subprocess_env, wait_until, write_retrying
from test_running_session import STOPPED, STOPPED_AUDIO
from test_stop_drain import FRAME, copying_operator, expected, failures, frame, must_deliver, recorded_frames
from tindervox._native import Session, Source, _SidecarMessage, _SidecarProcessSpec

CHILD = "TINDERVOX_RUNNING_THREADS_CHILD"


def pushed_session():
    """A 10 ms session fed by one pushed input whose output is polled."""
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    inp.output.send(session.polled_audio())
    return session, inp


class Looping(threading.Thread):
    """Calls `call` again and again until `finish()`, keeping what it returned or raised."""

    def __init__(self, call):
        super().__init__()
        self.call, self.done, self.outcomes = call, threading.Event(), []
        self.start()

    def run(self):
        while not self.done.is_set():
            try:
                self.outcomes.append(self.call())
            except RuntimeError as error:
                self.outcomes.append(str(error))
                return

    def finish(self):
        self.done.set()
        self.join(10)
        assert not self.is_alive()


def ramp_steps(samples):
    """The steps between consecutive ramp samples, in units of the ramp (1 where it is unbroken)."""
    levels = [round(value * 32768) + 32768 for value in samples]
    return {(later - earlier) % 65536 for earlier, later in zip(levels, levels[1:])}


# ---- a waiting thread holds nobody ----

def test_a_poller_gets_every_captured_frame_while_another_thread_waits_for_events(vhost):
    # A ramp microphone of 100 ms buffers (five frames each, so that the capture's own hand-off
    # has room for most of a second), moved on by its own thread a buffer at a time and never
    # faster than real time, as a device would be; the main thread polls every 5 ms while a
    # second thread waits for events, a second at a time, which is more than the polled audio
    # holds (32 frames).
    steps, step_ns, buffer_frames = 20, 100_000_000, 4800
    host_command(vhost, cmd="reset")
    host_command(vhost, cmd="add_microphone", uid="mic", name="mic", input_device_id="MIC-UID",
                 formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")],
                 buffer_frames=buffer_frames, buffer_size_range=dict(min_frames=16, max_frames=buffer_frames),
                 signal=dict(kind="ramp"))
    host_command(vhost, cmd="set_default_input", uid="mic")
    host_command(vhost, cmd="use_manual_clock", start_ns=time.monotonic_ns())
    try:
        session = Session()
        stem = session.capture(Source.microphone_default())
        stem.send(session.polled_audio())
        running = session.start()
        try:
            waiter = Looping(lambda: running.wait_event(1000))

            def device():
                for _ in range(steps):
                    time.sleep(step_ns / 1e9)
                    host_command(vhost, cmd="advance_clock", duration_ns=step_ns)

            clock = threading.Thread(target=device)
            clock.start()
            # Whole buffers of what the clock advanced, cut into frames of 960 samples.
            delivered = steps * step_ns * 48000 // 1_000_000_000 // buffer_frames * buffer_frames
            want = delivered // 960
            frames = []
            deadline = time.monotonic() + 30
            while (clock.is_alive() or len(frames) < want) and time.monotonic() < deadline:
                batch = running.poll_audio()
                if batch is not None:
                    frames.extend(batch)
                time.sleep(0.005)
            clock.join()
            metrics = running.metrics()
            waiter.finish()
        finally:
            running.stop()
    finally:
        host_command(vhost, cmd="use_real_clock")
        host_command(vhost, cmd="reset")
    capture = {name: getattr(metrics.sources[0], name) for name in (
        "callback_buffers_total", "capture_dispatch_queue_full_total", "capture_frames_enqueued_total")}
    assert metrics.audio_queue_full_drops_total == 0
    assert [f.sequence_number for f in frames] == list(range(want)), (len(frames), capture)
    samples = array("f")
    for f in frames:
        samples.frombytes(f.samples_f32le)
    assert len(samples) == delivered and ramp_steps(samples) == {1}
    # The waiter saw the session's first two events and then waited on.
    assert [event.lifecycle_state for event in waiter.outcomes[:2]] == ["starting", "running"]


def test_the_lifecycle_state_and_every_poll_answer_at_once_beside_a_waiting_thread():
    session, _ = pushed_session()
    running = session.start()
    try:
        # Nothing is pushed: each of its waits lasts its whole second.
        waiter = Looping(lambda: running.wait_audio(1000))
        states = Looping(lambda: running.lifecycle_state)
        pollers = [Looping(call) for call in (running.poll_audio, running.poll_event, running.metrics)]
        time.sleep(3)
        for reader in [states] + pollers:
            reader.finish()
        waiter.finish()
    finally:
        running.stop()
    assert states.outcomes and set(states.outcomes) == {"running"}, set(states.outcomes)
    assert waiter.outcomes and set(waiter.outcomes) == {None}
    # A poll held behind a wait would complete once for each of the waits; each poll is instead a
    # moment of the worker's, many times over while a single wait lasts.
    for poller in pollers:
        assert not [outcome for outcome in poller.outcomes if isinstance(outcome, str)], poller.outcomes[-1]
        assert len(poller.outcomes) > 5 * (len(waiter.outcomes) + 1), (len(poller.outcomes), len(waiter.outcomes))


SIDECAR = 7


def sidecar_child():
    return PACKAGE_ROOT.parent / "tests/cpp/runtime/sidecar_child/tdv_sidecar_child"


@pytest.mark.parametrize("end", ["stop", "cancel"])
@pytest.mark.parametrize("wait", ["wait_audio", "wait_event", "wait_sidecar"])
def test_a_stop_or_cancel_from_another_thread_ends_a_wait_at_once(wait, end):
    session, _ = pushed_session()
    if wait == "wait_sidecar":
        if not sidecar_child().exists():
            pytest.skip("the sidecar child is not built")
        session.register_sidecar(_SidecarProcessSpec(SIDECAR, sidecar_child(), ["echo"]))
    running = session.start()
    # The session's first events are taken first, so the event wait has nothing to return.
    assert [running.wait_event(1000).lifecycle_state for _ in range(2)] == ["starting", "running"]
    calls = {"wait_audio": lambda: running.wait_audio(1000), "wait_event": lambda: running.wait_event(1000),
             "wait_sidecar": lambda: running.wait_sidecar(SIDECAR, 1000)}
    began, outcome, ended = threading.Event(), [], []

    def waiting():
        began.set()
        start = time.monotonic()
        try:
            outcome.append(calls[wait]())
        except RuntimeError as error:
            outcome.append(str(error))
        ended.extend([start, time.monotonic()])

    waiter = threading.Thread(target=waiting)
    waiter.start()
    began.wait()
    time.sleep(0.1)
    stopped_at = time.monotonic()
    result = getattr(running, end)()
    waiter.join(10)
    assert result.success, result
    assert outcome == [STOPPED_AUDIO if wait == "wait_audio" else STOPPED]
    # Ended by the stop, not by its own deadline: in less than half of what the wait had left.
    wait_start, wait_end = ended
    assert wait_end - stopped_at < (wait_start + 1.0 - stopped_at) / 2, (wait_end - stopped_at, wait_start)


# ---- a waiting thread sleeps ----

# A thread that asked every millisecond would block (and switch) about once a millisecond; one that
# sleeps until something comes blocks a few times for the whole wait.
SWITCHES_OF_A_SLEEPING_WAIT = 25


def voluntary_switches(call):
    """What `call` returned or raised on a thread of its own, and how often that thread blocked."""
    outcome = []

    def waiting():
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw
        try:
            outcome.append(call())
        except RuntimeError as error:
            outcome.append(str(error))
        outcome.append(resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw - before)

    waiter = threading.Thread(target=waiting)
    waiter.start()
    return waiter, outcome


WAITS = ["wait_audio", "wait_event", "wait_signal", "wait_sidecar"]


# An event of its own the test cannot make come at will; the other kinds' arrivals it writes.
@pytest.mark.parametrize("wait, ended_by", [(wait, "its-timeout") for wait in WAITS] +
                         [(wait, "an-arrival") for wait in WAITS if wait != "wait_event"] +
                         [(wait, "the-stop") for wait in WAITS])
def test_a_waiting_thread_sleeps_until_something_comes_the_session_ends_or_its_time_runs_out(wait, ended_by):
    session, inp = pushed_session()
    subscription = session.subscribe_derived(copying_operator(session, inp.output, "copy"), PCM, must_deliver())
    if wait == "wait_sidecar":
        if not sidecar_child().exists():
            pytest.skip("the sidecar child is not built")
        session.register_sidecar(_SidecarProcessSpec(SIDECAR, sidecar_child(), ["echo"]))
    running = session.start()
    assert [running.wait_event(1000).lifecycle_state for _ in range(2)] == ["starting", "running"]
    timeout_ms = 300 if ended_by == "its-timeout" else 1000
    calls = {"wait_audio": lambda: running.wait_audio(timeout_ms),
             "wait_event": lambda: running.wait_event(timeout_ms),
             "wait_signal": lambda: running.wait_signal(subscription, timeout_ms).status,
             "wait_sidecar": lambda: running.wait_sidecar(SIDECAR, timeout_ms).status}
    echoed = _SidecarMessage(kind="signal", stream_id=1, sequence_number=2, timestamp_ns=3, signal_id="org.x",
                             payload=b"ping")
    arrivals = {"wait_audio": lambda: write_retrying(inp, frame(0)),
                "wait_signal": lambda: write_retrying(inp, frame(0)),
                "wait_sidecar": lambda: running.send_sidecar(SIDECAR, echoed)}
    waiter, outcome = voluntary_switches(calls[wait])
    try:
        time.sleep(0.1)
        if ended_by == "an-arrival":
            arrivals[wait]()
        elif ended_by == "the-stop":
            running.stop()
        waiter.join(10)
    finally:
        if ended_by != "the-stop":
            running.stop()
    answer, switches = outcome
    if ended_by == "its-timeout":
        assert answer in (None, "empty")
    elif ended_by == "an-arrival":
        assert answer not in (None, "empty")
    else:
        assert answer in (STOPPED, STOPPED_AUDIO, "closed")
    assert switches < SWITCHES_OF_A_SLEEPING_WAIT


# ---- Ctrl-C in a wait ----

def test_ctrl_c_children_in_their_own_interpreter(python_executable):
    # Interrupts aimed at the main thread stay out of the rest of the suite.
    env = subprocess_env()
    env[CHILD] = "1"
    result = subprocess.run([python_executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-o", "timeout=30",
                             f"{__file__}::test_after_ctrl_c_ended_a_wait_the_session_is_free_at_once"],
                            env=env, capture_output=True, text=True, timeout=50, cwd=pathlib.Path(__file__).parent)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(not os.environ.get(CHILD), reason="runs in its own interpreter")
@pytest.mark.parametrize("wait", ["wait_audio", "wait_event"])
def test_after_ctrl_c_ended_a_wait_the_session_is_free_at_once(wait):
    # The control: a plain stop of the same kind of session, in the same run.
    session, _ = pushed_session()
    running = session.start()
    began = time.monotonic()
    running.stop()
    control_s = time.monotonic() - began

    session, _ = pushed_session()
    running = session.start()
    assert [running.wait_event(1000).lifecycle_state for _ in range(2)] == ["starting", "running"]
    interrupter = threading.Timer(0.1, _thread.interrupt_main)
    began = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        interrupter.start()
        getattr(running, wait)(1000)
    interrupted_at = time.monotonic() - began
    interrupter.join()
    # What the wait would still have taken, had it gone on.
    rest_of_wait = 1.0 - interrupted_at
    began = time.monotonic()
    assert running.poll_audio() is None
    running.metrics()
    reads_s = time.monotonic() - began
    began = time.monotonic()
    result = running.stop()
    stop_s = time.monotonic() - began
    assert result.success
    assert reads_s < rest_of_wait / 2, (reads_s, rest_of_wait)
    assert stop_s < control_s + rest_of_wait / 2, (stop_s, control_s, rest_of_wait)


# ---- a cancel while a stop drains ----

def test_a_cancel_while_a_stop_drains_raises_and_the_stop_delivers_every_frame(tmp_path):
    session = Session(frame_duration_ms=10, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    inp.output.record("direct")
    copying_operator(session, inp.output, "slow", 0.04).reenter_audio().record("slow")
    running = session.start()
    for index in range(30):
        write_retrying(inp, frame(index))
    results = []
    stopper = threading.Thread(target=lambda: results.append(running.stop()))
    stopper.start()
    wait_until(lambda: running.lifecycle_state == "stopping")
    time.sleep(0.15)
    with pytest.raises(RuntimeError) as raised:
        running.cancel()
    assert str(raised.value) == STOPPED
    stopper.join(30)
    [result] = results
    assert (result.disposition, result.success, result.frames_discarded_total) == ("stopped", True, 0), \
        failures(result)
    for label in ("direct", "slow"):
        assert recorded_frames(result, label) == expected(30), label
    assert result.recording.complete
