"""Capture selectors, discovery over the simulated host, authorization before opening, the platform's
microphone and application-capture state, and the permission lifecycle."""

import ctypes
import inspect
import json
import threading
import types

import pytest

from conftest import host_command as command, traced_growth

import tindervox._native as native
from tindervox._native import (CaptureAuthorizationSnapshot, CapturePermissionLifecycle,
                               CapturePermissionTransition, DiscoveredSource, Source)


@pytest.fixture
def host(vhost):
    """The simulated host, empty before and after the test."""
    command(vhost, cmd="reset")
    yield lambda **fields: command(vhost, **fields)
    command(vhost, cmd="reset")


def source_id(platform, kind, key):
    """FNV-1a 64 over platform, NUL, kind, NUL, key."""
    value = 0xcbf29ce484222325
    for byte in b"\0".join(part.encode() for part in (platform, kind, key)):
        value = ((value ^ byte) * 0x100000001b3) % 2**64
    return value


def coded(code, message):
    return f"[{code}] {message}"


def getters(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, types.GetSetDescriptorType)]


# ---- selectors

SELECTOR = "session.invalid_selector"
PLATFORM = coded(SELECTOR, "platform must be macos, windows, linux, ios, android, web, or unknown")
PROCESS_ID = coded(SELECTOR, "application process ID must be non-zero")
STABLE_ID = coded(SELECTOR, "application stable ID must not be empty")

# (method, positional arguments, keyword arguments, exception or None, message)
SELECTOR_CASES = [
    pytest.param("application", ("  ",), {}, ValueError, coded(SELECTOR, "application name must not be empty"),
                 id="name-blank"),
    pytest.param("application", (" a ",), {}, None, None, id="name-with-blanks"),
    pytest.param("application", (), {"name": 5}, TypeError, "argument 'name': must be str, not int", id="name-int"),
    pytest.param("application", (), {}, TypeError, "application() missing required argument 'name'",
                 id="name-missing"),
    pytest.param("application", ("a", "b"), {}, TypeError,
                 "application() takes at most 1 positional argument (2 given)", id="name-twice"),
    pytest.param("application_bundle_id", (" \t",), {}, ValueError,
                 coded(SELECTOR, "application bundle ID must not be empty"), id="bundle-blank"),
    pytest.param("application_bundle_id", (), {"bundle_id": "com.example.music"}, None, None, id="bundle"),
    pytest.param("application_process_id", (0,), {}, ValueError, PROCESS_ID, id="pid-0"),
    pytest.param("application_process_id", (-1,), {}, OverflowError,
                 "[argument.out_of_range] argument 'process_id': must be from 0 to 4294967295, not -1",
                 id="pid--1"),
    pytest.param("application_process_id", (2**32,), {}, OverflowError,
                 "[argument.out_of_range] argument 'process_id': must be from 0 to 4294967295, not 4294967296", id="pid-2**32"),
    pytest.param("application_process_id", (2**32 - 1,), {}, None, None, id="pid-max"),
    pytest.param("application_stable_id", (" MacOS ", "key"), {}, None, None, id="stable-macos-mixed-case"),
    pytest.param("application_stable_id", (), {"platform": "mac", "stable_key": "key"}, ValueError, PLATFORM,
                 id="stable-mac"),
    pytest.param("application_stable_id", ("", "key"), {}, ValueError, PLATFORM, id="stable-platform-empty"),
    pytest.param("application_stable_id", ("mac", " "), {}, ValueError, STABLE_ID, id="stable-key-before-platform"),
    pytest.param("application_stable_id", (1, "key"), {}, TypeError, "argument 'platform': must be str, not int",
                 id="stable-platform-int"),
    pytest.param("application_process_instance", (0, "mac", " "), {}, ValueError, PROCESS_ID,
                 id="instance-all-bad-pid-first"),
    pytest.param("application_process_instance", (7, "mac", " "), {}, ValueError, STABLE_ID,
                 id="instance-key-before-platform"),
    pytest.param("application_process_instance", (7, "mac", "key"), {}, ValueError, PLATFORM,
                 id="instance-platform"),
    pytest.param("application_process_instance", (), {"process_id": 7, "platform": "Linux", "stable_key": "k"},
                 None, None, id="instance"),
    pytest.param("system_audio", (), {}, None, None, id="system-audio"),
    pytest.param("system_audio", (1,), {}, TypeError, "system_audio() takes no positional arguments",
                 id="system-audio-argument"),
    pytest.param("microphone_default", (), {}, None, None, id="microphone-default"),
    pytest.param("microphone_id", ("\n",), {}, ValueError, coded(SELECTOR, "microphone device ID must not be empty"),
                 id="device-blank"),
    pytest.param("microphone_id", (" BuiltInMic ",), {}, None, None, id="device"),
]


@pytest.mark.parametrize("method, args, kwargs, error, message", SELECTOR_CASES)
def test_selectors(method, args, kwargs, error, message):
    make = getattr(Source, method)
    if error is None:
        selector = make(*args, **kwargs)
        assert type(selector) is Source
        assert repr(selector).startswith("<tindervox._native.Source object at 0x")
        return
    with pytest.raises(error) as raised:
        make(*args, **kwargs)
    assert type(raised.value) is error
    assert raised.value.args == (message,)


def test_source_has_only_its_eight_static_methods_and_no_constructor():
    public = sorted(name for name in dir(Source) if not name.startswith("_"))
    assert public == sorted(["application", "application_bundle_id", "application_process_id",
                             "application_stable_id", "application_process_instance", "system_audio",
                             "microphone_default", "microphone_id"])
    assert str(inspect.signature(Source.application_process_instance)) == "(process_id, platform, stable_key)"
    with pytest.raises(TypeError, match="cannot create 'Source' instances"):
        Source()
    with pytest.raises(AttributeError):
        Source.system_audio().kind = 1


# ---- discovery

MIX = dict(platform="macos", kind="system-mix", stable_key="system:mix", name="System Mix", process_id=None,
           application_id=None, device_uid=None, state="available", sample_rate_hz=48000, channel_count=2,
           identity_strength="platform-stable-id", selector_persistence_scope="platform-identity",
           process_tree_scope="not-applicable")
DISCOVERED_ATTRIBUTES = ["platform", "kind", "stable_key", "source_id", "name", "process_id", "application_id",
                         "device_uid", "state", "sample_rate_hz", "channel_count", "identity_strength",
                         "selector_persistence_scope", "process_tree_scope"]


def row(source):
    return {name: getattr(source, name) for name in DISCOVERED_ATTRIBUTES}


def expected(**fields):
    fields["source_id"] = source_id(fields["platform"], fields["kind"], fields["stable_key"])
    return {name: fields[name] for name in DISCOVERED_ATTRIBUTES}


@pytest.fixture
def populated(host):
    """Two microphones, an application with a bundle id and one process known by its name only. Returns
    the expected discovery rows by name, in discovery order."""
    host(cmd="add_microphone", uid="mic-a", name="Built-in Microphone", input_device_id="BuiltInMic-UID",
         formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")])
    host(cmd="add_microphone", uid="mic-b", name="Another Mic",
         formats=[dict(sample_rate_hz=44100, channels=2, sample_format="i16")])
    music = host(cmd="add_process", bundle_id="com.example.music", application=dict(localized_name="Music"),
                 running_output=False)["pid"]
    helper = host(cmd="add_process", name="helper", running_output=False)["pid"]
    rows = {
        "mix": expected(**MIX),
        "mic-a": expected(platform="macos", kind="input-device", stable_key="BuiltInMic-UID",
                          name="Built-in Microphone", process_id=None, application_id=None,
                          device_uid="BuiltInMic-UID", state="available", sample_rate_hz=48000, channel_count=1,
                          identity_strength="stable-device-uid", selector_persistence_scope="device-identity",
                          process_tree_scope="not-applicable"),
        "mic-b": expected(platform="macos", kind="input-device", stable_key="input:mic-b", name="Another Mic",
                          process_id=None, application_id=None, device_uid="input:mic-b", state="available",
                          sample_rate_hz=44100, channel_count=2, identity_strength="stable-device-uid",
                          selector_persistence_scope="device-identity", process_tree_scope="not-applicable"),
        "music": expected(platform="macos", kind="application", stable_key="com.example.music", name="Music",
                          process_id=music, application_id="com.example.music", device_uid=None, state="silent",
                          sample_rate_hz=48000, channel_count=2, identity_strength="application-id-and-process-id",
                          selector_persistence_scope="application-identity",
                          process_tree_scope="application-identity"),
        "helper": expected(platform="macos", kind="application", stable_key=f"pid:{helper}", name="helper",
                           process_id=helper, application_id=None, device_uid=None, state="silent",
                           sample_rate_hz=48000, channel_count=2, identity_strength="process-id",
                           selector_persistence_scope="process-lifetime", process_tree_scope="selected-process-only"),
    }
    return types.SimpleNamespace(rows=rows, music=music, helper=helper)


def test_discovery_lists_every_source_in_order_with_every_attribute(populated):
    found = native.discover_sources()
    assert all(type(source) is DiscoveredSource for source in found)
    # The default microphone comes first among the devices; the rest by name.
    assert [row(source) for source in found] == [populated.rows[name]
                                                 for name in ("mix", "mic-a", "mic-b", "music", "helper")]
    assert getters(DiscoveredSource) == DISCOVERED_ATTRIBUTES


QUERIES = [
    pytest.param(("any",), {}, ["mix", "mic-a", "mic-b", "music", "helper"], id="any-by-position"),
    pytest.param((), {"query_kind": "application", "value": "MUSIC"}, ["music"], id="application-other-case"),
    pytest.param(("application", "example"), {}, ["music"], id="application-id-part"),
    pytest.param(("application", "HELP"), {}, ["helper"], id="application-name-part"),
    pytest.param(("application", "nothing"), {}, [], id="application-none"),
    pytest.param(("kind", "input-device"), {}, ["mic-a", "mic-b"], id="kind-input-device"),
    pytest.param(("kind", "system-mix"), {}, ["mix"], id="kind-system-mix"),
    pytest.param(("kind", "output-device"), {}, [], id="kind-output-device"),
    pytest.param(("stable-key", "com.example.music"), {}, ["music"], id="stable-key"),
    pytest.param(("stable-key", "COM.EXAMPLE.MUSIC"), {}, [], id="stable-key-other-case"),
    pytest.param(("stable-key", " com.example.music"), {}, [], id="stable-key-untrimmed"),
    pytest.param(("playing",), {}, [], id="playing-none-yet"),
]


@pytest.mark.parametrize("args, kwargs, names", QUERIES)
def test_discovery_queries(populated, args, kwargs, names):
    assert [row(source) for source in native.discover_sources(*args, **kwargs)] == [
        populated.rows[name] for name in names]


def test_playing_lists_an_application_once_its_audio_runs(populated, host):
    host(cmd="set_process_signal", pid=populated.music, signal=dict(kind="sine"))
    host(cmd="set_process_running_output", pid=populated.music, running_output=True)
    playing = native.discover_sources("playing")
    assert [source.stable_key for source in playing] == ["com.example.music"]
    assert playing[0].state == "playing"


QUERY = "source.invalid_query"
NO_VALUE = coded(QUERY, "this source query does not accept a value")
NEEDS_VALUE = coded(QUERY, "this source query requires a value")

QUERY_ERRORS = [
    pytest.param(("any", "x"), ValueError, NO_VALUE, id="any-with-value"),
    pytest.param(("playing", ""), ValueError, NO_VALUE, id="playing-with-value"),
    pytest.param(("kind",), ValueError, NEEDS_VALUE, id="kind-without-value"),
    pytest.param(("application", None), ValueError, NEEDS_VALUE, id="application-without-value"),
    pytest.param(("stable-key",), ValueError, NEEDS_VALUE, id="stable-key-without-value"),
    pytest.param(("kind", "Application"), ValueError,
                 coded(QUERY, "source kind must be application, output-device, input-device, or system-mix"),
                 id="kind-capitalised"),
    pytest.param(("Any",), ValueError, coded(QUERY, "query kind must be any, application, kind, stable-key, or playing"),
                 id="unknown-query-kind"),
    pytest.param(("stable_key", "x"), ValueError,
                 coded(QUERY, "query kind must be any, application, kind, stable-key, or playing"),
                 id="unknown-query-kind-with-value"),
    pytest.param(("application", " \t"), ValueError, coded(SELECTOR, "application query must not be empty"),
                 id="application-blank"),
    pytest.param(("stable-key", "  "), ValueError, coded(SELECTOR, "stable source key must not be empty"),
                 id="stable-key-blank"),
    pytest.param((1,), TypeError, "argument 'query_kind': must be str, not int", id="query-kind-int"),
    pytest.param(("kind", b"application"), TypeError, "argument 'value': must be str, not bytes", id="value-bytes"),
]


@pytest.mark.parametrize("args, error, message", QUERY_ERRORS)
def test_discovery_query_errors(host, args, error, message):
    with pytest.raises(error) as raised:
        native.discover_sources(*args)
    assert type(raised.value) is error
    assert raised.value.args == (message,)


def test_an_empty_host_offers_only_the_system_mix(host):
    assert [row(source) for source in native.discover_sources()] == [expected(**MIX)]


def test_a_discovered_source_is_a_snapshot(populated, host):
    music = native.discover_sources("stable-key", "com.example.music")[0]
    host(cmd="exit_process", pid=populated.music)
    assert native.discover_sources("stable-key", "com.example.music") == []
    assert row(music) == populated.rows["music"]


# ---- authorization before opening

SNAPSHOT_ATTRIBUTES = ["capability", "os_permission", "application_policy", "session_grant", "capture_scope",
                       "scope_stable_id", "identity_strength", "permission_epoch", "observed_at_ns", "open_outcome"]
SCOPES = {"system-mix": "system-mix", "input-device": "exact-input-device", "application": "exact-application"}


def test_authorization_defaults_follow_the_source(populated):
    assert getters(CaptureAuthorizationSnapshot) == SNAPSHOT_ATTRIBUTES
    for source in native.discover_sources():
        snapshot = source.authorization_before_open()
        assert type(snapshot) is CaptureAuthorizationSnapshot
        assert (snapshot.capability, snapshot.os_permission, snapshot.application_policy, snapshot.session_grant,
                snapshot.permission_epoch, snapshot.open_outcome) == (
            "available", "not-observable", "not-observable", "not-evaluated", 1, "not-attempted")
        assert snapshot.capture_scope == SCOPES[source.kind]
        assert snapshot.scope_stable_id == (None if source.kind == "system-mix" else source.stable_key)
        assert snapshot.identity_strength == source.identity_strength


def test_authorization_carries_what_it_is_given(populated):
    music = native.discover_sources("stable-key", "com.example.music")[0]
    snapshot = music.authorization_before_open("denied", "allowed", "granted-by-explicit-selection", 2**64 - 1)
    assert [getattr(snapshot, name) for name in SNAPSHOT_ATTRIBUTES if name != "observed_at_ns"] == [
        "available", "denied", "allowed", "granted-by-explicit-selection", "exact-application",
        "com.example.music", "application-id-and-process-id", 2**64 - 1, "not-attempted"]
    later = music.authorization_before_open(session_grant="denied", os_permission="revoked",
                                            application_policy="not-applicable")
    assert (later.session_grant, later.os_permission, later.application_policy) == (
        "denied", "revoked", "not-applicable")
    assert 0 < snapshot.observed_at_ns <= later.observed_at_ns


EPOCH = coded("capture.invalid_permission_epoch", "permission epoch must be greater than zero")
GRANT = coded("capture.invalid_session_grant", "capture Session grant is not recognized")
PERMISSION = coded("capture.invalid_permission_observation", "permission observation is not recognized")
POLICY = coded("capture.invalid_application_policy", "application policy observation is not recognized")

AUTHORIZATION_ERRORS = [
    pytest.param(dict(permission_epoch=0, session_grant="x", os_permission="y", application_policy="z"), ValueError,
                 EPOCH, id="epoch-first"),
    pytest.param(dict(session_grant="Granted-By-Explicit-Selection", os_permission="y", application_policy="z"),
                 ValueError, GRANT, id="grant-second"),
    pytest.param(dict(os_permission="Allowed", application_policy="z"), ValueError, PERMISSION,
                 id="permission-third"),
    pytest.param(dict(os_permission=" allowed"), ValueError, PERMISSION, id="permission-untrimmed"),
    pytest.param(dict(application_policy="Allowed"), ValueError, POLICY, id="policy-last"),
    pytest.param(dict(permission_epoch=-1), OverflowError,
                 "[argument.out_of_range] argument 'permission_epoch': must be from 0 to 18446744073709551615, not -1", id="epoch--1"),
    pytest.param(dict(permission_epoch=2**64), OverflowError,
                 "[argument.out_of_range] argument 'permission_epoch': must be from 0 to 18446744073709551615, not an int above 18446744073709551615", id="epoch-2**64"),
    pytest.param(dict(os_permission=None), TypeError, "argument 'os_permission': must be str, not NoneType",
                 id="permission-none"),
]


@pytest.mark.parametrize("kwargs, error, message", AUTHORIZATION_ERRORS)
def test_authorization_check_order(host, kwargs, error, message):
    mix = native.discover_sources()[0]
    with pytest.raises(error) as raised:
        mix.authorization_before_open(**kwargs)
    assert type(raised.value) is error
    assert raised.value.args == (message,)


# ---- platform state

@pytest.mark.parametrize("status, text", [
    (0, "not-determined"), (1, "restricted"), (2, "denied"), (3, "allowed"), (4, "not-observable"),
    (-1, "not-observable"),
])
def test_microphone_permission_observation(host, status, text):
    host(cmd="set_microphone_authorization", status=status)
    assert native.microphone_permission_observation() == text


@pytest.mark.parametrize("minor, available", [(1, False), (2, True)])
def test_application_capture_needs_macos_14_2(host, minor, available):
    host(cmd="set_os_version", major=14, minor=minor)
    assert native.application_capture_available() is available


# ---- permission lifecycle

def test_the_lifecycle_numbers_changes():
    assert str(inspect.signature(CapturePermissionLifecycle)) == "(current)"
    assert getters(CapturePermissionLifecycle) == ["current", "permission_epoch"]
    assert getters(CapturePermissionTransition) == ["kind", "previous", "current", "permission_epoch"]
    lifecycle = CapturePermissionLifecycle("allowed")
    assert (lifecycle.current, lifecycle.permission_epoch) == ("allowed", 1)
    steps = []
    for observed in ("denied", "denied", "allowed", "not-determined", "allowed", "revoked"):
        transition = lifecycle.observe(observed)
        steps.append(None if transition is None else (transition.kind, transition.previous, transition.current,
                                                      transition.permission_epoch))
        assert (lifecycle.current, lifecycle.permission_epoch) == (observed, 1 + sum(s is not None for s in steps))
    assert steps == [
        ("permission-revoked", "allowed", "denied", 2),
        None,
        ("permission-changed", "denied", "allowed", 3),
        ("permission-revoked", "allowed", "not-determined", 4),
        ("permission-changed", "not-determined", "allowed", 5),
        ("permission-revoked", "allowed", "revoked", 6),
    ]


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda: CapturePermissionLifecycle("Allowed"), ValueError, PERMISSION, id="construct-capitalised"),
    pytest.param(lambda: CapturePermissionLifecycle(), TypeError,
                 "CapturePermissionLifecycle() missing required argument 'current'", id="construct-missing"),
    pytest.param(lambda: CapturePermissionLifecycle(current=3), TypeError, "argument 'current': must be str, not int",
                 id="construct-int"),
    pytest.param(lambda: CapturePermissionLifecycle("allowed").observe("granted"), ValueError, PERMISSION,
                 id="observe-unknown"),
])
def test_lifecycle_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert raised.value.args == (message,)


def test_a_failed_observation_changes_nothing():
    lifecycle = CapturePermissionLifecycle("denied")
    with pytest.raises(ValueError):
        lifecycle.observe("Denied ")
    assert (lifecycle.current, lifecycle.permission_epoch) == ("denied", 1)


def test_eight_threads_observing_one_change_yield_one_transition():
    for _ in range(25):
        lifecycle = CapturePermissionLifecycle("allowed")
        barrier = threading.Barrier(8)
        results = []

        def observe():
            barrier.wait()
            results.append(lifecycle.observe("denied"))

        threads = [threading.Thread(target=observe) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        transitions = [result for result in results if result is not None]
        assert len(results) == 8 and len(transitions) == 1
        assert (transitions[0].kind, transitions[0].permission_epoch) == ("permission-revoked", 2)
        assert lifecycle.permission_epoch == 2


# ---- source truth classes (their objects come from the engine; see the embedded tests)

SOURCE_TRUTH_ATTRIBUTES = {
    "_OpenedNativeFormat": ["sample_rate_hz", "channel_count", "sample_representation"],
    "_SourceNativeFormatObservation": ["stem_id", "opened_native_format"],
    "_SourceReplacementObservation": ["stem_id", "attempts_total", "completed_total", "failed_before_attach_total",
                                      "response_timeouts_total", "attached_source_id", "source_generation",
                                      "discontinuity_epoch", "latest_completed_at_ns"],
    "_SourceReplacement": ["stem_id", "previous_source_id", "source_id", "source_generation", "discontinuity_epoch",
                           "opened_native_format"],
    "_SourceActivityObservation": ["session_started_at_ns", "observed_at_ns", "first_frame_received_at_ns",
                                   "latest_frame_received_at_ns", "frames_received_total"],
    "_SourceActivityEvaluation": ["state", "session_age_ns", "latest_frame_age_ns"],
    "_SourceSignalObservation": [
        "observed_at_ns", "samples_observed_total", "exact_zero_samples_observed_total",
        "nonzero_samples_observed_total", "nonfinite_samples_observed_total", "window_timestamp_start_ns",
        "window_duration_ns", "window_observed_at_ns", "window_sequence_number", "window_source_generation",
        "window_discontinuity_epoch", "window_samples_total", "window_exact_zero_samples_total",
        "window_nonzero_samples_total", "window_nonfinite_samples_total", "consecutive_exact_zero_duration_ns",
        "window_peak_linear", "window_rms_linear", "window_peak_dbfs", "window_rms_dbfs", "window_exact_zero_ratio"],
    "_SourceSignalEvaluation": ["state", "peak_dbfs", "rms_dbfs", "consecutive_exact_zero_duration_ns"],
}


@pytest.mark.parametrize("name", SOURCE_TRUTH_ATTRIBUTES)
def test_source_truth_classes_have_the_attributes_in_order_and_no_constructor(name):
    cls = getattr(native, name)
    assert getters(cls) == SOURCE_TRUTH_ATTRIBUTES[name]
    with pytest.raises(TypeError, match=f"cannot create '{name}' instances"):
        cls()


# ---- leaks

def grown_bytes(step, count):
    """Bytes the traced heap grew by over `count` calls of `step`, after a warm-up."""
    return traced_growth(step, count, warm_up=max(count // 10, 10))


def every_selector():
    Source.application(" a ")
    Source.application_bundle_id("com.example.music")
    Source.application_process_id(7)
    Source.application_stable_id("macos", "key")
    Source.application_process_instance(7, "macos", "key")
    Source.system_audio()
    Source.microphone_default()
    Source.microphone_id("mic")
    try:
        Source.application(" ")
    except ValueError:
        pass


def test_selectors_do_not_leak():
    assert grown_bytes(every_selector, 10_000 // 8) < 64 * 1024


def test_discovery_does_not_leak(populated):
    def discover():
        for source in native.discover_sources():
            source.authorization_before_open()
    assert grown_bytes(discover, 1_000) < 64 * 1024
