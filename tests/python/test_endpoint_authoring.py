"""Endpoints written in Python: manifests, registration and declaration on a Session, and sessions
that run them, from the protocol calls the engine makes to the items their receivers yield."""

import gc
import inspect
import threading
import time
import weakref
from array import array
from collections import Counter

import pytest

from conftest import traced_growth, write_retrying as write, wait_until as shared_wait_until, thread_names
from extension_fixture import ENDPOINT_ID, GOOD, SOURCE_ID, host_paced
from tindervox._native import (Endpoint, EndpointItem, EndpointPortInput, EndpointPrepareContext, EndpointReceiver,
                               EndpointStartGate, Session, _EndpointDescriptor, _EndpointManifest, _MediaCaps, _PortSpec, _RegisteredEndpoint,
                               _RouteSettings, _SignalSpec, _SourceEmission, _SourceManifest)

LIBRARY = GOOD
COLLECT_ID = ENDPOINT_ID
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


# ---- sessions running Python endpoints ----

ITEMS_ROUTE = _RouteSettings.bounded_async().with_max_payload_bytes(64)


class Counters:
    def __init__(self, *values):
        (self.frames_received_total, self.frames_delivered_total, self.frames_dropped_total,
         self.discontinuities_total, self.failures_total) = values


class RunningEndpoint:
    """Consumes its inputs on its own thread once the gate opens, as a Python endpoint should."""

    def __init__(self, log, inputs, gate, result, on_item=None):
        self.log, self.inputs, self.gate, self.result, self.on_item = log, inputs, gate, result, on_item
        self.items, self.saw_open = [], False
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.consume)
        self.thread.start()

    def consume(self):
        while not self.gate.is_open:
            if self.stopping.wait(0.001):
                return
        self.saw_open = True
        while not self.stopping.is_set():
            taken = [port.receiver.try_recv() for port in self.inputs]
            for item in taken:
                if item is not None:
                    self.items.append(item)
                    if self.on_item is not None:
                        self.on_item(item)
            if not any(taken):
                time.sleep(0.001)

    def request_shutdown(self, mode):
        self.log.append(("request_shutdown", mode))
        self.stopping.set()

    def join_and_finalize(self):
        self.log.append(("join_and_finalize",))
        self.thread.join()
        return self.result(self) if callable(self.result) else self.result

    frames_received_total = frames_delivered_total = frames_dropped_total = 0
    discontinuities_total = failures_total = 0


class PreparedEndpoint:
    def __init__(self, factory, inputs):
        self.factory, self.inputs = factory, inputs

    def start(self, gate):
        self.factory.log.append(("start", gate.is_open))
        if self.factory.fail == "start":
            raise self.factory.error
        running = RunningEndpoint(self.factory.log, self.inputs, gate, self.factory.result, self.factory.on_item)
        self.factory.running.append(running)
        return running

    def cancel_preparation(self):
        self.factory.log.append(("cancel_preparation", self))


class EndpointFactory:
    def __init__(self, fail=None, error=None, result=lambda running: Counters(len(running.items), 7, 1, 2, 0),
                 group=None, on_item=None):
        self.fail, self.error, self.result, self.group, self.on_item = fail, error, result, group, on_item
        self.log, self.inputs, self.prepared, self.running = [], [], [], []

    def validate_configuration(self, configuration):
        self.log.append(("validate_configuration", configuration))

    def preparation_group(self, session_id, configuration):
        self.log.append(("preparation_group", session_id, configuration))
        return self.group

    def prepare(self, inputs):
        self.log.append(("prepare", [port.port_name for port in inputs]))
        if self.fail == "prepare":
            raise self.error
        self.inputs += inputs
        self.prepared.append(PreparedEndpoint(self, inputs))
        return self.prepared[-1]


def ramp(index):
    return array("f", [float(index * FRAME + i) for i in range(FRAME)])


def wait_until(predicate, deadline_s=20.0):
    shared_wait_until(predicate, deadline_s, 0.002)


def audio_session(factory, configuration=None, route=None):
    """A 10 ms session whose pushed input feeds one Python endpoint's port "audio"."""
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    registered = session.register_endpoint_provider(manifest(), factory)
    endpoint = session.declare_registered_endpoint(registered, configuration or {}, route or _RouteSettings.realtime_audio())
    inp.output.send_to(endpoint, "audio")
    return session, inp


@pytest.mark.parametrize("end, mode", [("stop", "drain"), ("cancel", "abort")])
def test_a_python_endpoint_receives_pushed_audio_and_typed_items(end, mode):
    with host_paced() as took:
        run_audio_and_items(end, mode, took)


def run_audio_and_items(end, mode, took):
    # The library's source keeps pace with the Python endpoint, whose route would drop what it left.
    factory = EndpointFactory(on_item=lambda item: item.kind == "signal" and took())
    session = Session(frame_duration_ms=10)
    session.load_native_extension_library(LIBRARY)
    inp = session.audio_input(48000, 1)
    items = session.source(SOURCE_ID, {}).output("out")
    registered = session.register_endpoint_provider(manifest(inputs=[audio_port(), item_port()]), factory)
    endpoint = session.declare_registered_endpoint(registered, {"model": "small"}, ITEMS_ROUTE)
    inp.output.send_to(endpoint, "audio")
    items.send_to(endpoint, "items")
    session_id = session.id
    running = session.start()

    # The typed input is prepared on its own, the audio input after its group was asked for.
    assert ("validate_configuration", {"model": "small"}) in factory.log
    assert ("preparation_group", session_id, {"model": "small"}) in factory.log
    assert sorted(entry for entry in factory.log if entry[0] == "prepare") == [("prepare", ["audio"]),
                                                                                ("prepare", ["items"])]
    assert [entry for entry in factory.log if entry[0] == "start"] == [("start", False), ("start", False)]
    by_port = {port.port_name: port for port in factory.inputs}
    for port_name, stream in (("audio", inp.output), ("items", items)):
        context = by_port[port_name].context
        assert (context.origin_kind, context.source_id, context.stream_id) == (
            "source", stream.source_id, stream.stream_id)
        assert (context.session_id, context.endpoint_id, context.connector_id) == (session_id, endpoint.id, None)
        assert context.configuration == {"model": "small"} and context.configuration is not context.configuration
    # A pushed input is a stem's source; the typed source belongs to none.
    assert isinstance(by_port["audio"].context.stem_id, int) and by_port["items"].context.stem_id is None
    assert by_port["audio"].signal.kind == "pcm-audio" and by_port["items"].media.kind == "binary"
    assert by_port["audio"].receiver is by_port["audio"].receiver

    audio_endpoint, items_endpoint = sorted(factory.running, key=lambda r: r.inputs[0].port_name)
    for index in range(100):  # one frame at a time: a realtime route drops what its reader leaves behind
        write(inp, ramp(index))
        wait_until(lambda: len(audio_endpoint.items) > index)
    wait_until(lambda: len(items_endpoint.items) == 100)
    assert audio_endpoint.saw_open and items_endpoint.saw_open
    assert [item.kind for item in audio_endpoint.items] == ["audio"] * 100
    assert all(item.signal is None for item in audio_endpoint.items)
    assert [item.audio.samples_f32le for item in audio_endpoint.items] == [ramp(i).tobytes() for i in range(100)]
    assert [item.kind for item in items_endpoint.items] == ["signal"] * 100
    assert [item.signal.bytes for item in items_endpoint.items] == [f"item-{i}".encode() for i in range(1, 101)]

    result = getattr(running, end)()
    closing = [entry for entry in factory.log if entry[0] in ("request_shutdown", "join_and_finalize")]
    # Each running object is asked to shut down in the session's mode, then joined once.
    assert closing[0] == ("request_shutdown", mode) and closing[-1] == ("join_and_finalize",)
    assert {entry for entry in closing if entry[0] == "request_shutdown"} == {("request_shutdown", mode)}
    assert closing.count(("join_and_finalize",)) == 2
    audio_route = [route for route in result.metrics.routes if route.endpoint_id == endpoint.id]
    assert [(r.endpoint_frames_received_total, r.endpoint_frames_delivered_total, r.endpoint_frames_dropped_total,
             r.endpoint_discontinuities_total, r.endpoint_failures_total) for r in audio_route] == [(100, 7, 1, 2, 0)]
    assert not any(entry[0] == "cancel_preparation" for entry in factory.log)


# ---- what an endpoint leaves in its inputs ----

TEXT = _SignalSpec("text", "utf8")


class Counting:
    """A typed source that emits `limit` numbered texts as fast as its route takes them, counting
    each, and ends."""

    def __init__(self, limit):
        self.limit, self.emitted = limit, 0

    def prepare(self, context):
        pass

    def next(self, cancellation):
        if cancellation.cancelled or self.emitted == self.limit:
            return None
        self.emitted += 1
        return _SourceEmission.text("out", f"item-{self.emitted}", TEXT)

    def close(self):
        pass


class CountingFactory:
    def __init__(self, limit):
        self.source = Counting(limit)

    def validate_config(self, config):
        pass

    def create(self, config):
        return self.source


class SlowReader:
    """Takes 5 ms an item on its own thread: two while the session runs, then none until it is asked
    to shut down (so that items are queued when the stop comes). `drains`: on a "drain" it reads
    until its inputs are abandoned and empty, and leaves at once on "abort"; otherwise (the pattern
    the documentation once showed) it leaves at any shutdown request."""

    def __init__(self, inputs, gate, drains):
        self.inputs, self.gate, self.drains = inputs, gate, drains
        self.mode, self.texts = None, []
        self.thread = threading.Thread(target=self.consume)
        self.thread.start()

    def consume(self):
        while not self.gate.is_open:
            if self.mode is not None:
                return
            time.sleep(0.001)
        while self.mode != "abort" and (self.drains or self.mode is None):
            if self.mode is None and len(self.texts) == 2:
                time.sleep(0.001)
                continue
            ended = self.mode == "drain" and all(port.receiver.is_abandoned() for port in self.inputs)
            items = [port.receiver.try_recv() for port in self.inputs]
            for item in filter(None, items):
                self.texts.append(item.signal.text)
                time.sleep(0.005)
            if not any(items):
                if ended:
                    return
                time.sleep(0.001)

    def request_shutdown(self, mode):
        self.mode = mode

    def join_and_finalize(self):
        self.thread.join()
        return Counters(len(self.texts), len(self.texts), 0, 0, 0)


class SlowReaderFactory(Factory):
    def __init__(self, drains):
        self.drains, self.running = drains, None

    def preparation_group(self, session_id, configuration):
        return None

    def prepare(self, inputs):
        factory = self

        class Prepared:
            def start(self, gate):
                factory.running = SlowReader(inputs, gate, factory.drains)
                return factory.running

            def cancel_preparation(self):
                pass

        return Prepared()


@pytest.mark.parametrize("drains", [False, True], ids=["leaves-at-shutdown", "drains"])
def test_what_an_endpoint_leaves_in_its_input_is_dropped_on_its_route(drains):
    session = Session()
    sources = CountingFactory(limit=6)
    outputs = [_PortSpec("out", "output", TEXT, _MediaCaps("text"), "one", True)]
    session.register_source_provider(_SourceManifest("io.example.source.counting.v1", outputs), sources)
    items = session.source("io.example.source.counting.v1", {}).output("out")
    factory = SlowReaderFactory(drains)
    registered = session.register_endpoint_provider(
        manifest(inputs=[_PortSpec("items", "input", TEXT, _MediaCaps("text"), "one", True)]), factory)
    endpoint = session.declare_registered_endpoint(registered, {}, ITEMS_ROUTE)
    items.send_to(endpoint, "items")
    running = session.start()
    wait_until(lambda: sources.source.emitted == 6)
    time.sleep(0.05)
    result = running.stop()

    emitted, texts = sources.source.emitted, factory.running.texts
    assert texts == [f"item-{i}" for i in range(1, len(texts) + 1)]
    [route] = [route for route in result.metrics.derived_routes if route.endpoint_id == endpoint.id]
    if drains:
        assert len(texts) == emitted
        assert route.output.dropped_total == 0
        assert (result.success, result.session_state) == (True, "stopped")
        return
    left = emitted - len(texts)
    assert left > 0, "the endpoint left nothing behind"
    assert route.output.dropped_total == left
    assert (result.success, result.session_state) == (False, "failed")
    [failure] = [f for f in result.terminal_event.failures() if f.operation == "deliver_route"]
    assert (failure.route_id, failure.endpoint_id, failure.stage) == (route.route_id, endpoint.id, "finalize-endpoint")
    assert f"dropped {left} of" in failure.error_class, failure.error_class


# ---- failures ----

class Failure(Exception):
    pass


def failure(**attributes):
    error = Failure("it broke")
    for name, value in attributes.items():
        setattr(error, name, value)
    return error


def raised_at(function):
    """ " (raised at file:line)" for the line of `function` that raises."""
    lines, first = inspect.getsourcelines(function)
    return f" (raised at {__file__}:{first + next(i for i, line in enumerate(lines) if 'raise ' in line)})"


@pytest.mark.parametrize("fail, attributes, code, text", [
    pytest.param("prepare", {}, "session.endpoint_prepare_failed",
                 "endpoint Prepare failed: Failure: it broke" + raised_at(EndpointFactory.prepare), id="prepare-plain"),
    pytest.param("prepare", dict(stage="start", retryability="retry-after-reconfiguration", code="my.code",
                                 message="m"), "session.endpoint_prepare_failed", "endpoint Start failed: m",
                 id="prepare-chooses-its-stage"),
    pytest.param("prepare", dict(stage=3, message=""), "session.endpoint_prepare_failed", "endpoint Prepare failed: ",
                 id="prepare-empty-message"),
    pytest.param("start", dict(stage="bogus"), "session.endpoint_start_failed",
                 "endpoint Start failed: Failure: it broke" + raised_at(PreparedEndpoint.start), id="start"),
])
def test_a_raising_preparation_or_start_fails_the_start(fail, attributes, code, text):
    factory = EndpointFactory(fail=fail, error=failure(**attributes))
    session, _ = audio_session(factory)
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert str(raised.value).startswith(f"[{code}] ")
    assert str(raised.value).endswith(text)
    cancelled = [entry for entry in factory.log if entry[0] == "cancel_preparation"]
    # A prepared object whose start raised is cancelled once, the same object.
    assert cancelled == ([("cancel_preparation", factory.prepared[0])] if fail == "start" else [])


def stopped_failures(factory):
    session, _ = audio_session(factory)
    result = session.start().stop()
    failures = [f for event in result.remaining_events() if event.kind == "endpoint-failure" for f in event.failures()]
    routes = [(r.endpoint_frames_received_total, r.endpoint_frames_delivered_total, r.endpoint_frames_dropped_total,
               r.endpoint_discontinuities_total, r.endpoint_failures_total) for r in result.metrics.routes]
    return result, failures, routes


class ObservationsMethod:
    def observations(self):
        return Counters(1, 2, 3, 4, 5)


class ObservationsAttribute:
    observations = Counters(6, 7, 8, 9, 10)


def raising_join(running):
    raise failure(code=" ", retryability="retryable", message="joined badly")


@pytest.mark.parametrize("result, counters, failed", [
    pytest.param(Counters(1, 2, 3, 4, 5), (1, 2, 3, 4, 5), None, id="attributes"),
    pytest.param(ObservationsMethod(), (1, 2, 3, 4, 5), None, id="observations-method"),
    pytest.param(ObservationsAttribute(), (6, 7, 8, 9, 10), None, id="observations-attribute"),
    pytest.param(None, (0,) * 5, ("AttributeError: 'NoneType' object has no attribute 'frames_received_total'",
                                  "python.endpoint_exception", None), id="none"),
    pytest.param(Counters(1, 2, -3, 4, 5), (0,) * 5, ("OverflowError: ", "python.endpoint_exception", None),
                 id="negative"),
    pytest.param(raising_join, (0,) * 5, ("joined badly", "python.endpoint_exception", "retryable"), id="raises"),
])
def test_join_and_finalize_results(result, counters, failed):
    factory = EndpointFactory(result=result)
    stop, failures, routes = stopped_failures(factory)
    assert routes == [counters]
    if failed is None:
        assert stop.success and failures == []
        return
    message, code, retryability = failed
    assert not stop.success
    assert [(f.stage, f.error_code, f.retryability) for f in failures] == [("join-finalize", code, retryability)]
    assert failures[0].message.startswith(message)


def test_a_raising_shutdown_request_is_a_request_stop_failure():
    class Refusing(RunningEndpoint):
        def request_shutdown(self, mode):
            super().request_shutdown(mode)
            raise failure(code="my.code", message="x" * 5000 + "\u00e9")

    factory = EndpointFactory()
    session, _ = audio_session(factory)
    running = session.start()
    factory.running[0].__class__ = Refusing
    result = running.stop()
    failures = [f for event in result.remaining_events() if event.kind == "endpoint-failure" for f in event.failures()]
    assert [(f.stage, f.error_code) for f in failures] == [("request-stop", "my.code")]
    assert failures[0].message == "x" * 4096


@pytest.mark.parametrize("group, text", [
    pytest.param("  ", "endpoint Prepare failed: Endpoint preparation group cannot be empty", id="blank"),
    pytest.param(3, "endpoint Prepare failed: TypeError: must be str, not int", id="int"),
])
def test_a_bad_preparation_group_fails_the_start(group, text):
    session, _ = audio_session(EndpointFactory(group=group))
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert str(raised.value).startswith("[session.endpoint_prepare_failed] ")
    assert str(raised.value).endswith(text)


def test_named_groups_prepare_their_inputs_together_in_port_order():
    factory = EndpointFactory(group=" g ")
    session = Session(frame_duration_ms=10)
    first, second = session.audio_input(48000, 1), session.audio_input(48000, 1)
    inputs = [audio_port("zeta"), audio_port("alpha")]
    registered = session.register_endpoint_provider(manifest(inputs=inputs), factory)
    endpoint = session.declare_registered_endpoint(registered, {}, _RouteSettings.realtime_audio())
    second.output.send_to(endpoint, "alpha")
    first.output.send_to(endpoint, "zeta")
    session.start().stop()
    assert [entry for entry in factory.log if entry[0] == "prepare"] == [("prepare", ["zeta", "alpha"])]


class RefusingFactory(Factory):
    def validate_configuration(self, configuration):
        raise ValueError(f"bad model {configuration['model']}")


@pytest.mark.parametrize("factory, reason", [
    pytest.param(RefusingFactory(), "ValueError: bad model huge" + raised_at(RefusingFactory.validate_configuration),
                 id="raises"),
    pytest.param(object(), "AttributeError: 'object' object has no attribute 'validate_configuration'", id="missing"),
])
def test_a_refused_configuration_fails_the_compilation(factory, reason):
    session, _ = audio_session(factory, {"model": "huge"})
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert str(raised.value).startswith("[session.compile_failed] ")
    assert str(raised.value).endswith(f"invalid config '<configuration>': {reason}")


# ---- receivers ----

def test_receivers_of_a_running_and_a_stopped_session():
    factory = EndpointFactory()
    session = Session(frame_duration_ms=10)
    session.load_native_extension_library(LIBRARY)
    inp = session.audio_input(48000, 1)
    registered = session.register_endpoint_provider(manifest(inputs=[audio_port(), item_port()]), factory)
    endpoint = session.declare_registered_endpoint(registered, {}, ITEMS_ROUTE)
    inp.output.send_to(endpoint, "audio")
    items = session.source(SOURCE_ID, {}).output("out")
    items.send_to(endpoint, "items")
    items.send(session.endpoint(_EndpointDescriptor(COLLECT_ID, COLLECT_ID, [], ITEMS_ROUTE)))
    running = session.start()
    by_port = {port.port_name: port.receiver for port in factory.inputs}
    assert by_port["audio"].is_abandoned() is False
    for receiver in by_port.values():
        assert receiver.mark_discontinuity() is None and receiver.mark_worker_failure() is None
    route = {r.endpoint_id: r for r in running.metrics().routes}[endpoint.id]
    assert (route.manually_reported_discontinuities_total, route.discontinuities_total, route.worker_failures_total) == (1, 1, 1)
    result = running.stop()
    assert all(receiver.is_abandoned() for receiver in by_port.values())
    assert by_port["audio"].try_recv() is None
    del result


# ---- references and threads ----

def run_and_drop(frames=3):
    factory = EndpointFactory()
    session, inp = audio_session(factory)
    running = session.start()
    for index in range(frames):
        write(inp, ramp(index))
    wait_until(lambda: factory.running and factory.running[0].saw_open)
    running.stop()
    references = [weakref.ref(factory), weakref.ref(factory.prepared[0]), weakref.ref(factory.running[0])]
    del factory, session, inp, running
    gc.collect()
    return references


def threads_added_since(threads_before):
    """The threads running now that were not running before, by name and count."""
    return Counter(thread_names()) - threads_before


def test_stopped_sessions_release_their_python_endpoints_and_threads():
    # Only threads this session added count: one that was ending when the test began (the previous
    # test's timeout timer, cancelled but not yet gone) may end while it runs.
    threads_before = Counter(thread_names())
    references = run_and_drop()
    assert [reference() for reference in references] == [None, None, None]
    try:
        wait_until(lambda: not threads_added_since(threads_before), deadline_s=10)
    except AssertionError:
        pytest.fail(f"threads left behind by a stopped session: {dict(threads_added_since(threads_before))}")

    assert traced_growth(run_and_drop, 20, warm_up=3) < 512 * 1024


def test_a_factory_that_refers_to_its_session_is_collected_with_it():
    session = Session()
    factory = Factory()
    factory.session = session
    session.register_endpoint_provider(manifest(), factory)
    references = weakref.ref(session), weakref.ref(factory)
    del session, factory
    gc.collect()
    assert [reference() for reference in references] == [None, None]
