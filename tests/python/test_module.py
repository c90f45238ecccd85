"""The module's shape: the registration table, import behaviour, and what the built file exports."""

import ctypes
import importlib
import inspect
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import tindervox._native as native
from conftest import MODULE_FILE, run_child, subprocess_env

# Every name start-up registers, with its step, in registration order: classes and the six module
# functions.
TABLE = [
    (1, "_AudioInput"), (2, "_AudioInputObservations"), (3, "_OutputGeneration"),
    (4, "_ConnectorConfigurationValue"), (4, "_ConnectorConfigurationConstraint"),
    (4, "_ConnectorConfigurationField"), (4, "_ConnectorConfigurationSchema"), (4, "_ConnectorConfiguration"),
    (4, "_ConnectorManifest"), (4, "_ConnectorErrorSnapshot"), (4, "_ConnectorServiceStatus"),
    (4, "_ConnectorObservations"), (4, "_ConnectorRuntimeObservations"), (4, "ConnectorInputDescriptor"),
    (4, "ConnectorItem"), (4, "ConnectorContext"), (4, "_RegisteredConnector"),
    (5, "_EndpointManifest"), (5, "_RegisteredEndpoint"), (5, "EndpointStartGate"), (5, "EndpointPrepareContext"),
    (5, "EndpointReceiver"), (5, "EndpointItem"), (5, "EndpointPortInput"),
    (6, "_ExtensionAbiVersion"), (6, "_NativeExtensionRegistration"), (6, "_NativeExtensionLibrary"),
    (6, "extension_abi_version"), (6, "extension_abi_is_compatible"), (6, "validate_extension_descriptor"),
    (7, "_OperatorManifest"), (8, "_OperatorEmission"), (9, "_OperatorPrepareContext"), (10, "_OperatorPortContext"),
    (11, "_SourceManifest"), (11, "_SourceEmission"), (11, "_SourcePrepareContext"), (11, "_SourceOutputIdentity"),
    (11, "_SourceCancellation"), (11, "_RegisteredSource"),
    (12, "_OpenedNativeFormat"), (12, "_SourceNativeFormatObservation"), (12, "_SourceReplacementObservation"),
    (12, "_SourceReplacement"), (12, "_SourceActivityObservation"), (12, "_SourceActivityEvaluation"),
    (12, "_SourceSignalObservation"), (12, "_SourceSignalEvaluation"),
    (13, "Source"), (13, "DiscoveredSource"), (13, "CaptureAuthorizationSnapshot"), (13, "CapturePermissionTransition"),
    (13, "CapturePermissionLifecycle"), (13, "discover_sources"), (13, "application_capture_available"),
    (13, "microphone_permission_observation"),
    (14, "_SignalSpec"), (14, "_MediaCaps"), (14, "_PortSpec"), (14, "_RouteSettings"), (14, "_EndpointDescriptor"),
    (14, "Endpoint"), (14, "OperatorInput"), (14, "OperatorInstance"), (14, "Stem"), (14, "DerivedStream"),
    (14, "SourceInstance"), (14, "SourceOutput"),
    (15, "BusSubscription"), (15, "_SignalRead"), (15, "_SignalSubscriptionMetrics"), (15, "_SignalTiming"),
    (15, "_SignalLineage"), (15, "_SignalDerivation"), (15, "_SignalAudioPayload"), (15, "_SignalEnvelope"),
    (16, "_SidecarProcessSpec"), (16, "_SidecarMessage"), (16, "_SidecarRead"), (16, "_SidecarSnapshot"),
    (17, "RelayPublisher"), (17, "RelayPublishOutcome"),
    (18, "ClockDomainDescriptor"), (18, "AudioFrame"), (18, "AudioBatch"),
    (19, "RecordingDiscontinuity"), (19, "RecordingStemOutcome"), (19, "RecordingOutcome"), (19, "StopResult"),
    (19, "_SessionFailure"), (19, "SessionEvent"), (19, "SessionMetrics"), (19, "RouteMetrics"),
    (19, "_SessionSourceMetrics"), (19, "_ExternalSourceMetrics"), (19, "_RouteDeliveryMetrics"),
    (19, "_OperatorInputMetrics"), (19, "_OperatorWorkerMetrics"), (19, "_OperatorMetrics"),
    (19, "_SignalQueueMetrics"), (19, "_DerivedRouteMetrics"), (19, "_AudioReentryMetrics"),
    (19, "SessionTraceRecorderOutcome"), (19, "_SessionTraceValidation"), (19, "SessionTraceRecord"),
    (19, "SessionTrace"),
    (20, "Session"), (20, "_SessionStartCancellation"), (20, "RunningSession"),
]
FUNCTIONS = {
    "extension_abi_version", "extension_abi_is_compatible", "validate_extension_descriptor",
    "discover_sources", "application_capture_available", "microphone_permission_observation",
}
# Every step is built: the whole table and the session class.
BUILT = {"Session"} | {name for step, name in TABLE}

SESSION_SIGNATURE = ("(*, recording_root=None, trace_path=None, trace_capacity_records=256, "
                     "sample_rate_hz=48000, channels=1, frame_duration_ms=20)")


def test_the_table_holds_every_class_and_function_once():
    names = [name for _, name in TABLE]
    assert len(names) == 109 and len(set(names)) == 109
    assert len(FUNCTIONS) == 6 and FUNCTIONS <= set(names)
    assert [step for step, _ in TABLE] == sorted(step for step, _ in TABLE)
    assert BUILT <= set(names)


def test_the_module_holds_exactly_the_built_names_in_table_order():
    registered = [name for name in vars(native) if not name.startswith("__")]
    assert registered == [name for _, name in TABLE if name in BUILT]
    for name in registered:
        value = getattr(native, name)
        assert (name in FUNCTIONS) != isinstance(value, type), name
        if isinstance(value, type):
            assert value.__name__ == name
            assert value.__qualname__ == name
            assert value.__module__ == "tindervox._native"


def public_objects():
    """(name, object) of every class, its methods, and every function of the module."""
    method_kinds = ("method_descriptor", "classmethod_descriptor", "staticmethod", "builtin_function_or_method")
    for name, value in vars(native).items():
        if name.startswith("__"):
            continue
        yield name, value
        if isinstance(value, type):
            for method, descriptor in vars(value).items():
                if not method.startswith("__") and type(descriptor).__name__ in method_kinds:
                    yield f"{name}.{method}", getattr(value, method)


def test_the_module_and_its_package_say_what_they_are_and_where_their_docs_are():
    import tindervox
    for documented in (native, tindervox):
        doc = documented.__doc__ or ""
        assert "real-time audio session engine" in doc and "docs/python.md" in doc, documented
    # One paragraph for the module, which help() opens with.
    assert "\n" not in native.__doc__.strip()


def test_every_class_method_and_function_has_a_one_line_docstring_after_its_signature():
    undocumented = [name for name, value in public_objects()
                    if not value.__doc__ or not value.__doc__.strip() or "\n" in value.__doc__.strip()]
    assert undocumented == []
    assert len(list(public_objects())) > 200
    # The text signatures stay what they were.
    assert native.RunningSession.wait_audio.__text_signature__ == "($self, timeout_ms=100)"
    assert str(inspect.signature(native._RouteSettings.realtime_audio)) == "()"
    assert native.Stem.record.__text_signature__ == "($self, stem_name)"
    assert native.discover_sources.__text_signature__ == "(query_kind='any', value=None)"
    assert native.RunningSession.wait_audio.__doc__ == (
        "Polled audio, waiting at most timeout_ms (0 to 1000); None when none came.")


def public_attributes():
    """(name, descriptor) of every public attribute of the module's classes."""
    for name, value in vars(native).items():
        if isinstance(value, type):
            for attribute, descriptor in vars(value).items():
                if not attribute.startswith("__") and type(descriptor).__name__ == "getset_descriptor":
                    yield f"{name}.{attribute}", descriptor


def test_every_public_attribute_has_a_one_line_docstring():
    undocumented = [name for name, descriptor in public_attributes()
                    if not descriptor.__doc__ or not descriptor.__doc__.strip() or "\n" in descriptor.__doc__.strip()]
    assert undocumented == []
    assert len(list(public_attributes())) > 700
    # A class's own line wins over the line shared by every attribute of that name.
    assert native.AudioFrame.sample_count.__doc__ == (
        "The number of samples, every channel's counted: 1920 for a 20 ms stereo frame at 48000 Hz.")
    assert native.Stem.session_id.__doc__ == native.Endpoint.session_id.__doc__ == "The id of the session."
    assert native.StopResult.frames_discarded_total.__doc__ == "How many frames the stop discarded."


def test_a_method_that_returns_something_says_what():
    for method in (native.Stem.send, native.Stem.send_to, native.Stem.connect, native.Stem.publish,
                   native.SourceOutput.send, native.DerivedStream.connect):
        assert method.__doc__.endswith("; returns the route id."), method
    assert native.Stem.record.__doc__.endswith("; returns the recording's Endpoint.")
    # A text of the method's own definition and the table's line are never glued into one.
    glued = [name for name, value in public_objects() if re.search(r"[a-z)`]\.[A-Z]", value.__doc__ or "")]
    assert glued == []


def test_an_import_with_warnings_as_errors_is_silent():
    result = run_child("import tindervox._native", flags=("-W", "error"), timeout=50)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


def test_reimport_and_reload_keep_the_same_module_and_types():
    session_type = native.Session
    del sys.modules["tindervox._native"]
    again = importlib.import_module("tindervox._native")
    assert again is native
    assert importlib.reload(again) is native
    assert native.Session is session_type
    sys.modules["tindervox._native"] = native


@pytest.mark.parametrize("main_first", [False, True], ids=["before-main-import", "after-main-import"])
def test_a_sub_interpreter_is_refused(main_first):
    code = "\n".join([
        "import _xxsubinterpreters as interpreters",
        "import tindervox._native" if main_first else "",
        "interp = interpreters.create()",
        "try:",
        "    interpreters.run_string(interp, 'import tindervox._native')",
        "except interpreters.RunFailedError as error:",
        "    print(error)",
        "else:",
        "    print('imported')",
    ])
    result = run_child(code, timeout=50)
    assert result.returncode == 0, result.stderr
    # The failure is reported as "<class 'ImportError'>: ..." on 3.11.
    kind, _, message = result.stdout.strip().partition(": ")
    assert "ImportError" in kind
    assert message == "tindervox._native does not support sub-interpreters"


def test_the_session_signature_is_the_constructors():
    assert str(inspect.signature(native.Session)) == SESSION_SIGNATURE
    assert native.Session.__text_signature__ == SESSION_SIGNATURE


def test_classes_cannot_be_subclassed_and_instances_have_no_dict():
    with pytest.raises(TypeError):
        type("Sub", (native.Session,), {})
    with pytest.raises(AttributeError, match="'Session' object has no attribute 'x'"):
        native.Session().x = 1


def test_an_import_starts_no_thread_and_creates_no_file(tmp_path):
    code = "\n".join([
        "import os",
        "before = sorted(os.listdir('/proc/self/task'))",
        "import tindervox._native",
        "after = sorted(os.listdir('/proc/self/task'))",
        "print(len(before), len(after))",
    ])
    result = run_child(code, cwd=tmp_path, timeout=50)
    assert result.returncode == 0, result.stderr
    before, after = result.stdout.split()
    assert before == after
    assert list(tmp_path.iterdir()) == []


def built_exports():
    text = (pathlib.Path(__file__).resolve().parents[2] / "cmake" / "abi_faces.cmake").read_text()
    block = re.search(r"set\(TDV_C_EXPORTS(.*?)\)", text, re.S).group(1)
    return set(block.split())


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
def test_the_module_exports_the_c_functions_and_its_init_only_and_imports_nothing_of_a_test():
    out = subprocess.run(["nm", "-D", "--defined-only", str(MODULE_FILE)], capture_output=True, text=True,
                         check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert len(built_exports()) == 32
    assert exported == built_exports() | {"PyInit__native"}
    # Nor does it import a symbol that only a test defines: any library in the process that defined
    # one would change what the module does.
    out = subprocess.run(["nm", "-D", "--undefined-only", str(MODULE_FILE)], capture_output=True, text=True,
                         check=True).stdout
    imported = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    assert not {name for name in imported if re.search("testing|tdvtest", name, re.I)}


class _AbiVersion(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("abi_major", ctypes.c_uint16), ("abi_minor", ctypes.c_uint16)]


def test_the_module_answers_as_the_c_interface():
    library = ctypes.CDLL(str(MODULE_FILE))
    library.tdv_session_abi_get_version.restype = ctypes.c_uint64
    library.tdv_session_abi_get_version.argtypes = [ctypes.POINTER(_AbiVersion)]
    version = _AbiVersion()
    assert library.tdv_session_abi_get_version(ctypes.byref(version)) == 0
    assert (version.struct_size, version.abi_major, version.abi_minor) == (8, 1, 1)


@pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils not installed")
def test_the_module_links_no_libpython_and_finds_the_host_relative_to_itself():
    out = subprocess.run(["readelf", "-d", str(MODULE_FILE)], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", out)
    assert not [name for name in needed if name.startswith("libpython")]
    assert "libtindervox-vhost.so" in needed
    runpath = re.findall(r"\((?:RPATH|RUNPATH)\).*\[(.*)\]", out)
    assert runpath and all(entry.startswith("$ORIGIN") for entry in runpath[0].split(":"))
    assert not (MODULE_FILE.parent / "libtindervox-vhost.so").exists()


def test_the_host_opened_by_name_is_the_modules_own_and_is_found_only_after_the_import():
    code = "\n".join([
        "import ctypes, json",
        "try:",
        "    ctypes.CDLL('libtindervox-vhost.so')",
        "    print('found before the import')",
        "except OSError:",
        "    print('not found before the import')",
        "import tindervox._native as native",
        "host = ctypes.CDLL('libtindervox-vhost.so')",
        "reply = ctypes.create_string_buffer(1 << 16)",
        "command = dict(cmd='add_microphone', uid='mic', name='Desk mic',",
        "               formats=[dict(sample_rate_hz=48000, channels=1, sample_format='f32')])",
        "host.tdvtest_command(json.dumps(command).encode(), reply, len(reply))",
        "print([source.name for source in native.discover_sources('kind', 'input-device')])",
    ])
    env = {name: value for name, value in subprocess_env().items() if name != "LD_LIBRARY_PATH"}
    result = run_child(code, env=env, timeout=50)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["not found before the import", "['Desk mic']"]


def newer_python():
    # A launcher on PATH may name a version it cannot run here, so each candidate is asked.
    for minor in range(20, 11, -1):
        found = shutil.which(f"python3.{minor}")
        if found and subprocess.run([found, "-c", "import sys; assert sys.version_info >= (3, 12)"],
                                    capture_output=True, timeout=30).returncode == 0:
            return found
    return None


@pytest.mark.skipif(newer_python() is None, reason="no CPython 3.12 or later on PATH")
def test_a_newer_cpython_imports_the_same_file():
    result = run_child("import tindervox._native as n; print(n.__file__); n.Session()", executable=newer_python(),
                       timeout=50)
    assert result.returncode == 0, result.stderr
    assert pathlib.Path(result.stdout.strip()).resolve() == MODULE_FILE
