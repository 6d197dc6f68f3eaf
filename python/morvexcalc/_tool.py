"""The ``morvex`` command of a pip-installed package: the command-line tool built with the
extension and shipped inside the package (``morvexcalc/_bin``), run in place of this process
with the arguments as given (no shell reads them)."""

from __future__ import annotations

import os
import pathlib
import sys

#: Where the wheel holds the tool and the plot module it loads from beside itself.
TOOL = pathlib.Path(__file__).resolve().parent / "_bin" / "morvex"


def main() -> int:
    if not os.access(TOOL, os.X_OK):
        print(f"morvex: this copy of morvexcalc holds no command-line tool ({TOOL} is missing); "
              "install the package with pip, or build the project with CMake", file=sys.stderr)
        return 127
    os.execv(TOOL, [str(TOOL), *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
