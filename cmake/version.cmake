# The version the executables carry: BRAMBLE_VERSION when given, else what git describe says of the
# checkout. Windows builds put it in each executable's version resource.
if(NOT BRAMBLE_VERSION)
  execute_process(COMMAND git describe --tags --always --dirty WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE BRAMBLE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT BRAMBLE_VERSION)
    set(BRAMBLE_VERSION "0.0.0-unknown")
  endif()
endif()
# The four numbers of the resource: those of a tag "vX.Y.Z" or "X.Y.Z" when the version starts with
# one, else 0.0.0; the fourth counts the commits, so that later builds compare as later.
set(BRAMBLE_VERSION_NUMBERS "0,0,0")
if(BRAMBLE_VERSION MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(BRAMBLE_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3}")
endif()
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE BRAMBLE_COMMITS OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT BRAMBLE_COMMITS MATCHES "^[0-9]+$")
  set(BRAMBLE_COMMITS 0)
endif()
math(EXPR BRAMBLE_BUILD_NUMBER "${BRAMBLE_COMMITS} % 65536")
string(APPEND BRAMBLE_VERSION_NUMBERS ",${BRAMBLE_BUILD_NUMBER}")

# Gives a Windows executable its version resource, with description as its file description.
function(bramble_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(BRAMBLE_RC_NAME ${target})
  set(BRAMBLE_RC_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_BINARY_DIR}/version-${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/version-${target}.rc)
endfunction()
