# One home for asking the processor what it runs: src/common/cpu_features.cpp. Any other source
# of the project that names cpuid, xgetbv or __builtin_cpu_supports would bring a second rule
# for what AVX2 or AVX-512 means, so it fails this check, with its file and line.
# Usage: cmake -DSOURCE_DIR=path -P cpu_feature_queries.cmake
cmake_minimum_required(VERSION 3.25)
set(home src/common/cpu_features.cpp src/common/cpu_features.hpp)
set(found)
foreach(folder IN ITEMS src include io analysis tools python bench fuzz tests examples)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/${folder}/*.c ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h
    ${SOURCE_DIR}/${folder}/*.hpp ${SOURCE_DIR}/${folder}/*.inc)
  foreach(source IN LISTS sources)
    if(source IN_LIST home)
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "cpuid|xgetbv|__builtin_cpu_(supports|is|init)")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(REPLACE ";" "," line "${line}")
      list(APPEND found "${source}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "the processor is asked outside src/common/cpu_features.cpp:\n  ${shown}")
endif()
