"""Endpoints written in Python: manifests, registration and declaration on a Session, and sessions
that run them, from the protocol calls the engine makes to the items their receivers yield."""

import gc
import threading
import time
import tracemalloc
import weakref
from array import array

import pytest

from conftest import PACKAGE_ROOT, thread_names
from tindervox._native import (Endpoint, EndpointItem, EndpointPortInput, EndpointPrepareContext, EndpointReceiver,
                               EndpointStartGate, Session, _EndpointManifest, _MediaCaps, _PortSpec, _RegisteredEndpoint,
                               _RouteSettings, _SignalSpec)

FIXTURES = PACKAGE_ROOT.parent / "tests" / "cpp" / "extension_fixtures"
LIBRARY = FIXTURES / "libtdv_fixture_good.so"
SOURCE_ID = "org.tindervox.fixture.source.counter.v1"
COLLECT_ID = "org.tindervox.fixture.endpoint.collect.v1"
CONTRACT = "[endpoint.invalid_contract] "
FRAME = 480  # samples of a 10 ms mono frame at 48 kHz

PCM = _SignalSpec("pcm-audio")
ITEM = _SignalSpec("custom", custom_id="org.tindervox.fixture.item", schema="item.v1")


def audio_port(name="audio", direction="input"):
    return _PortSpec(name, direction, PCM, _MediaCaps("audio-pcm"), "one", False)


def item_port(name="items"):
    return _PortSpec(name, "input", ITEM, _MediaCaps("binary", "raw"), "one", False)


def manifest(operator_id="org.example.py-endpoint", node_type_id="org.example.py-endpoint.v1", inputs=None):
    return _EndpointManifest(operator_id, node_type_id, [audio_port()] if inputs is None else inputs)


# ---- manifests ----

@pytest.mark.parametrize("args, error, message", [
    pytest.param((" op", "node", [audio_port()]), ValueError, CONTRACT + "operator ID is invalid", id="operator-blank"),
    pytest.param(("op", "", [audio_port()]), ValueError, CONTRACT + "node type ID is invalid", id="node-type-empty"),
    pytest.param(("op ", " ", [audio_port()]), ValueError, CONTRACT + "operator ID is invalid", id="both-bad"),
    pytest.param(("op", "node", []), ValueError, CONTRACT + "Endpoint manifest needs at least one input",
                 id="no-inputs"),
    pytest.param(("op", "node", [audio_port(), audio_port("out", "output")]), ValueError,
                 CONTRACT + "Endpoint manifest ports must all be inputs", id="output-port"),
    pytest.param(("op", "node", [audio_port(), audio_port()]), ValueError,
                 CONTRACT + "node has a duplicate named port in one direction", id="duplicate-input"),
    pytest.param(("op", "node", "audio"), TypeError, "argument 'inputs': must be a sequence, not str", id="inputs-str"),
    pytest.param(("op", "node", [3]), TypeError, "argument 'inputs': item 0: must be _PortSpec, not int",
                 id="inputs-item"),
    pytest.param((3, "node", [audio_port()]), TypeError, "argument 'operator_id': must be str, not int",
                 id="operator-int"),
])
def test_manifest_refusals(args, error, message):
    with pytest.raises(error) as raised:
        _EndpointManifest(*args)
    assert str(raised.value) == message


def test_a_manifest_keeps_its_ids_as_given():
    made = _EndpointManifest(operator_id="op\u00e9", node_type_id="node.v1", inputs=(audio_port(), item_port()))
    assert (made.operator_id, made.node_type_id) == ("op\u00e9", "node.v1")
    assert not hasattr(made, "inputs")


# ---- registration and declaration ----

class Factory:
    """A factory whose endpoints are never started here."""

    def validate_configuration(self, configuration):
        pass


def test_registration_and_its_refusals():
    session = Session()
    registered = session.register_endpoint_provider(manifest(), Factory())
    assert type(registered) is _RegisteredEndpoint
    assert (registered.session_id, registered.operator_id, registered.node_type_id) == (
        session.id, "org.example.py-endpoint", "org.example.py-endpoint.v1")
    with pytest.raises(RuntimeError) as same_operator:
        session.register_endpoint_provider(manifest(node_type_id="other.v1"), Factory())
    assert str(same_operator.value) == ("[session.endpoint_registration_unavailable] "
                                        "Session endpoint operator id 'org.example.py-endpoint' is already registered")
    with pytest.raises(RuntimeError) as same_node_type:
        session.register_endpoint_provider(manifest(operator_id="other"), Factory())
    assert str(same_node_type.value) == ("[session.endpoint_registration_unavailable] "
                                         "Session endpoint node type id 'org.example.py-endpoint.v1' is already "
                                         "registered")
    # One manifest serves several sessions.
    assert Session().register_endpoint_provider(manifest(), Factory()).operator_id == "org.example.py-endpoint"
    with pytest.raises(TypeError):
        session.register_endpoint_provider(object(), Factory())
    with pytest.raises(TypeError):
        _RegisteredEndpoint()


def test_declarations_and_their_refusals():
    session = Session()
    registered = session.register_endpoint_provider(manifest(), Factory())
    first = session.declare_registered_endpoint(registered, {"model": "small"}, _RouteSettings.realtime_audio())
    second = session.declare_registered_endpoint(registered=registered, configuration={},
                                                 route_settings=_RouteSettings.realtime_audio())
    assert type(first) is Endpoint and first.id != second.id
    with pytest.raises(ValueError) as foreign:
        Session().declare_registered_endpoint(registered, {}, _RouteSettings.realtime_audio())
    assert str(foreign.value) == "[endpoint.wrong_session] registered Endpoint belongs to a different Session"
    with pytest.raises(ValueError) as empty_key:
        session.declare_registered_endpoint(registered, {"": "x"}, _RouteSettings.realtime_audio())
    assert str(empty_key.value).startswith("[session.invalid_endpoint] ")
    for configuration, settings in (({"a": 1}, _RouteSettings.realtime_audio()), ([], _RouteSettings.realtime_audio()),
                                    ({}, None)):
        with pytest.raises(TypeError):
            session.declare_registered_endpoint(registered, configuration, settings)


def test_a_refused_registration_keeps_no_reference_to_its_factory():
    session = Session()
    session.register_endpoint_provider(manifest(), Factory())
    factory = Factory()
    reference = weakref.ref(factory)
    with pytest.raises(RuntimeError):
        session.register_endpoint_provider(manifest(), factory)
    del factory
    gc.collect()
    assert reference() is None


def test_a_started_session_refuses_registration_and_declaration():
    session = Session(frame_duration_ms=10)
    registered = session.register_endpoint_provider(manifest(), Factory())
    session.audio_input(48000, 1).output.send(session.polled_audio())
    running = session.start()
    try:
        for call in (lambda: session.register_endpoint_provider(manifest("x", "y"), Factory()),
                     lambda: session.declare_registered_endpoint(registered, {}, _RouteSettings.realtime_audio())):
            with pytest.raises(RuntimeError) as frozen:
                call()
            assert str(frozen.value) == "[session.draft_frozen] Session has already started"
    finally:
        running.stop()


def test_the_endpoint_classes_have_no_constructor():
    for cls in (EndpointStartGate, EndpointPrepareContext, EndpointReceiver, EndpointItem, EndpointPortInput):
        with pytest.raises(TypeError):
            cls()
