"""Sidecar process descriptions and messages: argument conversion, the checks and their order, the values read
back, and registration on a Session."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import PACKAGE_ROOT, run_child, subprocess_env
from tindervox._native import Session, _SessionStartCancellation, _SidecarMessage, _SidecarProcessSpec

CONFIGURATION = "[sidecar.invalid_configuration] "
KINDS = "signal, ready, error, cancel, close, hello, manifest, configure, observation, or closed"

# (positional arguments, keyword arguments, exception, message or None for any)
SPEC_CASES = [
    pytest.param((1, "/bin/child"), {}, None, None, id="minimal"),
    pytest.param((0, ""), {}, ValueError, CONFIGURATION + "sidecar ID must be non-zero", id="id-0-checked-first"),
    pytest.param((1, ""), {}, ValueError, CONFIGURATION + "program must not be empty", id="empty-program"),
    pytest.param((1, "p"), dict(data_capacity_messages=0), ValueError,
                 CONFIGURATION + "data_capacity_messages must be greater than zero", id="capacity-0"),
    pytest.param((1, "p"), dict(max_schema_bytes=0), ValueError,
                 CONFIGURATION + "protocol limits must be greater than zero", id="limit-0"),
    pytest.param((1, "p"), dict(shutdown_timeout_ms=0), ValueError,
                 CONFIGURATION + "sidecar deadlines must be greater than zero", id="deadline-0"),
    pytest.param((1, "p"), dict(max_payload_bytes=0, ready_timeout_ms=0), ValueError,
                 CONFIGURATION + "protocol limits must be greater than zero", id="limits-before-deadlines"),
    pytest.param((1, "p\0x"), {}, ValueError,
                 CONFIGURATION + "program and arguments must not contain NUL characters", id="nul-in-program"),
    pytest.param((1, "p"), dict(arguments=["a", "b\0"]), ValueError,
                 CONFIGURATION + "program and arguments must not contain NUL characters", id="nul-in-argument"),
    pytest.param((1, "p\0"), dict(shutdown_timeout_ms=0), ValueError,
                 CONFIGURATION + "sidecar deadlines must be greater than zero", id="nul-after-the-checks"),
    pytest.param((1, "p"), dict(max_payload_bytes=16 * 1024 * 1024), None, None, id="payload-at-the-cap"),
    pytest.param((1, "p"), dict(max_payload_bytes=16 * 1024 * 1024 + 1), ValueError,
                 CONFIGURATION + "max_payload_bytes must not exceed 16777216", id="payload-above-the-cap"),
    pytest.param((1, "p"), dict(max_signal_id_bytes=65536, max_role_bytes=65536, max_schema_bytes=65536), None, None,
                 id="texts-at-the-cap"),
    pytest.param((1, "p"), dict(max_signal_id_bytes=65537), ValueError,
                 CONFIGURATION + "max_signal_id_bytes must not exceed 65536", id="signal-id-above-the-cap"),
    pytest.param((1, "p"), dict(max_role_bytes=65537), ValueError,
                 CONFIGURATION + "max_role_bytes must not exceed 65536", id="role-above-the-cap"),
    pytest.param((1, "p"), dict(max_schema_bytes=2**40, max_payload_bytes=2**40), ValueError,
                 CONFIGURATION + "max_schema_bytes must not exceed 65536", id="texts-before-payload"),
    pytest.param((1, "p"), dict(max_role_bytes=0, max_payload_bytes=2**40), ValueError,
                 CONFIGURATION + "protocol limits must be greater than zero", id="zero-before-the-cap"),
    pytest.param((1, "p"), dict(max_payload_bytes=2**40, shutdown_timeout_ms=0), ValueError,
                 CONFIGURATION + "max_payload_bytes must not exceed 16777216", id="cap-before-deadlines"),
    pytest.param((1, "p"), dict(ready_timeout_ms=600_000, shutdown_timeout_ms=600_000), None, None,
                 id="timeouts-at-the-cap"),
    pytest.param((1, "p"), dict(ready_timeout_ms=600_001), ValueError,
                 CONFIGURATION + "ready_timeout_ms must not exceed 600000", id="ready-timeout-above-the-cap"),
    pytest.param((1, "p"), dict(shutdown_timeout_ms=2**64 - 1), ValueError,
                 CONFIGURATION + "shutdown_timeout_ms must not exceed 600000", id="shutdown-timeout-above-the-cap"),
    pytest.param((1, "p"), dict(max_signal_id_bytes=21), ValueError,
                 CONFIGURATION + 'max_signal_id_bytes 21 is below the 22 bytes of the control id "tdv.sidecar.control.v1"',
                 id="control-id-above-the-signal-id-limit"),
    pytest.param((1, "p"), dict(max_signal_id_bytes=1), ValueError,
                 CONFIGURATION + 'max_signal_id_bytes 1 is below the 22 bytes of the control id "tdv.sidecar.control.v1"',
                 id="signal-id-limit-1"),
    pytest.param((1, "p"), dict(max_signal_id_bytes=22), None, None, id="control-id-at-the-signal-id-limit"),
    pytest.param((1, "p"), dict(configuration=bytes(65), max_payload_bytes=64), ValueError,
                 CONFIGURATION + "configuration of 65 bytes exceeds max_payload_bytes 64",
                 id="configuration-above-the-payload-limit"),
    pytest.param((1, "p"), dict(configuration=bytes(64), max_payload_bytes=64), None, None,
                 id="configuration-at-the-payload-limit"),
    pytest.param((1, "p"), dict(max_signal_id_bytes=21, shutdown_timeout_ms=0), ValueError,
                 CONFIGURATION + 'max_signal_id_bytes 21 is below the 22 bytes of the control id "tdv.sidecar.control.v1"',
                 id="handshake-limits-before-deadlines"),
    pytest.param((1, "p"), dict(arguments="x"), TypeError, None, id="arguments-str"),
    pytest.param((1, "p"), dict(arguments=["x"]), None, None, id="arguments-list"),
    pytest.param((1, "p"), dict(arguments=[1]), TypeError, None, id="argument-int"),
    pytest.param((1, "p"), dict(configuration="abc"), TypeError, None, id="configuration-str"),
    pytest.param((1, "p"), dict(configuration=[1, 256]), OverflowError, None, id="configuration-byte-256"),
    pytest.param((1, "p"), dict(configuration=bytearray(b"ab")), None, None, id="configuration-bytearray"),
    pytest.param((2**64, "p"), {}, OverflowError, None, id="id-2**64"),
    pytest.param((1, 5), {}, TypeError, None, id="program-int"),
    pytest.param((1,), {}, TypeError, None, id="program-missing"),
]


@pytest.mark.parametrize("args, kwargs, error, message", SPEC_CASES)
def test_process_spec_construction(args, kwargs, error, message):
    if error is None:
        _SidecarProcessSpec(*args, **kwargs)
        return
    with pytest.raises(error) as raised:
        _SidecarProcessSpec(*args, **kwargs)
    assert type(raised.value) is error
    if message is not None:
        assert raised.value.args == (message,)


def test_process_spec_reads_back_its_values_and_defaults():
    spec = _SidecarProcessSpec(7, pathlib.Path("/opt/child"), ["--mode", "é"], [1, 2, 255])
    assert spec.id == 7
    assert spec.program == pathlib.Path("/opt/child") and isinstance(spec.program, pathlib.PurePath)
    assert spec.arguments == ["--mode", "é"]
    assert spec.configuration == b"\x01\x02\xff"
    assert spec.configuration is not spec.configuration
    assert (spec.data_capacity_messages, spec.max_signal_id_bytes, spec.max_role_bytes, spec.max_schema_bytes,
            spec.max_payload_bytes) == (64, 256, 256, 1024, 1048576)
    assert (spec.ready_timeout_ms, spec.processing_timeout_ms, spec.shutdown_timeout_ms) == (5000, 5000, 2000)
    assert _SidecarProcessSpec(1, "p").arguments == [] and _SidecarProcessSpec(1, "p").configuration == b""


def test_pathlib_is_imported_on_the_first_program_read_only():
    code = "\n".join([
        "import sys",
        "sys.modules.pop('pathlib', None)",
        "from tindervox._native import _SidecarProcessSpec",
        "spec = _SidecarProcessSpec(1, '/bin/x')",
        "print('pathlib' in sys.modules)",
        "print(type(spec.program).__module__, 'pathlib' in sys.modules)",
    ])
    result = run_child(code, timeout=50)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "pathlib", "True"]


def message(**overrides):
    values = dict(kind="signal", stream_id=1, sequence_number=2, timestamp_ns=3, signal_id="org.x", payload=b"ab")
    values.update(overrides)
    return _SidecarMessage(**values)


MESSAGE_CASES = [
    pytest.param({}, None, None, id="valid"),
    pytest.param(dict(kind="Signal"), ValueError, "[sidecar.invalid_message_kind] kind must be " + KINDS,
                 id="kind-case-sensitive"),
    pytest.param(dict(kind=" signal"), ValueError, "[sidecar.invalid_message_kind] kind must be " + KINDS,
                 id="kind-not-trimmed"),
    pytest.param(dict(signal_id=""), ValueError, "[sidecar.invalid_message] signal_id must not be empty",
                 id="empty-signal-id"),
    pytest.param(dict(signal_id="", kind="Signal"), ValueError,
                 "[sidecar.invalid_message] signal_id must not be empty", id="signal-id-before-kind"),
    pytest.param(dict(payload="abc"), TypeError, None, id="payload-str"),
    pytest.param(dict(payload=[0, 255]), None, None, id="payload-ints"),
    pytest.param(dict(payload=[-1]), OverflowError, None, id="payload-byte--1"),
    pytest.param(dict(terminal=1), TypeError, None, id="terminal-int"),
    pytest.param(dict(role=5), TypeError, None, id="role-int"),
    pytest.param(dict(stream_id=-1), OverflowError, None, id="stream-negative"),
]


@pytest.mark.parametrize("overrides, error, text", MESSAGE_CASES)
def test_message_construction(overrides, error, text):
    if error is None:
        message(**overrides)
        return
    with pytest.raises(error) as raised:
        message(**overrides)
    assert type(raised.value) is error
    if text is not None:
        assert raised.value.args == (text,)


def test_message_is_keyword_only_and_reads_back_its_values():
    with pytest.raises(TypeError):
        _SidecarMessage("signal", 1, 2, 3, "x", b"")
    with pytest.raises(TypeError, match="missing required argument 'payload'"):
        _SidecarMessage(kind="signal", stream_id=1, sequence_number=2, timestamp_ns=3, signal_id="x")
    m = message(kind="observation", payload=bytearray(b"\x00\x01"), terminal=True, role="r", schema="s.v1")
    assert (m.kind, m.stream_id, m.sequence_number, m.timestamp_ns, m.signal_id) == ("observation", 1, 2, 3, "org.x")
    assert m.payload == b"\x00\x01" and m.payload is not m.payload
    assert (m.terminal, m.role, m.schema) == (True, "r", "s.v1")
    plain = message()
    assert (plain.terminal, plain.role, plain.schema) == (False, None, None)


def test_register_sidecar_returns_the_id_and_accepts_the_same_id_twice():
    session = Session()
    spec = _SidecarProcessSpec(42, "/bin/true")
    assert session.register_sidecar(spec) == 42
    assert session.register_sidecar(spec=spec) == 42
    with pytest.raises(TypeError):
        session.register_sidecar(None)
    with pytest.raises(TypeError):
        session.register_sidecar()


# ---- sidecar processes of a running session ----

def sidecar_child():
    child = PACKAGE_ROOT.parent / "tests/cpp/runtime/sidecar_child/tdv_sidecar_child"
    if not child.exists():
        pytest.skip("the sidecar child is not built")
    return child


def pushed_session():
    """A session fed by one pushed input whose output is polled."""
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    inp.output.send(session.polled_audio())
    return session


def test_a_sidecar_that_died_reads_as_reaped_with_its_exit_status():
    session = pushed_session()
    session.register_sidecar(_SidecarProcessSpec(5, sidecar_child(), ["exit-mid-read"]))
    running = session.start()
    try:
        before = running.sidecar_snapshot(5)
        assert (before.state, before.exit_code, before.exit_signal) == ("running", None, None)
        running.send_sidecar(5, _SidecarMessage(kind="signal", stream_id=0, sequence_number=0, timestamp_ns=0,
                                                signal_id="go", payload=b""))
        deadline = time.monotonic() + 10
        snapshot = running.sidecar_snapshot(5)
        while snapshot.state == "running" and time.monotonic() < deadline:
            time.sleep(0.005)
            snapshot = running.sidecar_snapshot(5)
        assert (snapshot.state, snapshot.exit_code, snapshot.exit_signal) == ("reaped", 3, None)
        assert snapshot.reaps_total == 1 and snapshot.visited("running")
    finally:
        result = running.stop()
    [outcome] = result.sidecar_outcomes()
    assert (outcome.state, outcome.exit_code, outcome.reaps_total) == ("reaped", 3, 1)


def test_a_sidecar_whose_limits_just_carry_the_handshake_starts_and_gets_its_configuration():
    configuration = bytes(range(64))
    session = pushed_session()
    session.register_sidecar(_SidecarProcessSpec(5, sidecar_child(), ["echo"], configuration,
                                                 max_signal_id_bytes=22, max_payload_bytes=64))
    running = session.start()
    try:
        running.send_sidecar(5, _SidecarMessage(kind="signal", stream_id=0, sequence_number=0, timestamp_ns=0,
                                                signal_id="config", payload=b""))
        deadline = time.monotonic() + 10
        read = running.wait_sidecar(5, timeout_ms=100)
        while read.status == "empty" and time.monotonic() < deadline:
            read = running.wait_sidecar(5, timeout_ms=100)
        assert read.status == "item"
        assert read.message.payload == configuration
    finally:
        result = running.stop()
    [outcome] = result.sidecar_outcomes()
    assert (outcome.state, outcome.exit_code, outcome.forced_kills_total) == ("reaped", 0, 0)


@pytest.mark.parametrize("arguments", [None, ["exit-at-once"], ["manifest-first"], ["silent"]],
                         ids=["missing", "exits-at-once", "garbage", "never-answers"])
def test_a_start_refused_by_a_sidecar_leaves_no_recording_and_no_trace(tmp_path, arguments):
    program = tmp_path / "missing-sidecar" if arguments is None else sidecar_child()
    session = Session(recording_root=tmp_path / "rec", trace_path=tmp_path / "s.trace")
    inp = session.audio_input(48000, 1)
    inp.output.record("pushed")
    session.register_sidecar(_SidecarProcessSpec(5, program, arguments or [], ready_timeout_ms=300))
    with pytest.raises(RuntimeError, match=r"^\[session\.runtime_start_failed\]"):
        session.start()
    assert not any((tmp_path / "rec").glob("*"))
    assert not (tmp_path / "s.trace").exists()


@pytest.mark.parametrize("arguments, reason", [
    (["exit-in-handshake", "3"], "sidecar stdout closed unexpectedly; sidecar exited with exit code 3"),
    (["exit-in-handshake", "0"], "sidecar stdout closed unexpectedly; sidecar exited with exit code 0"),
    (["exit-in-handshake", "abort"], "sidecar stdout closed unexpectedly; sidecar exited with signal 6"),
    (["error-in-handshake", "cannot load model xyz"],
     "sidecar expected Manifest but received Error: cannot load model xyz"),
    (None, "sidecar spawn failed: No such file or directory (program {program}, sidecar 5)"),
], ids=["exit-3", "exit-0", "abort", "error-message", "missing"])
def test_a_start_refused_by_a_sidecar_says_why(tmp_path, arguments, reason):
    program = tmp_path / "missing-sidecar" if arguments is None else sidecar_child()
    session = pushed_session()
    session.register_sidecar(_SidecarProcessSpec(5, program, arguments or []))
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert str(raised.value).startswith("[session.runtime_start_failed] ")
    assert str(raised.value).endswith("Session sidecar start failed: " + reason.format(program=program))


def test_a_stop_waits_for_deaf_sidecars_together():
    session = pushed_session()
    for sidecar_id in range(1, 6):
        session.register_sidecar(_SidecarProcessSpec(sidecar_id, sidecar_child(), ["deaf"], shutdown_timeout_ms=2000))
    running = session.start()
    started = time.monotonic()
    result = running.stop()
    elapsed = time.monotonic() - started
    # One shutdown timeout and a margin for a busy machine, short of three timeouts one after
    # another.
    assert elapsed < 2.0 + 2.5
    outcomes = result.sidecar_outcomes()
    assert [outcome.sidecar_id for outcome in outcomes] == [1, 2, 3, 4, 5]
    assert all((o.state, o.timeouts_total, o.forced_kills_total, o.exit_signal) == ("reaped", 1, 1, signal.SIGKILL)
               for o in outcomes)
    # The failure says that the engine killed each, as it had not answered Close.
    for sidecar_id in range(1, 6):
        assert sidecar_failures(result, sidecar_id) == [
            "sidecar timed out waiting for Closed; sidecar exited with signal 9: the engine killed it, as it had not "
            "answered Close"]


def sidecar_pids(pid):
    """The running sidecar children of process `pid`."""
    found = []
    for children in pathlib.Path(f"/proc/{pid}/task").glob("*/children"):
        try:
            listed = children.read_text().split()
        except (FileNotFoundError, ProcessLookupError):
            continue  # a thread that ended since the listing
        for child in listed:
            try:
                if b"tdv_sidecar_child" in pathlib.Path(f"/proc/{child}/cmdline").read_bytes():
                    found.append(int(child))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


def has_ended(pid):
    """True when `pid` is gone or a zombie."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        # Reaped before the open, or between the open and the read.
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


def run_session_in_child(script, mode, find_sidecar=True):
    """A child interpreter in a process group of its own, running `script` over a session with one sidecar in
    `mode`; returns the process once it printed "running", and the sidecar's pid (None unless `find_sidecar`:
    a script that ends the session at once may have reaped it before it is looked for)."""
    prologue = textwrap.dedent(f"""\
        import os, signal, sys, time
        from tindervox._native import Session, _SidecarProcessSpec
        session = Session(frame_duration_ms=10)
        inp = session.audio_input(48000, 1)
        inp.output.send(session.polled_audio())
        session.register_sidecar(_SidecarProcessSpec(1, {str(sidecar_child())!r}, [{mode!r}]))
        running = session.start()
        print("running", flush=True)
        """)
    process = subprocess.Popen([sys.executable, "-c", prologue + textwrap.dedent(script)], env=subprocess_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    assert process.stdout.readline().strip() == "running", process.stderr.read()
    if not find_sidecar:
        return process, None
    [sidecar] = sidecar_pids(process.pid)
    return process, sidecar


def test_a_sidecar_dies_with_the_process_that_started_it():
    process, sidecar = run_session_in_child("time.sleep(60)", "deaf")
    try:
        process.send_signal(signal.SIGTERM)
        assert process.wait(30) == -signal.SIGTERM
        deadline = time.monotonic() + 5
        while not has_ended(sidecar) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert has_ended(sidecar), "the sidecar outlived the process that started it"
    finally:
        process.kill()
        process.wait()
        if not has_ended(sidecar):
            os.kill(sidecar, signal.SIGKILL)


def test_ctrl_c_reaches_the_application_and_not_its_sidecars():
    script = """\
        try:
            os.killpg(os.getpgrp(), signal.SIGINT)
            time.sleep(30)
        except KeyboardInterrupt:
            pass
        result = running.stop()
        [outcome] = result.sidecar_outcomes()
        print(result.session_state, result.runtime_failures_total, outcome.state, outcome.exit_code, flush=True)
        """
    process, _ = run_session_in_child(script, "echo", find_sidecar=False)
    try:
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert out.split() == ["stopped", "0", "reaped", "0"], err


def sidecar_failures(result, sidecar_id):
    """The texts of the stop's failures that name the sidecar, from its finalization-failure events."""
    return [failure.error_class for event in result.remaining_events() for failure in event.failures()
            if failure.sidecar_id == sidecar_id and event.kind == "finalization-failure"]


def test_a_sidecar_that_died_fails_the_stop_with_its_exit_status():
    session = pushed_session()
    session.register_sidecar(_SidecarProcessSpec(5, sidecar_child(), ["exit-mid-read"]))
    running = session.start()
    running.send_sidecar(5, _SidecarMessage(kind="signal", stream_id=0, sequence_number=0, timestamp_ns=0,
                                            signal_id="go", payload=b""))
    deadline = time.monotonic() + 10
    while running.sidecar_snapshot(5).state == "running" and time.monotonic() < deadline:
        time.sleep(0.005)
    result = running.stop()
    assert sidecar_failures(result, 5) == ["sidecar stdout closed unexpectedly; sidecar exited with exit code 3"]


def test_the_errors_and_observations_a_sidecar_sends_reach_the_snapshot_and_the_outcome():
    session = pushed_session()
    # Three Observation messages and one Error "not really" before each echo, one Observation at Close.
    session.register_sidecar(_SidecarProcessSpec(5, sidecar_child(), ["chatty", "3"]))
    running = session.start()
    try:
        before = running.sidecar_snapshot(5)
        assert (before.errors_received_total, before.observations_received_total, before.last_error) == (0, 0, None)
        running.send_sidecar(5, _SidecarMessage(kind="signal", stream_id=0, sequence_number=0, timestamp_ns=0,
                                                signal_id="ping", payload=b""))
        assert running.wait_sidecar(5, 1000).status == "item"
        snapshot = running.sidecar_snapshot(5)
        assert (snapshot.errors_received_total, snapshot.observations_received_total, snapshot.last_error) == (
            1, 3, "not really")
    finally:
        result = running.stop()
    [outcome] = result.sidecar_outcomes()
    assert (outcome.errors_received_total, outcome.observations_received_total, outcome.last_error) == (
        1, 4, "not really")


def test_the_handshake_fits_within_one_ready_timeout():
    session = pushed_session()
    # Each step answered 2 s late: one timeout per step would let it through after 6 s.
    session.register_sidecar(_SidecarProcessSpec(5, sidecar_child(), ["slow-steps", "2000"], ready_timeout_ms=3000))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert str(raised.value).endswith(
        "sidecar timed out waiting for Manifest; sidecar exited with signal 9: the engine killed it")
    # The one timeout and a margin for the kill and the reap on a busy machine.
    assert time.monotonic() - started < 3.0 + 2.0


@pytest.mark.parametrize("mode", ["flood-then-exit", "flood-then-exit-setsid"])
def test_a_sidecar_that_exits_under_a_flooding_grandchild_is_reaped_at_once(mode):
    session = pushed_session()
    session.register_sidecar(_SidecarProcessSpec(5, sidecar_child(), [mode], shutdown_timeout_ms=2000))
    running = session.start()
    exited = time.monotonic()
    try:
        # Timed from the sidecar's exit, or from the start when it is already gone.
        for pid in sidecar_pids(os.getpid()):
            deadline = time.monotonic() + 10
            while not has_ended(pid) and time.monotonic() < deadline:
                time.sleep(0.002)
            exited = time.monotonic()
        while running.sidecar_snapshot(5).state != "reaped" and time.monotonic() < exited + 5:
            time.sleep(0.002)
        reaped_after_s = time.monotonic() - exited
        snapshot = running.sidecar_snapshot(5)
        assert (snapshot.state, snapshot.exit_code) == ("reaped", 0)
        # Half the 2 s shutdown timeout: a reap that waited for the grandchild's pipe would wait for
        # the stop, whose shutdown timeout would then run out.
        assert reaped_after_s < 1.0
    finally:
        stopping = time.monotonic()
        result = running.stop()
        stopped_after_s = time.monotonic() - stopping
    [outcome] = result.sidecar_outcomes()
    assert (outcome.state, outcome.exit_code, outcome.timeouts_total, outcome.forced_kills_total) == ("reaped", 0, 0, 0)
    assert not any("timed out" in message for message in sidecar_failures(result, 5))
    # Half its 2 s shutdown timeout, which a stop that waited for the pipe would run out.
    assert stopped_after_s < 1.0


def test_a_sidecar_answering_close_late_is_stopped_within_one_shutdown_timeout():
    session = pushed_session()
    # Closed comes 3 s into a 4 s shutdown; the sidecar then lingers for 10 s.
    session.register_sidecar(_SidecarProcessSpec(5, sidecar_child(), ["late-closed", "3000", "10000"],
                                                 shutdown_timeout_ms=4000))
    running = session.start()
    started = time.monotonic()
    result = running.stop()
    # The 4 s timeout and a margin for the kill and the reap on a busy machine, short of the 7 s
    # a timeout begun again at Closed would take, and of the 10 s the sidecar lingers.
    assert time.monotonic() - started < 4.0 + 2.5
    [outcome] = result.sidecar_outcomes()
    assert (outcome.state, outcome.visited("closed"), outcome.forced_kills_total) == ("reaped", True, 1)
    assert sidecar_failures(result, 5) == [
        "sidecar exited with signal 9: the engine killed it when its shutdown timeout of 4000 ms ran out"]


def run_script_in_child(script, timeout_s=60):
    """Runs `script` in a child interpreter; its last line of output, parsed as JSON."""
    process = run_child(textwrap.dedent(script), timeout=timeout_s)
    assert process.returncode == 0, process.stderr
    return json.loads(process.stdout.strip().splitlines()[-1])


def kernel_signals_groups_through_pidfds():
    """Whether the system can signal a process group through a pidfd (Linux 6.9 on)."""
    release = tuple(int(part) for part in os.uname().release.split("-")[0].split(".")[:2])
    return release >= (6, 9)


@pytest.mark.skipif(not kernel_signals_groups_through_pidfds(),
                    reason="before Linux 6.9 a group whose leader the system reaped is not signalled (documented)")
def test_a_stop_succeeds_and_ends_the_sidecars_group_when_the_application_ignores_sigchld():
    report = run_script_in_child(f"""\
        import json, os, signal, time
        from tindervox._native import Session, _SidecarProcessSpec
        def alive_in_groups():
            found = {{}}
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    stat = open(f"/proc/{{entry}}/stat").read()
                except OSError:
                    continue
                state, ppid, pgid = stat[stat.rindex(")") + 2:].split()[:3]
                if state not in "ZX":
                    found[int(entry)] = (int(ppid), int(pgid))
            return found
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        session = Session(frame_duration_ms=10)
        inp = session.audio_input(48000, 1)
        inp.output.send(session.polled_audio())
        session.register_sidecar(_SidecarProcessSpec(1, {str(sidecar_child())!r}, ["grandchild"]))
        running = session.start()
        [sidecar] = [pid for pid, (ppid, _) in alive_in_groups().items() if ppid == os.getpid()]
        group = [pid for pid, (_, pgid) in alive_in_groups().items() if pgid == sidecar]
        result = running.stop()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(pgid == sidecar for _, pgid in alive_in_groups().values()):
            time.sleep(0.01)
        left = [pid for pid, (_, pgid) in alive_in_groups().items() if pgid == sidecar]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        [outcome] = result.sidecar_outcomes()
        failures = [f.error_class for e in result.remaining_events() for f in e.failures()]
        print(json.dumps([result.success, failures, outcome.state, outcome.exit_code, outcome.exit_signal,
                          len(group), left]))
        """)
    assert report == [True, [], "reaped", None, None, 2, []]


# With SIGCHLD ignored the system reaps a sidecar and its exit status is lost; a kill the engine sent
# at a timeout it still tells, in a stop (one that answered Close and lingers, one that never answers)
# and in a start (one that never finishes the handshake).
@pytest.mark.parametrize("arguments, options, at_start, failure", [
    (["late-closed", "0", "60000"], dict(shutdown_timeout_ms=1000), False,
     "sidecar exited with unknown exit status: the engine killed it when its shutdown timeout of 1000 ms ran out"),
    (["deaf"], dict(shutdown_timeout_ms=1000), False,
     "sidecar timed out waiting for Closed; sidecar exited with unknown exit status: the engine killed it, as it "
     "had not answered Close"),
    (["silent"], dict(ready_timeout_ms=500), True,
     "sidecar timed out waiting for Hello; sidecar exited with unknown exit status: the engine killed it"),
], ids=["lingering", "deaf", "never-ready"])
def test_with_sigchld_ignored_a_sidecar_the_engine_killed_still_says_so(arguments, options, at_start, failure):
    report = run_script_in_child(f"""\
        import json, signal
        from tindervox._native import Session, _SidecarProcessSpec
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        session = Session(frame_duration_ms=10)
        inp = session.audio_input(48000, 1)
        inp.output.send(session.polled_audio())
        session.register_sidecar(_SidecarProcessSpec(5, {str(sidecar_child())!r}, {arguments!r}, **{options!r}))
        try:
            running = session.start()
        except RuntimeError as error:
            print(json.dumps(["start", str(error)]))
        else:
            result = running.stop()
            [outcome] = result.sidecar_outcomes()
            failures = [f.error_class for e in result.remaining_events() for f in e.failures()
                        if f.sidecar_id == 5 and e.kind == "finalization-failure"]
            print(json.dumps(["stop", result.success, failures, outcome.state, outcome.exit_code,
                              outcome.exit_signal, outcome.forced_kills_total]))
        """)
    if at_start:
        assert report[0] == "start" and report[1].endswith("Session sidecar start failed: " + failure), report
    else:
        assert report == ["stop", False, [failure], "reaped", None, None, 1]


def test_ctrl_c_ends_a_start_waiting_on_a_deaf_sidecars_handshake():
    report = run_script_in_child(f"""\
        import json, os, signal, threading, time
        from tindervox._native import Session, _SidecarProcessSpec
        session = Session(frame_duration_ms=10)
        inp = session.audio_input(48000, 1)
        inp.output.send(session.polled_audio())
        session.register_sidecar(_SidecarProcessSpec(1, {str(sidecar_child())!r}, ["silent"], ready_timeout_ms=30000))
        sent = []
        def interrupt():
            time.sleep(1.0)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        outcome = "started"
        try:
            session.start().stop()
        except KeyboardInterrupt:
            outcome = "interrupted"
        ended_after_s = time.monotonic() - sent[0]
        threads = [t for t in os.listdir("/proc/self/task")
                   if open(f"/proc/self/task/{{t}}/comm").read().startswith(("tindervox-", "tdv-"))]
        print(json.dumps([outcome, ended_after_s, threads]))
        """)
    assert report[0] == "interrupted"
    # Far short of the 30 s handshake the start would otherwise wait for.
    assert report[1] < 5.0, report
    assert report[2] == [], report


def test_a_cancellation_ends_a_start_waiting_on_a_deaf_sidecars_handshake():
    session = pushed_session()
    session.register_sidecar(_SidecarProcessSpec(5, sidecar_child(), ["silent"], ready_timeout_ms=8000))
    cancellation = _SessionStartCancellation()
    threading.Timer(0.5, cancellation.request).start()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        session.start(cancellation)
    # The cancellation at 0.5 s and a margin for a busy machine, far short of the 8 s handshake.
    assert time.monotonic() - started < 0.5 + 3.0
    assert "session.start_cancelled" in str(raised.value)

