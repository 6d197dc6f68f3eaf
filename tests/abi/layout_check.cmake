# Turns the committed interface list (layout.txt) into a translation unit of static_asserts, one
# per line of the list. Compiling it fails, naming the entry and the value found, as soon as the
# headers no longer match the list.
function(morvexcalc_generate_layout_check list output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  set(checks "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ ]*(#|$)")
      continue()
    elseif(line MATCHES "^constant ([A-Za-z0-9_:]+) (-?[0-9]+)$")
      string(APPEND checks "static_assert(Equal<${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}>::value, \"constant ${CMAKE_MATCH_1}\");\n")
    elseif(line MATCHES "^function ([A-Za-z0-9_]+) (.+)$")
      string(APPEND checks "static_assert(std::is_same_v<decltype(::${CMAKE_MATCH_1}), ${CMAKE_MATCH_2}>, \"type of ${CMAKE_MATCH_1}\");\n")
    elseif(line MATCHES "^(type|record) ([A-Za-z0-9_:]+) size ([0-9]+) align ([0-9]+)$")
      set(name ${CMAKE_MATCH_2})
      string(APPEND checks
        "static_assert(Equal<sizeof(${name}), ${CMAKE_MATCH_3}>::value, \"size of ${name}\");\n"
        "static_assert(Equal<alignof(${name}), ${CMAKE_MATCH_4}>::value, \"alignment of ${name}\");\n")
      if(CMAKE_MATCH_1 STREQUAL "record")
        string(APPEND checks "static_assert(std::is_standard_layout_v<${name}>, \"layout of ${name}\");\n")
      endif()
    elseif(line MATCHES "^field ([A-Za-z0-9_:]+) ([A-Za-z0-9_]+) offset ([0-9]+) size ([0-9]+)$")
      set(member "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}")
      string(APPEND checks
        "static_assert(Equal<offsetof(${member}), ${CMAKE_MATCH_3}>::value, \"offset of ${CMAKE_MATCH_1}::${CMAKE_MATCH_2}\");\n"
        "static_assert(Equal<sizeof(${CMAKE_MATCH_1}::${CMAKE_MATCH_2}), ${CMAKE_MATCH_4}>::value, \"size of ${CMAKE_MATCH_1}::${CMAKE_MATCH_2}\");\n")
    else()
      message(FATAL_ERROR "${list}: cannot read the line '${line}'")
    endif()
  endforeach()
  set(text "// Generated from ${list}; edit the list, not this file.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include \"morvexcalc.h\"
#include \"morvexcalc.hpp\"

namespace {

// A failing check names the value found as the first template argument.
template <auto Found, auto Listed>
struct Equal {
  static_assert(Found == Listed, \"the interface differs from tests/abi/layout.txt\");
  static constexpr bool value = Found == Listed;
};

}  // namespace

#if defined(__LP64__)
${checks}#endif
")
  file(WRITE ${output}.new "${text}")
  configure_file(${output}.new ${output} COPYONLY)
endfunction()
