"""Every ```python block of the README and of docs/ runs as written: saved to a file of its own
and run as a script from the repository's root, as a reader would save and run it. (Run through
`python -c` instead, an example that starts worker processes without an
`if __name__ == "__main__":` guard would pass here and hang for the reader.)"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import morvexcalc

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("**/*.md"))]


def python_blocks():
    for page in PAGES:
        blocks = re.findall(r"^```python\n(.*?)^```$", page.read_text(), re.M | re.S)
        for number, block in enumerate(blocks, start=1):
            yield pytest.param(block, id=f"{page.relative_to(ROOT)}:{number}")


BLOCKS = list(python_blocks())


def test_the_pages_have_their_python_examples():
    # A page whose blocks stopped matching the pattern (a changed fence) would be skipped quietly.
    pages = {block.id.split(":")[0] for block in BLOCKS}
    assert {"README.md", "docs/python.md"} <= pages
    assert len(BLOCKS) >= 8


@pytest.mark.skipif(not morvexcalc._core.HAS_READERS, reason="the examples read files")
@pytest.mark.parametrize("block", BLOCKS)
def test_python_example_runs_as_a_script(block, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(block)
    # The examples run elsewhere than the tests: the package's folder must not depend on the cwd.
    search = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    environment = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=os.pathsep.join(search))
    done = subprocess.run([sys.executable, str(script)], cwd=ROOT, env=environment,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, f"example:\n{block}\n{done.stderr}"
