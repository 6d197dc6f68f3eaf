# Finds what the Python module needs: an interpreter that can import numpy, its headers, and
# pybind11. Sets MORVEXCALC_PYTHON_FOUND; the caller turns that into the option's default.
#
# The first python3 on PATH is not necessarily the one with numpy (a pyenv shim or a virtual
# environment may come first), so every python3 on PATH is asked in turn and the first that
# imports numpy wins. Python3_EXECUTABLE, when given, is the only candidate.

set(MORVEXCALC_PYTHON_FOUND FALSE)
set(MORVEXCALC_PYTHON_MISSING "")  # why the module cannot be built, when it cannot

function(morvexcalc_numpy_interpreter out)
  if(Python3_EXECUTABLE)
    set(candidates "${Python3_EXECUTABLE}")
  else()
    set(candidates)
    set(search_path "$ENV{PATH}")
    string(REPLACE ":" ";" search_path "${search_path}")
    foreach(dir IN LISTS search_path)
      foreach(name IN ITEMS python3 python)
        if(dir AND EXISTS "${dir}/${name}" AND NOT IS_DIRECTORY "${dir}/${name}")
          list(APPEND candidates "${dir}/${name}")
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES candidates)
  endif()
  foreach(candidate IN LISTS candidates)
    execute_process(
      COMMAND "${candidate}" -c "import sys, numpy; sys.exit(0 if sys.version_info >= (3, 8) else 1)"
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
    if(status EQUAL 0)
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

if(MORVEXCALC_SANITIZE)
  # A sanitized extension cannot be loaded into an uninstrumented interpreter.
  set(MORVEXCALC_PYTHON_MISSING "a sanitizer build cannot be loaded by an uninstrumented interpreter")
  message(STATUS "morvexcalc: Python module off (${MORVEXCALC_PYTHON_MISSING})")
  return()
endif()

morvexcalc_numpy_interpreter(morvexcalc_numpy_python)
if(NOT morvexcalc_numpy_python)
  if(Python3_EXECUTABLE)
    set(MORVEXCALC_PYTHON_MISSING "Python3_EXECUTABLE=${Python3_EXECUTABLE} cannot import numpy")
  else()
    set(MORVEXCALC_PYTHON_MISSING "no python3 on PATH can import numpy")
  endif()
  message(STATUS "morvexcalc: Python module off (${MORVEXCALC_PYTHON_MISSING})")
  return()
endif()

set(Python3_EXECUTABLE "${morvexcalc_numpy_python}" CACHE FILEPATH "Interpreter the Python module is built and tested for")
find_package(Python3 COMPONENTS Interpreter Development.Module)
if(NOT Python3_FOUND)
  set(MORVEXCALC_PYTHON_MISSING "no headers for ${Python3_EXECUTABLE} (Debian: python3-dev)")
  message(STATUS "morvexcalc: Python module off (${MORVEXCALC_PYTHON_MISSING})")
  return()
endif()
find_package(pybind11 CONFIG QUIET)
if(NOT pybind11_FOUND)
  set(MORVEXCALC_PYTHON_MISSING "pybind11 not found (Debian: pybind11-dev)")
  message(STATUS "morvexcalc: Python module off (${MORVEXCALC_PYTHON_MISSING})")
  return()
endif()

message(STATUS "morvexcalc: Python module for ${Python3_EXECUTABLE} (${Python3_VERSION}), pybind11 ${pybind11_VERSION}")
set(MORVEXCALC_PYTHON_FOUND TRUE)
