# Cross-compiles for 64-bit Windows with mingw-w64 (posix threads), linking everything statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The header-only libraries live in /usr/include beside glibc's headers, which must never reach
# mingw. A staging folder of links exposes only those libraries.
set(BRAMBLE_STAGE_INCLUDE ${CMAKE_BINARY_DIR}/stage-include)
file(MAKE_DIRECTORY ${BRAMBLE_STAGE_INCLUDE})
foreach(lib boost nlohmann spdlog fmt CLI)
  if(NOT EXISTS ${BRAMBLE_STAGE_INCLUDE}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${BRAMBLE_STAGE_INCLUDE}/${lib} SYMBOLIC)
  endif()
endforeach()
