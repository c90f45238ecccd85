"""Shared fixtures of the Python suite.

The module is imported first, and the simulated audio host is then opened by its soname, so that
ctypes reaches the very instance the module loaded rather than a second copy.
"""

import ctypes
import os
import pathlib
import sys

import pytest

import tindervox._native as native

MODULE_FILE = pathlib.Path(native.__file__).resolve()
PACKAGE_ROOT = MODULE_FILE.parent.parent
VHOST = ctypes.CDLL("libtindervox-vhost.so")


def thread_names(pid="self"):
    """The names of the process's threads, as the kernel reports them."""
    names = []
    for task in sorted(pathlib.Path(f"/proc/{pid}/task").iterdir()):
        try:
            names.append((task / "comm").read_text().strip())
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return names


def subprocess_env():
    """The environment for a child interpreter that imports the same build of the module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_ROOT), env.get("PYTHONPATH")]))
    return env


@pytest.fixture
def vhost():
    return VHOST


@pytest.fixture(scope="session")
def module():
    return native


@pytest.fixture(scope="session")
def python_executable():
    return sys.executable
