# Compiles one probe per header against a subsystem's include root (ROOT): each header of
# ALLOWED must compile, each of REFUSED must fail because it is not found there.
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" refused "${REFUSED}")
file(MAKE_DIRECTORY ${WORK})
set(failures 0)

function(probe header outcome_var message_var)
  string(MAKE_C_IDENTIFIER "${header}" stem)
  set(file ${WORK}/${stem}.cpp)
  file(WRITE ${file} "#include \"${header}\"\n")
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only -I${ROOT} ${file}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${outcome_var} ${rc} PARENT_SCOPE)
  set(${message_var} "${out}" PARENT_SCOPE)
endfunction()

foreach(header IN LISTS allowed)
  probe(${header} rc out)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${header} should compile against ${ROOT}:\n${out}")
  endif()
endforeach()

foreach(header IN LISTS refused)
  probe(${header} rc out)
  string(REPLACE "." "\\." pattern "${header}")
  if(rc EQUAL 0)
    message(SEND_ERROR "${header} compiled against ${ROOT}, though this layer may not use it")
  elseif(NOT out MATCHES "${pattern}'?:? (No such file or directory|file not found)")
    message(SEND_ERROR "${header} failed against ${ROOT}, but not as a missing header:\n${out}")
  endif()
endforeach()
list(LENGTH allowed n_allowed)
list(LENGTH refused n_refused)
message(STATUS "${ROOT}: ${n_allowed} headers visible, ${n_refused} refused")
