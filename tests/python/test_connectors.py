"""Connectors written in Python, run by a session on the simulated host: the per-item and batch
protocols end to end, what each callback's result and exception become, the context's members, the
observations, the threads callbacks run on, and what a connector holds on to."""

import _thread
import gc
import threading
import time
import weakref
from array import array

import pytest

from conftest import traced_growth, write_retrying as write, wait_until, thread_names
import tindervox._native as native
from tindervox._native import (ConnectorContext, ConnectorInputDescriptor, ConnectorItem, Session,
                               _ConnectorConfiguration, _ConnectorConfigurationSchema, _ConnectorManifest,
                               _RegisteredConnector, _RouteSettings)

FRAME = 480  # samples of a 10 ms mono frame at 48 kHz
WORKER = "tdv-connector-w"  # "tdv-connector-worker" as the kernel keeps it (15 bytes)
CLOSED = "[connector.context_closed] Connector context is no longer active"


def port():
    return native._PortSpec("in", "input", native._SignalSpec("pcm-audio"), native._MediaCaps("audio-pcm"), "one",
                            True)


def manifest(name="example", **kwargs):
    return _ConnectorManifest(f"com.example.{name}.v1", f"connector.{name}", "1.0", [port()],
                              _ConnectorConfigurationSchema(1, []), **kwargs)


def ramp(index):
    return array("f", [float(index * FRAME + i) for i in range(FRAME)])


def os_thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
        return comm.read().strip()


class Connector:
    """Records every call; `behaviour` may replace any callback's body."""

    def __init__(self, inputs, **behaviour):
        self.inputs = inputs
        self.behaviour = behaviour
        self.calls = []
        self.frames = []
        self.items = []
        self.batch_sizes = []
        self.thread_names = set()
        self.local = threading.local()
        self.local_seen = []
        self.context = None
        self.results = {}

    def _note(self, name, *args):
        self.calls.append(name)
        self.thread_names.add(os_thread_name())
        action = self.behaviour.get(name)
        return action(self, *args) if action else None

    def start(self, context):
        self.local.value = "set in start"
        self.context = context
        if "start" in self.behaviour:
            return self._note("start", context)
        self.calls.append("start")
        self.thread_names.add(os_thread_name())
        context.set_ready()

    def _take(self, item):
        self.items.append(item)
        self.frames.append(item.audio.samples_f32le)
        self.local_seen.append(getattr(self.local, "value", None))

    def deliver(self, item, context):
        self._take(item)
        return self._note("deliver", item, context)

    def deliver_batch(self, items, context):
        self.batch_sizes.append(len(items))
        for item in items:
            self._take(item)
        return self._note("deliver_batch", items, context)

    def idle(self, context):
        return self._note("idle", context)

    def shutdown(self, mode, context):
        self._note("shutdown", mode, context)
        self.calls[-1] = ("shutdown", mode)

    def cancel_preparation(self):
        return self._note("cancel_preparation")


class Factory:
    def __init__(self, **behaviour):
        self.behaviour = behaviour
        self.connectors = []
        self.groups = []

    def preparation_group(self, configuration):
        self.groups.append(configuration)
        return None

    def prepare(self, inputs):
        connector = Connector(inputs, **self.behaviour)
        if "idle_enabled" in self.behaviour:
            connector._tindervox_idle_enabled = self.behaviour["idle_enabled"]
        self.connectors.append(connector)
        return connector


def declare(session, inp, factory, batch=None, **manifest_kwargs):
    """Registers and declares one connector fed by `inp`; (registered, endpoint)."""
    name = f"c{len(session_names(session))}"
    session_names(session).append(name)
    if batch is None:
        registered = session.register_connector(manifest(name, **manifest_kwargs), factory)
    else:
        registered = session.register_connector_worker(manifest(name, **manifest_kwargs), factory, batch)
    endpoint = session.declare_connector(registered, _ConnectorConfiguration([]), _RouteSettings.realtime_audio())
    inp.output.send(endpoint)
    return registered, endpoint


_NAMES = weakref.WeakKeyDictionary()


def session_names(session):
    return _NAMES.setdefault(session, [])


def new_session():
    session = Session(frame_duration_ms=10)
    return session, session.audio_input(48000, 1)


def received(registered):
    runtimes = registered.observations()
    return runtimes[0].frames_received_total if runtimes else 0


def handled(registered):
    """Whether the one item written was counted delivered or dropped, or the connector failed."""
    runtimes = registered.observations()
    if not runtimes:
        return False
    r = runtimes[0]
    return r.frames_delivered_total + r.frames_dropped_total == 1 or r.connector.failures_total > 0


def endpoint_failures(result):
    return [(f.error_code, f.message) for f in result.terminal_event.failures() if f.kind == "endpoint"]


# ---- end to end ----

def test_both_bridges_receive_every_frame_in_order_then_drain():
    before = thread_names().count(WORKER)
    session, inp = new_session()
    per_item, batched = Factory(), Factory()
    item_registered, item_endpoint = declare(session, inp, per_item)
    batch_registered, batch_endpoint = declare(session, inp, batched, batch=4)
    assert item_registered.session_id == batch_registered.session_id == session.id

    running = session.start()
    wait_until(lambda: thread_names().count(WORKER) == before + 2)
    for index in range(100):
        write(inp, ramp(index))
        # One frame at a time, so that no realtime edge ever has to drop one.
        wait_until(lambda: received(item_registered) > index and received(batch_registered) > index)
    result = running.stop()
    assert result.success, endpoint_failures(result)

    for factory, endpoint in ((per_item, item_endpoint), (batched, batch_endpoint)):
        [connector] = factory.connectors
        assert [d.endpoint_id for d in connector.inputs] == [endpoint.id]
        assert connector.frames == [ramp(index).tobytes() for index in range(100)]
        assert {item.input.endpoint_id for item in connector.items} == {endpoint.id}
        assert {item.kind for item in connector.items} == {"audio"} and {item.signal for item in connector.items} == {None}
        assert connector.calls[0] == "start" and connector.calls[-1] == ("shutdown", "drain")
        assert set(connector.calls[1:-1]) == {"deliver_batch" if factory is batched else "deliver"}
        assert connector.local_seen == ["set in start"] * 100
        assert connector.thread_names == {WORKER}
        assert all(type(item) is ConnectorItem and type(item.input) is ConnectorInputDescriptor
                   for item in connector.items)

    batch_connector = batched.connectors[0]
    assert all(1 <= size <= 4 for size in batch_connector.batch_sizes)
    # The batch bridge makes one descriptor per input, at prepare; the per-item one a new one per item.
    assert {id(item.input) for item in batch_connector.items} == {id(batch_connector.inputs[0])}
    assert len({id(item.input) for item in per_item.connectors[0].items}) > 1

    for registered, endpoint in ((item_registered, item_endpoint), (batch_registered, batch_endpoint)):
        [runtime] = registered.observations()
        assert runtime.endpoint_ids == [endpoint.id]
        assert (runtime.frames_received_total, runtime.frames_delivered_total, runtime.frames_dropped_total) == (
            100, 100, 0)
        assert runtime.connector.last_error is None
        assert registered.observation(endpoint).failures_total == 0

    wait_until(lambda: thread_names().count(WORKER) == before)


def test_cancel_shuts_both_connectors_down_with_abort():
    session, inp = new_session()
    per_item, batched = Factory(), Factory()
    declare(session, inp, per_item)
    declare(session, inp, batched, batch=4)
    running = session.start()
    wait_until(lambda: all(f.connectors and f.connectors[0].calls for f in (per_item, batched)))
    running.cancel()
    for factory in (per_item, batched):
        assert factory.connectors[0].calls[0] == "start"
        assert factory.connectors[0].calls[-1] == ("shutdown", "abort")


# ---- what callbacks return and raise ----

def run_one_frame(factory, batch=None, **manifest_kwargs):
    """One frame through one connector; (registered, endpoint, stop result)."""
    session, inp = new_session()
    registered, endpoint = declare(session, inp, factory, batch=batch, **manifest_kwargs)
    running = session.start()
    write(inp, ramp(0))
    wait_until(lambda: handled(registered))
    return registered, endpoint, running.stop()


def returning(value):
    return lambda self, *args: value


# (what deliver returns, delivered, dropped, None or the last error's (code, stage, retryability, message start))
DELIVER_RESULTS = [
    pytest.param(None, 1, 0, None, id="None"),
    pytest.param("delivered", 1, 0, None, id="delivered"),
    pytest.param("dropped", 0, 1, None, id="dropped"),
    pytest.param("Delivered", 0, 0, ("python.invalid_delivery_outcome", "delivery", "never",
                                     "Python Connector deliver() must return 'delivered', 'dropped', or None"),
                 id="Delivered"),
    pytest.param(3, 0, 0, ("python.exception", "delivery", "never", "TypeError: "), id="int"),
]


@pytest.mark.parametrize("value, delivered, dropped, error", DELIVER_RESULTS)
def test_deliver_results(value, delivered, dropped, error):
    registered, endpoint, result = run_one_frame(Factory(deliver=returning(value)))
    [runtime] = registered.observations()
    assert (runtime.frames_received_total, runtime.frames_delivered_total, runtime.frames_dropped_total) == (
        1, delivered, dropped)
    last = registered.observation(endpoint).last_error
    if error is None:
        assert last is None and result.success
    else:
        assert (last.code, last.stage, last.retryability) == error[:3]
        assert last.message.startswith(error[3])
        assert endpoint_failures(result) == [(last.code, f"{last.code}: {last.message}")]


# (deliver_batch's result for a batch of one, delivered, dropped, None or the last error's code)
BATCH_RESULTS = [
    pytest.param(None, 1, 0, None, id="None"),
    pytest.param("dropped", 0, 1, None, id="dropped"),
    pytest.param(["dropped"], 0, 1, None, id="list"),
    pytest.param(("delivered",), 1, 0, None, id="tuple"),
    pytest.param(["delivered", "delivered"], 0, 0, "python.invalid_batch_outcome_count", id="wrong-length"),
    pytest.param([None], 0, 0, "python.invalid_batch_outcome", id="None-inside"),
    pytest.param("Dropped", 0, 0, "python.invalid_batch_outcome", id="Dropped"),
    pytest.param(7, 0, 0, "python.invalid_batch_outcome", id="int"),
]


@pytest.mark.parametrize("value, delivered, dropped, code", BATCH_RESULTS)
def test_deliver_batch_results(value, delivered, dropped, code):
    registered, endpoint, result = run_one_frame(Factory(deliver_batch=returning(value)), batch=8)
    [runtime] = registered.observations()
    assert (runtime.frames_received_total, runtime.frames_delivered_total, runtime.frames_dropped_total) == (
        1, delivered, dropped)
    last = registered.observation(endpoint).last_error
    assert (last and (last.code, last.stage, last.retryability)) == (code and (code, "delivery", "never"))


class Raised(Exception):
    pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raising(exception_type, *args, **attributes):
    def body(self, *_):
        error = exception_type(*args)
        for name, value in attributes.items():
            setattr(error, name, value)
        raise error
    return body


# Where `raising` raises: a message made of the exception's display text ends with it.
RAISED_AT = f" (raised at {__file__}:{raising.__code__.co_firstlineno + 5})"

# (callback raising, the expected (code, stage, retryability, message))
EXCEPTIONS = [
    pytest.param(raising(Raised, "x", code="sink.refused", stage="readiness", retryability="retryable",
                         message="peer refused"),
                 ("sink.refused", "readiness", "retryable", "peer refused"), id="all-attributes"),
    pytest.param(raising(Raised, "x", code="Sink.Refused", stage="shutdown", retryability="retry-after-reconfiguration",
                         message="m"),
                 ("python.exception", "shutdown", "retry-after-reconfiguration", "m"), id="upper-case-code"),
    pytest.param(raising(Raised, "x", code="sink.refused", message="   "),
                 ("python.exception", "delivery", "never", "Python Connector failed"), id="blank-message"),
    pytest.param(raising(Raised, "x", stage="Delivery", retryability=1, code=5),
                 ("python.exception", "delivery", "never", "Raised: x" + RAISED_AT), id="unusable-attributes"),
    pytest.param(raising(ValueError, "bad \udc80 text"), ("python.exception", "delivery", "never",
                                                          "ValueError: bad \ufffd text" + RAISED_AT), id="lone-surrogate"),
    pytest.param(raising(BadStr),
                 ("python.exception", "delivery", "never", "BadStr: <exception str() failed>" + RAISED_AT),
                 id="str-raises"),
    pytest.param(raising(SystemExit, 3), ("python.exception", "delivery", "never", "SystemExit: 3" + RAISED_AT),
                 id="SystemExit"),
]


@pytest.mark.parametrize("body, expected", EXCEPTIONS)
def test_exceptions_become_connector_errors(body, expected):
    registered, endpoint, result = run_one_frame(Factory(deliver=body))
    last = registered.observation(endpoint).last_error
    assert (last.code, last.stage, last.retryability, last.message) == expected
    assert endpoint_failures(result) == [(expected[0], f"{expected[0]}: {expected[3]}")]
    assert not result.success


def test_a_long_message_is_cut_on_a_character_boundary():
    text = "a" * 4095 + "é" + "b" * 903  # 5000 bytes; byte 4096 is inside "é"
    registered, endpoint, _ = run_one_frame(Factory(deliver=raising(Raised, message=text)))
    assert registered.observation(endpoint).last_error.message == "a" * 4095


# ---- idle ----

@pytest.mark.parametrize("batch", [None, 4], ids=["per-item", "batch"])
@pytest.mark.parametrize("flag, called", [(True, True), (1, False), ("missing", False)], ids=["True", "1", "missing"])
def test_idle_is_called_only_when_enabled_by_a_bool(batch, flag, called):
    behaviour = {} if flag == "missing" else {"idle_enabled": flag}
    factory = Factory(**behaviour)
    session, inp = new_session()
    declare(session, inp, factory, batch=batch)
    running = session.start()
    wait_until(lambda: factory.connectors and factory.connectors[0].calls)
    time.sleep(0.1)
    running.stop()
    assert ("idle" in factory.connectors[0].calls) is called


# ---- the context ----

def test_a_kept_context_is_closed_after_stop():
    factory = Factory()
    session, inp = new_session()
    declare(session, inp, factory, batch=2)
    running = session.start()
    wait_until(lambda: factory.connectors and factory.connectors[0].context is not None)
    context = factory.connectors[0].context
    assert type(context) is ConnectorContext
    assert (context.stop_requested, context.shutdown_mode) == (False, None)
    running.stop()
    for member in (context.set_ready, context.set_healthy, context.set_connected, context.record_retry,
                   lambda: context.set_not_ready(None), lambda: context.set_degraded("x"),
                   lambda: context.stop_requested, lambda: context.shutdown_mode):
        with pytest.raises(RuntimeError) as raised:
            member()
        assert str(raised.value) == CLOSED


def context_calls(self, context):
    """Runs the context's members in start and keeps what each returned or raised."""
    def outcome(call):
        try:
            return call()
        except Exception as error:  # noqa: BLE001 - the outcome is the point
            return (type(error).__name__, str(error))

    self.results = {
        "ready": outcome(context.set_ready),
        "ready again": outcome(context.set_ready),
        "not ready None": outcome(lambda: context.set_not_ready(None)),
        "not ready 5": outcome(lambda: context.set_not_ready(5)),
        "degraded None": outcome(lambda: context.set_degraded(None)),
        "degraded blank": outcome(lambda: context.set_degraded("  ")),
        "degraded long": outcome(lambda: context.set_degraded("a" * 161)),
        "degraded Bad": outcome(lambda: context.set_degraded("Bad")),
        "degraded": outcome(lambda: context.set_degraded("link.slow")),
        "healthy": outcome(context.set_healthy),
        "reconnecting": outcome(lambda: context.set_reconnecting("link.lost")),
        "connected": outcome(context.set_connected),
        "retry": outcome(context.record_retry),
        "after": outcome(context.set_ready),
    }
    self.status = None


def test_context_members_and_reason_codes():
    factory = Factory(start=context_calls)
    session, inp = new_session()
    registered, endpoint = declare(session, inp, factory, batch=2)
    running = session.start()
    wait_until(lambda: factory.connectors and factory.connectors[0].results)
    observed = registered.observation(endpoint)
    running.stop()
    results = factory.connectors[0].results
    assert results == {
        "ready": True,
        "ready again": False,
        "not ready None": True,
        "not ready 5": ("TypeError", "argument 'reason_code': must be str or None, not int"),
        "degraded None": ("TypeError", "argument 'reason_code': must be str, not NoneType"),
        "degraded blank": ("ValueError", "connector error code cannot be empty"),
        "degraded long": ("ValueError", "connector error code exceeds the byte limit"),
        "degraded Bad": ("ValueError", "connector error code contains an invalid character"),
        "degraded": True,
        "healthy": True,
        "reconnecting": True,
        "connected": True,
        "retry": None,
        "after": True,
    }
    assert observed.retry_attempts_total == 1 and observed.reconnects_total == 1
    status = observed.service_status
    assert (status.delivery_readiness, status.health, status.recovery, status.accepts_delivery) == (
        "ready", "healthy", "idle", True)
    assert status.revision == observed.status_transitions_total > 0


def test_reconnecting_makes_the_connector_not_ready():
    def reconnect(self, context):
        context.set_ready()
        context.set_degraded("link.slow")
        context.set_reconnecting("link.lost")
        self.results = {"done": True}

    factory = Factory(start=reconnect)
    session, inp = new_session()
    registered, endpoint = declare(session, inp, factory)
    running = session.start()
    wait_until(lambda: factory.connectors and factory.connectors[0].results)
    status = registered.observation(endpoint).service_status
    running.cancel()
    assert (status.delivery_readiness, status.health, status.recovery, status.accepts_delivery) == (
        "not-ready", "degraded", "reconnecting", False)
    assert (status.health_reason_code, status.recovery_reason_code) == ("link.slow", "link.lost")


# ---- registration and observation ----

@pytest.mark.parametrize("limit", [0, 1025])
def test_the_batch_limit_is_checked_before_the_manifest(limit):
    with pytest.raises(ValueError) as raised:
        Session().register_connector_worker(object(), Factory(), limit)
    assert str(raised.value) == "[connector.invalid_contract] maximum_batch_items must be between 1 and 1024"


def test_registration_and_declaration_refusals():
    session = Session()
    assert type(session.register_connector_worker(manifest("big"), Factory(), 1024)) is _RegisteredConnector
    with pytest.raises(RuntimeError) as raised:
        session.register_connector_worker(manifest("big"), Factory(), 1)
    assert str(raised.value).startswith("[connector.registration_failed] ")
    with pytest.raises(ValueError) as raised:
        session.register_connector(manifest("big"), Factory())
    assert str(raised.value).startswith("[connector.registration_failed] ")
    with pytest.raises(TypeError):
        session.register_connector(object(), Factory())
    registered = session.register_connector(manifest("small"), Factory())
    with pytest.raises(TypeError):
        session.declare_connector(registered, _ConnectorConfiguration([]), None)
    with pytest.raises(ValueError) as raised:
        Session().declare_connector(registered, _ConnectorConfiguration([]), _RouteSettings.realtime_audio())
    assert str(raised.value).startswith("[connector.declaration_failed] connector is registered to Session ")


def test_observations_before_start_and_of_another_session():
    session, inp = new_session()
    registered, endpoint = declare(session, inp, Factory())
    assert registered.observation(endpoint) is None
    assert registered.observations() == []
    other, other_input = new_session()
    _, foreign = declare(other, other_input, Factory())
    with pytest.raises(ValueError) as raised:
        registered.observation(foreign)
    assert str(raised.value) == (f"[connector.observation_lookup_failed] connector is registered to Session "
                                 f"SessionId({session.id}), not Session SessionId({other.id})")
    with pytest.raises(TypeError):
        registered.observation(None)


def test_a_connector_that_never_becomes_ready_is_aborted():
    factory = Factory(start=lambda self, context: None)
    session, inp = new_session()
    registered, endpoint = declare(session, inp, factory, batch=2, startup_timeout_ms=200, probe_interval_ms=50)
    running = session.start()
    wait_until(lambda: factory.connectors and ("shutdown", "abort") in factory.connectors[0].calls)
    result = running.stop()
    assert [code for code, _ in endpoint_failures(result)] == ["core.readiness_timeout"]
    assert registered.observation(endpoint).last_error.code == "core.readiness_timeout"


# ---- threads and the interpreter lock ----

def test_ctrl_c_in_prepare_fails_the_start():
    before = thread_names().count(WORKER)

    class Slow(Factory):
        def prepare(self, inputs):
            threading.Timer(0.05, _thread.interrupt_main).start()
            for _ in range(200):
                time.sleep(0.005)
            return super().prepare(inputs)

    session, inp = new_session()
    declare(session, inp, Slow(), batch=2)
    with pytest.raises(KeyboardInterrupt):
        session.start()
    assert thread_names().count(WORKER) == before


def test_the_lock_is_free_while_connectors_idle():
    session, inp = new_session()
    per_item, batched = Factory(idle_enabled=True), Factory(idle_enabled=True)
    declare(session, inp, per_item)
    declare(session, inp, batched, batch=4)
    running = session.start()
    wait_until(lambda: all(f.connectors and "idle" in f.connectors[0].calls for f in (per_item, batched)))
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.3)
    stop.set()
    counter.join()
    running.stop()
    assert counted[0] > 1000


# ---- references ----

def test_a_factory_holding_its_session_is_collected():
    for keep in ("attribute", "closure"):
        session, inp = new_session()
        factory = Factory()
        if keep == "attribute":
            factory.session = session
        else:
            factory.preparation_group = lambda configuration: session and None
        declare(session, inp, factory)
        session_ref, factory_ref = weakref.ref(session), weakref.ref(factory)
        del session, inp, factory
        gc.collect()
        assert session_ref() is None and factory_ref() is None, keep


def test_a_connector_holding_its_running_session_is_collected_after_stop():
    factory = Factory()
    session, inp = new_session()
    declare(session, inp, factory, batch=2)
    running = session.start()
    wait_until(lambda: factory.connectors and factory.connectors[0].calls)
    factory.connectors[0].running = running
    running_ref, connector_ref = weakref.ref(running), weakref.ref(factory.connectors[0])
    running.stop()
    del running, factory, session, inp
    gc.collect()
    assert running_ref() is None and connector_ref() is None


def test_sessions_with_connectors_do_not_leak():
    def one_session():
        session, inp = new_session()
        per_item, batched = Factory(), Factory()
        registered, _ = declare(session, inp, per_item)
        declare(session, inp, batched, batch=4)
        running = session.start()
        write(inp, ramp(0))
        wait_until(lambda: received(registered) == 1)
        running.stop()

    assert traced_growth(one_session, 20, warm_up=3) < 512 * 1024


# ---- preparation groups ----

class Grouped(Factory):
    def __init__(self, group):
        super().__init__()
        self.group = group
        self.prepared = []

    def preparation_group(self, configuration):
        self.groups.append(configuration)
        return self.group

    def prepare(self, inputs):
        self.prepared.append([descriptor.endpoint_id for descriptor in inputs])
        return super().prepare(inputs)


@pytest.mark.parametrize("batch", [None, 4], ids=["per-item", "batch"])
def test_two_endpoints_of_one_group_are_prepared_and_observed_together(batch):
    factory = Grouped(" shared ")
    session, inp = new_session()
    registered = (session.register_connector(manifest("grouped"), factory) if batch is None
                  else session.register_connector_worker(manifest("grouped"), factory, batch))
    endpoints = []
    for _ in range(2):
        endpoint = session.declare_connector(registered, _ConnectorConfiguration([]), _RouteSettings.realtime_audio())
        inp.output.send(endpoint)
        endpoints.append(endpoint)
    running = session.start()
    wait_until(lambda: factory.connectors and factory.connectors[0].calls)
    running.stop()
    assert factory.groups == [{}, {}]
    assert factory.prepared == [[endpoint.id for endpoint in endpoints]]
    [runtime] = registered.observations()
    assert sorted(runtime.endpoint_ids) == sorted(endpoint.id for endpoint in endpoints)


@pytest.mark.parametrize("batch, message", [
    (None, "ValueError: [connector.invalid_preparation_group] Connector preparation group cannot be empty"),
    (4, "ValueError: Connector preparation group cannot be empty"),
], ids=["per-item", "batch"])
def test_a_blank_group_fails_the_start(batch, message):
    session, inp = new_session()
    declare(session, inp, Grouped("  "), batch=batch)
    with pytest.raises(RuntimeError) as raised:
        session.start()
    assert f"python.exception: {message}" in str(raised.value)
