"""Starting a Session and driving it through RunningSession: the start's refusals, the worker's
round trips for audio, events and the lifecycle state, and the ways a running session ends; a
recorded microphone on the simulated host's manual clock and two buses published to the relay
stand-in, end to end."""

import _thread
import ctypes
import gc
import importlib.util
import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import tracemalloc
import weakref
from array import array

import pytest

from conftest import (HostPace, audio_end_s, check_ramp_stem, delivered_buffers, host_command, wav_samples, write_retrying as write, wait_until as shared_wait_until, PACKAGE_ROOT, final_stand_in_figures,
                      relay_stand_in_answerer, subprocess_env, thread_names)
from tindervox._native import (RunningSession, Session, SessionTrace, Source, StopResult, _SourceReplacement, _RouteSettings, _SessionStartCancellation,
                               _SidecarMessage, _SidecarProcessSpec, _SignalSpec, _MediaCaps, _PortSpec,
                               _SourceManifest, _OperatorManifest)
from test_stop_drain import copying_operator, must_deliver

FROZEN = "[session.draft_frozen] Session has already started"
FROZEN_BY_A_FAILED_START = (FROZEN + ": its start failed; a Session starts only once, so make a new Session to "
                            "try again")
STOPPED = ("[session.stopped] Session has stopped; a RunningSession stops once and its StopResult comes once, from "
           "the stop() or cancel() that ends it: keep that one")
# What reads of audio and of the metrics add after it.
STOPPED_AUDIO = (STOPPED + "; audio left unread at the stop was dropped and counted in "
                 "StopResult.metrics.audio_frames_discarded_at_stop_total of the StopResult that stop() returned")
STOPPED_METRICS = STOPPED + "; the final counters are StopResult.metrics of the StopResult that stop() returned"
WORKER = "tindervox-pytho"
FRAME = 480  # samples of a 10 ms mono frame at 48 kHz


def pushed_session():
    """A 10 ms session fed by one pushed input whose output is polled."""
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    inp.output.send(session.polled_audio())
    return session, inp


def ramp(index):
    return array("f", [float(index * FRAME + i) for i in range(FRAME)])


def read_frames(running, count, deadline_s=10.0):
    frames = []
    deadline = time.monotonic() + deadline_s
    while len(frames) < count and time.monotonic() < deadline:
        batch = running.wait_audio(200)
        if batch is not None:
            frames.extend(batch)
    return frames


def lifecycle_events(running, count):
    events = [running.wait_event(1000) for _ in range(count)]
    return [(event.kind, event.lifecycle_state) for event in events]


def workers_alive():
    return thread_names().count(WORKER)


def wait_until(predicate, deadline_s=10.0):
    shared_wait_until(predicate, deadline_s, 0.01)


@pytest.fixture
def started():
    session, inp = pushed_session()
    running = session.start()
    yield session, inp, running
    try:
        running.stop()
    except RuntimeError as error:
        assert str(error) == STOPPED


# ---- start ----

def test_pushed_frames_come_back_in_order_and_bit_exact(started):
    session, inp, running = started
    assert type(running) is RunningSession
    assert lifecycle_events(running, 2) == [("lifecycle", "starting"), ("lifecycle", "running")]
    assert running.lifecycle_state == "running"

    # One frame at a time: the polled-audio queue drops arriving frames while nobody reads.
    frames = []
    for index in range(100):
        write(inp, ramp(index))
        frames += read_frames(running, 1)
    assert [frame.sequence_number for frame in frames] == list(range(100))
    assert all(frame.sample_rate_hz == 48000 and frame.channel_count == 1 for frame in frames)
    for index, frame in enumerate(frames):
        assert frame.samples_f32le == ramp(index).tobytes()
    assert running.poll_audio() is None
    assert running.wait_audio(0) is None
    assert running.metrics().audio_frames_polled_total == 100

    result = running.stop()
    assert type(result) is StopResult
    assert (result.success, result.disposition, result.session_state, result.already_stopped) == (
        True, "stopped", "stopped", False)
    kinds = [(event.kind, event.lifecycle_state) for event in result.remaining_events()]
    assert kinds[-3:] == [("lifecycle", "stopping"), ("lifecycle", "stopped"), ("terminal", "stopped")]
    assert result.terminal_event is result.remaining_events()[-1]
    assert (result.trace, result.trace_error, result.recording) == (None, None, None)
    assert result.metrics is not None and result.metrics_unavailable_reason is None
    assert (result.relay_outcomes(), result.sidecar_outcomes()) == ([], [])
    assert running.lifecycle_state == "stopped"


def test_a_full_polled_audio_queue_drops_the_arriving_frames_so_a_stalled_reader_sees_a_jump(started):
    _, inp, running = started
    capacity = running.metrics().audio_queue_capacity_frames
    assert capacity == 32
    for index in range(capacity + 20):
        write(inp, ramp(index))
    wait_until(lambda: running.metrics().audio_queue_full_drops_total == 20)
    # The reader gets what was queued when it stalled, then the first frame that came after it read.
    assert [frame.sequence_number for frame in read_frames(running, capacity)] == list(range(capacity))
    write(inp, ramp(capacity + 20))
    [resumed] = read_frames(running, 1)
    assert resumed.sequence_number == capacity + 20 and resumed.samples_f32le == ramp(capacity + 20).tobytes()
    assert running.metrics().audio_queue_full_drops_total == 20


# Each case prepares a refused write on the running input: (the write, the message it raises).
def oversized(inp, other):
    return (lambda: inp.try_write(array("f", bytes(4 * (FRAME + 1)))),
            f"[audio_input.invalid_buffer] audio buffer write of {FRAME + 1} samples exceeds capacity {FRAME}: "
            f"one frame of this input is {FRAME} samples per channel, 1 channel, interleaved")


def undersized(inp, other):
    return (lambda: inp.try_write(array("f", bytes(4 * (FRAME - 1)))),
            f"[audio_input.invalid_buffer] audio buffer contains {FRAME - 1} samples; expected exactly {FRAME}")


def superseded_generation(inp, other):
    first = inp.begin_output()
    inp.begin_output()
    return (lambda: inp.try_write(ramp(0), generation=first),
            f"[audio_input.output_cancelled] audio output {first.id} was cancelled")


def another_inputs_generation(inp, other):
    return (lambda: other.try_write(ramp(0), generation=inp.begin_output()),
            "[audio_input.wrong_output_input] audio output belongs to another audio input")


@pytest.mark.parametrize("prepare, error", [
    pytest.param(oversized, ValueError, id="capacity-plus-one"),
    pytest.param(undersized, ValueError, id="capacity-minus-one"),
    pytest.param(superseded_generation, RuntimeError, id="superseded-generation"),
    pytest.param(another_inputs_generation, ValueError, id="another-inputs-generation"),
])
def test_pushed_writes_refused_while_running(prepare, error):
    session = Session(frame_duration_ms=10)
    inp, other = session.audio_input(48000, 1), session.audio_input(48000, 1)
    polled = session.polled_audio()
    inp.output.send(polled)
    other.output.send(polled)
    running = session.start()
    try:
        refused, message = prepare(inp, other)
        with pytest.raises(error) as raised:
            refused()
        assert raised.value.args == (message,)
        # Nothing was taken from the input: a good frame still goes through whole.
        write(inp, ramp(7))
        assert [frame.samples_f32le for frame in read_frames(running, 1)] == [ramp(7).tobytes()]
    finally:
        running.stop()


def test_a_write_after_the_session_was_cancelled_is_refused_as_cancelled(started):
    _, inp, running = started
    # A frame through first: the session's input is then surely serving.
    write(inp, ramp(0))
    assert len(read_frames(running, 1)) == 1
    assert running.cancel().disposition == "cancelled"
    with pytest.raises(RuntimeError) as raised:
        inp.try_write(ramp(1))
    assert raised.value.args == ("[audio_input.cancelled] audio input Session was cancelled",)


def test_every_input_of_a_cancelled_session_refuses_writes_as_cancelled():
    # Cancelled at once, an input's worker often ends before it first asks for a frame; the rounds
    # make it likely that such an input is among them.
    for _ in range(20):
        session = Session(frame_duration_ms=10)
        inputs = [session.audio_input(48000, 1) for _ in range(2)]
        polled = session.polled_audio()
        for inp in inputs:
            inp.output.send(polled)
        running = session.start()
        assert running.cancel().disposition == "cancelled"
        for inp in inputs:
            with pytest.raises(RuntimeError) as raised:
                inp.try_write(ramp(0))
            assert raised.value.args == ("[audio_input.cancelled] audio input Session was cancelled",)


def test_a_traced_session_writes_its_four_lifecycle_states(tmp_path):
    session = Session(frame_duration_ms=10, trace_path=tmp_path / "s.trace")
    inp = session.audio_input(48000, 1)
    inp.output.send(session.polled_audio())
    result = session.start().cancel()
    assert (result.disposition, result.success) == ("cancelled", True)
    assert result.trace is not None and result.trace_error is None
    assert SessionTrace.read(tmp_path / "s.trace").validate().lifecycle == ["starting", "running", "stopping",
                                                                            "stopped"]


def test_the_worker_thread_is_named_and_ends_with_the_stop():
    before = workers_alive()
    session, _ = pushed_session()
    running = session.start()
    # The thread names itself once it runs.
    wait_until(lambda: workers_alive() == before + 1)
    running.stop()
    # Joined: the thread is gone once its last step (releasing its name) is done.
    wait_until(lambda: workers_alive() == before)


def test_after_start_the_draft_is_frozen(started):
    session, _, _ = started
    for call in (lambda: session.id, lambda: session.start(), lambda: session.polled_audio(),
                 lambda: session.audio_input(48000, 1)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == FROZEN


def test_start_refusals_say_what_to_fix(tmp_path):
    # A pushed input whose output goes nowhere: named by the id its handle shows.
    session = Session()
    inp = session.audio_input(48000, 1)
    with pytest.raises(Exception) as raised:
        session.start()
    n = inp.source_id
    assert (f"external source instance SourceInstanceId({n}) output 'audio' has no destination route (the audio "
            f"input whose source_id is {n}, or the source instance whose instance_id is {n}, needs a route for its "
            f"output 'audio': send, record or publish it, or take it through an operator)") in str(raised.value)

    # A stem label outside the rule: the rule follows the label.
    session = Session(recording_root=tmp_path)
    session.audio_input(48000, 1).output.record("Mic")
    with pytest.raises(Exception) as raised:
        session.start()
    assert ("invalid stem label 'Mic': a stem label is 1 to 64 characters, each a lower-case letter a-z, a digit "
            "0-9, '-' or '_'") in str(raised.value)


def test_start_refusals():
    # Nothing declared: the engine refuses, and the session is started for good.
    empty = Session()
    with pytest.raises(RuntimeError) as raised:
        empty.start()
    assert str(raised.value).startswith("[")
    # What follows a failed start says so, and what to do instead.
    for call in (empty.start, lambda: empty.id, empty.polled_audio):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == FROZEN_BY_A_FAILED_START

    # A cancellation already requested.
    session, _ = pushed_session()
    token = _SessionStartCancellation()
    assert token.is_requested() is False
    assert token.request() is None
    with pytest.raises(RuntimeError) as raised:
        session.start(token)
    assert str(raised.value).startswith("[session.start_cancelled] ")
    assert token.is_requested() is True
    with pytest.raises(RuntimeError) as raised:
        session.polled_audio()
    assert str(raised.value) == FROZEN_BY_A_FAILED_START

    # Another kind of object: refused before the draft is touched.
    session, _ = pushed_session()
    with pytest.raises(TypeError):
        session.start(cancellation=object())
    assert isinstance(session.id, int)
    session.start(None).stop()

    # A relay publisher with no published bus.
    session, _ = pushed_session()
    session.relay("http://127.0.0.1:9", "relay-session", "token-" + "ab" * 16)
    with pytest.raises(ValueError) as raised:
        session.start()
    assert str(raised.value) == ("[session.invalid_endpoint] relay publisher requires at least one "
                                 "published AudioBus")
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert str(raised.value) == FROZEN_BY_A_FAILED_START


def test_a_compile_failure_carries_its_diagnostic():
    session, inp = pushed_session()
    unknown = session.operator("x.unknown", [])
    inp.output.connect(unknown.input("in"))
    unknown.output("out").send(session.polled_audio())
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert raised.value._tindervox_compile_code.startswith("compile.")


class _NeverCreatedOperator:
    def validate_config(self, config):
        pass

    def create(self, config):
        raise AssertionError("a graph that fails to compile creates no operator")


@pytest.mark.parametrize("into_operator", [True, False], ids=["into-an-operator-input", "into-an-endpoint"])
def test_an_edge_fault_names_the_operator_input_it_feeds(into_operator):
    text, text_media = _SignalSpec("text", "utf8"), _MediaCaps("text")
    session, inp = pushed_session()
    session.register_operator_provider(
        _OperatorManifest("example.upper", [_PortSpec("in", "input", text, text_media, "one", True)],
                          [_PortSpec("out", "output", text, text_media, "one", True)]), _NeverCreatedOperator())
    if into_operator:
        faulty = inp.output.through("example.upper", [], "in", "out")  # audio into a text input
        session.subscribe_derived(faulty, text, _RouteSettings.bounded_async())
        expected = (1, faulty.operator_instance_id, "in", "input")
    else:
        pcm = _SignalSpec("pcm-audio")
        mono = _MediaCaps("audio-pcm", None, 48000, 480, "mono")
        session.register_operator_provider(
            _OperatorManifest("example.words", [_PortSpec("in", "input", pcm, mono, "one", True)],
                              [_PortSpec("out", "output", text, text_media, "one", True)]),
            _NeverCreatedOperator())
        words = inp.output.through("example.words", [], "in", "out")
        words.send(session.polled_audio())  # text into polled audio
        expected = (2, None, None, None)
    with pytest.raises(RuntimeError) as raised:
        session.start()
    error = raised.value
    assert error._tindervox_compile_code == "compile.graph.signal_mismatch", str(error)
    assert (error._tindervox_compile_edge_index, error._tindervox_compile_operator_instance_id,
            error._tindervox_compile_port_name, error._tindervox_compile_direction) == expected


def test_a_start_is_cancelled_from_another_thread_or_not_at_all():
    session, _ = pushed_session()
    token = _SessionStartCancellation()
    running = session.start(token)
    # Requested after the start returned: nothing changes.
    token.request()
    assert running.lifecycle_state == "running"
    running.stop()


# ---- the worker ----

def test_methods_after_stop(started):
    _, _, running = started
    running.stop()
    for call, message in ((running.poll_audio, STOPPED_AUDIO), (lambda: running.wait_audio(10), STOPPED_AUDIO),
                          (running.poll_event, STOPPED), (lambda: running.wait_event(10), STOPPED),
                          (running.metrics, STOPPED_METRICS), (running.stop, STOPPED), (running.cancel, STOPPED)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message
    assert running.lifecycle_state == "stopped"
    for wait in (running.wait_audio, running.wait_event):
        with pytest.raises(ValueError) as raised:
            wait(1001)
        assert str(raised.value) == (f"[session.invalid_timeout] timeout_ms must be at most 1000: {wait.__name__} "
                                     "waits at most 1000 ms a call; call it again to wait longer")
        with pytest.raises(OverflowError):
            wait(-1)
    assert isinstance(running.session_id, int)


def test_a_timeout_outside_its_width_names_the_argument_and_its_range(started):
    _, _, running = started
    waits = {"wait_audio": running.wait_audio, "wait_event": running.wait_event,
             "wait_sidecar": lambda timeout_ms: running.wait_sidecar(1, timeout_ms)}
    for name, wait in waits.items():
        for value, shown in ((-1, "-1"), (2**64, "an int above 18446744073709551615")):
            with pytest.raises(OverflowError) as raised:
                wait(value)
            assert str(raised.value) == (f"[argument.out_of_range] argument 'timeout_ms': must be from 0 to "
                                         f"18446744073709551615, not {shown} (timeout_ms is 0 to 1000 milliseconds)"), name
    # So does a sidecar id outside its width, before any sidecar is looked for.
    message = _SidecarMessage(kind="signal", stream_id=1, sequence_number=2, timestamp_ns=3, signal_id="org.x",
                              payload=b"ping")
    for call in (lambda: running.send_sidecar(-1, message), lambda: running.poll_sidecar(-1),
                 lambda: running.wait_sidecar(-1, 10), lambda: running.sidecar_snapshot(-1)):
        with pytest.raises(OverflowError) as raised:
            call()
        assert str(raised.value) == ("[argument.out_of_range] argument 'sidecar_id': must be from 0 to "
                                     "18446744073709551615, not -1")


@pytest.mark.parametrize("end", ["stop", "cancel"])
def test_a_stop_from_two_threads_ends_the_session_once(started, end):
    _, _, running = started
    outcomes = []

    def ending():
        try:
            getattr(running, end)()
            outcomes.append("ended")
        except RuntimeError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=ending) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(outcomes) == [STOPPED, "ended"]
    assert running.lifecycle_state == "stopped"


def test_a_dropped_running_session_stops_its_worker_and_finishes_its_trace(tmp_path):
    before = workers_alive()
    session = Session(frame_duration_ms=10, trace_path=tmp_path / "s.trace")
    inp = session.audio_input(48000, 1)
    inp.output.send(session.polled_audio())
    running = session.start()
    ref = weakref.ref(running)
    del running
    gc.collect()
    assert ref() is None
    wait_until(lambda: workers_alive() == before)
    # The worker's last act before it ends is the session's stop, which finishes the trace.
    assert SessionTrace.read(tmp_path / "s.trace").validate().lifecycle == ["starting", "running", "stopping",
                                                                            "stopped"]


def test_a_stopped_and_dropped_running_session_leaves_nothing():
    before = workers_alive()
    session, _ = pushed_session()
    running = session.start()
    running.stop()
    ref = weakref.ref(running)
    del running, session
    gc.collect()
    assert ref() is None
    assert workers_alive() == before


def test_polling_rounds_do_not_leak(started):
    _, inp, running = started

    def rounds(count):
        for index in range(count):
            write(inp, ramp(index % 100))
            running.wait_audio(1000)
            running.poll_audio()
            running.metrics()

    tracemalloc.start()
    try:
        rounds(100)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        rounds(1000)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert after - before < 256 * 1024


def sidecar_child():
    return PACKAGE_ROOT.parent / "tests/cpp/runtime/sidecar_child/tdv_sidecar_child"


SLOW_SIDECAR = 3


@pytest.fixture
def slow_stop():
    """A running session whose stop takes about 1.5 s: its sidecar never answers the close."""
    child = sidecar_child()
    if not child.exists():
        pytest.skip("the sidecar child is not built")
    session, _ = pushed_session()
    session.register_sidecar(_SidecarProcessSpec(SLOW_SIDECAR, child, ["deaf"], shutdown_timeout_ms=1500))
    running = session.start()
    yield running
    try:
        running.stop()
    except RuntimeError as error:
        assert str(error) == STOPPED


def test_another_thread_reads_stopping_during_a_slow_stop(slow_stop):
    running = slow_stop
    results = []
    stopper = threading.Thread(target=lambda: results.append(running.stop()))
    stopper.start()
    try:
        wait_until(lambda: running.lifecycle_state == "stopping")
        assert stopper.is_alive()
    finally:
        stopper.join(30)
    assert [outcome.sidecar_id for outcome in results[0].sidecar_outcomes()] == [SLOW_SIDECAR]
    assert running.lifecycle_state == results[0].session_state


def test_cancellation_class():
    token = _SessionStartCancellation()
    with pytest.raises(TypeError):
        _SessionStartCancellation(1)
    with pytest.raises(TypeError):
        RunningSession()
    token.request()
    token.request()
    assert token.is_requested() is True


# ---- signals and sidecars ----

def test_signal_reads_refuse_a_foreign_subscription_without_the_worker():
    other = Session()
    foreign = other.subscribe_derived(other.operator("x.op", []).output("out"), _SignalSpec("text", format="utf8"),
                                      _RouteSettings.bounded_async())
    session, _ = pushed_session()
    running = session.start()
    waiter = threading.Thread(target=running.wait_audio, args=(1000,))
    try:
        # The worker is busy; the refusals come at once all the same.
        waiter.start()
        time.sleep(0.1)
        for call in (running.poll_signal, running.wait_signal, running.close_signal, running.signal_metrics):
            with pytest.raises(ValueError) as raised:
                call(foreign)
            assert str(raised.value) == ("[session.invalid_route] BusSubscription belongs to a different "
                                         "running Session")
        # The bound comes before the subscription is looked at.
        with pytest.raises(ValueError) as raised:
            running.wait_signal(foreign, 1001)
        assert str(raised.value) == ("[session.invalid_timeout] timeout_ms must be at most 1000: wait_signal waits "
                                     "at most 1000 ms a call; call it again to wait longer")
        with pytest.raises(TypeError):
            running.poll_signal(object())
    finally:
        waiter.join()
        running.stop()
    with pytest.raises(ValueError):
        running.poll_signal(foreign)


def test_an_echo_sidecar_round_trip():
    child = sidecar_child()
    if not child.exists():
        pytest.skip("the sidecar child is not built")
    session, _ = pushed_session()
    session.register_sidecar(_SidecarProcessSpec(7, child, ["echo"]))
    running = session.start()
    try:
        sent = _SidecarMessage(kind="signal", stream_id=1, sequence_number=2, timestamp_ns=3, signal_id="org.x",
                               payload=b"ping")
        assert running.send_sidecar(7, sent) is None
        deadline = time.monotonic() + 10
        read = running.wait_sidecar(7, 1000)
        while read.status == "empty" and time.monotonic() < deadline:
            read = running.wait_sidecar(7, 1000)
        assert read.status == "item"
        assert (read.message.signal_id, read.message.payload) == ("org.x", b"ping")
        assert running.poll_sidecar(7).status == "empty"
        snapshot = running.sidecar_snapshot(7)
        assert snapshot.visited("running")
        with pytest.raises(RuntimeError) as raised:
            running.sidecar_snapshot(8)
        assert str(raised.value) == "[sidecar.unknown] sidecar process ID 8 is not owned by this Session"
        with pytest.raises(RuntimeError) as raised:
            running.poll_sidecar(8)
        assert str(raised.value).startswith("[sidecar.unknown] ")
        with pytest.raises(ValueError) as raised:
            running.wait_sidecar(1, 5000)
        assert str(raised.value) == "[sidecar.invalid_timeout] timeout_ms must be between 0 and 1000"
    finally:
        result = running.stop()
    assert [outcome.sidecar_id for outcome in result.sidecar_outcomes()] == [7]
    for call in (lambda: running.send_sidecar(7, sent), lambda: running.poll_sidecar(7),
                 lambda: running.wait_sidecar(7, 10), lambda: running.sidecar_snapshot(7)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == STOPPED
    with pytest.raises(ValueError) as raised:
        running.wait_sidecar(1, 5000)
    assert str(raised.value) == "[sidecar.invalid_timeout] timeout_ms must be between 0 and 1000"


# ---- relay publishing ----

RELAY_TOKEN = "relay-token-" + "5d2c9e7a1b3f" * 4
TONES = [("tone-440", 440.0), ("tone-660", 660.0)]
RELAY_FRAMES = 50  # 1 s of 20 ms frames per bus


@pytest.fixture
def relay_stand_in(tmp_path):
    """The relay stand-in's WebRTC answerer on 127.0.0.1: its port and the path of its report."""
    if importlib.util.find_spec("aiortc") is None:
        pytest.skip("the relay stand-in needs aiortc")
    report = tmp_path / "relay.json"
    with relay_stand_in_answerer(report, RELAY_TOKEN) as port:
        assert port is not None, "the relay stand-in could not listen"
        yield port, report


def tone(hz, index):
    return array("f", [0.25 * math.sin(2 * math.pi * hz * (index * 960 + i) / 48000) for i in range(960)])


def texts_of(value):
    """Every public attribute of an object, as text."""
    return [str(getattr(value, name)) for name in dir(value) if not name.startswith("_")]


def test_two_buses_published_to_the_relay_stand_in(relay_stand_in):
    port, report = relay_stand_in
    session = Session()
    inputs = [session.audio_input(48000, 1, frame_samples_per_channel=960) for _ in TONES]
    publisher = session.relay(f"http://127.0.0.1:{port}", "relay-session", RELAY_TOKEN)
    routes = [inp.output.publish(publisher, bus) for inp, (bus, _) in zip(inputs, TONES)]
    running = session.start()
    try:
        began = time.monotonic()
        for index in range(RELAY_FRAMES):
            # In real time, as a capture would deliver them.
            time.sleep(max(0.0, began + index * 0.02 - time.monotonic()))
            for inp, (_, hz) in zip(inputs, TONES):
                write(inp, tone(hz, index))
    finally:
        result = running.stop()

    outcomes = result.relay_outcomes()
    assert [(outcome.bus_id, outcome.route_id) for outcome in outcomes] == list(zip([bus for bus, _ in TONES],
                                                                                  routes))
    for outcome in outcomes:
        assert (outcome.error, outcome.failures_total) == (None, 0)
        assert outcome.frames_received_total == RELAY_FRAMES
        assert outcome.rtp_packets_sent_total > 0
    assert result.success is True

    figures = final_stand_in_figures(report)
    assert figures.get("token_matches") is True
    assert all(figures["buses"][bus]["packets"] > 0 for bus, _ in TONES), figures.get("buses")

    texts = [json.dumps(figures)] + texts_of(result)
    for item in outcomes + result.remaining_events():
        texts += texts_of(item)
    assert not [text for text in texts if RELAY_TOKEN[:16] in text]


# ---- microphone replacement ----

def ramp_steps(samples):
    """The steps between consecutive ramp samples, in units of the ramp (1 where it is unbroken)."""
    levels = [round(value * 32768) + 32768 for value in samples]
    return {(later - earlier) % 65536 for earlier, later in zip(levels, levels[1:])}


def test_a_ramp_microphone_end_to_end_with_recording_and_trace(microphones, vhost, tmp_path):
    host_command(vhost, cmd="use_manual_clock", start_ns=1_000_000_000)
    try:
        session = Session(recording_root=tmp_path, trace_path=tmp_path / "s.trace")
        stem = session.capture(Source.microphone_default())
        stem.record("mic")
        stem.send(session.polled_audio())
        running = session.start()
        try:
            assert lifecycle_events(running, 2) == [("lifecycle", "starting"), ("lifecycle", "running")]
            frames = []

            def taken_s():
                while (batch := running.poll_audio()) is not None:
                    frames.extend(batch)
                # The polled copy and the stem's writer take the same frames: both have the first `taken`.
                taken = min(min(route.frames_delivered_total for route in running.metrics().routes), len(frames))
                return audio_end_s(frames[:taken])

            # The clock keeps no further ahead of the audio the stem's writer and the test have taken
            # than the capture can hold.
            pace = HostPace(vhost, taken_s)
            while len(frames) < 50:
                pace.advance(0.01, step_ms=10)
            assert len(frames) >= 50
            sequence = [frame.sequence_number for frame in frames]
            assert sequence == list(range(sequence[0], sequence[0] + len(frames)))
            assert {(frame.sample_count, frame.sample_rate_hz, frame.channel_count, frame.stem_id)
                    for frame in frames} == {(960, 48000, 1, stem.id)}
            samples = array("f")
            for frame in frames:
                samples.frombytes(frame.samples_f32le)
            assert ramp_steps(samples) == {1}
            assert running.metrics().audio_frames_polled_total == len(frames)
            # The clock stands still from here: the device delivers nothing more.
            device_samples = delivered_buffers(vhost) * 512
            result = running.stop()
        finally:
            try:
                running.stop()
            except RuntimeError as error:
                assert str(error) == STOPPED
    finally:
        host_command(vhost, cmd="use_real_clock")

    assert (result.success, result.disposition, result.session_state) == (True, "stopped", "stopped"), [
        (failure.operation, failure.error_class) for failure in result.terminal_event.failures()]
    events = result.remaining_events()
    assert [(event.kind, event.lifecycle_state) for event in events][-3:] == [
        ("lifecycle", "stopping"), ("lifecycle", "stopped"), ("terminal", "stopped")]
    assert result.terminal_event is events[-1]
    recording = result.recording
    assert (recording.complete, recording.state) == (True, "complete")
    manifest = json.loads(pathlib.Path(recording.manifest_path).read_text())
    assert manifest["state"] == "complete"
    assert [(entry["label"], entry["stem_id"], entry["finalization_state"]) for entry in manifest["stems"]] == [
        ("mic", stem.id, "complete")]
    # The stem holds every sample the device made, unbroken, and counts no loss; it begins with the
    # frames polled.
    session_dir = pathlib.Path(recording.session_directory)
    check_ramp_stem(session_dir, "mic", device_samples)
    assert wav_samples(session_dir / manifest["stems"][0]["wav_path"])[:len(samples)] == samples
    assert SessionTrace.read(tmp_path / "s.trace").validate().lifecycle == ["starting", "running", "stopping",
                                                                            "stopped"]


def test_a_microphone_is_replaced_while_the_session_runs(microphones):
    session = Session()
    stem = session.capture(Source.microphone_default())
    stem.send(session.polled_audio())
    running = session.start()
    try:
        first = read_frames(running, 1)[0]
        replaced = running.replace_microphone_source(stem.id, Source.microphone_id("B-UID"))
        assert type(replaced) is _SourceReplacement
        assert (replaced.stem_id, replaced.previous_source_id) == (stem.id, first.source_id)
        assert replaced.source_id != first.source_id
        assert replaced.source_generation > first.source_generation
        assert replaced.discontinuity_epoch > first.discontinuity_epoch
        assert replaced.opened_native_format.sample_rate_hz == 48000
        # Frames after the switch carry the new source.
        deadline = time.monotonic() + 10
        frame = read_frames(running, 1)[0]
        while frame.source_id != replaced.source_id and time.monotonic() < deadline:
            frame = read_frames(running, 1)[0]
        assert (frame.source_generation, frame.discontinuity_epoch) == (replaced.source_generation,
                                                                        replaced.discontinuity_epoch)
        reopened = running.reopen_microphone_source(stem.id, Source.microphone_id("B-UID"))
        assert reopened.previous_source_id == replaced.source_id

        with pytest.raises(ValueError) as raised:
            running.replace_microphone_source(stem.id, Source.system_audio())
        assert str(raised.value) == "[source.not_microphone] replacement requires a microphone Source"
        with pytest.raises(RuntimeError) as raised:
            running.replace_microphone_source(999, Source.microphone_default())
        assert str(raised.value).startswith("[source.unknown_stem] Session has no built-in source for stem ")
        with pytest.raises(TypeError):
            running.replace_microphone_source(stem.id, "mic")
    finally:
        running.stop()
    for method in (running.replace_microphone_source, running.reopen_microphone_source):
        with pytest.raises(RuntimeError) as raised:
            method(stem.id, Source.microphone_default())
        assert str(raised.value) == "[source.session_not_running] source replacement requires a running Session"


# ---- Ctrl-C ----

CHILD = "TINDERVOX_CTRL_C_CHILD"


CHILD_TESTS = ["test_ctrl_c_ends_a_wait_at_once_and_loses_no_frame",
               "test_ctrl_c_leaves_a_slow_stop_going_and_the_next_call_returns_its_result",
               "test_ctrl_c_as_a_stop_returns_keeps_its_result_for_the_next_stop",
               "test_a_batch_kept_from_an_interrupted_wait_reaches_the_next_read_after_a_stop",
               "test_an_interrupted_wait_that_found_nothing_leaves_the_next_wait_to_wait",
               "test_ctrl_c_ends_a_signal_wait_at_once",
               "test_an_envelope_that_comes_with_a_ctrl_c_reaches_the_next_signal_read"]


def test_ctrl_c_in_its_own_interpreter(python_executable):
    # Interrupts aimed at the main thread stay out of the rest of the suite. A child test that
    # hangs ends the child within its own timeout, its threads' stacks in its output, well before
    # this test's timeout would end the whole run without them.
    env = subprocess_env()
    env[CHILD] = "1"
    result = subprocess.run([python_executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-o", "timeout=20"] +
                            [f"{__file__}::{name}" for name in CHILD_TESTS],
                            env=env, capture_output=True, text=True, timeout=50, cwd=pathlib.Path(__file__).parent)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(not os.environ.get(CHILD), reason="runs in its own interpreter")
def test_ctrl_c_ends_a_wait_at_once_and_loses_no_frame(started):
    _, inp, running = started
    written = []

    def feed():
        index = len(written)
        write(inp, ramp(index))
        written.append(index)

    received = []
    interrupts = 0
    for _ in range(50):
        feeder = threading.Timer(0.005, feed)
        interrupter = threading.Timer(0.01, _thread.interrupt_main)
        began = time.monotonic()
        try:
            # On a loaded machine the interrupt can land while the timers are still being started.
            feeder.start()
            interrupter.start()
            while True:
                batch = running.wait_audio(1000)
                if batch is not None:
                    received.extend(batch)
        except KeyboardInterrupt:
            interrupts += 1
            assert time.monotonic() - began < 0.9
        feeder.join()
        interrupter.join()
    received += read_frames(running, len(written) - len(received), deadline_s=5)
    assert interrupts == 50
    assert [frame.sequence_number for frame in received] == list(range(len(written)))
    for index, frame in enumerate(received):
        assert frame.samples_f32le == ramp(index).tobytes()


@pytest.mark.skipif(not os.environ.get(CHILD), reason="runs in its own interpreter")
@pytest.mark.parametrize("then", ["stop", "cancel"])
def test_ctrl_c_leaves_a_slow_stop_going_and_the_next_call_returns_its_result(slow_stop, then):
    running = slow_stop
    interrupter = threading.Timer(0.3, _thread.interrupt_main)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        running.stop()
    interrupter.join()
    # The stop goes on; until its result is taken the session reads as stopping.
    assert running.lifecycle_state == "stopping"
    with pytest.raises(RuntimeError) as raised:
        running.poll_audio()
    assert str(raised.value) == STOPPED_AUDIO
    result = getattr(running, then)()
    # The interrupted stop's own result, not a second stop's.
    assert (result.disposition, result.already_stopped) == ("stopped", False)
    assert [outcome.sidecar_id for outcome in result.sidecar_outcomes()] == [SLOW_SIDECAR]
    assert result.remaining_events()[-1].kind == "terminal"
    assert running.lifecycle_state == result.session_state
    with pytest.raises(RuntimeError) as raised:
        running.stop()
    assert str(raised.value) == STOPPED


class Scheduled(threading.Thread):
    """Runs each (at_s, action) at its time after `go()`. Started at once, so that starting a thread
    (which may take a while on a loaded machine) never overlaps the call the actions aim at."""

    def __init__(self, *steps):
        super().__init__()
        self.steps, self.began = steps, threading.Event()
        self.start()

    def go(self):
        self.began.set()

    def run(self):
        self.began.wait()
        origin = time.monotonic()
        for at_s, action in self.steps:
            time.sleep(max(0.0, origin + at_s - time.monotonic()))
            action()


@pytest.mark.skipif(not os.environ.get(CHILD), reason="runs in its own interpreter")
def test_ctrl_c_as_a_stop_returns_keeps_its_result_for_the_next_stop():
    # The stop's reply mostly comes within the first slice of the wait, so an interrupt aimed at the
    # first 10 ms meets it there: the result must survive for the next stop or cancel.
    interrupted = 0
    for round_ in range(40):
        session, _ = pushed_session()
        running = session.start()
        helper = Scheduled((0.00025 * round_, _thread.interrupt_main))
        result = None
        try:
            helper.go()
            result = running.stop()
            helper.join()
            time.sleep(0.002)  # an interrupt still on its way lands here, inside the try
        except KeyboardInterrupt:
            pass
        helper.join()
        if result is None:
            # Interrupted before the stop was sent, the session still runs and this call ends it;
            # interrupted after, this call returns the first stop's own result.
            interrupted += 1
            result = (running.cancel if round_ % 2 else running.stop)()
        assert (result.disposition in ("stopped", "cancelled"), result.already_stopped, result.session_state) == (
            True, False, "stopped")
        assert result.remaining_events()[-1].kind == "terminal"
        assert running.lifecycle_state == "stopped"
        with pytest.raises(RuntimeError) as raised:
            running.stop()
        assert str(raised.value) == STOPPED
    assert interrupted > 0


@pytest.mark.skipif(not os.environ.get(CHILD), reason="runs in its own interpreter")
def test_a_batch_kept_from_an_interrupted_wait_reaches_the_next_read_after_a_stop():
    for _ in range(3):
        session, inp = pushed_session()
        running = session.start()
        # The interrupt is seen only when the wait's first slice ends, which the frame ends first:
        # the batch comes back together with the interrupt and is kept.
        helper = Scheduled((0.005, _thread.interrupt_main), (0.02, lambda: write(inp, ramp(0))))
        with pytest.raises(KeyboardInterrupt):
            helper.go()
            running.wait_audio(1000)
        helper.join()
        result = running.stop()
        assert result.metrics.audio_frames_polled_total == 1
        batch = running.wait_audio(0)
        assert [frame.samples_f32le for frame in batch] == [ramp(0).tobytes()]
        with pytest.raises(RuntimeError) as raised:
            running.wait_audio(0)
        assert str(raised.value) == STOPPED_AUDIO


@pytest.mark.skipif(not os.environ.get(CHILD), reason="runs in its own interpreter")
def test_an_interrupted_wait_that_found_nothing_leaves_the_next_wait_to_wait(started):
    _, _, running = started
    assert lifecycle_events(running, 2) == [("lifecycle", "starting"), ("lifecycle", "running")]
    helper = Scheduled((0.01, _thread.interrupt_main))
    with pytest.raises(KeyboardInterrupt):
        helper.go()
        running.wait_event(300)
    helper.join()
    time.sleep(0.5)  # the worker's wait has ended with nothing
    began = time.monotonic()
    assert running.wait_event(300) is None
    assert time.monotonic() - began >= 0.25


@pytest.mark.skipif(not os.environ.get(CHILD), reason="runs in its own interpreter")
def test_ctrl_c_ends_a_signal_wait_at_once():
    text = _SignalSpec("text", "utf8")

    class Silent:
        def prepare(self, context):
            pass

        def next(self, cancellation):
            while not cancellation.cancelled:
                time.sleep(0.01)
            return None

        def close(self):
            pass

    class Factory:
        def validate_config(self, config):
            pass

        def create(self, config):
            return Silent()

    session = Session()
    session.register_source_provider(
        _SourceManifest("io.example.source.silent.v1", [_PortSpec("out", "output", text, _MediaCaps("text"), "one",
                                                                  True)]), Factory())
    source = session.source("io.example.source.silent.v1", {})
    subscription = session.subscribe_source_output(source.output("out"), text, _RouteSettings.bounded_async())
    running = session.start()
    try:
        for _ in range(3):
            helper = Scheduled((0.02, _thread.interrupt_main))
            began = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                helper.go()
                running.wait_signal(subscription, 1000)
            assert time.monotonic() - began < 0.5
            helper.join()
    finally:
        running.stop()


def copied_into_a_subscription():
    """A pushed input, a copying operator and a must-deliver subscription to what it emits."""
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    copied = copying_operator(session, inp.output, "copy")
    return session, inp, session.subscribe_derived(copied, _SignalSpec("pcm-audio"), must_deliver())


@pytest.mark.skipif(not os.environ.get(CHILD), reason="runs in its own interpreter")
@pytest.mark.parametrize("interrupt", [
    pytest.param(_thread.interrupt_main, id="interrupt_main"),
    # A real SIGINT to the main thread, which ends the wait's sleep itself.
    pytest.param(lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT), id="sigint"),
])
def test_an_envelope_that_comes_with_a_ctrl_c_reaches_the_next_signal_read(interrupt):
    session, inp, subscription = copied_into_a_subscription()
    running = session.start()
    try:
        for index in range(10):
            # The interrupt comes while the wait sleeps and the frame after it, before the wait's
            # first slice has ended: the envelope may come back together with the interrupt.
            helper = Scheduled((0.005, interrupt), (0.02, lambda: write(inp, ramp(index))))
            with pytest.raises(KeyboardInterrupt):
                helper.go()
                running.wait_signal(subscription, 1000)
            helper.join()
            read = running.wait_signal(subscription, 1000)
            assert read.status == "item", f"envelope {index}: {read.status}"
            assert bytes(read.envelope.audio.samples_f32le) == ramp(index).tobytes()
    finally:
        result = running.stop()
    assert result.success


def test_an_interrupted_stop_is_finished_before_the_process_exits(tmp_path, python_executable):
    closed = tmp_path / "closed"
    code = "\n".join([
        "import _thread, array, pathlib, threading, time",
        "from tindervox._native import (Session, _MediaCaps, _PortSpec, _RouteSettings, _SignalSpec,",
        "                               _SourceManifest)",
        "TEXT = _SignalSpec('text', 'utf8')",
        "class Slow:",
        "    def prepare(self, context): pass",
        "    def next(self, cancellation):",
        "        while not cancellation.cancelled: time.sleep(0.01)",
        # Closing takes long enough for the interrupt to meet the stop while it waits.
        "    def close(self):",
        "        time.sleep(0.8)",
        f"        pathlib.Path({str(closed)!r}).write_text('closed')",
        "class Factory:",
        "    def validate_config(self, config): pass",
        "    def create(self, config): return Slow()",
        f"session = Session(frame_duration_ms=10, trace_path={str(tmp_path / 's.trace')!r}, "
        f"recording_root={str(tmp_path / 'rec')!r})",
        "session.register_source_provider(_SourceManifest('io.example.source.slow.v1', "
        "[_PortSpec('out', 'output', TEXT, _MediaCaps('text'), 'one', True)]), Factory())",
        "source = session.source('io.example.source.slow.v1', {})",
        "session.subscribe_source_output(source.output('out'), TEXT, _RouteSettings.bounded_async())",
        "inp = session.audio_input(48000, 1)",
        "inp.output.record('pushed')",
        "inp.try_write(array.array('f', [0.25] * 480))",
        "running = session.start()",
        "threading.Timer(0.3, _thread.interrupt_main).start()",
        "try:",
        "    running.stop()",
        "except KeyboardInterrupt:",
        "    print('interrupted')",
    ])
    result = subprocess.run([python_executable, "-c", code], env=subprocess_env(), capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout) == (0, "interrupted\n"), result.stderr
    assert closed.read_text() == "closed"
    assert SessionTrace.read(tmp_path / "s.trace").validate().lifecycle == ["starting", "running", "stopping",
                                                                            "stopped"]
    [manifest] = (tmp_path / "rec").rglob("manifest.json")
    assert json.loads(manifest.read_text())["state"] == "complete"


@pytest.mark.parametrize("duration_ms, samples", [(20, 960), (10, 480)])
def test_an_audio_input_takes_the_sessions_frame_unless_told(tmp_path, duration_ms, samples):
    session = Session(frame_duration_ms=duration_ms, recording_root=tmp_path)
    inp = session.audio_input(48000, 1)
    inp.output.record("pushed")
    inp.output.send(session.polled_audio())
    running = session.start()
    try:
        write(inp, array("f", [0.25] * samples))
        frames = read_frames(running, 1)
    finally:
        result = running.stop()
    assert [frame.sample_count for frame in frames] == [samples]
    assert result.recording.complete is True


def test_a_script_that_never_stops_still_finishes_its_trace(tmp_path, python_executable):
    code = "\n".join([
        "from tindervox._native import Session",
        f"session = Session(frame_duration_ms=10, trace_path={str(tmp_path / 's.trace')!r})",
        "inp = session.audio_input(48000, 1)",
        "inp.output.send(session.polled_audio())",
        "running = session.start()",
        "assert running.wait_event(1000).lifecycle_state == 'starting'",
    ])
    result = subprocess.run([python_executable, "-c", code], env=subprocess_env(), capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert SessionTrace.read(tmp_path / "s.trace").validate().lifecycle == ["starting", "running", "stopping",
                                                                            "stopped"]


FORKED_CHILD = r"""
import ctypes, json, os, sys, time
from tindervox._native import Session, Source
source, ending = sys.argv[1], sys.argv[2]
session = Session(frame_duration_ms=10)
if source == "microphone":
    vhost = ctypes.CDLL("libtindervox-vhost.so")
    def host(**command):
        reply = ctypes.create_string_buffer(1 << 16)
        vhost.tdvtest_command(json.dumps(command).encode(), reply, len(reply))
        assert json.loads(reply.value)["ok"], reply.value
    host(cmd="add_microphone", uid="mic", name="mic", input_device_id="MIC-UID",
         formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")], signal=dict(kind="ramp"))
    host(cmd="set_default_input", uid="mic")
    session.capture(Source.microphone_default()).send(session.polled_audio())
else:
    session.audio_input(48000, 1).output.send(session.polled_audio())
running = session.start()
if source == "microphone":
    running.wait_audio(1000)  # the device thread runs
began = time.monotonic()
pid = os.fork()
if pid == 0:
    if ending == "sys.exit":
        sys.exit(0)  # the interpreter's own exit, with its exit hooks
else:
    _, status = os.waitpid(pid, 0)
    child_s = time.monotonic() - began
    # The parent's session delivers on after the child has gone.
    frames = 0
    deadline = time.monotonic() + 5
    while source == "microphone" and frames < 20 and time.monotonic() < deadline:
        batch = running.wait_audio(200)
        frames += len(batch) if batch is not None else 0
    result = running.stop()
    print(json.dumps([os.waitstatus_to_exitcode(status), child_s, frames, result.success]))
"""


# A child ends through the interpreter's exit (`sys.exit` or the end of the script), running the
# exit-time destructors of the module and of the simulated host, while the parent's session (its
# capture's device thread included) runs on.
@pytest.mark.parametrize("source, ending", [("audio_input", "sys.exit"), ("microphone", "sys.exit"),
                                            ("microphone", "end_of_script")])
def test_a_forked_child_of_an_application_with_a_running_session_exits_at_once(source, ending):
    process = subprocess.Popen([sys.executable, "-c", FORKED_CHILD, source, ending], env=subprocess_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"the forked child (or its parent) never ended: {err}")
    assert process.returncode == 0, err
    code, child_s, frames, success = json.loads(out.strip().splitlines()[-1])
    assert code == 0
    # A fraction of a second on an idle machine. The interpreter's exit needs about 0.1 s of CPU and
    # never waits; on two cores shared with a build it can take seconds, so the bound only tells
    # an exit from the hang for ever it guards against.
    assert child_s < 20.0
    if source == "microphone":
        assert frames >= 20
    assert success is True


SIDECAR_CHILD = PACKAGE_ROOT.parent / "tests/cpp/runtime/sidecar_child/tdv_sidecar_child"

# A running session with one sidecar: the program, its mode and its shutdown timeout are the script's
# first three arguments.
RUNNING_WITH_SIDECAR = r"""
import atexit, json, os, signal, sys, time
from tindervox._native import Session, _SidecarProcessSpec
session = Session(frame_duration_ms=10)
inp = session.audio_input(48000, 1)
inp.output.send(session.polled_audio())
session.register_sidecar(_SidecarProcessSpec(1, sys.argv[1], [sys.argv[2]], shutdown_timeout_ms=int(sys.argv[3])))
running = session.start()
"""

def run_with_sidecar(script, mode, shutdown_timeout_ms, *arguments, **options):
    """Starts `script` (which begins with RUNNING_WITH_SIDECAR) in a child interpreter and process group of its
    own, so that whatever it forks goes with it."""
    if not SIDECAR_CHILD.exists():
        pytest.skip("the sidecar child is not built")
    return subprocess.Popen([sys.executable, "-c", script, str(SIDECAR_CHILD), mode, str(shutdown_timeout_ms),
                             *map(str, arguments)], env=subprocess_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, **options)


FORKED_CALLS = RUNNING_WITH_SIDECAR + r"""
calls = [("wait_audio", lambda: running.wait_audio(50)), ("poll_event", running.poll_event),
         ("metrics", running.metrics), ("sidecar_snapshot", lambda: running.sidecar_snapshot(1)),
         ("lifecycle_state", lambda: running.lifecycle_state), ("stop", running.stop), ("cancel", running.cancel)]
read_end, write_end = os.pipe()
began = time.monotonic()
pid = os.fork()
if pid == 0:
    answers = []
    for name, call in calls:
        started = time.monotonic()
        try:
            call()
            answers.append([name, "returned", time.monotonic() - started])
        except RuntimeError as error:
            answers.append([name, str(error), time.monotonic() - started])
    os.write(write_end, json.dumps(answers).encode())
    raise SystemExit(0)  # the interpreter's own exit, with its exit hooks
os.close(write_end)
answers = json.loads(os.read(read_end, 65536))
_, status = os.waitpid(pid, 0)
child_s = time.monotonic() - began
result = running.stop()
print(json.dumps([os.getpid(), answers, os.waitstatus_to_exitcode(status), child_s, result.success]))
"""


def test_a_forked_child_is_refused_at_once_and_the_parents_session_stops():
    process = run_with_sidecar(FORKED_CALLS, "echo", 5000)
    try:
        out, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
    assert process.returncode == 0, err
    parent, answers, code, child_s, success = json.loads(out.strip().splitlines()[-1])
    refusal = f"[session.forked_process] RunningSession cannot be used in a forked process: " \
              f"this session belongs to process {parent}"
    for name, text, seconds in answers:
        assert (name, text) == (name, refusal)
        assert seconds < 0.1, (name, seconds)
    assert code == 0
    # Only tells an exit from a hang (see the test above).
    assert child_s < 20.0
    assert success is True


# A parent that pushes audio (polled) into a session with a subscription, begins an output
# generation, and forks. The child tries every object of the parent's session that reaches the
# engine, then its plain values; the parent's session then takes a frame and stops.
FORKED_OBJECTS = r"""
import array, json, os, time
from tindervox._native import (Session, _ConnectorConfiguration, _ConnectorConfigurationSchema,
                               _ConnectorManifest, _MediaCaps, _OperatorManifest, _PortSpec, _RouteSettings,
                               _SignalSpec)
PCM, MEDIA = _SignalSpec("pcm-audio"), _MediaCaps("audio-pcm", None, 48000, 480, "mono")
def port(name, direction):
    return _PortSpec(name, direction, PCM, MEDIA, "one", True)
class Quiet:
    def prepare(self, context): pass
    def process(self, port, envelope): return []
    def flush(self): return []
    def cancel(self): pass
    def close(self): pass
class Factory:
    def validate_config(self, config): pass
    def create(self, config): return Quiet()
class Listener:
    def start(self, context): context.set_ready()
    def deliver(self, item, context): pass
    def shutdown(self, mode, context): pass
class Listeners:
    def preparation_group(self, configuration): return None
    def prepare(self, inputs): return Listener()
session = Session(frame_duration_ms=10)
inp = session.audio_input(48000, 1)
inp.output.send(session.polled_audio())
registered = session.register_connector(
    _ConnectorManifest("com.example.listener.v1", "connector.listener", "1.0",
                       [_PortSpec("in", "input", PCM, _MediaCaps("audio-pcm"), "one", True)],
                       _ConnectorConfigurationSchema(1, [])), Listeners())
listener = session.declare_connector(registered, _ConnectorConfiguration([]), _RouteSettings.realtime_audio())
inp.output.send(listener)
session.register_operator_provider(_OperatorManifest("quiet", [port("in", "input")], [port("out", "output")]),
                                   Factory())
sub = session.subscribe_derived(inp.output.through("quiet", [], "in", "out"), PCM,
                                _RouteSettings.bounded_async().with_media(MEDIA))
running = session.start()
generation = inp.begin_output()
frame = array.array("f", [0.5] * 480)
inp.try_write(frame)
calls = [("try_write", lambda: inp.try_write(frame)),
         ("try_write_generation", lambda: inp.try_write(frame, generation=generation)),
         ("begin_output", inp.begin_output), ("observations", inp.observations), ("close", inp.close),
         ("output", lambda: inp.output), ("cancel_generation", generation.cancel),
         ("poll_signal", lambda: running.poll_signal(sub)), ("wait_signal", lambda: running.wait_signal(sub, 50)),
         ("poll_audio", running.poll_audio), ("wait_audio", lambda: running.wait_audio(50)),
         ("connector_observations", registered.observations),
         ("connector_observation", lambda: registered.observation(listener))]
values = {"source_id": lambda: inp.source_id, "stream_id": lambda: inp.stream_id,
          "subscription_id": lambda: sub.id, "generation_id": lambda: generation.id,
          "connector_session_id": lambda: registered.session_id}
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    answers = {}
    for name, call in calls:
        try:
            call()
            answers[name] = "returned"
        except RuntimeError as error:
            answers[name] = str(error)
    read = {name: value() for name, value in values.items()}
    os.write(write_end, json.dumps([answers, read]).encode())
    os._exit(0)
os.close(write_end)
answers, read = json.loads(os.read(read_end, 65536))
_, status = os.waitpid(pid, 0)
inp.try_write(frame)
frames, deadline = 0, time.monotonic() + 10
while frames < 2 and time.monotonic() < deadline:
    frames += len(running.wait_audio(200) or [])
result = running.stop()
print(json.dumps([os.getpid(), answers, read, {name: value() for name, value in values.items()},
                  os.waitstatus_to_exitcode(status), frames, result.success]))
"""


def test_a_forked_child_is_refused_by_every_object_of_the_parents_session_that_reaches_the_engine():
    process = subprocess.run([sys.executable, "-c", FORKED_OBJECTS], env=subprocess_env(), capture_output=True,
                             text=True, timeout=60)
    assert process.returncode == 0, process.stderr
    parent, answers, read_in_child, read_in_parent, code, frames, success = json.loads(
        process.stdout.strip().splitlines()[-1])
    refusal = f"[session.forked_process] RunningSession cannot be used in a forked process: " \
              f"this session belongs to process {parent}"
    assert answers == {name: refusal for name in answers}
    assert len(answers) == 13
    assert read_in_child == read_in_parent
    assert (code, frames, success) == (0, 2, True)


# Every signal an engine thread must leave to the host's threads.
HOST_SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE", "SIGCHLD", "SIGUSR1", "SIGUSR2", "SIGALRM",
                "SIGWINCH")

SLEEPER = RUNNING_WITH_SIDECAR + r"""
masks = {}
for task in os.listdir("/proc/self/task"):
    name = open(f"/proc/self/task/{task}/comm").read().strip()
    if name.startswith(("tdv-", "tindervox-")):
        status = open(f"/proc/self/task/{task}/status").read().splitlines()
        masks[f"{name}/{task}"] = int(next(l for l in status if l.startswith("SigBlk:")).split()[1], 16)
print(json.dumps(masks), flush=True)
late = []
for _ in range(int(sys.argv[4])):
    print("asleep", flush=True)
    try:
        time.sleep(60.0)
        late.append("slept")
    except KeyboardInterrupt:
        caught = time.monotonic()
        sent = float(sys.stdin.readline())
        late.append(caught - sent)
print(json.dumps([late, running.stop().success]), flush=True)
"""


def test_ctrl_c_reaches_the_main_thread_at_once_beside_a_running_session():
    rounds = 100
    process = run_with_sidecar(SLEEPER, "echo", 5000, rounds, stdin=subprocess.PIPE)
    try:
        masks = json.loads(process.stdout.readline())
        for _ in range(rounds):
            assert process.stdout.readline().strip() == "asleep"
            time.sleep(0.02)
            sent = time.monotonic()
            os.kill(process.pid, signal.SIGINT)
            process.stdin.write(f"{sent}\n")
            process.stdin.flush()
        late, success = json.loads(process.stdout.readline())
        assert process.wait(timeout=30) == 0, process.stderr.read()
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    host = sum(1 << (getattr(signal, name) - 1) for name in HOST_SIGNALS)
    assert {"tdv-sidecar-wri", "tdv-sidecar-rea", WORKER} <= {name.split("/")[0] for name in masks}
    assert {name: mask & host for name, mask in masks.items()} == {name: host for name in masks}
    # A signal an engine thread took would reach the handler only as the main thread's 60 s sleep ends:
    # handled within seconds (however loaded the machine), it interrupted that sleep.
    assert [seconds for seconds in late if seconds == "slept" or seconds >= 5.0] == []
    assert success is True


# Ends beside a sidecar that never answers Close, by an uncaught Ctrl-C or by the end of the script
# (`argv[4]`), the session not stopped; says so as its exit wait begins.
DEAF_AT_EXIT = RUNNING_WITH_SIDECAR + r"""
atexit.register(lambda: print("exiting", flush=True))  # runs just before the engine's own exit hook
if sys.argv[4] == "ctrl-c":
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(5)
"""


# A Ctrl-C that cuts the exit wait ends the process as an unhandled KeyboardInterrupt does: killed by
# SIGINT, so that whoever waits for it does not read a success.
@pytest.mark.parametrize("ending", ["ctrl-c", "end-of-script"])
def test_a_ctrl_c_ends_the_exit_wait_for_a_deaf_sidecar_as_killed_by_sigint(ending):
    process = run_with_sidecar(DEAF_AT_EXIT, "deaf", 30000, ending)
    try:
        assert process.stdout.readline().strip() == "exiting"
        time.sleep(0.3)
        sent = time.monotonic()
        os.kill(process.pid, signal.SIGINT)
        process.wait(timeout=30)
        exited_after_s = time.monotonic() - sent
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    # Half the 10 s the exit would wait for the sidecar's stop: the rest is a busy machine's.
    assert exited_after_s < 5.0
    assert process.returncode == -signal.SIGINT, process.stderr.read()
