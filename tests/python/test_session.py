"""Constructing the Python class Session: settings checks, argument conversion, ids and references."""

import gc
import pathlib
import sys
import threading
import tracemalloc
import weakref
from array import array

import pytest

from tindervox._native import Session, Source

CAPACITY = ("[trace.invalid_capacity] trace_capacity_records must be greater than zero: 1 to 18446744073709551615, "
            "not 0")
SAMPLE_SPEC = "[session.invalid_sample_spec] sample_rate_hz must be non-zero and channels must be 1 or 2"
FRAME = "[session.invalid_frame_duration] frame_duration_ms must be 10 or 20"



def too_fast(rate, layout, ceiling):
    floor = 50 if layout.endswith("20 ms") else 100
    return (f"[session.invalid_sample_spec] sample_rate_hz is {rate}: with {layout} frames it must be {floor} to "
            f"{ceiling}, so that one frame of float32 samples fits the 16777216 bytes an edge carries")


def too_slow(rate, frame_ms, floor):
    return (f"[session.invalid_sample_spec] sample_rate_hz is {rate}: with frame_duration_ms {frame_ms} a frame "
            f"holds no sample; the smallest rate that gives one is {floor}")


# (keyword arguments, exception or None, message); POSITIONAL holds arguments given by position.
CASES = [
    pytest.param({}, None, None, id="defaults"),
    pytest.param(dict(sample_rate_hz=44100, channels=2, frame_duration_ms=10), None, None, id="stereo-10ms"),
    # Refused with or without a trace path, when the Session is made.
    pytest.param(dict(trace_capacity_records=0), ValueError, CAPACITY, id="capacity-0-without-trace"),
    pytest.param(dict(trace_path="/tmp/t.trace", trace_capacity_records=0), ValueError, CAPACITY,
                 id="capacity-0-with-trace"),
    pytest.param(dict(sample_rate_hz=0), ValueError, SAMPLE_SPEC + ": sample_rate_hz is 0", id="rate-0"),
    pytest.param(dict(channels=0), ValueError, SAMPLE_SPEC + ": channels is 0", id="channels-0"),
    pytest.param(dict(channels=3), ValueError, SAMPLE_SPEC + ": channels is 3", id="channels-3"),
    pytest.param(dict(sample_rate_hz=0, channels=3), ValueError,
                 SAMPLE_SPEC + ": sample_rate_hz is 0 and channels is 3", id="rate-0-channels-3"),
    pytest.param(dict(frame_duration_ms=15), ValueError, FRAME, id="frame-15"),
    pytest.param(dict(trace_path="t", trace_capacity_records=0, channels=3, frame_duration_ms=15), ValueError,
                 CAPACITY, id="all-wrong-trace-first"),
    pytest.param(dict(channels=3, frame_duration_ms=15), ValueError, SAMPLE_SPEC + ": channels is 3",
                 id="spec-before-frame"),
    pytest.param(dict(sample_rate_hz=4_000_000_000), ValueError,
                 too_fast(4_000_000_000, "1 channel and 20 ms", 209_715_200), id="rate-4e9"),
    pytest.param(dict(sample_rate_hz=209_715_200), None, None, id="rate-at-mono-20ms-ceiling"),
    pytest.param(dict(sample_rate_hz=209_715_201), ValueError,
                 too_fast(209_715_201, "1 channel and 20 ms", 209_715_200), id="rate-past-mono-20ms-ceiling"),
    pytest.param(dict(sample_rate_hz=104_857_601, channels=2), ValueError,
                 too_fast(104_857_601, "2 channels and 20 ms", 104_857_600), id="rate-past-stereo-20ms-ceiling"),
    pytest.param(dict(sample_rate_hz=209_715_201, channels=2, frame_duration_ms=10), ValueError,
                 too_fast(209_715_201, "2 channels and 10 ms", 209_715_200), id="rate-past-stereo-10ms-ceiling"),
    pytest.param(dict(sample_rate_hz=419_430_400, frame_duration_ms=10), None, None, id="rate-at-mono-10ms-ceiling"),
    pytest.param(dict(sample_rate_hz=2**32 - 1, frame_duration_ms=15), ValueError, FRAME, id="frame-before-rate"),
    pytest.param(dict(sample_rate_hz=1), ValueError, too_slow(1, 20, 50), id="rate-1-20ms"),
    pytest.param(dict(sample_rate_hz=49), ValueError, too_slow(49, 20, 50), id="rate-49-20ms"),
    pytest.param(dict(sample_rate_hz=50), None, None, id="rate-50-20ms"),
    pytest.param(dict(sample_rate_hz=99, channels=2, frame_duration_ms=10), ValueError, too_slow(99, 10, 100),
                 id="rate-99-stereo-10ms"),
    pytest.param(dict(sample_rate_hz=100, frame_duration_ms=10), None, None, id="rate-100-10ms"),
    pytest.param(dict(sample_rate_hz=1, frame_duration_ms=15), ValueError, FRAME, id="frame-before-low-rate"),
    pytest.param(dict(channels=-1), OverflowError,
                 "[argument.out_of_range] argument 'channels': must be from 0 to 255, not -1",
                 id="channels--1"),
    pytest.param(dict(channels=256), OverflowError,
                 "[argument.out_of_range] argument 'channels': must be from 0 to 255, not 256", id="channels-256"),
    pytest.param(dict(sample_rate_hz=2**32), OverflowError,
                 "[argument.out_of_range] argument 'sample_rate_hz': must be from 0 to 4294967295, not 4294967296",
                 id="rate-2**32"),
    pytest.param(dict(trace_capacity_records=2**64), OverflowError,
                 "[argument.out_of_range] argument 'trace_capacity_records': must be from 0 to 18446744073709551615, "
                 "not an int above 18446744073709551615", id="capacity-2**64"),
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


@pytest.mark.parametrize("frame_ms, rate", [(20, 50), (10, 100)])
def test_the_smallest_rate_takes_an_audio_input_of_one_sample_frames(frame_ms, rate):
    session = Session(sample_rate_hz=rate, channels=2, frame_duration_ms=frame_ms)
    assert session.audio_input(rate, 2, frame_samples_per_channel=1) is not None
    assert session.audio_input(rate, 2) is not None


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


# ---- refusals that tell what to change ----

def refused_record_of_one_stem_twice(tmp_path):
    session = Session(recording_root=str(tmp_path))
    output = session.audio_input(48000, 1).output
    output.record("voice")
    return lambda: output.record("again")


def refused_record_of_a_captured_stem_twice(tmp_path):
    session = Session(recording_root=str(tmp_path))
    stem = session.capture(Source.microphone_default())
    stem.record("voice")
    return lambda: stem.record("again")


def refused_record_of_a_label_twice(tmp_path):
    session = Session(recording_root=str(tmp_path))
    session.audio_input(48000, 1).output.record("voice")
    other = session.audio_input(48000, 1).output
    return lambda: other.record("voice")


def refused_stereo_frame_into_mono_input(tmp_path):
    session = Session()
    inp = session.audio_input(48000, 1)
    return lambda: (session, inp.try_write(array("f", bytes(4 * 1920))))


def refused_bus_id(tmp_path):
    session = Session()
    output = session.audio_input(48000, 1).output
    publisher = session.relay("http://127.0.0.1:9", "relay-session", "token-" + "9f8e7d6c5b4a" * 4)
    return lambda: (session, output.publish(publisher, "bus one"))


def refused_ice_servers(servers):
    def prepare(tmp_path):
        session = Session()
        output = session.audio_input(48000, 1).output
        if len(servers) <= 16:
            return lambda: session.relay("http://127.0.0.1:9", "relay-session", "token", servers)
        # The count of servers is the route's: refused when a stream is published.
        publisher = session.relay("http://127.0.0.1:9", "relay-session", "token", servers)
        return lambda: (session, output.publish(publisher, "bus"))
    return prepare


def refused_long_token(tmp_path):
    session = Session()
    output = session.audio_input(48000, 1).output
    publisher = session.relay("http://127.0.0.1:9", "relay-session", "t" * 16385)
    return lambda: (session, output.publish(publisher, "bus"))


def refused_negative(tmp_path):
    return lambda: Session(channels=-1)


def refused_capacity_without_a_trace(tmp_path):
    return lambda: Session(trace_capacity_records=0)


def refused_second_stop(tmp_path):
    session = Session()
    session.audio_input(48000, 1).output.send(session.polled_audio())
    running = session.start()
    running.stop()
    return running.stop


def after_stop(method):
    def prepare(tmp_path):
        session = Session()
        session.audio_input(48000, 1).output.send(session.polled_audio())
        running = session.start()
        running.stop()
        return getattr(running, method)
    return prepare


# (what is refused, exception, the fixed text the message begins with, details that follow it); the
# sample spec's refusals are in CASES above.
REFUSALS = [
    pytest.param(refused_record_of_one_stem_twice, ValueError,
                 "[session.invalid_endpoint] endpoint descriptor is invalid: recording group contains duplicate stem ",
                 ['"voice"', '"again"'], id="one-stem-two-labels"),
    pytest.param(refused_record_of_a_captured_stem_twice, ValueError,
                 "[session.invalid_endpoint] endpoint descriptor is invalid: recording group contains duplicate stem "
                 "StemId(1)", ['"voice"', '"again"'], id="one-captured-stem-two-labels"),
    pytest.param(refused_record_of_a_label_twice, ValueError,
                 ('[session.invalid_endpoint] endpoint descriptor is invalid: recording group contains duplicate stem '
                  'label "voice"'),
                 ["already"], id="one-label-two-stems"),
    pytest.param(refused_stereo_frame_into_mono_input, ValueError,
                 "[audio_input.invalid_buffer] audio buffer write of 1920 samples exceeds capacity 960",
                 ["960 samples per channel", "1 channel", "interleaved"], id="stereo-into-mono"),
    pytest.param(refused_bus_id, ValueError, "[relay.invalid_configuration] AudioBus identifier is invalid",
                 ["1 to 64", "letters, digits, '.', '_' or '-'"], id="bus-id"),
    pytest.param(after_stop("poll_audio"), RuntimeError, "[session.stopped] Session has stopped",
                 ["StopResult.metrics.audio_frames_discarded_at_stop_total"], id="poll-audio-after-stop"),
    pytest.param(after_stop("wait_audio"), RuntimeError, "[session.stopped] Session has stopped",
                 ["StopResult.metrics.audio_frames_discarded_at_stop_total"], id="wait-audio-after-stop"),
    pytest.param(after_stop("metrics"), RuntimeError, "[session.stopped] Session has stopped",
                 ["keep that one", "StopResult.metrics"],
                 id="metrics-after-stop"),
    # Each names the limit or the rule it is past, with its numbers, after its code.
    pytest.param(refused_second_stop, RuntimeError, "[session.stopped] Session has stopped",
                 ["stops once", "StopResult comes once", "keep that one"], id="second-stop"),
    pytest.param(refused_ice_servers([[]]), ValueError,
                 "[relay.invalid_configuration] ICE server count is outside the finite package limit",
                 ["0 URLs", "1 to 8", "16 servers"], id="ice-server-of-0-urls"),
    pytest.param(refused_ice_servers([["stun:h"] * 9]), ValueError,
                 "[relay.invalid_configuration] ICE server count is outside the finite package limit",
                 ["9 URLs", "1 to 8", "16 servers"], id="ice-server-of-9-urls"),
    pytest.param(refused_ice_servers([["stun:h"]] * 17), ValueError,
                 "[relay.invalid_configuration] ICE server count is outside the finite package limit",
                 ["17 ICE servers", "at most 16", "1 to 8 URLs"], id="17-ice-servers"),
    pytest.param(refused_long_token, ValueError,
                 "[connector.configuration.value_too_large] secret value exceeds the connector configuration byte "
                 "limit", ["16385 bytes", "at most 16384"], id="token-of-16385-bytes"),
    pytest.param(refused_negative, OverflowError, "[argument.out_of_range] argument 'channels'",
                 ["0 to 255", "-1"], id="negative-int"),
    pytest.param(refused_capacity_without_a_trace, ValueError,
                 "[trace.invalid_capacity] trace_capacity_records must be greater than zero",
                 ["1 to 18446744073709551615", "0"], id="trace-capacity-0"),
]



@pytest.mark.parametrize("prepare, error, fixed, details", REFUSALS)
def test_a_refusal_keeps_its_fixed_text_first_and_then_says_what_to_change(tmp_path, prepare, error, fixed, details):
    refused = prepare(tmp_path)
    with pytest.raises(error) as raised:
        refused()
    message = str(raised.value)
    assert message.startswith(fixed) and len(message) > len(fixed), message
    for detail in details:
        assert detail in message[len(fixed):], message
