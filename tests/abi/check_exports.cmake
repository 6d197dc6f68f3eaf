# Compares the dynamic symbols a shared object defines, each with its version node
# ("name@@NODE"), with the committed list. A host binds to both, so a renamed node breaks hosts
# as surely as a missing function.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${dump}")
set(found)
foreach(line IN LISTS lines)
  # "address type name@@VERSION"; the version node itself is an absolute (A) symbol.
  if(line MATCHES "^[0-9a-f]+ [B-Zb-z] ([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ from ${EXPECTED}\n  found:    ${found}\n  expected: ${expected}")
endif()
list(LENGTH found count)
message(STATUS "${count} exported symbols, as listed")
