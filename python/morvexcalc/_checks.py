"""Argument checks. Where the C interface silently applies an out-of-range rule (reading 0,
dropping a write, refusing with a status), the Python interface raises instead:

* ``TypeError`` for a value of the wrong kind (a float where a channel number is expected, an
  array of strings where counts are expected);
* ``ValueError`` for a value outside the documented bounds or an array of the wrong shape;
* ``IndexError`` for a channel or coefficient index outside its range.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def integer(value: Any, name: str) -> int:
    """``value`` as a Python int in the signed 32-bit range."""
    if type(value) is not int:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} must be an integer, got {type(value).__name__} {value!r}")
        value = int(value)
    if not INT32_MIN <= value <= INT32_MAX:
        raise ValueError(f"{name} = {value} does not fit in a signed 32-bit integer")
    checked: int = value
    return checked


def in_range(value: Any, name: str, low: int | None, high: int | None) -> int:
    """An integer ``low <= value <= high``; ``None`` for an open end."""
    checked = integer(value, name)
    if (low is not None and checked < low) or (high is not None and checked > high):
        lo = "" if low is None else f"{low} <= "
        hi = "" if high is None else f" <= {high}"
        raise ValueError(f"{name} = {checked} is outside {lo}{name}{hi}")
    return checked


def channel(value: Any, name: str, channels: int) -> int:
    """A channel number 0 .. channels - 1 (IndexError outside)."""
    checked = integer(value, name)
    if not 0 <= checked < channels:
        raise IndexError(f"{name} = {checked} is not a channel (0 .. {channels - 1})")
    return checked


def real(value: Any, name: str, *, finite: bool = True) -> float:
    """``value`` as a float; NaN and, when ``finite``, infinities are refused."""
    if type(value) is not float:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
        value = float(value)
    if math.isnan(value) or (finite and math.isinf(value)):
        raise ValueError(f"{name} must be a finite number, got {value}")
    checked: float = value
    return checked


def counts_array(values: Any, name: str) -> npt.NDArray[np.int32]:
    """A one-dimensional array of whole counts in the signed 32-bit range, as int32.

    Integer arrays and floating-point arrays whose entries are all whole numbers (as spectrum
    files deliver them) are accepted; anything else raises.
    """
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {array.shape}")
    if array.dtype == np.int32:  # every value fits as it stands
        return np.ascontiguousarray(array)
    kind = array.dtype.kind
    if kind not in "iuf":
        raise TypeError(f"{name} must hold integer counts, got dtype {array.dtype}")
    if array.size:
        if kind == "f":
            if not np.all(np.isfinite(array)):
                raise ValueError(f"{name} holds NaN or infinite values")
            if not np.all(array == np.trunc(array)):
                raise ValueError(f"{name} holds values that are not whole counts")
        low, high = array.min(), array.max()
        if low < INT32_MIN or high > INT32_MAX:
            raise ValueError(f"{name} holds values outside the signed 32-bit range")
    return np.ascontiguousarray(array, dtype=np.int32)


def real_array(values: Any, name: str) -> npt.NDArray[np.float64]:
    """A one-dimensional array of real numbers, as contiguous float64."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {array.shape}")
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)
