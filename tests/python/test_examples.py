"""What the examples tell a user whose machine lacks something they need."""

import pathlib

import pytest

from conftest import run_child

RELAY_EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python_relay.py"


@pytest.mark.parametrize("package", ["websockets", "aiortc"])
def test_the_relay_example_names_the_package_its_stand_in_lacks(package):
    # A None entry in sys.modules is how Python marks a module that cannot be imported.
    script = (f"import runpy, sys; sys.modules[{package!r}] = None; sys.argv = [{str(RELAY_EXAMPLE)!r}]; "
              f"runpy.run_path(sys.argv[0], run_name='__main__')")
    finished = run_child(script)
    assert finished.returncode != 0
    assert f"missing: {package}" in finished.stderr, finished.stderr
    assert "Traceback" not in finished.stderr, finished.stderr
