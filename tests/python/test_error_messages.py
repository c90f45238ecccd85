"""Refusals a newcomer meets first: each says what was wrong, where, and what to do, behind its code."""

import gc
import math
import tempfile
from array import array

import pytest

from conftest import stem_samples

from tindervox._native import Session, Source, _RouteSettings, _SignalSpec

TOKEN = "publish-token-" + "9f8e7d6c5b4a" * 4


def frame(count=480, value=0.0):
    return array("f", [value] * count)


def write_after_the_session_is_collected(count):
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    del session
    gc.collect()
    return lambda: inp.try_write(frame(count))


def write_after_close():
    inp = Session(frame_duration_ms=10).audio_input(48000, 1)
    inp.close()
    return lambda: inp.try_write(frame())


def relay_with_credentials():
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    publisher = session.relay("https://user:secret@relay.example.test", "relay-session", TOKEN)
    return lambda: inp.output.publish(publisher, "music")


def started(route):
    """A started session with one pushed input routed by `route`; the session is stopped at teardown."""
    session = Session(frame_duration_ms=10, recording_root=tempfile.mkdtemp())
    inp = session.audio_input(48000, 1)
    route(session, inp.output)
    running = session.start()
    STARTED.append(running)
    return running


STARTED = []


@pytest.fixture(autouse=True)
def stop_what_started():
    yield
    while STARTED:
        STARTED.pop().stop()


def wait_audio(timeout_ms):
    running = started(lambda session, output: output.send(session.polled_audio()))
    return lambda: running.wait_audio(timeout_ms)


def wait_event(timeout_ms):
    running = started(lambda session, output: output.send(session.polled_audio()))
    return lambda: running.wait_event(timeout_ms)


def wait_audio_without_polled_audio():
    running = started(lambda session, output: output.record("voice"))
    return lambda: running.wait_audio(100)


def unknown_microphone(microphones):
    session = Session()
    session.capture(Source.microphone_id("no-such-mic")).send(session.polled_audio())
    return session.start


def wrong_subscription_signal():
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    session.subscribe_source_output(inp.output, _SignalSpec("text", "utf8"), _RouteSettings.bounded_async())
    return session.start


COLLECTED = ("[audio_input.closed] audio input is closed: its Session is gone (released or garbage-collected) or "
             "has ended, so nothing reads this input; keep a reference to the Session while you write to its inputs")
LENGTH_479 = "[audio_input.invalid_buffer] audio buffer contains 479 samples; expected exactly 480"
TIMEOUT = "[session.invalid_timeout] timeout_ms must be at most 1000: {} waits at most 1000 ms a call; call it again " \
          "to wait longer"

# (make the call that fails, exception, message)
REFUSALS = [
    pytest.param(lambda mics: write_after_the_session_is_collected(480), RuntimeError, COLLECTED,
                 id="write-after-the-session-is-collected"),
    # The length is the caller's to mend whatever the input's state: it is named first.
    pytest.param(lambda mics: write_after_the_session_is_collected(479), ValueError, LENGTH_479,
                 id="wrong-length-after-the-session-is-collected"),
    pytest.param(lambda mics: write_after_close(), RuntimeError,
                 "[audio_input.closed] audio input is closed: close() ended it, and a closed input takes no more "
                 "writes", id="write-after-close"),
    pytest.param(lambda mics: relay_with_credentials(), ValueError,
                 "[relay.invalid_configuration] relay URL must not carry a user name or password: give the relay's "
                 "origin alone (such as https://relay.example.com) and its credential as the source token "
                 "(source_token)", id="relay-url-with-credentials"),
    pytest.param(lambda mics: wait_audio(5000), ValueError, TIMEOUT.format("wait_audio"), id="wait_audio-5000"),
    pytest.param(lambda mics: wait_event(1001), ValueError, TIMEOUT.format("wait_event"), id="wait_event-1001"),
    pytest.param(lambda mics: wait_audio_without_polled_audio(), RuntimeError,
                 "[session.no_polled_audio] wait_audio has nothing to wait for: this Session routes no stream to "
                 "polled audio; route one before start, with stream.send(session.polled_audio())",
                 id="wait_audio-without-polled-audio"),
    pytest.param(unknown_microphone, RuntimeError,
                 "[capture.source_unavailable] Session start failed: Session transactional start failed: capture "
                 "open failed for stem StemId(1): selected capture source is unavailable: no microphone has the "
                 "device id \"no-such-mic\"; the microphones present have the ids \"A-UID\", \"B-UID\" "
                 "(discover_sources() lists what can be captured now)", id="unknown-microphone"),
    pytest.param(lambda mics: wrong_subscription_signal(), RuntimeError,
                 "[session.compile_failed] Session start failed: Session compilation failed: edge 0: signal "
                 "pcm-audio incompatible with text (utf8): the stream carries pcm-audio and its consumer reads "
                 "text (utf8); route a stream of the kind the consumer reads, or have the consumer read pcm-audio "
                 "(or any)", id="wrong-subscription-signal"),
    pytest.param(lambda mics: lambda: Session(recording_root=""), ValueError,
                 "[session.invalid_recording_root] recording_root is empty: give the folder the recordings are "
                 "written under, or None", id="empty-recording-root"),
]


@pytest.mark.parametrize("make, error, message", REFUSALS)
def test_each_refusal_says_what_where_and_what_to_do(microphones, make, error, message):
    call = make(microphones)
    with pytest.raises(error) as raised:
        call()
    assert raised.value.args == (message,)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_a_frame_with_a_non_finite_sample_is_refused_and_nothing_of_it_is_recorded(tmp_path, value):
    session = Session(frame_duration_ms=10, recording_root=str(tmp_path))
    inp = session.audio_input(48000, 1)
    inp.output.record("voice")
    running = session.start()
    try:
        inp.try_write(frame(value=0.25))
        bad = frame(value=0.5)
        bad[7] = value
        with pytest.raises(ValueError) as raised:
            inp.try_write(bad)
        inp.try_write(frame(value=0.75))
        seen = inp.observations()
    finally:
        result = running.stop()
    assert raised.value.args == (
        f"[audio_input.invalid_buffer] audio buffer sample 7 is {value}: every sample must be a finite number; "
        f"replace NaN and infinite values (with 0.0, say) before writing",)
    assert (seen.accepted_total, seen.invalid_total) == (2, 1)
    assert result.recording.state == "complete"
    assert list(stem_samples(result, "voice")) == [0.25] * 480 + [0.75] * 480
