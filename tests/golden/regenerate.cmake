# Writes the golden vectors afresh and requires them to equal the committed file.
execute_process(COMMAND ${GENERATOR} ${FRESH} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_golden_vectors failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${COMMITTED} ${FRESH} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is not what the generator writes now (fresh copy: ${FRESH}).\n"
    "If the change is intended, run `cmake --build --preset release --target golden_vectors`, "
    "review the diff and list it in CHANGELOG.md.")
endif()
