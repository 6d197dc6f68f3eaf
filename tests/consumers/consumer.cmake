# Drives one consumer test: installs the library into a prefix, or builds a tiny host project
# against it, outside the source tree, and runs what it built.
#
#   -DMODE=install       installs BUILD_DIR into PREFIX and checks the installed layout
#   -DMODE=cmake         builds PROJECT (find_package) against PREFIX and runs its tests
#   -DMODE=pkgconfig     compiles EXAMPLES with plain compiler calls and pkg-config flags
#   -DMODE=subdirectory  builds PROJECT, which adds SOURCE_DIR with add_subdirectory
#
# Other inputs: WORK (scratch folder), EXAMPLES (folder of peak_search.c and .cpp), VERSION,
# GENERATOR, BUILD_TYPE, C_COMPILER, CXX_COMPILER, EXTRA_FLAGS (e.g. sanitizer flags).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_symlink link target)
  if(NOT IS_SYMLINK ${PREFIX}/${link})
    message(FATAL_ERROR "${link} is not a symbolic link")
  endif()
  file(READ_SYMLINK ${PREFIX}/${link} points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${link} points to ${points_to}, expected ${target}")
  endif()
endfunction()

function(check_install)
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  string(REGEX MATCH "^[0-9]+" major "${VERSION}")
  expect_symlink(lib/libmorvexcalc.so libmorvexcalc.so.${major})
  expect_symlink(lib/libmorvexcalc.so.${major} libmorvexcalc.so.${VERSION})
  file(GLOB records RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/morvexcalc/*.hpp)
  foreach(file IN ITEMS lib/libmorvexcalc.so.${VERSION} lib/libmorvexcalc-core.a
      include/morvexcalc.h include/morvexcalc.hpp
      lib/cmake/morvexcalc/morvexcalcConfig.cmake
      lib/cmake/morvexcalc/morvexcalcConfigVersion.cmake
      lib/pkgconfig/morvexcalc.pc lib/pkgconfig/morvexcalc-core.pc
      share/doc/morvexcalc/LICENSE share/doc/morvexcalc/NOTICE)
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "${file} was not installed")
    endif()
  endforeach()
  foreach(record IN LISTS records)
    run(${CMAKE_COMMAND} -E compare_files ${SOURCE_DIR}/include/${record}
        ${PREFIX}/include/${record})
  endforeach()
  run(readelf -d ${PREFIX}/lib/libmorvexcalc.so.${VERSION})
  if(NOT run_output MATCHES "SONAME[^\n]*\\[libmorvexcalc\\.so\\.${major}\\]")
    message(FATAL_ERROR "the shared object's SONAME is not libmorvexcalc.so.${major}:\n${run_output}")
  endif()
endfunction()

# Copies the project and the examples into WORK/src, so that nothing resolves into the source tree.
function(build_project)
  file(REMOVE_RECURSE ${WORK})
  file(COPY ${PROJECT}/ DESTINATION ${WORK}/src)
  file(COPY ${EXAMPLES}/peak_search.c ${EXAMPLES}/peak_search.cpp DESTINATION ${WORK}/src)
  run(${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${EXTRA_FLAGS}"
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DMORVEXCALC_EXPECTED_VERSION=${VERSION} -DMORVEXCALC_SOURCE_DIR=${SOURCE_DIR})
  run(${CMAKE_COMMAND} --build ${WORK}/build --parallel 2)
  run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --output-on-failure)
  message(STATUS "${run_output}")
endfunction()

# The commands of docs/c-api.md: pkg-config for the flags, one compiler call per host.
function(build_with_pkgconfig)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
  foreach(package IN ITEMS morvexcalc morvexcalc-core)
    run(pkg-config --modversion ${package})
    string(STRIP "${run_output}" found)
    if(NOT found STREQUAL VERSION)
      message(FATAL_ERROR "pkg-config reports ${package} ${found}, expected ${VERSION}")
    endif()
  endforeach()
  run(pkg-config --variable=libdir morvexcalc)
  string(STRIP "${run_output}" libdir)
  separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
  set(warnings -Wall -Wextra -Wpedantic -Werror)

  run(pkg-config --cflags --libs morvexcalc)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  run(${C_COMPILER} -std=c99 ${warnings} ${extra} ${EXAMPLES}/peak_search.c ${flags} -lm
      -Wl,-rpath,${libdir} -o ${WORK}/peak_search_c)
  run(${WORK}/peak_search_c)

  run(pkg-config --cflags --libs morvexcalc-core)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  run(${CXX_COMPILER} -std=c++20 ${warnings} ${extra} ${EXAMPLES}/peak_search.cpp ${flags}
      -o ${WORK}/peak_search_cpp)
  run(${WORK}/peak_search_cpp)
endfunction()

if(MODE STREQUAL "install")
  check_install()
elseif(MODE STREQUAL "cmake" OR MODE STREQUAL "subdirectory")
  build_project()
elseif(MODE STREQUAL "pkgconfig")
  build_with_pkgconfig()
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
