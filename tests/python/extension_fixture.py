"""The test extension library that the C++ extension tests build (a counting source, an upper-casing
operator and a collecting endpoint), as the Python tests reach it: its paths, its call counts and
the switch that makes its source pace itself on what a Python reader took."""

import contextlib
import ctypes

from conftest import PACKAGE_ROOT

FIXTURES = PACKAGE_ROOT.parent / "tests" / "cpp" / "extension_fixtures"
GOOD = FIXTURES / "libtdv_fixture_good.so"
SLOW_ENTRY = FIXTURES / "libtdv_fixture_slow_entry.so"
SOURCE_ID = "org.tindervox.fixture.source.counter.v1"
OPERATOR_ID = "org.tindervox.fixture.operator.upper.v1"
ENDPOINT_ID = "org.tindervox.fixture.endpoint.collect.v1"

CALLS = ("open", "create", "prepare", "next", "process", "consume", "stop", "finish", "destroy", "release")
REGISTRATIONS = ("source", "operator", "endpoint")


def _library(path=GOOD):
    # The library the module loaded: dlopen hands back the same instance, and so the same counts.
    library = ctypes.CDLL(str(path))
    library.tdv_extension_fixture_counts_in_use.restype = ctypes.POINTER(
        ctypes.c_uint64 * (len(REGISTRATIONS) * len(CALLS) + 1))
    library.tdv_extension_fixture_host_paced.argtypes = [ctypes.c_uint64]
    return library


def calls(path=GOOD):
    """{registration: {call: count}} and how many items the collecting endpoint took, so far."""
    values = list(_library(path).tdv_extension_fixture_counts_in_use().contents)
    width = len(CALLS)
    return ({name: dict(zip(CALLS, values[i * width:(i + 1) * width])) for i, name in enumerate(REGISTRATIONS)},
            values[-1])


@contextlib.contextmanager
def host_paced():
    """Within: the source keeps at most a few items ahead of what the caller reports with `took`."""
    library = _library()
    library.tdv_extension_fixture_host_paced(1)
    try:
        yield library.tdv_extension_fixture_host_took
    finally:
        library.tdv_extension_fixture_host_paced(0)
