# Writes the build's version stamp and source revision into OUT (a C++ source), run at every
# build: -DSRC=<source tree> -DOUT=<file> -DVERSION=<version>. The file is rewritten only when
# its text changes, so an unchanged revision rebuilds nothing.
find_package(Git QUIET)
set(rev "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(rev STREQUAL "")
  set(rev "unknown")
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT [[
// Generated at build time by cmake/build_info.cmake.
#include "common/build_info.h"

const char* build_Version() { return "@VERSION@"; }
const char* build_Revision() { return "@rev@"; }
]] @ONLY)
