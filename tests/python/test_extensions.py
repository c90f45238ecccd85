"""The native extension interface from Python: the ABI and descriptor checks, and extension libraries
loaded into a Session and run from their source through their operator to their endpoint."""

import gc
import pathlib
import threading
import time

import pytest

from extension_fixture import ENDPOINT_ID, GOOD, OPERATOR_ID, SLOW_ENTRY, SOURCE_ID, calls, host_paced
from tindervox._native import (Session, _EndpointDescriptor, _NativeExtensionLibrary, _NativeExtensionRegistration,
                               _RouteSettings, _SignalSpec, extension_abi_is_compatible, extension_abi_version,
                               validate_extension_descriptor)

INVALID = "[extension.invalid_descriptor] "


# ---- ABI version and compatibility ----

def test_the_abi_version():
    version = extension_abi_version()
    assert (version.abi_major, version.abi_minor, version.struct_size_bytes) == (1, 2, 8)


@pytest.mark.parametrize("arguments, error, text", [
    pytest.param((1, 2, 8), None, None, id="compatible"),
    pytest.param((1, 3, 8), RuntimeError,
                 "[extension.unsupported_abi_minor] unsupported extension ABI minor (detail=0)", id="minor"),
    pytest.param((2, 9, 0), RuntimeError,
                 "[extension.unsupported_abi_major] unsupported extension ABI major (detail=0)", id="major-first"),
    pytest.param((1, 0, 7), RuntimeError,
                 "[extension.invalid_struct_size] invalid extension ABI struct size (detail=0)", id="struct-size"),
    pytest.param((1, 70000, 8), OverflowError, None, id="minor-overflow"),
])
def test_abi_compatibility(arguments, error, text):
    if error is None:
        assert extension_abi_is_compatible(*arguments) is None
        return
    with pytest.raises(error) as raised:
        extension_abi_is_compatible(*arguments)
    if text is not None:
        assert str(raised.value) == text


# ---- descriptors ----

def port(name="in", direction="input", required=True, signal="org.example.item", role="", schema="item.v1"):
    return (name, direction, required, signal, role, schema)


OUT = port("out", "output")


@pytest.mark.parametrize("extension_id, kind, ports, error, text", [
    pytest.param("org.example.source.counter.v1", "source", [OUT], None, None, id="source"),
    pytest.param("org.example.operator", "operator", [port(), OUT], None, None, id="operator"),
    pytest.param("org.example.endpoint", "endpoint", (port(),), None, None, id="endpoint"),
    pytest.param("org.example.e", "endpoint", [port(role="")], None, None, id="empty-role"),
    pytest.param("org.example.e", "endpoint", [port(schema="")], RuntimeError,
                 INVALID + "invalid extension descriptor or ports (detail=0)", id="empty-schema"),
    pytest.param("org.example.e", "endpoint", [port(), port("other")], RuntimeError,
                 INVALID + "invalid extension descriptor or ports (detail=0)", id="endpoint-two-inputs"),
    pytest.param("org.example.source", "source", [OUT], RuntimeError,
                 INVALID + "invalid extension descriptor or ports (detail=0)", id="source-id-without-version"),
    pytest.param("org.example.e", "Source", [port(direction="Input")], ValueError,
                 INVALID + "port direction must be input or output", id="direction-before-kind"),
    pytest.param("org.example.e", "Source", [port()], ValueError,
                 INVALID + "kind must be source, operator, or endpoint", id="kind-case"),
    pytest.param("org.example.e", "endpoint", [OUT], RuntimeError,
                 INVALID + "invalid extension descriptor or ports (detail=0)", id="endpoint-only-outputs"),
    pytest.param("org.example.e", "endpoint", [port(f"p{i}") for i in range(65)], RuntimeError,
                 INVALID + "invalid extension descriptor or ports (detail=0)", id="65-ports"),
    pytest.param("org.example.e", "endpoint", [port(), port()], RuntimeError,
                 INVALID + "invalid extension descriptor or ports (detail=0)", id="duplicate-port-name"),
    pytest.param("x" * 1025, "endpoint", [port()], RuntimeError,
                 INVALID + "invalid extension descriptor or ports (detail=0)", id="1025-byte-id"),
    pytest.param("org.example.e", "endpoint", "ports", TypeError,
                 "argument 'ports': must be a sequence, not str", id="ports-str"),
    pytest.param("org.example.e", "endpoint", [list(port())], TypeError,
                 "argument 'ports': item 0: must be tuple, not list", id="list-item"),
    pytest.param("org.example.e", "endpoint", [port()[:5]], ValueError,
                 INVALID + "port 0 must have 6 items, not 5", id="5-tuple"),
    pytest.param("org.example.e", "endpoint", [port(required=1)], TypeError,
                 "argument 'ports': item 0: required: must be bool, not int", id="required-int"),
])
def test_descriptors(extension_id, kind, ports, error, text):
    arguments = (extension_id, kind, 1, 1, 1, 2, ports)
    if error is None:
        assert validate_extension_descriptor(*arguments) is None
        return
    with pytest.raises(error) as raised:
        validate_extension_descriptor(*arguments)
    assert str(raised.value) == text


def test_descriptor_arguments_by_keyword_and_their_widths():
    assert validate_extension_descriptor(extension_id="org.example.e", kind="endpoint", revision=1, generation=2,
                                         abi_major=1, abi_minor=2, ports=[port()]) is None
    with pytest.raises(OverflowError):
        validate_extension_descriptor("org.example.e", "endpoint", 2**32, 1, 1, 2, [port()])
    with pytest.raises(RuntimeError, match="unsupported_abi_minor"):
        validate_extension_descriptor("org.example.e", "endpoint", 1, 1, 1, 3, [port()])


# ---- libraries ----

def test_a_loaded_library_describes_its_registrations(tmp_path):
    link = tmp_path / "link.so"
    link.symlink_to(GOOD)
    library = Session().load_native_extension_library(link)
    assert type(library) is _NativeExtensionLibrary
    assert isinstance(library.canonical_path, pathlib.Path)
    assert library.canonical_path == GOOD.resolve()
    registrations = library.registrations
    assert all(type(r) is _NativeExtensionRegistration for r in registrations)
    assert [(r.id, r.kind, r.revision, r.generation) for r in registrations] == [
        (SOURCE_ID, "source", 3, 4), (OPERATOR_ID, "operator", 3, 5), (ENDPOINT_ID, "endpoint", 3, 6)]
    again = library.registrations
    assert again is not registrations and again[0] is not registrations[0]
    assert [r.id for r in again] == [r.id for r in registrations]
    for cls in (_NativeExtensionLibrary, _NativeExtensionRegistration):
        with pytest.raises(TypeError):
            cls()


def text_file(tmp_path):
    path = tmp_path / "library.so"
    path.write_text("not a library\n")
    return path


@pytest.mark.parametrize("path_of, code", [
    pytest.param(lambda tmp: "relative/library.so", "path_not_absolute", id="relative"),
    pytest.param(lambda tmp: tmp / "missing.so", "path_canonicalization_failed", id="missing"),
    pytest.param(lambda tmp: tmp, "path_not_file", id="directory"),
    pytest.param(text_file, "library_load_failed", id="text-file"),
])
def test_library_refusals(tmp_path, path_of, code):
    path = path_of(tmp_path)
    with pytest.raises(RuntimeError) as raised:
        Session().load_native_extension_library(path)
    assert str(raised.value).startswith(f"[extension.{code}] NATIVE_EXTENSION_{code.upper()}: ")
    # Every refusal names the library it was given.
    assert str(path) in str(raised.value)


def test_a_second_load_into_one_session_is_refused_and_a_started_session_refuses_any():
    session = Session()
    session.load_native_extension_library(GOOD)
    with pytest.raises(RuntimeError) as raised:
        session.load_native_extension_library(str(GOOD))
    assert str(raised.value).startswith(
        f'[extension.duplicate_registration] NATIVE_EXTENSION_DUPLICATE_REGISTRATION: registration id "{SOURCE_ID}"')
    assert len(Session().load_native_extension_library(GOOD).registrations) == 3
    with pytest.raises(TypeError):
        session.load_native_extension_library(3)


def item_signal():
    return _SignalSpec("custom", custom_id="org.tindervox.fixture.item", schema="item.v1")


def test_a_library_pipeline_runs_with_a_subscription_on_the_operator_output():
    gc.collect()  # sessions of earlier tests release their registrations first
    before, consumed_before = calls()
    session = Session(frame_duration_ms=10)
    session.load_native_extension_library(GOOD)
    upper = session.operator(OPERATOR_ID, [])
    session.source(SOURCE_ID, {}).output("out").connect(upper.input("in"))
    upper.output("out").send(session.endpoint(_EndpointDescriptor(ENDPOINT_ID, ENDPOINT_ID, [])))
    subscription = session.subscribe_derived(upper.output("out"), item_signal(), _RouteSettings.bounded_async())

    envelopes = []
    # The source keeps pace with the slower of its two readers, this one and the library's endpoint,
    # whose routes would drop what they left behind.
    with host_paced() as took:
        running = session.start()
        deadline = time.monotonic() + 30
        while len(envelopes) < 100 and time.monotonic() < deadline:
            read = running.wait_signal(subscription, 200)
            if read.envelope is not None:
                envelopes.append(read.envelope)
                while calls()[1] - consumed_before < len(envelopes) and time.monotonic() < deadline:
                    time.sleep(0.001)
                took()
        # The library's own endpoint takes the last items on its own thread.
        while calls()[1] - consumed_before < 100 and time.monotonic() < deadline:
            time.sleep(0.005)
        result = running.stop()
    assert result.success
    assert [e.bytes for e in envelopes] == [f"ITEM-{i}".encode() for i in range(1, 101)]
    assert [(e.derivation.operator_id, e.derivation.operator_revision, e.derivation.operator_generation)
            for e in envelopes] == [(OPERATOR_ID, 3, 5)] * 100
    del running, session, subscription, envelopes, result
    gc.collect()

    after, consumed_after = calls()
    ran = {name: {call: after[name][call] - before[name][call] for call in after[name]} for name in after}
    every_instance_call = ("open", "create", "prepare", "stop", "finish", "destroy", "release")
    for name in ran:
        assert [ran[name][call] for call in every_instance_call] == [1] * 7, (name, ran[name])
    # The source is asked once more and reports its end.
    assert (ran["source"]["next"], ran["operator"]["process"], ran["endpoint"]["consume"]) == (101, 100, 100), ran
    assert consumed_after - consumed_before == 100


def test_the_interpreter_runs_on_while_a_library_entry_works():
    counted = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted.append(None)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        started = time.monotonic()
        library = Session().load_native_extension_library(SLOW_ENTRY)
        elapsed = time.monotonic() - started
    finally:
        stop.set()
        counter.join()
    assert len(library.registrations) == 3
    assert elapsed >= 0.2
    # The sleeping entry holds no interpreter lock: the counter kept going all along.
    assert len(counted) > 20
