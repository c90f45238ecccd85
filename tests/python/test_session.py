"""Constructing the Python class Session: settings checks, argument conversion, ids and references."""

import gc
import pathlib
import sys
import threading
import tracemalloc
import weakref

import pytest

from tindervox._native import Session

CAPACITY = "[trace.invalid_capacity] trace_capacity_records must be greater than zero"
SAMPLE_SPEC = "[session.invalid_sample_spec] sample_rate_hz must be non-zero and channels must be 1 or 2"
FRAME = "[session.invalid_frame_duration] frame_duration_ms must be 10 or 20"

# (keyword arguments, exception or None, message); POSITIONAL holds arguments given by position.
CASES = [
    pytest.param({}, None, None, id="defaults"),
    pytest.param(dict(sample_rate_hz=44100, channels=2, frame_duration_ms=10), None, None, id="stereo-10ms"),
    pytest.param(dict(trace_capacity_records=0), None, None, id="capacity-0-without-trace"),
    pytest.param(dict(trace_path="/tmp/t.trace", trace_capacity_records=0), ValueError, CAPACITY,
                 id="capacity-0-with-trace"),
    pytest.param(dict(sample_rate_hz=0), ValueError, SAMPLE_SPEC, id="rate-0"),
    pytest.param(dict(channels=0), ValueError, SAMPLE_SPEC, id="channels-0"),
    pytest.param(dict(channels=3), ValueError, SAMPLE_SPEC, id="channels-3"),
    pytest.param(dict(frame_duration_ms=15), ValueError, FRAME, id="frame-15"),
    pytest.param(dict(trace_path="t", trace_capacity_records=0, channels=3, frame_duration_ms=15), ValueError,
                 CAPACITY, id="all-wrong-trace-first"),
    pytest.param(dict(channels=3, frame_duration_ms=15), ValueError, SAMPLE_SPEC, id="spec-before-frame"),
    pytest.param(dict(channels=-1), OverflowError, "can't convert negative int to unsigned", id="channels--1"),
    pytest.param(dict(channels=256), OverflowError, "int too big to convert", id="channels-256"),
    pytest.param(dict(sample_rate_hz=2**32), OverflowError, "int too big to convert", id="rate-2**32"),
    pytest.param(dict(trace_capacity_records=2**64), OverflowError, "int too big to convert", id="capacity-2**64"),
    pytest.param(dict(channels=1.0), TypeError,
                 "argument 'channels': 'float' object cannot be interpreted as an integer", id="channels-float"),
    pytest.param(dict(x=1), TypeError, "got an unexpected keyword argument 'x'", id="unknown-keyword"),
    pytest.param({"\udc80": 1}, TypeError, "got an unexpected keyword argument '\\udc80'",
                 id="lone-surrogate-keyword"),
    pytest.param(dict(POSITIONAL=(None,)), TypeError, "Session() takes no positional arguments", id="positional"),
    pytest.param(dict(recording_root=5), TypeError,
                 "argument 'recording_root': expected str, bytes or os.PathLike object, not int", id="root-int"),
    pytest.param(dict(recording_root=pathlib.Path("/tmp/rec")), None, None, id="root-path"),
    pytest.param(dict(recording_root=b"/tmp/rec", trace_path=None), None, None, id="root-bytes"),
    pytest.param(dict(channels=True), None, None, id="channels-bool-is-an-int"),
]


@pytest.mark.parametrize("kwargs, error, message", CASES)
def test_construction(kwargs, error, message):
    kwargs = dict(kwargs)
    args = kwargs.pop("POSITIONAL", ())
    if error is None:
        assert isinstance(Session(*args, **kwargs).id, int)
        return
    with pytest.raises(error) as raised:
        Session(*args, **kwargs)
    assert type(raised.value) is error
    assert raised.value.args == (message,)


def test_ids_are_distinct_and_increasing_across_threads():
    first, second = Session().id, Session().id
    assert second > first
    ids = [[] for _ in range(8)]
    barrier = threading.Barrier(8)

    def build(out):
        barrier.wait()
        out.extend(Session().id for _ in range(100))

    threads = [threading.Thread(target=build, args=(out,)) for out in ids]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    everything = [i for out in ids for i in out]
    assert len(set(everything)) == 800
    assert all(out == sorted(out) for out in ids)


def test_constructions_do_not_leak():
    def churn(count):
        for i in range(count):
            Session(channels=1 + i % 2)
            try:
                Session(channels=3 if i % 2 else -1, recording_root=pathlib.Path("/tmp"))
            except (ValueError, OverflowError):
                pass

    tracemalloc.start()
    try:
        churn(500)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        churn(5000)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert after - before < 64 * 1024


def test_a_weak_reference_dies_with_the_session():
    session = Session()
    ref = weakref.ref(session)
    assert ref() is session
    del session
    assert ref() is None


def test_arguments_keep_their_reference_counts():
    root = pathlib.Path("/tmp/recordings")
    trace = pathlib.Path("/tmp/trace.bin")
    before = sys.getrefcount(root), sys.getrefcount(trace)
    Session(recording_root=root, trace_path=trace)
    with pytest.raises(ValueError):
        Session(recording_root=root, trace_path=trace, channels=3)
    assert (sys.getrefcount(root), sys.getrefcount(trace)) == before


def test_a_path_that_cannot_be_a_file_name_is_refused():
    with pytest.raises(ValueError):
        Session(recording_root="/tmp/a\0b")
