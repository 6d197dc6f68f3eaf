# Finds what the Python module needs: an interpreter that can import numpy, its headers, and
# pybind11. Sets MORVEXCALC_PYTHON_FOUND; the caller turns that into the option's default.
#
# The first python3 on PATH is not necessarily the one with numpy (a pyenv shim or a virtual
# environment may come first), so every python3 on PATH is asked in turn and the first that
# imports numpy wins. Python3_EXECUTABLE, when given, is the only candidate.

set(MORVEXCALC_PYTHON_FOUND FALSE)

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
  message(STATUS "morvexcalc: Python module off in a sanitizer build")
  return()
endif()

morvexcalc_numpy_interpreter(morvexcalc_numpy_python)
if(NOT morvexcalc_numpy_python)
  message(STATUS "morvexcalc: no python3 on PATH imports numpy; Python module off")
  return()
endif()

set(Python3_EXECUTABLE "${morvexcalc_numpy_python}" CACHE FILEPATH "Interpreter the Python module is built and tested for")
find_package(Python3 COMPONENTS Interpreter Development.Module)
if(NOT Python3_FOUND)
  message(STATUS "morvexcalc: no headers for ${Python3_EXECUTABLE}; Python module off")
  return()
endif()
find_package(pybind11 CONFIG QUIET)
if(NOT pybind11_FOUND)
  message(STATUS "morvexcalc: pybind11 not found; Python module off")
  return()
endif()

message(STATUS "morvexcalc: Python module for ${Python3_EXECUTABLE} (${Python3_VERSION}), pybind11 ${pybind11_VERSION}")
set(MORVEXCALC_PYTHON_FOUND TRUE)
