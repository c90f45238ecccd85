"""Reading session trace files the engine refuses: each failure is a RuntimeError with its code; and
the trace a killed process leaves."""

import errno
import os
import pathlib
import signal

import pytest

import tindervox._native as native
from conftest import run_child

HEADER_BYTES = 40
FOOTER_BYTES = 64


def missing(tmp_path):
    path = tmp_path / "absent.trace"
    return path, f"[trace.io] Session trace I/O failed: {path}: "


NOT_A_TRACE = ('[trace.invalid_magic] Session trace magic is invalid: the file does not begin with "TDVTRC01", so it '
               'is not a session trace file')


def short(tmp_path):
    path = tmp_path / "short.trace"
    path.write_bytes(b"TDVTRC01" + b"\0" * 42)
    return path, "[trace.truncated] Session trace is truncated"


def short_other_file(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"x" * 50)
    return path, NOT_A_TRACE


def wrong_magic(tmp_path):
    path = tmp_path / "magic.trace"
    path.write_bytes(b"NOTATRCE" + b"\0" * (HEADER_BYTES + FOOTER_BYTES - 8))
    return path, NOT_A_TRACE


def directory(tmp_path):
    path = tmp_path / "folder.trace"
    path.mkdir()
    return path, f"[trace.io] Session trace I/O failed: {path}: "


def fifo(tmp_path):
    path = tmp_path / "pipe.trace"
    os.mkfifo(path)
    return path, f"[trace.io] Session trace I/O failed: {path}: "


@pytest.mark.parametrize("make", [missing, short, short_other_file, wrong_magic, directory, fifo])
@pytest.mark.parametrize("as_text", [True, False], ids=["str", "pathlib"])
def test_refused_files_raise_their_code(tmp_path, make, as_text):
    path, expected = make(tmp_path)
    # A FIFO with no writer would block an opening that waited; the reader must refuse it at once.
    with pytest.raises(RuntimeError) as raised:
        native.SessionTrace.read(str(path) if as_text else pathlib.Path(path))
    text = str(raised.value)
    assert text.startswith(expected)
    if expected.endswith(": "):
        assert len(text) > len(expected)


def test_missing_file_carries_its_path_and_the_system_error_text(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        native.SessionTrace.read(tmp_path / "absent.trace")
    assert str(raised.value) == f"[trace.io] Session trace I/O failed: {tmp_path / 'absent.trace'}: " + os.strerror(
        errno.ENOENT)


def test_path_must_be_text_or_path_like():
    with pytest.raises(TypeError, match="path"):
        native.SessionTrace.read(5)
    with pytest.raises(TypeError, match="path"):
        native.SessionTrace.read(path=5)


def test_trace_classes_have_no_constructor():
    for cls in (native.SessionTrace, native.SessionTraceRecord, native.SessionTraceRecorderOutcome,
                native._SessionTraceValidation, native.StopResult, native.RecordingOutcome, native.SessionMetrics):
        with pytest.raises(TypeError):
            cls()


def test_a_killed_process_leaves_an_empty_trace_that_does_not_read(tmp_path):
    """The trace's records wait in its 8 KiB block until the stop writes them: a kill before the stop
    leaves the file empty."""
    path = tmp_path / "killed.trace"
    code = "\n".join([
        "import os, signal, sys",
        "from tindervox._native import Session",
        f"session = Session(trace_path={str(path)!r})",
        "session.audio_input(48000, 1).output.send(session.polled_audio())",
        "running = session.start()",
        "running.wait_audio(200)",
        "os.kill(os.getpid(), signal.SIGKILL)",
    ])
    killed = run_child(code, timeout=50)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert path.stat().st_size == 0
    with pytest.raises(RuntimeError) as raised:
        native.SessionTrace.read(path)
    assert str(raised.value).startswith("[trace.")


def test_a_trace_that_cannot_be_created_names_its_path(tmp_path):
    path = tmp_path / "missing" / "session.trace"
    session = native.Session(trace_path=path)
    session.audio_input(48000, 1).output.send(session.polled_audio())
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert str(raised.value) == (f"[session.trace_recorder_setup_failed] Session trace setup failed: session trace I/O "
                                 f"failed: {path}: " + os.strerror(errno.ENOENT))
