"""Reading session trace files the engine refuses: each failure is a RuntimeError with its code."""

import errno
import os
import pathlib

import pytest

import tindervox._native as native

HEADER_BYTES = 40
FOOTER_BYTES = 64


def missing(tmp_path):
    return tmp_path / "absent.trace", "[trace.io] Session trace I/O failed: "


def short(tmp_path):
    path = tmp_path / "short.trace"
    path.write_bytes(b"\0" * 50)
    return path, "[trace.truncated] Session trace is truncated"


def wrong_magic(tmp_path):
    path = tmp_path / "magic.trace"
    path.write_bytes(b"NOTATRCE" + b"\0" * (HEADER_BYTES + FOOTER_BYTES - 8))
    return path, "[trace.invalid_magic] Session trace magic is invalid"


def directory(tmp_path):
    path = tmp_path / "folder.trace"
    path.mkdir()
    return path, "[trace.io] Session trace I/O failed: "


def fifo(tmp_path):
    path = tmp_path / "pipe.trace"
    os.mkfifo(path)
    return path, "[trace.io] Session trace I/O failed: "


@pytest.mark.parametrize("make", [missing, short, wrong_magic, directory, fifo])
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


def test_missing_file_carries_the_system_error_text(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        native.SessionTrace.read(tmp_path / "absent.trace")
    assert str(raised.value) == "[trace.io] Session trace I/O failed: " + os.strerror(errno.ENOENT)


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
