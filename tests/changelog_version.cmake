# The CHANGELOG's headings: "## Unreleased" first, for current work, then the versions, newest
# first, the newest being the version of the top-level project() call (the one place the
# version is set).
# Usage: cmake -DCHANGELOG=path -DVERSION=x.y.z -P changelog_version.cmake
file(STRINGS ${CHANGELOG} headings REGEX "^## ")
list(LENGTH headings count)
if(count LESS 2)
  message(FATAL_ERROR "${CHANGELOG}: expected \"## Unreleased\" and a version heading")
endif()
list(GET headings 0 first)
list(GET headings 1 newest)
if(NOT first STREQUAL "## Unreleased")
  message(FATAL_ERROR "${CHANGELOG}: the first heading is \"${first}\", not \"## Unreleased\"")
endif()
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT newest MATCHES "^## ${version_pattern}( |$)")
  message(FATAL_ERROR "${CHANGELOG}: the newest version heading is \"${newest}\", but project() "
    "says ${VERSION}")
endif()
