"""The graph contract values: media, signals, ports, route settings and endpoint descriptors."""

import gc
import inspect
import itertools
import tracemalloc

import pytest

from tindervox._native import _EndpointDescriptor, _MediaCaps, _PortSpec, _RouteSettings, _SignalSpec

CODECS = ["opus", "aac", "mp3", "g711-ulaw", "g711-alaw", "webm-opus"]
TEXT_FORMATS = ["utf8", "json", "markdown"]
EVENT_FORMATS = ["json", "protobuf", "flatbuffers", "cbor"]
BINARY_FORMATS = ["raw", "protobuf", "flatbuffers", "cbor"]
IGNORED_BY_PAYLOAD_FREE = dict(format="opus", sample_rate_hz=44100, frame_samples=480, channel_layout="quad")


def contract(message):
    return f"[graph.invalid_contract] {message}"


def media_fields(media):
    return media.kind, media.format, media.sample_rate_hz, media.frame_samples, media.channel_layout


def signal_fields(signal):
    return signal.kind, signal.format, signal.custom_id, signal.role, signal.schema


def build(cls, args):
    if isinstance(args, dict):
        return cls(**args)
    if isinstance(args, tuple) and len(args) == 2 and isinstance(args[1], dict):
        return cls(*args[0], **args[1])
    return cls(*args)


def check_raises(cls, args, error, message):
    with pytest.raises(error) as raised:
        build(cls, args)
    assert type(raised.value) is error
    assert raised.value.args == (message,)


# ((positional, keywords), expected (kind, format, rate, frames, layout) or (exception, message)).
MEDIA = [
    ((("audio-pcm",), {}), ("audio-pcm", "f32-interleaved", None, None, "any")),
    ((("audio-pcm",), dict(format="opus")), ("audio-pcm", "f32-interleaved", None, None, "any")),
    ((("audio-pcm",), dict(format="nonsense")), ("audio-pcm", "f32-interleaved", None, None, "any")),
    ((("audio-pcm",), dict(sample_rate_hz=48000, frame_samples=960, channel_layout="stereo")),
     ("audio-pcm", "f32-interleaved", 48000, 960, "stereo")),
    ((("audio-pcm",), dict(channel_layout="mono")), ("audio-pcm", "f32-interleaved", None, None, "mono")),
    ((("audio-pcm",), dict(channel_layout="any")), ("audio-pcm", "f32-interleaved", None, None, "any")),
    ((("audio-pcm",), dict(sample_rate_hz=0, frame_samples=0)), ("audio-pcm", "f32-interleaved", 0, 0, "any")),
    ((("audio-pcm",), dict(sample_rate_hz=2**32 - 1, frame_samples=2**64 - 1)),
     ("audio-pcm", "f32-interleaved", 2**32 - 1, 2**64 - 1, "any")),
    ((("audio-pcm",), dict(channel_layout="quad")), (ValueError, contract('unsupported channel layout "quad"'))),
    ((("audio-pcm",), dict(channel_layout="Mono")), (ValueError, contract('unsupported channel layout "Mono"; did you mean "mono"?'))),
    ((("audio-encoded", "opus"), {}), ("audio-encoded", "opus", None, None, None)),
    ((("audio-encoded", "webm-opus"), dict(sample_rate_hz=48000, frame_samples=1, channel_layout="quad")),
     ("audio-encoded", "webm-opus", None, None, None)),
    ((("audio-encoded",), {}), (ValueError, contract("encoded audio requires a codec"))),
    ((("audio-encoded", "OPUS"), {}), (ValueError, contract('unsupported codec "OPUS"; did you mean "opus"?'))),
    ((("audio-encoded", " opus"), {}), (ValueError, contract('unsupported codec " opus"; did you mean "opus"?'))),
    ((("binary", "raw"), {}), ("binary", "raw", None, None, None)),
    ((("binary", "cbor"), dict(sample_rate_hz=8000, channel_layout="quad")), ("binary", "cbor", None, None, None)),
    ((("binary",), {}), (ValueError, contract("binary media requires a format"))),
    ((("binary", "json"), {}), (ValueError, contract('unsupported binary format "json"'))),
    *[(((kind,), {}), (kind, None, None, None, None)) for kind in ["text", "event", "metrics", "control", "any"]],
    *[(((kind,), IGNORED_BY_PAYLOAD_FREE), (kind, None, None, None, None))
      for kind in ["text", "event", "metrics", "control", "any"]],
    ((("AUDIO-PCM",), {}), (ValueError, contract('unsupported media kind "AUDIO-PCM"; did you mean "audio-pcm"?'))),
    ((("pcm-audio",), {}), (ValueError, contract('unsupported media kind "pcm-audio"; did you mean "audio-pcm"?'))),
    ((("Text",), {}), (ValueError, contract('unsupported media kind "Text"; did you mean "text"?'))),
    ((("",), {}), (ValueError, contract('unsupported media kind ""'))),
    ((('a"b\n\x01',), {}), (ValueError, contract('unsupported media kind "a\\"b\\n\\u{1}"'))),
    # Argument conversion comes before every check.
    ((("audio-pcm",), dict(sample_rate_hz=2**32)), (OverflowError, "[argument.out_of_range] argument 'sample_rate_hz': must be from 0 to 4294967295, not 4294967296")),
    ((("nonsense",), dict(sample_rate_hz=2**32)), (OverflowError, "[argument.out_of_range] argument 'sample_rate_hz': must be from 0 to 4294967295, not 4294967296")),
    ((("audio-pcm",), dict(frame_samples=2**64)), (OverflowError, "[argument.out_of_range] argument 'frame_samples': must be from 0 to 18446744073709551615, not an int above 18446744073709551615")),
    ((("audio-pcm",), dict(sample_rate_hz=-1)),
     (OverflowError, "[argument.out_of_range] argument 'sample_rate_hz': must be from 0 to 4294967295, not -1")),
    (((None,), {}), (TypeError, "argument 'kind': must be str, not NoneType")),
    ((("binary", b"raw"), {}), (TypeError, "argument 'format': must be str, not bytes")),
    ((("text",), dict(channel_layout=1)), (TypeError, "argument 'channel_layout': must be str, not int")),
    ((("text",), dict(sample_rate_hz=1.5)),
     (TypeError, "argument 'sample_rate_hz': 'float' object cannot be interpreted as an integer")),
    (((), {}), (TypeError, "_MediaCaps() missing required argument 'kind'")),
    ((("text",), dict(layout="mono")), (TypeError, "got an unexpected keyword argument 'layout'")),
    ((("text", None, None, None, None, None), {}),
     (TypeError, "_MediaCaps() takes at most 5 positional arguments (6 given)")),
]


@pytest.mark.parametrize("args, expected", MEDIA)
def test_media_caps(args, expected):
    if isinstance(expected[0], type):
        check_raises(_MediaCaps, args, *expected)
    else:
        assert media_fields(build(_MediaCaps, args)) == expected


def signal_cases():
    cases = [
        (("any",), ("any", None, None, None, None), "tdv.signal.any.v1", False),
        (("pcm-audio",), ("pcm-audio", None, None, None, None), "tdv.signal.pcm-audio.v1", True),
        (("metrics",), ("metrics", None, None, None, None), "tdv.signal.metrics.v1", False),
        (("control",), ("control", None, None, None, None), "tdv.signal.control.v1", False),
    ]
    for codec in CODECS:
        cases.append((("encoded-audio", codec), ("encoded-audio", codec, None, None, None),
                      f"tdv.signal.encoded.{codec}.v1", True))
    for kind, formats in [("text", TEXT_FORMATS), ("event", EVENT_FORMATS), ("binary", BINARY_FORMATS)]:
        for fmt in formats:
            cases.append(((kind, fmt), (kind, fmt, None, None, None), f"tdv.signal.{kind}.{fmt}.v1", False))
    return cases


# (arguments, expected (kind, format, custom_id, role, schema), wire id, is_audio).
SIGNALS = signal_cases() + [
    ((("pcm-audio",), dict(format="opus", custom_id="x")), ("pcm-audio", None, None, None, None),
     "tdv.signal.pcm-audio.v1", True),
    ((("metrics", "json"), {}), ("metrics", None, None, None, None), "tdv.signal.metrics.v1", False),
    ((("custom",), dict(custom_id="org.example.v2")), ("custom", None, "org.example.v2", None, None),
     "org.example.v2", False),
    ((("custom",), dict(custom_id="  org.example.v2 ", format="raw")), ("custom", None, "  org.example.v2 ", None, None),
     "  org.example.v2 ", False),
    ((("custom", None, "pcm"), {}), ("custom", None, "pcm", None, None), "pcm", False),
    ((("text", "json"), dict(role=" caption ", schema=" s.v1")), ("text", "json", None, " caption ", " s.v1"),
     "tdv.signal.text.json.v1", False),
    ((("any", None, None, "r", "s"), {}), ("any", None, None, "r", "s"), "tdv.signal.any.v1", False),
]


@pytest.mark.parametrize("args, fields, wire_id, is_audio", SIGNALS)
def test_signal_spec(args, fields, wire_id, is_audio):
    signal = build(_SignalSpec, args)
    assert signal_fields(signal) == fields
    assert signal.wire_id == wire_id
    assert signal.is_audio is is_audio


SIGNAL_ERRORS = [
    (("text",), ValueError, contract("text requires a format")),
    (("event",), ValueError, contract("event requires a format")),
    (("binary",), ValueError, contract("binary requires a format")),
    (("encoded-audio",), ValueError, contract("encoded audio requires a codec")),
    (("custom",), ValueError, contract("custom signal requires a stable ID")),
    (("text", "xml"), ValueError, contract('unsupported text format "xml"')),
    (("text", "JSON"), ValueError, contract('unsupported text format "JSON"; did you mean "json"?')),
    (("text", "markdwn"), ValueError, contract('unsupported text format "markdwn"; did you mean "markdown"?')),
    (("event", "protobuff"), ValueError, contract('unsupported event format "protobuff"; did you mean "protobuf"?')),
    (("encoded-audio", "webm_opus"), ValueError, contract('unsupported codec "webm_opus"; did you mean "webm-opus"?')),
    (("encoded-audio", "g711"), ValueError, contract('unsupported codec "g711"')),
    (("event", "raw"), ValueError, contract('unsupported event format "raw"')),
    (("binary", "json"), ValueError, contract('unsupported binary format "json"')),
    (("encoded-audio", "pcm"), ValueError, contract('unsupported codec "pcm"')),
    (("PCM-AUDIO",), ValueError, contract('unsupported signal kind "PCM-AUDIO"; did you mean "pcm-audio"?')),
    (("audio-pcm",), ValueError, contract('unsupported signal kind "audio-pcm"; did you mean "pcm-audio"?')),
    (("pcm_audio",), ValueError, contract('unsupported signal kind "pcm_audio"; did you mean "pcm-audio"?')),
    (("encoded-adio",), ValueError, contract('unsupported signal kind "encoded-adio"; did you mean "encoded-audio"?')),
    (("audio",), ValueError, contract('unsupported signal kind "audio"')),
    (("tab\t",), ValueError, contract('unsupported signal kind "tab\\t"')),
    ((("custom",), dict(custom_id="")), ValueError, contract("custom signal identifier cannot be empty")),
    ((("custom",), dict(custom_id=" \t\u3000")), ValueError, contract("custom signal identifier cannot be empty")),
    ((("custom",), dict(custom_id=" ", role=" ", schema=" ")), ValueError,
     contract("custom signal identifier cannot be empty")),
    ((("any",), dict(role="", schema=" ")), ValueError, contract("signal semantic role cannot be empty")),
    ((("any",), dict(schema="\n")), ValueError, contract("signal schema reference cannot be empty")),
    ((("nonsense",), dict(role=5)), TypeError, "argument 'role': must be str, not int"),
    ((("custom",), dict(custom_id=None)), ValueError, contract("custom signal requires a stable ID")),
]


@pytest.mark.parametrize("args, error, message", SIGNAL_ERRORS)
def test_signal_spec_refusals(args, error, message):
    check_raises(_SignalSpec, args, error, message)


# The wire ids, as the published table lists them.
WIRE_IDS = {
    ("any", None): "tdv.signal.any.v1",
    ("pcm-audio", None): "tdv.signal.pcm-audio.v1",
    ("encoded-audio", "opus"): "tdv.signal.encoded.opus.v1",
    ("encoded-audio", "aac"): "tdv.signal.encoded.aac.v1",
    ("encoded-audio", "mp3"): "tdv.signal.encoded.mp3.v1",
    ("encoded-audio", "g711-ulaw"): "tdv.signal.encoded.g711-ulaw.v1",
    ("encoded-audio", "g711-alaw"): "tdv.signal.encoded.g711-alaw.v1",
    ("encoded-audio", "webm-opus"): "tdv.signal.encoded.webm-opus.v1",
    ("text", "utf8"): "tdv.signal.text.utf8.v1",
    ("text", "json"): "tdv.signal.text.json.v1",
    ("text", "markdown"): "tdv.signal.text.markdown.v1",
    ("event", "json"): "tdv.signal.event.json.v1",
    ("event", "protobuf"): "tdv.signal.event.protobuf.v1",
    ("event", "flatbuffers"): "tdv.signal.event.flatbuffers.v1",
    ("event", "cbor"): "tdv.signal.event.cbor.v1",
    ("metrics", None): "tdv.signal.metrics.v1",
    ("control", None): "tdv.signal.control.v1",
    ("binary", "raw"): "tdv.signal.binary.raw.v1",
    ("binary", "protobuf"): "tdv.signal.binary.protobuf.v1",
    ("binary", "flatbuffers"): "tdv.signal.binary.flatbuffers.v1",
    ("binary", "cbor"): "tdv.signal.binary.cbor.v1",
}


@pytest.mark.parametrize("kind, fmt", list(WIRE_IDS))
def test_wire_ids_follow_the_table(kind, fmt):
    assert _SignalSpec(kind, fmt).wire_id == WIRE_IDS[kind, fmt]


# ---- supports_signal and ports ----

MEDIA_KINDS = [("audio-pcm", None), ("audio-encoded", "opus"), ("audio-encoded", "aac"), ("text", None),
               ("event", None), ("metrics", None), ("control", None), ("binary", "raw"), ("binary", "cbor"),
               ("any", None)]
SIGNAL_KINDS = [("any", None, None), ("pcm-audio", None, None), ("encoded-audio", "opus", None),
                ("encoded-audio", "aac", None), ("text", "utf8", None), ("text", "json", None),
                ("event", "json", None), ("metrics", None, None), ("control", None, None), ("binary", "raw", None),
                ("binary", "cbor", None), ("custom", None, "org.example.v1")]


def expected_support(media, signal, schema):
    """The seven rules, in order."""
    media_kind, media_format = media
    signal_kind, signal_format, _ = signal
    if media_kind == "any" or signal_kind == "any":
        return True
    if signal_kind == "pcm-audio":
        return media_kind == "audio-pcm"
    if signal_kind == "encoded-audio":
        return media_kind == "audio-encoded" and media_format == signal_format
    if signal_kind in ("text", "event", "metrics", "control"):
        return media_kind == signal_kind
    if signal_kind == "binary":
        return media_kind == "binary" and media_format == signal_format
    assert signal_kind == "custom"
    return media_kind == "binary" and schema is not None


PAIRS = list(itertools.product(MEDIA_KINDS, SIGNAL_KINDS, [None, "org.example.schema.v1"]))


@pytest.mark.parametrize("media, signal, schema", PAIRS)
def test_supports_signal_and_ports_follow_the_seven_rules(media, signal, schema):
    media_caps = _MediaCaps(*media)
    kind, fmt, custom_id = signal
    signal_spec = _SignalSpec(kind, fmt, custom_id, None, schema)
    supported = expected_support(media, signal, schema)
    assert media_caps.supports_signal(signal_spec) is supported
    assert media_caps.supports_signal(signal=signal_spec) is supported
    if supported:
        port = _PortSpec("in", "input", signal_spec, media_caps, "one", True)
        assert port.signal.wire_id == signal_spec.wire_id
        assert media_fields(port.media) == media_fields(media_caps)
    else:
        check_raises(_PortSpec, ("in", "input", signal_spec, media_caps, "one", True), ValueError,
                     contract("port signal and media representation are incompatible"))


PCM = _SignalSpec("pcm-audio")
AUDIO = _MediaCaps("audio-pcm")
CUSTOM = _SignalSpec("custom", custom_id="x")

PORT_ERRORS = [
    ((" ", "sideways", CUSTOM, AUDIO, "several", True), ValueError,
     contract("port direction must be input or output")),
    ((" ", "Input", PCM, AUDIO, "one", True), ValueError, contract("port direction must be input or output")),
    ((" ", "output", CUSTOM, AUDIO, "several", True), ValueError,
     contract("port multiplicity must be one or many")),
    ((" ", "output", PCM, AUDIO, "One", True), ValueError, contract("port multiplicity must be one or many")),
    ((" ", "output", CUSTOM, AUDIO, "many", False), ValueError, contract("port name cannot be empty")),
    (("", "input", PCM, AUDIO, "one", True), ValueError, contract("port name cannot be empty")),
    (("x", "input", CUSTOM, AUDIO, "one", True), ValueError,
     contract("port signal and media representation are incompatible")),
    # Conversion of all six comes first.
    ((" ", "sideways", PCM, AUDIO, "one", 1), TypeError, "argument 'required': must be bool, not int"),
    ((" ", "sideways", PCM, AUDIO, "one", None), TypeError, "argument 'required': must be bool, not NoneType"),
    (("x", "input", "pcm-audio", AUDIO, "one", True), TypeError, "argument 'signal': must be _SignalSpec, not str"),
    (("x", "input", PCM, PCM, "one", True), TypeError, "argument 'media': must be _MediaCaps, not _SignalSpec"),
    (("x", "input", PCM, AUDIO, "one"), TypeError, "_PortSpec() missing required argument 'required'"),
]


@pytest.mark.parametrize("args, error, message", PORT_ERRORS)
def test_port_spec_refusals(args, error, message):
    check_raises(_PortSpec, args, error, message)


def test_a_port_reads_back_what_it_was_given():
    signal = _SignalSpec("custom", custom_id="x", schema="s")
    media = _MediaCaps("binary", "raw")
    port = _PortSpec(name="  left \t", direction="output", signal=signal, media=media, multiplicity="many",
                     required=False)
    assert (port.name, port.direction, port.multiplicity, port.required) == ("  left \t", "output", "many", False)
    assert signal_fields(port.signal) == ("custom", None, "x", None, "s")
    assert media_fields(port.media) == ("binary", "raw", None, None, None)
    # Each read is a new object holding a copy.
    assert port.signal is not port.signal and port.signal is not signal
    assert port.media is not port.media and port.media is not media


# ---- compatibility and negotiation ----

def pcm(rate=None, frames=None, layout=None):
    return ("audio-pcm", None, rate, frames, layout)


# (this, other, compatible, negotiated (kind, format, rate, frames, layout) or None).
MEDIA_MEETINGS = [
    (pcm(48000), pcm(48000), True, ("audio-pcm", "f32-interleaved", 48000, None, "any")),
    (pcm(48000), pcm(), True, ("audio-pcm", "f32-interleaved", 48000, None, "any")),
    (pcm(), pcm(44100), True, ("audio-pcm", "f32-interleaved", 44100, None, "any")),
    (pcm(48000), pcm(44100), False, None),
    (pcm(frames=960), pcm(), True, ("audio-pcm", "f32-interleaved", None, 960, "any")),
    (pcm(), pcm(frames=480), True, ("audio-pcm", "f32-interleaved", None, 480, "any")),
    (pcm(frames=960), pcm(frames=480), False, None),
    (pcm(layout="mono"), pcm(layout="mono"), True, ("audio-pcm", "f32-interleaved", None, None, "mono")),
    (pcm(layout="mono"), pcm(), True, ("audio-pcm", "f32-interleaved", None, None, "mono")),
    (pcm(), pcm(layout="stereo"), True, ("audio-pcm", "f32-interleaved", None, None, "stereo")),
    (pcm(layout="mono"), pcm(layout="stereo"), False, None),
    (pcm(48000, layout="mono"), pcm(frames=960), True, ("audio-pcm", "f32-interleaved", 48000, 960, "mono")),
    (pcm(48000, 960, "stereo"), pcm(48000, 960, "stereo"), True,
     ("audio-pcm", "f32-interleaved", 48000, 960, "stereo")),
    (pcm(48000, 960), pcm(48000, 480), False, None),
    (("any",), pcm(48000), True, ("audio-pcm", "f32-interleaved", 48000, None, "any")),
    (pcm(48000), ("any",), True, ("audio-pcm", "f32-interleaved", 48000, None, "any")),
    (("any",), ("any",), True, ("any", None, None, None, None)),
    (("text",), ("any",), True, ("text", None, None, None, None)),
    (("any",), ("binary", "cbor"), True, ("binary", "cbor", None, None, None)),
    (("text",), ("text",), True, ("text", None, None, None, None)),
    (("text",), ("event",), False, None),
    (("control",), ("metrics",), False, None),
    (pcm(), ("audio-encoded", "opus"), False, None),
    (("audio-encoded", "opus"), ("audio-encoded", "opus"), True, ("audio-encoded", "opus", None, None, None)),
    (("audio-encoded", "opus"), ("audio-encoded", "webm-opus"), False, None),
    (("binary", "raw"), ("binary", "raw"), True, ("binary", "raw", None, None, None)),
    (("binary", "raw"), ("binary", "cbor"), False, None),
]


@pytest.mark.parametrize("this, other, compatible, negotiated", MEDIA_MEETINGS)
def test_media_compatibility_and_negotiation(this, other, compatible, negotiated):
    mine, theirs = _MediaCaps(*this), _MediaCaps(*other)
    before = media_fields(mine), media_fields(theirs)
    assert mine.is_compatible_with(theirs) is compatible
    assert theirs.is_compatible_with(other=mine) is compatible
    result = mine.negotiate(theirs)
    if negotiated is None:
        assert result is None
    else:
        assert media_fields(result) == negotiated
        assert result is not mine and result is not theirs
    assert (media_fields(mine), media_fields(theirs)) == before


SIGNAL_MEETINGS = [
    (("any",), ("custom", None, "x"), True),
    (("pcm-audio",), ("any", None, None, "r"), True),
    (("pcm-audio",), ("pcm-audio", None, None, "left", "s1"), True),
    (("pcm-audio",), ("encoded-audio", "opus"), False),
    (("encoded-audio", "opus", None, "a"), ("encoded-audio", "opus", None, "b", "s"), True),
    (("encoded-audio", "opus"), ("encoded-audio", "aac"), False),
    (("text", "utf8"), ("text", "json"), False),
    (("text", "json", None, "caption", "s1"), ("text", "json", None, "summary", "s2"), True),
    (("event", "json"), ("text", "json"), False),
    (("binary", "raw"), ("binary", "raw", None, None, "s"), True),
    (("binary", "raw"), ("binary", "cbor"), False),
    (("custom", None, "a", None, "s1"), ("custom", None, "a", "r", "s2"), True),
    (("custom", None, "a"), ("custom", None, "b"), False),
    (("custom", None, " a"), ("custom", None, "a"), False),
    (("metrics",), ("control",), False),
]


@pytest.mark.parametrize("this, other, compatible", SIGNAL_MEETINGS)
def test_signal_compatibility_ignores_role_and_schema(this, other, compatible):
    mine, theirs = _SignalSpec(*this), _SignalSpec(*other)
    assert mine.is_compatible_with(theirs) is compatible
    assert theirs.is_compatible_with(other=mine) is compatible


METHOD_ARGUMENT_ERRORS = [
    (lambda: _MediaCaps("text").is_compatible_with(_SignalSpec("text", "utf8")),
     "argument 'other': must be _MediaCaps, not _SignalSpec"),
    (lambda: _MediaCaps("text").negotiate(None), "argument 'other': must be _MediaCaps, not NoneType"),
    (lambda: _MediaCaps("text").supports_signal("text"), "argument 'signal': must be _SignalSpec, not str"),
    (lambda: _SignalSpec("any").is_compatible_with(_MediaCaps("any")),
     "argument 'other': must be _SignalSpec, not _MediaCaps"),
    (lambda: _MediaCaps("text").negotiate(), "negotiate() missing required argument 'other'"),
    (lambda: _MediaCaps("text").supports_signal(PCM, PCM),
     "supports_signal() takes at most 1 positional argument (2 given)"),
]


@pytest.mark.parametrize("call, message", METHOD_ARGUMENT_ERRORS)
def test_method_arguments_are_checked(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert raised.value.args == (message,)


# ---- route settings ----

PRESETS = [
    (_RouteSettings.realtime_audio, dict(
        media=("audio-pcm", "f32-interleaved", None, None, "any"), copy_policy="share-read-only",
        backpressure="drop-newest", loss="conceal-for-audio", clock="capture", delivery="ordered",
        observability="counters", latency_budget_ms=None, jitter_budget_ms=None, max_payload_bytes=None)),
    (_RouteSettings.bounded_async, dict(
        media=("any", None, None, None, None), copy_policy="share-read-only", backpressure="bounded-queue",
        loss="must-deliver-or-fail", clock="inherited", delivery="ordered", observability="counters",
        latency_budget_ms=None, jitter_budget_ms=None, max_payload_bytes=1048576)),
]


def route_fields(settings):
    fields = {name: getattr(settings, name) for name in PRESETS[0][1] if name != "media"}
    fields["media"] = media_fields(settings.media)
    return fields


@pytest.mark.parametrize("preset, expected", PRESETS, ids=["realtime_audio", "bounded_async"])
def test_presets_field_by_field(preset, expected):
    assert route_fields(preset()) == expected
    assert preset() is not preset()


# (method, argument, changed fields, or (exception, message)).
WITH_CALLS = [
    ("with_media", _MediaCaps("audio-pcm", sample_rate_hz=16000, channel_layout="mono"),
     dict(media=("audio-pcm", "f32-interleaved", 16000, None, "mono")), None),
    ("with_media", _MediaCaps("binary", "raw"), dict(media=("binary", "raw", None, None, None)), None),
    *[("with_copy_policy", text, dict(copy_policy=text), None)
      for text in ["move-exclusive", "share-read-only", "copy-to-branch-pool"]],
    *[("with_backpressure", text, dict(backpressure=text), None)
      for text in ["drop-newest", "drop-oldest", "bounded-queue", "block-forbidden"]],
    ("with_jitter_budget_ms", 40, dict(jitter_budget_ms=40), None),
    ("with_jitter_budget_ms", 0, dict(jitter_budget_ms=0), None),
    ("with_jitter_budget_ms", 2**32 - 1, dict(jitter_budget_ms=2**32 - 1), None),
    ("with_max_payload_bytes", 0, dict(max_payload_bytes=0), None),
    ("with_max_payload_bytes", 2**64 - 1, dict(max_payload_bytes=2**64 - 1), None),
    ("with_copy_policy", "Share-Read-Only", None, (ValueError, contract('unsupported copy policy "Share-Read-Only"'))),
    ("with_copy_policy", "", None, (ValueError, contract('unsupported copy policy ""'))),
    ("with_backpressure", "Drop-Newest", None,
     (ValueError, contract('unsupported backpressure policy "Drop-Newest"'))),
    ("with_backpressure", "drop-newest ", None,
     (ValueError, contract('unsupported backpressure policy "drop-newest "'))),
    ("with_max_payload_bytes", None, None,
     (TypeError, "argument 'value': 'NoneType' object cannot be interpreted as an integer")),
    ("with_max_payload_bytes", 2**64, None, (OverflowError, "[argument.out_of_range] argument 'value': must be from 0 to 18446744073709551615, not an int above 18446744073709551615")),
    ("with_jitter_budget_ms", 2**32, None, (OverflowError, "[argument.out_of_range] argument 'value': must be from 0 to 4294967295, not 4294967296")),
    ("with_jitter_budget_ms", -1, None, (OverflowError, "[argument.out_of_range] argument 'value': must be from 0 to 4294967295, not -1")),
    ("with_jitter_budget_ms", "5", None,
     (TypeError, "argument 'value': 'str' object cannot be interpreted as an integer")),
    ("with_media", "any", None, (TypeError, "argument 'media': must be _MediaCaps, not str")),
    ("with_copy_policy", None, None, (TypeError, "argument 'value': must be str, not NoneType")),
]


@pytest.mark.parametrize("preset", [_RouteSettings.realtime_audio, _RouteSettings.bounded_async],
                         ids=["realtime_audio", "bounded_async"])
@pytest.mark.parametrize("method, argument, changed, error", WITH_CALLS)
def test_with_returns_a_changed_copy(preset, method, argument, changed, error):
    original = preset()
    before = route_fields(original)
    if error:
        with pytest.raises(error[0]) as raised:
            getattr(original, method)(argument)
        assert type(raised.value) is error[0] and raised.value.args == (error[1],)
    else:
        keyword = "media" if method == "with_media" else "value"
        for result in (getattr(original, method)(argument), getattr(original, method)(**{keyword: argument})):
            assert result is not original
            assert route_fields(result) == {**before, **changed}
    assert route_fields(original) == before


def test_a_cleared_jitter_budget_leaves_the_budgeted_object_unchanged():
    budgeted = _RouteSettings.bounded_async().with_jitter_budget_ms(25)
    cleared = budgeted.with_jitter_budget_ms(None)
    assert (budgeted.jitter_budget_ms, cleared.jitter_budget_ms) == (25, None)
    assert cleared.with_jitter_budget_ms(value=None).jitter_budget_ms is None


def test_with_media_copies_the_media():
    media = _MediaCaps("audio-pcm", sample_rate_hz=8000)
    settings = _RouteSettings.realtime_audio().with_media(media)
    assert settings.media is not media and settings.media is not settings.media
    assert media_fields(settings.media) == media_fields(media)


def test_presets_and_with_methods_have_their_signatures():
    assert str(inspect.signature(_RouteSettings.realtime_audio)) == "()"
    assert str(inspect.signature(_RouteSettings.bounded_async)) == "()"
    assert str(inspect.signature(_RouteSettings.with_media)) == "(self, /, media)"
    for name in ["with_copy_policy", "with_backpressure", "with_jitter_budget_ms", "with_max_payload_bytes"]:
        assert str(inspect.signature(getattr(_RouteSettings, name))) == "(self, /, value)"


# ---- endpoint descriptors ----

ENDPOINT_OK = [
    ("endpoint.example", "op", []),
    ("endpoint.example", "op", ()),
    (" endpoint.example ", "  io.example.v1 ", [("k", "", False)]),
    ("endpoint.example", "op", [("k", "v", True), ("k", "w", False), ("a", "secret", True)]),
    ("endpoint.example", "op", [("k", "v", False)], None),
    ("endpoint.example", "op", [("k", "v", False)], _RouteSettings.bounded_async()),
]


@pytest.mark.parametrize("args", ENDPOINT_OK)
def test_endpoint_descriptors_are_built(args):
    descriptor = _EndpointDescriptor(*args)
    assert type(descriptor) is _EndpointDescriptor
    assert [name for name in dir(descriptor) if not name.startswith("_")] == []


ENDPOINT_ERRORS = [
    (("  ", " ", [(" ", "v", False)]), ValueError, contract("Endpoint node type cannot be empty")),
    (("", "op", []), ValueError, contract("Endpoint node type cannot be empty")),
    (("node", "\t", [(" ", "v", False)]), ValueError, contract("Endpoint operator identifier cannot be empty")),
    (("node", "op", [("k", "v", False), ("\u2003", "v", True)]), ValueError,
     contract("configuration key cannot be empty")),
    (("node", "op", [("", "v", False)]), ValueError, contract("configuration key cannot be empty")),
    # Every argument is converted before any check.
    (("  ", "op", [("k", "v", 1)]), TypeError, "argument 'configuration': item 0: sensitive: must be bool, not int"),
    (("  ", "op", [], "fast"), TypeError, "argument 'route_settings': must be _RouteSettings, not str"),
    (("node", "op", ""), TypeError, "argument 'configuration': must be a sequence, not str"),
    (("node", "op", "k=v"), TypeError, "argument 'configuration': must be a sequence, not str"),
    (("node", "op", None), TypeError, "argument 'configuration': must be a sequence, not NoneType"),
    (("node", "op", {"k": "v"}), TypeError, "argument 'configuration': must be a sequence, not dict"),
    (("node", "op", [["k", "v", True]]), TypeError,
     "argument 'configuration': item 0: must be a (key, value, sensitive) tuple, not list"),
    (("node", "op", [("a", "b", False), ("k", "v")]), TypeError,
     "argument 'configuration': item 1: must be a (key, value, sensitive) tuple, not a tuple of length 2"),
    (("node", "op", [("k", "v", False, 0)]), TypeError,
     "argument 'configuration': item 0: must be a (key, value, sensitive) tuple, not a tuple of length 4"),
    (("node", "op", ["k"]), TypeError,
     "argument 'configuration': item 0: must be a (key, value, sensitive) tuple, not str"),
    (("node", "op", [("k", "v", 1)]), TypeError, "argument 'configuration': item 0: sensitive: must be bool, not int"),
    (("node", "op", [("k", "v", None)]), TypeError,
     "argument 'configuration': item 0: sensitive: must be bool, not NoneType"),
    (("node", "op", [(1, "v", True)]), TypeError, "argument 'configuration': item 0: key: must be str, not int"),
    (("node", "op", [("k", b"v", True)]), TypeError, "argument 'configuration': item 0: value: must be str, not bytes"),
    ((None, "op", []), TypeError, "argument 'node_type_id': must be str, not NoneType"),
    (("node", "op"), TypeError, "_EndpointDescriptor() missing required argument 'configuration'"),
]


@pytest.mark.parametrize("args, error, message", ENDPOINT_ERRORS)
def test_endpoint_descriptor_refusals(args, error, message):
    check_raises(_EndpointDescriptor, args, error, message)


# ---- Python semantics ----

def test_constructor_signatures():
    assert str(inspect.signature(_MediaCaps)) == (
        "(kind, format=None, sample_rate_hz=None, frame_samples=None, channel_layout=None)")
    assert str(inspect.signature(_SignalSpec)) == "(kind, format=None, custom_id=None, role=None, schema=None)"
    assert str(inspect.signature(_PortSpec)) == "(name, direction, signal, media, multiplicity, required)"
    assert str(inspect.signature(_EndpointDescriptor)) == (
        "(node_type_id, operator_id, configuration, route_settings=None)")


VALUES = [
    lambda: _MediaCaps("text"),
    lambda: _SignalSpec("any"),
    lambda: _PortSpec("p", "input", PCM, AUDIO, "one", True),
    _RouteSettings.realtime_audio,
    lambda: _EndpointDescriptor("n", "o", []),
]


@pytest.mark.parametrize("make", VALUES)
def test_values_are_immutable_identity_compared_and_final(make):
    value = make()
    cls = type(value)
    with pytest.raises(AttributeError):
        value.extra = 1
    for name in [n for n in dir(value) if not n.startswith("_")]:
        if not callable(getattr(value, name)):
            with pytest.raises(AttributeError):
                setattr(value, name, None)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    other = make()
    assert value == value and value != other
    assert hash(value) != hash(other)
    assert repr(value).startswith(f"<tindervox._native.{cls.__name__} object at 0x")


def test_route_settings_has_no_constructor():
    with pytest.raises(TypeError, match="cannot create '_RouteSettings' instances"):
        _RouteSettings()


def test_a_kind_that_is_not_utf8_encodable_is_refused():
    with pytest.raises(UnicodeEncodeError):
        _MediaCaps("\ud800")


# ---- leaks ----

def churn_values(count):
    realtime = _RouteSettings.realtime_audio()
    for i in range(count):
        _MediaCaps("audio-pcm", sample_rate_hz=48000, frame_samples=i, channel_layout="mono")
        _MediaCaps("binary", "raw")
        signal = _SignalSpec("custom", custom_id="org.example", role="r", schema="s")
        _PortSpec("port", "input", signal, _MediaCaps("binary", "cbor"), "many", False)
        _EndpointDescriptor("node", "op", [("k", "v", True), ("k", "w", False), ("x", "y", True)], realtime)
        _RouteSettings.bounded_async()
        for make in (lambda: _MediaCaps("nope"), lambda: _SignalSpec("text"),
                     lambda: _PortSpec(" ", "input", signal, _MediaCaps("text"), "one", True),
                     lambda: _EndpointDescriptor("node", "op", [("k", "v", True), (" ", "w", True)]),
                     lambda: _EndpointDescriptor("node", "op", [("k", "v", True), ("k", "w", 1)])):
            try:
                make()
            except (ValueError, TypeError):
                pass


def churn_with(count):
    settings = _RouteSettings.bounded_async()
    media = _MediaCaps("audio-pcm")
    for i in range(count):
        settings.with_media(media).media
        settings.with_copy_policy("move-exclusive")
        settings.with_backpressure("drop-oldest")
        settings.with_jitter_budget_ms(i).with_jitter_budget_ms(None)
        settings.with_max_payload_bytes(i)
        try:
            settings.with_backpressure("nope")
        except ValueError:
            pass


@pytest.mark.parametrize("churn", [churn_values, churn_with], ids=["constructions", "with-calls"])
def test_repeated_calls_do_not_leak(churn):
    tracemalloc.start()
    try:
        churn(500)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        churn(10_000)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert after - before < 64 * 1024
