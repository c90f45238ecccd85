"""Bus subscriptions declared on a Session: ids, the values read back and the refusals, for both
subscription methods over streams the Session's own declarations give."""

import gc
import weakref

import pytest

from tindervox._native import BusSubscription, Session, _RouteSettings, _SignalSpec

MEDIA = "[graph.invalid_contract] BusSubscription edge media does not support its SignalSpec"
FOREIGN = "[session.invalid_route] BusSubscription stream belongs to a different Session"


def derived_stream(session):
    return session.operator("x.op", []).output("out")


def source_output(session):
    # A default session runs 20 ms frames.
    return session.audio_input(48000, 1, frame_samples_per_channel=960).output


METHODS = [
    pytest.param("subscribe_derived", derived_stream, id="derived"),
    pytest.param("subscribe_source_output", source_output, id="source-output"),
]


def text():
    return _SignalSpec("text", format="utf8")


@pytest.mark.parametrize("method, stream_of", METHODS)
def test_subscriptions_are_numbered_and_read_back_new_values(method, stream_of):
    session = Session()
    stream = stream_of(session)
    first = getattr(session, method)(stream, text(), _RouteSettings.bounded_async())
    second = getattr(session, method)(stream=stream, signal=text(), route_settings=_RouteSettings.bounded_async())
    assert isinstance(first, BusSubscription)
    assert (first.id, second.id) == (1, 2)
    assert first.session_id == session.id
    assert first.signal is not first.signal and first.signal.kind == "text"
    assert first.route_settings is not first.route_settings


@pytest.mark.parametrize("method, stream_of", METHODS)
def test_subscription_refusals(method, stream_of):
    session = Session()
    stream = stream_of(session)
    subscribe = getattr(session, method)
    with pytest.raises(ValueError) as media:
        subscribe(stream, text(), _RouteSettings.realtime_audio())
    assert media.value.args == (MEDIA,)
    with pytest.raises(ValueError) as foreign:
        subscribe(stream_of(Session()), text(), _RouteSettings.bounded_async())
    assert foreign.value.args == (FOREIGN,)
    with pytest.raises(TypeError):
        subscribe(stream, text(), None)


@pytest.mark.parametrize("method, stream_of", METHODS)
def test_a_dropped_subscriptions_weak_reference_dies(method, stream_of):
    session = Session()
    subscription = getattr(session, method)(stream_of(session), text(), _RouteSettings.bounded_async())
    reference = weakref.ref(subscription)
    del subscription
    gc.collect()
    assert reference() is None


def test_subscription_classes_have_no_constructor():
    with pytest.raises(TypeError):
        BusSubscription()
