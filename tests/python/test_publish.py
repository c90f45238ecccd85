"""Publishing streams to the session's relay publisher, and routing as a script sees it now that the
Session declares: route ids, refusals and their order, and what dropped sessions leave behind."""

import sys
import weakref

import pytest

from conftest import traced_growth

from tindervox._native import RelayPublisher, Session, Source, SourceOutput, Stem

RELAY_URL = "http://127.0.0.1:9"
TOKEN = "publish-token-" + "9f8e7d6c5b4a" * 4
DUPLICATE = "[session.invalid_endpoint] AudioBus IDs must be unique within one relay publisher"
INVALID_BUS = ("[relay.invalid_configuration] AudioBus identifier is invalid: 1 to 64 ASCII letters, digits, '.', "
               "'_' or '-'")


def declared(relay_url=RELAY_URL, token=TOKEN, ice_servers=None):
    session = Session(frame_duration_ms=10)
    first, second = session.audio_input(48000, 1), session.audio_input(48000, 1)
    return session, first.output, second.output, session.relay(relay_url, "relay-session", token, ice_servers)


def test_two_buses_give_two_routes_and_a_bus_twice_declares_nothing():
    session, first, second, publisher = declared()
    routes = [first.publish(publisher, "music"), second.publish(publisher, "voice")]
    assert routes[1] == routes[0] + 1
    for stream in (first, second):
        with pytest.raises(ValueError) as raised:
            stream.publish(publisher, "music")
        assert raised.value.args == (DUPLICATE,)
    # Nothing was drawn by the refused calls: the next route takes the next id.
    assert first.send(session.polled_audio()) == routes[1] + 1
    # One stream may be published on several buses.
    assert first.publish(publisher, "music-2") == routes[1] + 2


# (bus id, exception or None, message)
BUSES = [
    pytest.param("a", None, None, id="plain"),
    pytest.param("A.b_c-9", None, None, id="every-kind-of-character"),
    pytest.param("  ", ValueError, "[session.invalid_selector] AudioBus ID must not be empty", id="blank"),
    pytest.param("", ValueError, "[session.invalid_selector] AudioBus ID must not be empty", id="empty"),
    pytest.param(" a", ValueError, INVALID_BUS,
                 id="surrounding-blank"),
    pytest.param("x" * 65, ValueError, INVALID_BUS, id="65-bytes"),
    pytest.param(1, TypeError, "argument 'bus_id': must be str, not int", id="int"),
]


@pytest.mark.parametrize("bus_id, error, message", BUSES)
def test_bus_ids(bus_id, error, message):
    session, first, _, publisher = declared()
    if error is None:
        assert first.publish(publisher, bus_id) == 1
        return
    with pytest.raises(error) as raised:
        first.publish(publisher, bus_id)
    assert raised.value.args == (message,)
    assert first.publish(publisher, "after") == 1


def test_bus_ids_are_compared_as_given():
    _, first, second, publisher = declared()
    first.publish(publisher, "a")
    # The relay refuses the blank before uniqueness is looked at.
    with pytest.raises(ValueError) as raised:
        second.publish(publisher, "a ")
    assert raised.value.args == (INVALID_BUS,)
    assert second.publish(publisher, "A") == 2


# (relay URL, token, ICE servers, message): refusals that only publish can report, since relay checks
# texts only for blanks and each ICE server on its own. Each starts with its code and names the
# limit or rule it is past.
CONFIGURATIONS = [
    pytest.param("http://relay.example.test:9", TOKEN, None,
                 "[relay.invalid_configuration] relay URL must use HTTPS unless its host is a loopback address",
                 id="http-to-a-remote-host"),
    pytest.param("https://user:secret@relay.example.test", TOKEN, None,
                 "[relay.invalid_configuration] relay URL must not carry a user name or password: give the relay's "
                 "origin alone (such as https://relay.example.com) and its credential as the source token "
                 "(source_token)", id="credentials-in-the-url"),
    pytest.param("relay.example.test", TOKEN, None,
                 "[relay.invalid_configuration] relay URL must be an absolute HTTP or HTTPS origin", id="no-scheme"),
    pytest.param(RELAY_URL, "t" * 16385, None,
                 "[connector.configuration.value_too_large] secret value exceeds the connector configuration byte "
                 "limit: the source token is 16385 bytes, at most 16384 are allowed", id="token-16385-bytes"),
    pytest.param(RELAY_URL, TOKEN, [["stun:h:3478"]] * 17,
                 "[relay.invalid_configuration] ICE server count is outside the finite package limit: 17 ICE servers, "
                 "where at most 16 are allowed (each with 1 to 8 URLs)", id="ice-17-servers"),
]


@pytest.mark.parametrize("relay_url, token, ice_servers, message", CONFIGURATIONS)
def test_configurations_refused_by_publish(relay_url, token, ice_servers, message):
    session, first, _, publisher = declared(relay_url, token, ice_servers)
    with pytest.raises(ValueError) as raised:
        first.publish(publisher, "music")
    assert raised.value.args == (message,)
    assert token[:16] not in str(raised.value)
    # Nothing was declared: the session's routes start at 1.
    assert first.send(session.polled_audio()) == 1


def test_loopback_and_https_relays_are_accepted():
    for url in ("http://localhost:9", "http://[::1]:9", "https://relay.example.test", RELAY_URL):
        _, first, _, publisher = declared(url)
        assert first.publish(publisher, "music") == 1


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda s, p: s.publish(object(), "a"), TypeError,
                 "argument 'publisher': must be RelayPublisher, not object", id="not-a-publisher"),
    pytest.param(lambda s, p: s.publish(p), TypeError, "publish() missing required argument 'bus_id'",
                 id="missing-bus"),
    pytest.param(lambda s, p: s.publish(publisher=p, bus_id="a", extra=1), TypeError,
                 "got an unexpected keyword argument 'extra'", id="unknown-keyword"),
    pytest.param(lambda s, p: s.publish(publisher=p, bus_id="a"), None, None, id="by-keyword"),
])
def test_publish_arguments(call, error, message):
    _, first, _, publisher = declared()
    if error is None:
        assert call(first, publisher) == 1
        return
    with pytest.raises(error) as raised:
        call(first, publisher)
    assert raised.value.args == (message,)


def test_publish_is_a_method_of_stems_and_source_outputs_only():
    for cls in (Stem, SourceOutput):
        assert cls.publish.__text_signature__ == "($self, publisher, bus_id)"
    session = Session()
    derived = session.capture(Source.microphone_default()).through("io.example.gain.v1", [])
    assert not hasattr(derived, "publish")
    assert type(session.relay(RELAY_URL, "s", TOKEN)) is RelayPublisher


def test_a_stem_of_another_session_is_refused_before_anything_is_declared():
    session, first, _, publisher = declared()
    other = Session()
    stem = other.capture(Source.microphone_default())
    with pytest.raises(ValueError) as raised:
        stem.publish(publisher, "music")
    assert raised.value.args == (f"[session.foreign_endpoint] endpoint belongs to session "
                                 f"SessionId({first.session_id}), expected SessionId({stem.session_id})",)
    # The bus is still free, and the other session's routes were not touched either.
    assert first.publish(publisher, "music") == 1
    assert stem.send(other.polled_audio()) == 1


# ---- Routing through the Session's declarations ----

def test_one_script_over_every_routing_method():
    session = Session(frame_duration_ms=10)
    stem = session.capture(Source.microphone_default())
    output = session.audio_input(48000, 1).output
    polled = session.polled_audio()
    sink = session.endpoint(native_descriptor())
    op = session.operator("io.example.op.v1", [("k", "v", False)])
    publisher = session.relay(RELAY_URL, "s", TOKEN)
    ids = [stem.send(polled), stem.send_to(sink, "in"), output.connect(op.input("side"))]
    derived = output.through("io.example.gain.v1", [("gain", "2", False)])  # route 4
    ids.append(derived.send(polled))
    assert stem.record("take").connector_id is None  # route 6
    ids += [stem.publish(publisher, "music"), output.publish(publisher, "voice"), output.send(polled)]
    assert ids == [1, 2, 3, 5, 7, 8, 9], ids


def native_descriptor():
    from tindervox._native import _EndpointDescriptor
    return _EndpointDescriptor("endpoint.example.sink", "com.example.sink.v1", [])


@pytest.mark.parametrize("statement, message", [
    pytest.param(lambda a, b: a["stem"].send(b["polled"]),
                 "[session.foreign_endpoint] endpoint belongs to session SessionId({b}), expected SessionId({a})",
                 id="foreign-endpoint"),
    pytest.param(lambda a, b: a["output"].send_to(b["polled"], "in"),
                 "[session.foreign_endpoint] endpoint belongs to session SessionId({b}), expected SessionId({a})",
                 id="send_to-foreign-endpoint"),
    pytest.param(lambda a, b: a["stem"].send_to(a["polled"], " "),
                 "[session.invalid_route] route descriptor is invalid: endpoint input port cannot be empty",
                 id="blank-port"),
    pytest.param(lambda a, b: a["output"].send_to(a["polled"], ""),
                 "[session.invalid_route] route descriptor is invalid: endpoint input port cannot be empty",
                 id="empty-port"),
    pytest.param(lambda a, b: a["stem"].record("  "),
                 "[session.invalid_endpoint] recording stem name must not be empty", id="record-blank"),
])
def test_routing_refusals(statement, message):
    def declare():
        session = Session(frame_duration_ms=10)
        return dict(session=session, stem=session.capture(Source.microphone_default()),
                    output=session.audio_input(48000, 1).output, polled=session.polled_audio())

    a, b = declare(), declare()
    with pytest.raises(ValueError) as raised:
        statement(a, b)
    assert raised.value.args == (message.format(a=a["stem"].session_id, b=b["stem"].session_id),)
    # A refused route draws no id.
    assert a["stem"].send(a["polled"]) == 1


# ---- References and leaks ----

def test_publish_keeps_the_reference_counts_of_its_arguments():
    _, first, _, publisher = declared()
    bus = "bus-" + "x" * 20
    before = sys.getrefcount(publisher), sys.getrefcount(bus)
    first.publish(publisher, bus)
    for _ in range(100):
        with pytest.raises(ValueError):
            first.publish(publisher, bus)
    assert (sys.getrefcount(publisher), sys.getrefcount(bus)) == before


def test_dropped_sessions_with_published_buses_leave_nothing_behind():
    refs = []

    def churn(count, keep=False):
        for _ in range(count):
            session = Session(frame_duration_ms=10)
            first, second = session.audio_input(48000, 1), session.audio_input(48000, 1)
            publisher = session.relay(RELAY_URL, "relay-session", TOKEN, [["stun:h:3478"]])
            first.output.publish(publisher, "music")
            second.output.publish(publisher, "voice")
            if keep:
                refs.append((weakref.ref(first), weakref.ref(publisher)))

    churn(100)
    grown = traced_growth(lambda: churn(1000, keep=True), 1)
    refs_size = sys.getsizeof(refs) + sum(sys.getsizeof(pair) + 2 * sys.getsizeof(pair[0]) for pair in refs)
    assert grown - refs_size < 256 * 1024
    assert all(ref() is None for pair in refs for ref in pair)
