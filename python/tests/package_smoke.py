"""Run by package_test.sh with the interpreter of a fresh virtual environment into which pip
installed the package: the installed copy imports, reads a file and finds its lines."""

import pathlib
import sys

import numpy as np

import morvexcalc

venv = pathlib.Path(sys.prefix).resolve()
package = pathlib.Path(morvexcalc.__file__).resolve().parent
assert venv in package.parents, f"imported {package}, not the copy installed in {venv}"
assert (package / "py.typed").exists() and (package / "_core.pyi").exists()
assert morvexcalc.__version__ == sys.argv[2], (morvexcalc.__version__, sys.argv[2])
assert morvexcalc._core.HAS_READERS

(record,) = morvexcalc.read(sys.argv[1]).spectra
lib = morvexcalc.Library(record.fit_to_library().counts)
listed = morvexcalc.peak_list(lib.peak(), record.energy_calibration)
energies = listed["energy_keV"]
for line in (81.0, 356.0, 661.7, 1173.2, 1332.5):  # lines of the example spectrum
    assert np.min(np.abs(energies - line)) < 1.0, (line, energies)
print(f"package_smoke: morvexcalc {morvexcalc.__version__} from {package}: {len(listed)} peaks")
