"""Builds the extension morvexcalc._core with the project's CMake build, for pip and setuptools.

pyproject.toml holds the package's description; this file adds what a declaration cannot: the
version from project() in CMakeLists.txt, and a build_ext that configures the project with the
interpreter that runs the build, builds the extension (with the file readers) and the morvex
tool, and places them, with the generated _version.py, into the package: the tool and its plot
module in morvexcalc/_bin, where the `morvex` console script runs it. pugixml is linked into
both where its static library is installed (Debian: libpugixml-dev), so the wheel needs no
libpugixml.so.1.

Environment: CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: every processor);
MORVEXCALC_CMAKE_ARGS adds configure arguments (split like a shell would, never run by one).
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(\s*morvexcalc\s+VERSION\s+([0-9][0-9.]*)", text, re.MULTILINE)
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(morvexcalc VERSION ...) line")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the CMake targets morvexcalc_python and morvex, then copies their
    output into the package."""

    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake",
            "-S", str(ROOT),
            "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DMORVEXCALC_BUILD_PYTHON=ON",
            "-DMORVEXCALC_BUILD_TOOLS=ON",  # the file readers come with the tool's library
            "-DMORVEXCALC_BUILD_TESTS=OFF",
            "-DMORVEXCALC_BUILD_BENCHMARKS=OFF",
            "-DMORVEXCALC_BUILD_EXAMPLES=OFF",
            "-DMORVEXCALC_INSTALL=OFF",
            *shlex.split(os.environ.get("MORVEXCALC_CMAKE_ARGS", "")),
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "morvexcalc_python", "morvex",
             "morvex_plot", "-j", jobs],
            check=True,
        )
        package = build_dir / "python" / "morvexcalc"
        built = sorted(package.glob("_core*.so")) + sorted(package.glob("_core*.pyd"))
        if not built:
            raise RuntimeError(f"the CMake build left no extension in {package}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        shutil.copyfile(package / "_version.py", target.parent / "_version.py")
        # The tool looks for its plot module beside itself and nowhere else.
        tool_dir = build_dir / "tools" / "morvex"
        bundled = target.parent / "_bin"
        bundled.mkdir(exist_ok=True)
        for name in ("morvex", "morvex-plot.so"):
            shutil.copy2(tool_dir / name, bundled / name)


setup(
    version=project_version(),
    ext_modules=[Extension("morvexcalc._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
