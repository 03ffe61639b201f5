# The version of a build: the project version, with "+dirty" when tracked
# files of the source tree differ from its HEAD (a tree without git, such as
# an unpacked release, is taken as it is). Run with cmake -P:
#   -DVERSION=<project version> -DSOURCE_DIR=<tree> -DOUT=<file.cpp>
#       writes the definition of base::BuildVersion() to OUT, only when its
#       text changes (the build then recompiles one file)
#   -DVERSION=... -DSOURCE_DIR=... -DPRINT=1
#       prints the version (the package build names its files with it)
set(version "${VERSION}")
find_program(GIT git)
if(GIT)
  # No optional locks: the build must not take the index lock from a git
  # command running in the same tree.
  set(ENV{GIT_OPTIONAL_LOCKS} 0)
  execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  RESULT_VARIABLE in_repo OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(in_repo EQUAL 0)
    execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      # Unknown is not clean: say so rather than claim a clean build.
      message(WARNING "git status failed (${err}); the version says +dirty")
      set(version "${version}+dirty")
    elseif(NOT changes STREQUAL "")
      set(version "${version}+dirty")
    endif()
  endif()
endif()

if(PRINT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version}")
  return()
endif()

set(text "// Generated on every build by cmake/build_version.cmake; not edited by hand.
#include \"base/config.h\"

namespace velmo::base {

std::string_view BuildVersion() { return \"${version}\"; }

}  // namespace velmo::base
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
