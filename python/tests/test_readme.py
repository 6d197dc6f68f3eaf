"""Every ```python block of the README runs as written, each in a fresh interpreter started in
the repository's root (as a reader would paste it)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import morvexcalc

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"^```python\n(.*?)^```$", (ROOT / "README.md").read_text(), re.M | re.S)


def test_the_readme_has_python_examples():
    assert len(BLOCKS) >= 5


@pytest.mark.skipif(not morvexcalc._core.HAS_READERS, reason="the examples read files")
@pytest.mark.parametrize("number", range(len(BLOCKS)))
def test_readme_python_example_runs_as_written(number):
    # The examples run elsewhere than the tests: the package's folder must not depend on the cwd.
    search = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    environment = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=os.pathsep.join(search))
    done = subprocess.run([sys.executable, "-c", BLOCKS[number]], cwd=ROOT, env=environment,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, f"README example {number + 1}:\n{BLOCKS[number]}\n{done.stderr}"
