"""The values of sources and operators written in Python: manifests and emissions, as constructed."""

import array

import pytest

from tindervox._native import (_MediaCaps, _OperatorEmission, _OperatorManifest, _PortSpec, _SignalSpec,
                               _SourceEmission, _SourceManifest)

TEXT = _SignalSpec("text", "utf8")
TEXT_MEDIA = _MediaCaps("text")
SOURCE_ID = "io.example.source.ticker.v1"

SIGNALS = {
    "text": (_SignalSpec("text", "utf8"), _MediaCaps("text")),
    "any": (_SignalSpec("any"), _MediaCaps("any")),
    "binary": (_SignalSpec("binary", "raw"), _MediaCaps("binary", "raw")),
    "event": (_SignalSpec("event", "json"), _MediaCaps("event")),
    "custom": (_SignalSpec("custom", custom_id="x"), _MediaCaps("binary", "raw")),
    "pcm-audio": (_SignalSpec("pcm-audio"), _MediaCaps("audio-pcm")),
    "encoded-audio": (_SignalSpec("encoded-audio", "opus"), _MediaCaps("audio-encoded", "opus")),
}


def port(name, direction="output", kind="text", media=None):
    signal, default_media = SIGNALS[kind]
    return _PortSpec(name, direction, signal, media or default_media, "one", True)


def source_contract(message):
    return f"[source.invalid_contract] {message}"


def operator_contract(message):
    return f"[operator.invalid_contract] {message}"


NON_PCM = source_contract("Python-authored sources require non-PCM output ports; use Session.audio_input() for "
                          "application-owned PCM")


# ---- _SourceManifest ----

@pytest.mark.parametrize("args, error, message", [
    ((SOURCE_ID, []), ValueError, source_contract("source manifest requires at least one output")),
    # The port check runs before the type id is looked at.
    (("bad id", [port("out", kind="pcm-audio")]), ValueError, NON_PCM),
    (("bad id", [port("out", kind="encoded-audio")]), ValueError, NON_PCM),
    (("bad id", [port("in", direction="input")]), ValueError, NON_PCM),
    (("", [port("out")]), ValueError, source_contract("source type identifier cannot be empty")),
    ((SOURCE_ID, [port("out")], 0), ValueError,
     source_contract("source manifest revision and implementation generation must be non-zero")),
    ((SOURCE_ID, [port("out")], -1), OverflowError, None),
    ((SOURCE_ID, [port("out"), port("out")]), ValueError, source_contract("source output names must be unique")),
    ((SOURCE_ID, "out"), TypeError, None),
])
def test_source_manifest_refusals(args, error, message):
    with pytest.raises(error) as raised:
        _SourceManifest(*args)
    if message is not None:
        assert str(raised.value) == message


def test_a_source_manifest_reads_back_its_scalars():
    manifest = _SourceManifest(SOURCE_ID, [port("out"), port("log", kind="binary")], revision=3,
                               implementation_generation=4)
    assert (manifest.source_type_id, manifest.revision, manifest.implementation_generation) == (SOURCE_ID, 3, 4)
    assert not hasattr(manifest, "outputs")
    assert _SourceManifest.__text_signature__ == "(source_type_id, outputs, revision=1, implementation_generation=1)"


# ---- _SourceEmission ----

MISMATCH = source_contract("source emission payload does not match its SignalSpec")


@pytest.mark.parametrize("method, payload, kind, accepted", [
    ("text", "hi", "text", True),
    ("text", "hi", "any", True),
    ("text", "hi", "binary", False),
    ("bytes", b"\x01", "binary", True),
    ("bytes", b"\x01", "event", True),
    ("bytes", b"\x01", "custom", True),
    ("bytes", b"\x01", "any", True),
    ("bytes", [1, 2, 255], "binary", True),
    ("bytes", b"\x01", "pcm-audio", False),
    ("bytes", b"\x01", "text", False),
])
def test_source_emission_payload_against_signal_kind(method, payload, kind, accepted):
    make = getattr(_SourceEmission, method)
    if accepted:
        assert isinstance(make("out", payload, SIGNALS[kind][0]), _SourceEmission)
    else:
        with pytest.raises(ValueError) as raised:
            make("out", payload, SIGNALS[kind][0])
        assert str(raised.value) == MISMATCH


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(output_port="  "), ValueError, source_contract("source emission output port cannot be empty")),
    (dict(output_port=" a "), None, None),
    (dict(source_generation=0), ValueError, source_contract("source emission generation must be greater than zero")),
    (dict(source_timestamp_ns=-1), OverflowError, None),
    (dict(duration_ns=0), None, None),  # checked when the engine takes it
    (dict(payload="text"), TypeError, None),  # a str is no byte sequence
    (dict(payload=[256]), OverflowError, None),
    (dict(terminal=1), TypeError, None),
])
def test_source_emission_checks(kwargs, error, message):
    arguments = dict(output_port="out", payload=b"x", signal=SIGNALS["binary"][0]) | kwargs
    if error is None:
        assert isinstance(_SourceEmission.bytes(**arguments), _SourceEmission)
        return
    with pytest.raises(error) as raised:
        _SourceEmission.bytes(**arguments)
    if message is not None:
        assert str(raised.value) == message


def test_source_emissions_copy_a_bytearray_and_are_made_only_by_their_methods():
    payload = bytearray(b"abc")
    _SourceEmission.bytes("out", payload, SIGNALS["binary"][0])
    payload[0] = 0  # the emission keeps its own copy; nothing shared to observe but no crash either
    with pytest.raises(TypeError):
        _SourceEmission()
    emission = _SourceEmission.text("out", "x", TEXT)
    with pytest.raises(AttributeError):
        emission.extra = 1


# ---- _OperatorManifest ----

def operator_manifest(**kwargs):
    arguments = dict(operator_id="upper", inputs=[port("in", "input")], outputs=[port("out")]) | kwargs
    return _OperatorManifest(**arguments)


def pcm_port(name, direction, rate, frames=480, layout="mono"):
    return port(name, direction, "pcm-audio", _MediaCaps("audio-pcm", None, rate, frames, layout))


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, None, None),
    (dict(revision=0, queue_capacity_signals=0, process_timeout_ms=0), ValueError,
     operator_contract("operator revision must be non-zero")),
    (dict(queue_capacity_signals=0, process_timeout_ms=0), ValueError,
     operator_contract("operator queue capacity must be non-zero")),
    (dict(process_timeout_ms=0), ValueError, operator_contract("operator process timeout must be non-zero")),
    (dict(inputs=[]), ValueError, operator_contract("operator requires at least one input port")),
    (dict(outputs=[pcm_port("a", "output", 48000), pcm_port("b", "output", 16000)]), ValueError,
     operator_contract("operator output ports must share one compatible edge media contract")),
    (dict(inputs=[port("in", "output")]), ValueError,
     operator_contract("operator inputs and outputs must use their corresponding port directions")),
    (dict(terminal_roles=["final"]), ValueError,
     operator_contract("every terminal output role must also be an allowed output role")),
    (dict(outputs=[port("out", media=TEXT_MEDIA)], terminal_roles=["final", "final"]), ValueError, None),
    (dict(outputs=[_PortSpec("out", "output", _SignalSpec("text", "utf8", role="final"), TEXT_MEDIA, "one", True)],
          terminal_roles=["final", "final"]), ValueError,
     operator_contract("operator output role declarations cannot contain duplicates")),
    (dict(outputs=[_PortSpec("out", "output", _SignalSpec("text", "utf8", role="final"), TEXT_MEDIA, "one", True)],
          terminal_roles=["final"]), None, None),
    (dict(operator_id=""), ValueError, operator_contract("node type id cannot be empty")),
    (dict(inputs=[port("a", "input"), port("a", "input")]), ValueError,
     operator_contract("node has a duplicate named port in one direction")),
    (dict(terminal_roles="x"), TypeError, None),
    (dict(revision=-1), OverflowError, None),
])
def test_operator_manifest_rows(kwargs, error, message):
    if error is None:
        assert operator_manifest(**kwargs).operator_id == "upper"
        return
    with pytest.raises(error) as raised:
        operator_manifest(**kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_operator_manifest_signature_and_id():
    assert _OperatorManifest.__text_signature__ == (
        "(operator_id, inputs, outputs, revision=1, implementation_generation=1, queue_capacity_signals=8, "
        "process_timeout_ms=30000, network_allowed=False, filesystem_allowed=False, drain_queued=False, "
        "continue_on_failure=False, terminal_roles=...)")
    manifest = operator_manifest(operator_id="a.b")
    assert manifest.operator_id == "a.b" and manifest.operator_id is not manifest.operator_id


# ---- _OperatorEmission ----

STRIDED = memoryview(array.array("f", [1.0, 2.0, 3.0, 4.0]))[::2]
CONTIGUOUS_AUDIO = operator_contract("audio samples must be a C-contiguous float32 buffer")
EMISSION_MISMATCH = operator_contract("operator emission payload does not match its SignalSpec")


@pytest.mark.parametrize("method, payload, kind, error, message", [
    ("text", "x", "text", None, None),
    ("text", "x", "any", None, None),
    ("text", "x", "binary", ValueError, EMISSION_MISMATCH),
    ("text", "x", "pcm-audio", ValueError, EMISSION_MISMATCH),
    ("bytes", b"x", "text", ValueError, EMISSION_MISMATCH),
    ("bytes", b"x", "binary", None, None),
    ("bytes", [1, 2], "event", None, None),
    ("bytes", b"x", "custom", None, None),
    ("bytes", b"x", "any", None, None),
    ("bytes", b"x", "pcm-audio", ValueError, EMISSION_MISMATCH),
    ("bytes", "x", "binary", TypeError, None),
    ("audio", array.array("f", [0.5]), "pcm-audio", None, None),
    ("audio", array.array("f", [0.5]), "any", None, None),
    ("audio", array.array("f", [0.5]), "text", ValueError, EMISSION_MISMATCH),
    ("audio", array.array("f", [0.5]), "binary", ValueError, EMISSION_MISMATCH),
    ("audio", STRIDED, "pcm-audio", ValueError, CONTIGUOUS_AUDIO),
    ("audio", array.array("f"), "pcm-audio", ValueError, CONTIGUOUS_AUDIO),
    ("audio", array.array("d", [0.5]), "pcm-audio", BufferError,
     "samples must be a float32 buffer, not format 'd': pass native-order format 'f' (array('f'), a numpy.float32 "
     "array, memoryview(...).cast('f')); integer PCM such as int16 is converted to floats first"),
])
def test_operator_emission_rows(method, payload, kind, error, message):
    make = getattr(_OperatorEmission, method)
    if error is None:
        emission = make(payload, SIGNALS[kind][0])
        assert isinstance(emission, _OperatorEmission)
        return
    with pytest.raises(error) as raised:
        make(payload, SIGNALS[kind][0])
    if message is not None:
        assert str(raised.value) == message


def test_an_audio_emission_releases_the_callers_buffer_on_every_path():
    samples = array.array("f", [0.0] * 4)
    _OperatorEmission.audio(samples, SIGNALS["pcm-audio"][0])
    with pytest.raises(ValueError):
        _OperatorEmission.audio(samples, TEXT)
    samples.append(1.0)  # an array with a live export refuses to resize
    view = memoryview(samples)[::2]
    with pytest.raises(ValueError):
        _OperatorEmission.audio(view, SIGNALS["pcm-audio"][0])
    view.release()
    samples.append(2.0)
