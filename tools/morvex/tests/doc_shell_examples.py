"""Runs the shell blocks of the README and of docs/ that are marked runnable (```sh runnable)
against the built tool, and compares what they print with the ```text output blocks that
follow them (all of them, in order, joined), byte for byte.

Usage: doc_shell_examples.py MORVEX REPOSITORY_ROOT

Each block runs under bash with errexit and pipefail, in a scratch folder that holds a link to
the repository's examples/, with the folder of MORVEX first on PATH, so that it reads and
writes as a reader who pastes it into a shell in a checkout would.
"""

import difflib
import os
import pathlib
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```$", re.M | re.S)


def runnable_examples(page):
    """(first line, commands, expected output or None) for each runnable block of a page."""
    text = page.read_text()
    blocks = [(m.group(1).split(), m.group(2), text.count("\n", 0, m.start()) + 1)
              for m in FENCE.finditer(text)]
    examples = []
    for index, (info, body, line) in enumerate(blocks):
        if info[:1] not in (["sh"], ["bash"]) or "runnable" not in info[1:]:
            continue
        outputs = []
        for later_info, later_body, _ in blocks[index + 1:]:
            if later_info != ["text", "output"]:
                break
            outputs.append(later_body)
        examples.append((line, body, "".join(outputs) if outputs else None))
    return examples


def main():
    morvex, root = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    pages = [root / "README.md", *sorted((root / "docs").glob("**/*.md"))]
    environment = dict(os.environ, PATH=f"{morvex.parent}{os.pathsep}{os.environ['PATH']}")
    failures, ran = [], 0
    for page in pages:
        for line, commands, expected in runnable_examples(page):
            ran += 1
            where = f"{page.relative_to(root)}:{line}"
            with tempfile.TemporaryDirectory() as scratch:
                os.symlink(root / "examples", pathlib.Path(scratch) / "examples")
                done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", commands],
                                      cwd=scratch, env=environment, capture_output=True,
                                      text=True, timeout=300)
            if done.returncode != 0:
                failures.append(f"{where}: exit status {done.returncode}\n{done.stderr}")
            elif expected is not None and done.stdout != expected:
                diff = difflib.unified_diff(expected.splitlines(True), done.stdout.splitlines(True),
                                            "documented", "printed")
                failures.append(f"{where}: output differs\n{''.join(diff)}")
    # The README's own example is marked: if none ran, the marking itself was lost.
    if ran == 0:
        failures.append("no runnable shell block found (```sh runnable)")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{ran} runnable shell blocks, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
