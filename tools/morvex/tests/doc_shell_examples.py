"""Runs the shell blocks of the README and of docs/ that are marked runnable (```sh runnable)
against the built tool, and compares what each prints with the ```text output blocks that
follow it (all of them, in order, joined), byte for byte.

Usage: doc_shell_examples.py MORVEX REPOSITORY_ROOT [--update]

The runnable blocks of one page run in order, in one scratch folder that holds a link to the
repository's examples/, under bash with errexit and pipefail and with the folder of MORVEX first
on PATH: as a reader who follows the page in a shell in a checkout would, so a block may use the
files an earlier block of its page wrote.

--update rewrites each output block that no longer matches with what its block printed (where a
block has one output block; several must be edited by hand). Review the diff: the documented
output changes only with a change of the tool's output that the CHANGELOG explains.
"""

import difflib
import os
import pathlib
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```$", re.M | re.S)


def runnable_examples(text):
    """(line, commands, output blocks as (start, end) of their bodies) for each runnable block."""
    blocks = [(m.group(1).split(), m.group(2), m.start(2), m.end(2), text.count("\n", 0, m.start()) + 1)
              for m in FENCE.finditer(text)]
    examples = []
    for index, (info, body, _, _, line) in enumerate(blocks):
        if info[:1] not in (["sh"], ["bash"]) or "runnable" not in info[1:]:
            continue
        outputs = []
        for later_info, _, start, end, _ in blocks[index + 1:]:
            if later_info != ["text", "output"]:
                break
            outputs.append((start, end))
        examples.append((line, body, outputs))
    return examples


def run_page(page, root, environment, update):
    """The failures of one page's runnable blocks, and how many ran."""
    text = page.read_text()
    examples = runnable_examples(text)
    failures, replacements = [], []
    with tempfile.TemporaryDirectory() as scratch:
        os.symlink(root / "examples", pathlib.Path(scratch) / "examples")
        for line, commands, outputs in examples:
            where = f"{page.relative_to(root)}:{line}"
            done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", commands], cwd=scratch,
                                  env=environment, capture_output=True, text=True, timeout=300)
            if done.returncode != 0:
                failures.append(f"{where}: exit status {done.returncode}\n{done.stderr}")
                continue
            expected = "".join(text[start:end] for start, end in outputs)
            if not outputs or done.stdout == expected:
                continue
            if update and len(outputs) == 1:
                replacements.append((outputs[0], done.stdout))
                continue
            diff = difflib.unified_diff(expected.splitlines(True), done.stdout.splitlines(True),
                                        "documented", "printed")
            failures.append(f"{where}: output differs\n{''.join(diff)}")
    for (start, end), printed in sorted(replacements, reverse=True):
        text = text[:start] + printed + text[end:]
    if replacements:
        page.write_text(text)
        print(f"{page.relative_to(root)}: {len(replacements)} output blocks rewritten")
    return failures, len(examples)


def main():
    morvex, root = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    update = "--update" in sys.argv[3:]
    pages = [root / "README.md", *sorted((root / "docs").glob("**/*.md"))]
    environment = dict(os.environ, PATH=f"{morvex.parent}{os.pathsep}{os.environ['PATH']}")
    failures, ran = [], 0
    for page in pages:
        page_failures, page_ran = run_page(page, root, environment, update)
        failures += page_failures
        ran += page_ran
    # The README's own example is marked: if none ran, the marking itself was lost.
    if ran == 0:
        failures.append("no runnable shell block found (```sh runnable)")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{ran} runnable shell blocks, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
