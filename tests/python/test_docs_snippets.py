"""Every ```python block of docs/python.md runs, each in a fresh interpreter, so the examples a user
copies stay true. A block that calls host(...) without defining it runs after the block that does
(the simulated audio host's helper); a block runs in its own temporary working directory."""

import pathlib
import re

import pytest

from conftest import run_child

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^#+ (.*)$", re.MULTILINE)


def blocks():
    """(id, code) of each python block: the heading it stands under and its line."""
    text = DOC.read_text(encoding="utf-8")
    found = []
    for match in BLOCK.finditer(text):
        headings = HEADING.findall(text, 0, match.start())
        line = text.count("\n", 0, match.start()) + 1
        found.append((f"{headings[-1] if headings else 'top'} (line {line})", match.group(1)))
    return found


def host_helper():
    helpers = [code for _, code in blocks() if "def host(" in code]
    assert len(helpers) == 1, "one block defines the simulated host's helper"
    return helpers[0]


def test_the_document_has_examples():
    assert len(blocks()) >= 2


@pytest.mark.parametrize("code", [pytest.param(code, id=name) for name, code in blocks()])
def test_the_example_runs(code, tmp_path):
    if "host(" in code and "def host(" not in code:
        code = host_helper() + "\n" + code
    finished = run_child(code, cwd=tmp_path)
    assert finished.returncode == 0, f"stdout:\n{finished.stdout}\nstderr:\n{finished.stderr}"


def test_the_trace_example_runs_twice_in_one_directory(tmp_path):
    # A start never overwrites a trace file: the example gives each run a path of its own.
    traced = [code for name, code in blocks() if name.startswith("Session traces")]
    assert len(traced) == 1
    for run in range(2):
        finished = run_child(traced[0], cwd=tmp_path)
        assert finished.returncode == 0, f"run {run + 1}\nstdout:\n{finished.stdout}\nstderr:\n{finished.stderr}"
