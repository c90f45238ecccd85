"""What a Session declares before it starts: the node declarations, pushed PCM input and the relay
publisher, with their argument checks, their objects and what they hold on to."""

import ctypes
import random
import string
import sys
import weakref
from array import array

import pytest

from conftest import traced_growth

from tindervox._native import (
    Endpoint, OperatorInstance, RelayPublisher, RelayPublishOutcome, Session, Source, SourceInstance, SourceOutput,
    Stem, _AudioInput, _AudioInputObservations, _EndpointDescriptor, _OutputGeneration,
)

try:
    import numpy as np
except ImportError:
    np = None

SOURCE_TYPE = "com.example.source.tone.v1"
FORMAT_MISMATCH = ("[audio_input.invalid_configuration] all audio inputs in one Session must use the same sample "
                   "format and frame size")
CAPACITY = "[audio_input.invalid_configuration] audio input capacity must be between 1 and 63 frames"
CLOSED = "[audio_input.closed] audio input is closed: close() ended it, and a closed input takes no more writes"
RELEASED = ("[audio_input.closed] audio input is closed: its Session is gone (released or garbage-collected) or has "
            "ended, so nothing reads this input; keep a reference to the Session while you write to its inputs")
NOT_CONTIGUOUS = "[audio_input.invalid_buffer] samples must be a C-contiguous float32 buffer"
RELAY_URL = "http://127.0.0.1:9"


def ten_ms():
    return Session(frame_duration_ms=10)


def unregistered_descriptor():
    return _EndpointDescriptor("endpoint.example.sink", "com.example.unregistered.v1", [("k", "v", False)])


# (session factory, declaration, class or (exception, message)); every success belongs to its session.
DECLARATIONS = [
    pytest.param(Session, lambda s: s.capture(Source.microphone_default()), Stem, id="capture"),
    pytest.param(Session, lambda s: s.source(SOURCE_TYPE, {"rate": "48000"}), SourceInstance, id="source"),
    pytest.param(ten_ms, lambda s: s.audio_input(48000, 1), _AudioInput, id="audio_input-10ms"),
    pytest.param(ten_ms, lambda s: s.pcm_source(48000, 1), _AudioInput, id="pcm_source-10ms"),
    # Not given (or None), the frame is the session's own.
    pytest.param(Session, lambda s: s.audio_input(48000, 1), _AudioInput, id="audio_input-20ms-default-frame"),
    pytest.param(Session, lambda s: s.pcm_source(48000, 1), _AudioInput, id="pcm_source-20ms-default-frame"),
    pytest.param(ten_ms, lambda s: s.audio_input(48000, 1, frame_samples_per_channel=None), _AudioInput,
                 id="audio_input-10ms-None"),
    pytest.param(Session, lambda s: s.audio_input(48000, 1, frame_samples_per_channel=480),
                 (ValueError, FORMAT_MISMATCH + " (frame_samples_per_channel is 480, the Session's frame is 960 "
                                                "samples per channel)"), id="audio_input-20ms-480"),
    pytest.param(ten_ms, lambda s: s.pcm_source(48000, 1, 8, 960),
                 (ValueError, FORMAT_MISMATCH + " (frame_samples_per_channel is 960, the Session's frame is 480 "
                                                "samples per channel)"), id="pcm_source-10ms-960"),
    pytest.param(Session, lambda s: s.audio_input(48000, 1, frame_samples_per_channel=960), _AudioInput,
                 id="audio_input-20ms-960"),
    pytest.param(Session, lambda s: s.audio_input(44100, 1, frame_samples_per_channel=960),
                 (ValueError, FORMAT_MISMATCH + " (sample_rate_hz is 44100, the Session's rate is 48000 Hz)"),
                 id="audio_input-other-rate"),
    pytest.param(Session, lambda s: s.audio_input(44100, 1, frame_samples_per_channel=441),
                 (ValueError, FORMAT_MISMATCH + " (sample_rate_hz is 44100, the Session's rate is 48000 Hz; "
                                                "frame_samples_per_channel is 441, the Session's frame is 960 samples "
                                                "per channel)"), id="audio_input-other-rate-and-frame"),
    pytest.param(Session, lambda s: s.audio_input(48000, 2),
                 (ValueError, FORMAT_MISMATCH + " (channels is 2, the Session has 1 channel)"),
                 id="audio_input-stereo-on-mono"),
    pytest.param(lambda: Session(channels=2), lambda s: s.audio_input(44100, 1),
                 (ValueError, FORMAT_MISMATCH + " (sample_rate_hz is 44100, the Session's rate is 48000 Hz; "
                                                "channels is 1, the Session has 2 channels)"),
                 id="audio_input-other-rate-mono-on-stereo"),
    pytest.param(Session, lambda s: s.audio_input(48000, 3),
                 (ValueError, "[audio_input.invalid_configuration] audio input currently supports mono or stereo PCM"),
                 id="audio_input-3-channels"),
    pytest.param(Session, lambda s: s.audio_input(0, 1),
                 (ValueError, "[audio_input.invalid_configuration] audio input sample rate must be non-zero"),
                 id="audio_input-rate-0"),
    pytest.param(Session, lambda s: s.audio_input(48000, 1, 0), (ValueError, CAPACITY), id="capacity-0"),
    pytest.param(Session, lambda s: s.pcm_source(48000, 1, capacity_frames=64), (ValueError, CAPACITY),
                 id="capacity-64"),
    pytest.param(Session, lambda s: s.audio_input(48000, 1, 8, 0),
                 (ValueError, "[audio_input.invalid_configuration] audio input frame sample count must be non-zero"),
                 id="frame-samples-0"),
    pytest.param(Session, lambda s: s.audio_input(48000, 256),
                 (OverflowError, "[argument.out_of_range] argument 'channels': must be from 0 to 255, not 256"),
                 id="channels-256"),
    pytest.param(Session, lambda s: s.polled_audio(), Endpoint, id="polled_audio"),
    pytest.param(Session, lambda s: (s.polled_audio(), s.polled_audio())[1], Endpoint, id="polled_audio-twice"),
    pytest.param(Session, lambda s: s.browser(" ws://x "), Endpoint, id="browser-surrounding-blanks"),
    pytest.param(Session, lambda s: s.browser("  \t"),
                 (ValueError, "[session.invalid_selector] receiver URI must not be empty"), id="browser-blank"),
    pytest.param(Session, lambda s: s.browser(b"ws://x"), (TypeError, "argument 'receiver_uri': must be str, not bytes"),
                 id="browser-bytes"),
    pytest.param(Session, lambda s: s.endpoint(unregistered_descriptor()), Endpoint, id="endpoint-unregistered-driver"),
    pytest.param(Session, lambda s: s.endpoint(None),
                 (TypeError, "argument 'descriptor': must be _EndpointDescriptor, not NoneType"), id="endpoint-None"),
    pytest.param(Session, lambda s: s.operator("op", []), OperatorInstance, id="operator-empty"),
    pytest.param(Session, lambda s: s.operator("op", (("k", "v", True),)), OperatorInstance, id="operator-tuple"),
    pytest.param(Session, lambda s: s.operator("op", "k=v"),
                 (TypeError, "argument 'configuration': must be a sequence, not str"), id="operator-str"),
    pytest.param(Session, lambda s: s.operator("op", [("k", "v")]),
                 (TypeError, "argument 'configuration': item 0: must be a (key, value, sensitive) tuple, "
                             "not a tuple of length 2"), id="operator-2-tuple"),
    pytest.param(Session, lambda s: s.operator("op", [("k", "v", 1)]),
                 (TypeError, "argument 'configuration': item 0: sensitive: must be bool, not int"),
                 id="operator-int-flag"),
    pytest.param(Session, lambda s: s.operator(" ", [("k", "v", False)]),
                 (ValueError, "[graph.invalid_contract] operator identifier cannot be empty"), id="operator-blank-id"),
    pytest.param(Session, lambda s: s.operator("op", [(" ", "v", False)]),
                 (ValueError, "[graph.invalid_contract] configuration key cannot be empty"), id="operator-blank-key"),
    pytest.param(Session, lambda s: s.source("not an id", {}),
                 (ValueError, "[graph.invalid_contract] source type identifier must use bounded reverse-domain "
                             "syntax ending in vN"),
                 id="source-invalid-id"),
    pytest.param(Session, lambda s: s.source(SOURCE_TYPE, {"k": 1}),
                 (TypeError, "argument 'configuration': item 'k': must be str, not int"), id="source-int-value"),
    pytest.param(Session, lambda s: s.capture("mic"), (TypeError, "argument 'source': must be Source, not str"),
                 id="capture-str"),
    pytest.param(Session, lambda s: s.capture(), (TypeError, "capture() missing required argument 'source'"),
                 id="capture-missing"),
    pytest.param(Session, lambda s: s.audio_input(48000, 1, **{"\udc80": 1}),
                 (TypeError, "got an unexpected keyword argument '\\udc80'"), id="audio_input-surrogate-keyword"),
]


def session_id_of(declared):
    return declared.output.session_id if isinstance(declared, _AudioInput) else declared.session_id


@pytest.mark.parametrize("make, declare, expected", DECLARATIONS)
def test_declarations(make, declare, expected):
    session = make()
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error) as raised:
            declare(session)
        assert type(raised.value) is error
        assert raised.value.args == (message,)
        return
    declared = declare(session)
    assert type(declared) is expected
    assert session_id_of(declared) == session.id


def test_declarations_share_the_sessions_id_counters():
    session = ten_ms()
    first, second = session.audio_input(48000, 1), session.pcm_source(48000, 1, capacity_frames=2)
    assert second.source_id == first.source_id + 1
    assert second.stream_id != first.stream_id
    assert [session.polled_audio().id, session.browser("ws://x").id] == [1, 2]
    assert session.operator("a", []).instance_id + 1 == session.operator("b", []).instance_id


def test_audio_input_and_pcm_source_have_the_text_signature_with_the_session_frame_default():
    for name in ("audio_input", "pcm_source"):
        assert getattr(Session, name).__text_signature__ == (
            "($self, sample_rate_hz, channels, capacity_frames=8, frame_samples_per_channel=None)")
    assert Session.relay.__text_signature__ == "($self, relay_url, relay_session_id, source_token, ice_servers=None)"


# ---- Pushed PCM input before start ----

def frame(count=480, value=0.0):
    return array("f", [value] * count)


@pytest.fixture
def session():
    return ten_ms()


@pytest.fixture
def inp(session):
    # The input stays open while its session lives.
    return session.audio_input(48000, 1)


def be_floats(count):
    return (ctypes.c_float.__ctype_be__ * count)()


def unaligned(count):
    return memoryview(bytearray(count * 4 + 1))[1:].cast("f")


FLOAT32_BUFFERS = "array('f'), a numpy.float32 array, memoryview(...).cast('f')"


def not_float32(format):
    return (f"samples must be a float32 buffer, not format '{format}': pass native-order format 'f' "
            f"({FLOAT32_BUFFERS}); integer PCM such as int16 is converted to floats first")


# (samples, exception, message)
BAD_BUFFERS = [
    pytest.param(lambda: array("d", [0.0] * 480), BufferError, not_float32("d"), id="float64"),
    pytest.param(lambda: be_floats(480), BufferError, not_float32(">f"), id="big-endian"),
    pytest.param(lambda: bytes(1920), BufferError, not_float32("B"), id="bytes"),
    pytest.param(lambda: array("i", [0] * 480), BufferError, not_float32("i"), id="int32"),
    pytest.param(lambda: unaligned(480), BufferError, "samples buffer is not 4-byte aligned", id="unaligned"),
    pytest.param(lambda: memoryview(frame(960))[::2], ValueError, NOT_CONTIGUOUS, id="strided"),
    pytest.param(lambda: [0.0] * 480, TypeError,
                 f"argument 'samples': a float32 buffer is required ({FLOAT32_BUFFERS}), not 'list'", id="list"),
    pytest.param(lambda: array("h", [0] * 480), BufferError, not_float32("h"), id="int16"),
    pytest.param(lambda: memoryview(array("h", [0] * 480)).cast("B"), BufferError, not_float32("B"), id="int16-bytes"),
]
if np is not None:
    BAD_BUFFERS += [
        pytest.param(lambda: np.zeros(480), BufferError, not_float32("d"), id="numpy-float64"),
        pytest.param(lambda: np.zeros(480, ">f4"), BufferError, not_float32(">f"), id="numpy->f4"),
        pytest.param(lambda: np.frombuffer(bytes(3841), "<f4", count=960, offset=1), BufferError,
                     "samples buffer is not 4-byte aligned", id="numpy-unaligned"),
        pytest.param(lambda: np.zeros(1920, "f4")[::2], ValueError, NOT_CONTIGUOUS, id="numpy-strided"),
    ]


@pytest.mark.parametrize("samples, error, message", BAD_BUFFERS)
def test_a_buffer_of_another_kind_or_layout_is_refused_before_the_input_is_touched(inp, samples, error, message):
    with pytest.raises(error) as raised:
        inp.try_write(samples())
    assert type(raised.value) is error
    assert raised.value.args == (message,)
    seen = inp.observations()
    assert (seen.accepted_total, seen.invalid_total, seen.available_buffers) == (0, 0, 9)


GOOD_BUFFERS = [
    pytest.param(lambda: frame(), id="array-f"),
    pytest.param(lambda: memoryview(bytearray(1920)).cast("f"), id="memoryview-cast"),
    pytest.param(lambda: (ctypes.c_float * 480)(), id="ctypes-native"),
    pytest.param(lambda: memoryview(frame(960)).cast("B").cast("f", (480, 2))[:240], id="two-dimensional"),
]
if np is not None:
    GOOD_BUFFERS += [pytest.param(lambda: np.zeros(480, "<f4"), id="numpy-f4")]


@pytest.mark.parametrize("samples", GOOD_BUFFERS)
def test_a_float32_frame_is_taken_in_and_a_closed_input_refuses_it(inp, samples):
    # The engine queues frames pushed before start; the session takes them when it starts.
    inp.try_write(samples())
    assert inp.observations().accepted_total == 1
    inp.close()
    with pytest.raises(RuntimeError) as raised:
        inp.try_write(samples())
    assert raised.value.args == (CLOSED,)
    assert inp.observations().closed is True


NO_SAMPLES = "[audio_input.invalid_buffer] audio buffer contains no samples"


@pytest.mark.parametrize("samples, message", [
    pytest.param(lambda: frame(479), "[audio_input.invalid_buffer] audio buffer contains 479 samples; expected "
                                     "exactly 480", id="479"),
    pytest.param(lambda: frame(481), "[audio_input.invalid_buffer] audio buffer write of 481 samples exceeds "
                                     "capacity 480: one frame of this input is 480 samples per channel, 1 channel, "
                                     "interleaved", id="481"),
    pytest.param(lambda: frame(0), NO_SAMPLES, id="empty"),
    # An empty view at an odd address holds nothing to misread: it is empty, not misaligned.
    pytest.param(lambda: unaligned(0), NO_SAMPLES, id="empty-unaligned"),
])
def test_a_frame_of_the_wrong_length_is_refused_and_its_buffer_returned(inp, samples, message):
    with pytest.raises(ValueError) as raised:
        inp.try_write(samples())
    assert raised.value.args == (message,)
    seen = inp.observations()
    assert (seen.available_buffers, seen.accepted_total, seen.invalid_total) == (9, 0, 1)


def test_stereo_frames_are_interleaved_over_both_channels():
    session = Session(channels=2, frame_duration_ms=10)
    inp = session.audio_input(48000, 2)
    inp.try_write(frame(960))
    with pytest.raises(ValueError) as raised:
        inp.try_write(frame(961))
    assert raised.value.args == ("[audio_input.invalid_buffer] audio buffer write of 961 samples exceeds capacity 960: "
                                 "one frame of this input is 480 samples per channel, 2 channels, interleaved",)
    with pytest.raises(ValueError) as raised:
        inp.try_write(frame(959))
    assert raised.value.args == (
        "[audio_input.invalid_buffer] interleaved sample count is not divisible by the channel count",)


def test_observations_count_a_full_input():
    session = ten_ms()
    inp = session.audio_input(48000, 1, capacity_frames=2)
    seen = inp.observations()
    assert type(seen) is _AudioInputObservations
    assert (seen.capacity_frames, seen.buffer_slots, seen.available_buffers, seen.closed, seen.cancelled) == (
        2, 3, 3, False, False)
    inp.try_write(frame())
    inp.try_write(frame(), discontinuity=True)
    with pytest.raises(RuntimeError) as raised:
        inp.try_write(frame())
    assert raised.value.args == ("[audio_input.full] audio input is full",)
    seen = inp.observations()
    assert (seen.accepted_total, seen.full_total, seen.invalid_total, seen.available_buffers) == (2, 1, 0, 1)
    assert (seen.discarded_output_frames_total, seen.cancelled_output_writes_total) == (0, 0)


def test_the_default_observations_of_an_input(inp):
    seen = inp.observations()
    assert (seen.capacity_frames, seen.buffer_slots, seen.available_buffers) == (8, 9, 9)


def test_dropping_the_session_closes_its_inputs():
    session = ten_ms()
    inp = session.audio_input(48000, 1)
    del session
    assert inp.observations().closed is True
    with pytest.raises(RuntimeError) as raised:
        inp.try_write(frame())
    assert raised.value.args == (RELEASED,)


@pytest.mark.parametrize("kwargs, message", [
    (dict(discontinuity=1), "argument 'discontinuity': must be bool, not int"),
    (dict(generation=object()), "argument 'generation': must be _OutputGeneration or None, not object"),
    (dict(generation=1), "argument 'generation': must be _OutputGeneration or None, not int"),
])
def test_the_write_options_take_only_their_own_kinds(inp, kwargs, message):
    with pytest.raises(TypeError) as raised:
        inp.try_write(frame(), **kwargs)
    assert raised.value.args == (message,)
    with pytest.raises(TypeError):
        inp.try_write(frame(), True)  # the options are keyword-only
    assert inp.observations().accepted_total == 0


def test_output_generations():
    session = ten_ms()
    inp, other = session.audio_input(48000, 1), session.audio_input(48000, 1)
    first = inp.begin_output()
    assert type(first) is _OutputGeneration and first.active is True
    inp.try_write(frame(), generation=first)
    second = inp.begin_output()
    assert (first.active, second.active, second.id) == (False, True, first.id + 1)
    with pytest.raises(RuntimeError) as raised:
        inp.try_write(frame(), generation=first)
    assert raised.value.args == (f"[audio_input.output_cancelled] audio output {first.id} was cancelled",)
    assert second.cancel() is True and second.cancel() is False and second.active is False
    with pytest.raises(ValueError) as raised:
        other.try_write(frame(), generation=inp.begin_output())
    assert raised.value.args == ("[audio_input.wrong_output_input] audio output belongs to another audio input",)
    seen = inp.observations()
    assert (seen.accepted_total, seen.cancelled_output_writes_total) == (1, 1)
    assert other.observations().invalid_total == 1


def test_each_read_of_output_is_a_new_source_output():
    session = ten_ms()
    inp = session.audio_input(48000, 1)
    first, second = inp.output, inp.output
    assert type(first) is SourceOutput and first is not second
    assert first.stream_id == second.stream_id == inp.stream_id
    assert first.source_instance_id == inp.source_id
    assert (first.session_id, first.output_port) == (session.id, "audio")
    assert isinstance(first.send(session.polled_audio()), int)
    with pytest.raises(ValueError, match=r"^\[session.foreign_endpoint\]"):
        first.send(Session().polled_audio())


def test_the_audio_classes_cannot_be_built_from_python():
    for cls in (_AudioInput, _AudioInputObservations, _OutputGeneration, RelayPublisher, RelayPublishOutcome):
        with pytest.raises(TypeError, match="cannot create"):
            cls()


# ---- The relay publisher ----

TOKEN = "".join(random.Random(48).choice(string.ascii_letters) for _ in range(40))


def relay(session, *args, **kwargs):
    return session.relay(*args, **kwargs)


# (arguments, keyword arguments, exception or None, message)
RELAYS = [
    pytest.param((RELAY_URL, "s", TOKEN), {}, None, None, id="ice-omitted"),
    pytest.param((RELAY_URL, "s", TOKEN, None), {}, None, None, id="ice-None"),
    pytest.param((RELAY_URL, "s", TOKEN), dict(ice_servers=[["stun:h:3478", "stun:g"]]), None, None, id="ice-list"),
    pytest.param((RELAY_URL, "s", TOKEN), dict(ice_servers=(("stun:h:3478",),)), None, None, id="ice-tuples"),
    pytest.param(("  ", "s", TOKEN, [["http://h"]]), {}, ValueError,
                 "[session.invalid_selector] relay URL must not be empty", id="blank-url-before-ice"),
    pytest.param((RELAY_URL, "\t", TOKEN), {}, ValueError,
                 "[session.invalid_selector] relay Session ID must not be empty", id="blank-session-id"),
    pytest.param((RELAY_URL, "s", " "), {}, ValueError, "[session.invalid_selector] source token must not be empty",
                 id="blank-token"),
    pytest.param((RELAY_URL, "s", TOKEN, "stun:h:3478"), {}, TypeError,
                 "argument 'ice_servers': must be a sequence, not str", id="ice-str"),
    pytest.param((RELAY_URL, "s", TOKEN, [["stun:h:3478"], "x"]), {}, TypeError,
                 "argument 'ice_servers': item 1: must be a sequence, not str", id="ice-inner-str"),
    pytest.param((RELAY_URL, "s", TOKEN, [[1]]), {}, TypeError,
                 "argument 'ice_servers': item 0: item 0: must be str, not int", id="ice-url-int"),
    pytest.param((RELAY_URL, "s", TOKEN, [["http://h"]]), {}, ValueError,
                 "[relay.invalid_configuration] this connector version supports only a valid stun: UDP server "
                 "authority", id="ice-http"),
    pytest.param((RELAY_URL, "s", TOKEN, [["stun:h"] * 9]), {}, ValueError,
                 "[relay.invalid_configuration] ICE server count is outside the finite package limit: an ICE server "
                 "with 9 URLs, where each takes 1 to 8 (of at most 16 servers)", id="ice-nine-urls"),
    pytest.param((RELAY_URL, "s", TOKEN, [[]]), {}, ValueError,
                 "[relay.invalid_configuration] ICE server count is outside the finite package limit: an ICE server "
                 "with 0 URLs, where each takes 1 to 8 (of at most 16 servers)", id="ice-no-url"),
    # The count of servers is the route's, checked when a stream is published (test_publish).
    pytest.param((RELAY_URL, "s", TOKEN, [["stun:h"]] * 17), {}, None, None, id="ice-17-servers-declared"),
    pytest.param((RELAY_URL, "s", 5), {}, TypeError, "argument 'source_token': must be str, not int",
                 id="token-int"),
    pytest.param((RELAY_URL, "s"), {}, TypeError, "relay() missing required argument 'source_token'",
                 id="token-missing"),
]


@pytest.mark.parametrize("args, kwargs, error, message", RELAYS)
def test_relay(args, kwargs, error, message):
    session = Session()
    if error is None:
        publisher = session.relay(*args, **kwargs)
        assert type(publisher) is RelayPublisher
        assert TOKEN not in repr(publisher) and TOKEN not in str(publisher)
        assert [name for name in dir(publisher) if not name.startswith("__")] == []
        return
    with pytest.raises(error) as raised:
        session.relay(*args, **kwargs)
    assert type(raised.value) is error
    assert raised.value.args == (message,)
    assert TOKEN not in str(raised.value)
    # A refused declaration leaves the session free to declare its publisher.
    assert type(session.relay(RELAY_URL, "s", TOKEN)) is RelayPublisher


def test_a_session_has_one_relay_publisher():
    session = Session()
    session.relay(RELAY_URL, "s", TOKEN)
    for ice_servers in (None, [["http://h"]]):
        with pytest.raises(ValueError) as raised:
            session.relay(RELAY_URL, "other", TOKEN, ice_servers)
        if ice_servers is None:
            assert raised.value.args == (
                "[session.invalid_endpoint] a Session supports one relay publisher with multiple named AudioBuses",)
        assert TOKEN not in str(raised.value)
    # Each session has its own.
    assert type(Session().relay(RELAY_URL, "s", TOKEN)) is RelayPublisher


def test_relay_publisher_keeps_no_readable_token():
    publisher = Session().relay(RELAY_URL, "s", TOKEN)
    for attribute in ("source_token", "token", "relay_url", "__dict__"):
        assert not hasattr(publisher, attribute)
    with pytest.raises(TypeError):
        type("Sub", (RelayPublisher,), {})


# ---- References and leaks ----

def test_refused_writes_release_the_callers_buffer():
    session = ten_ms()
    inp = session.audio_input(48000, 1)
    strided = memoryview(frame(960))[::2]
    wrong = array("d", [0.0] * 480)
    owner = bytearray(1924)
    for target in (strided, wrong):
        before = sys.getrefcount(target)
        for _ in range(10_000):
            with pytest.raises((ValueError, BufferError)):
                inp.try_write(target)
        assert sys.getrefcount(target) == before
    inp.close()
    for _ in range(10_000):
        view = memoryview(owner).cast("f")
        with pytest.raises(RuntimeError):
            inp.try_write(view[:480])
        del view
        owner.append(0)  # refused while any export of the bytearray is still held
        owner.pop()


def test_the_arguments_keep_their_reference_counts():
    session = ten_ms()
    source = Source.microphone_default()
    configuration = [("k", "v", True)]
    descriptor = unregistered_descriptor()
    urls = [["stun:h:3478"]]
    held = (source, configuration, descriptor, urls, TOKEN)
    before = [sys.getrefcount(value) for value in held]
    for _ in range(100):
        session.capture(source)
        session.operator("op", configuration)
        session.endpoint(descriptor)
        with pytest.raises(ValueError):
            session.relay(RELAY_URL, " ", TOKEN, urls)
    assert [sys.getrefcount(value) for value in held] == before


def test_dropped_sessions_leave_nothing_behind():
    refs = []

    def churn(count, keep=False):
        for _ in range(count):
            session = ten_ms()
            inp = session.audio_input(48000, 1)
            publisher = session.relay(RELAY_URL, "s", TOKEN, [["stun:h:3478"]])
            inp.output.send(session.polled_audio())
            if keep:
                refs.append((weakref.ref(inp), weakref.ref(publisher)))

    churn(100)
    grown = traced_growth(lambda: churn(1000, keep=True), 1)
    refs_size = sys.getsizeof(refs) + sum(sys.getsizeof(pair) + 2 * sys.getsizeof(pair[0]) for pair in refs)
    assert grown - refs_size < 256 * 1024
    assert all(ref() is None for pair in refs for ref in pair)


def test_a_publisher_keeps_the_engine_session_and_so_its_inputs_open():
    session = ten_ms()
    inp = session.audio_input(48000, 1)
    publisher = session.relay(RELAY_URL, "s", TOKEN)
    input_ref, publisher_ref = weakref.ref(inp), weakref.ref(publisher)
    del session
    inp.try_write(frame())
    assert inp.observations().accepted_total == 1
    del publisher
    assert inp.observations().closed is True
    with pytest.raises(RuntimeError, match=r"^\[audio_input.closed\]"):
        inp.try_write(frame())
    del inp
    assert input_ref() is None and publisher_ref() is None


def test_every_write_refused_as_full_is_counted_while_running():
    # Unpolled, the session's buffers stay in use: writes are refused both for want of a free
    # buffer and by the full queue into the session, and each refusal is one full_total.
    session = ten_ms()
    inp = session.audio_input(48000, 1, capacity_frames=2)
    inp.output.send(session.polled_audio())
    running = session.start()
    try:
        accepted = refused = 0
        for _ in range(2000):
            try:
                inp.try_write(frame())
                accepted += 1
            except RuntimeError as error:
                assert str(error) == "[audio_input.full] audio input is full"
                refused += 1
        seen = inp.observations()
    finally:
        running.stop()
    assert refused > 0
    assert (seen.accepted_total, seen.full_total, seen.invalid_total) == (accepted, refused, 0)
