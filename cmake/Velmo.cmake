# One place for the flags every target of ours gets.

set(VELMO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VELMO_WERROR)
  list(APPEND VELMO_WARNINGS -Werror)
endif()

if(VELMO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELMO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELMO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMO_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The libFuzzer tree: every library is built with coverage feedback and
# ASan+UBSan, and libstdc++'s bounds checks (a span or vector read past its
# end traps even inside one allocation); fuzz/ links the targets.
if(VELMO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMO_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  if(NOT VELMO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VELMO_FUZZ brings its own sanitizers; leave VELMO_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS
                      -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Strip the source root from __FILE__ so log callers read "logger/logger.cpp".
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

function(velmo_target_flags target)
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
endfunction()

# The lean client (VELMO_STATIC_CLIENT): our libraries are compiled with
# their functions and data in sections of their own and with both machine
# code and LTO bytecode. Test programs link the machine code as they always
# did; the velmo executable alone links the bytecode, optimised whole, with
# unused sections dropped and OpenSSL, SQLite and the C++ runtime from their
# archives. A shared library mapped at start is faulted in by the page, used
# or not: this is most of what the connected client keeps resident.
if(VELMO_STATIC_CLIENT)
  set(VELMO_LEAN_FLAGS -ffunction-sections -fdata-sections -flto=auto -ffat-lto-objects)
  # GCC's linker plugin optimises whole every link that meets bytecode,
  # asked or not (a test program then took 6 s to link instead of 0.6).
  add_link_options($<$<NOT:$<BOOL:$<TARGET_PROPERTY:VELMO_STATIC_LINK>>>:-fno-lto>)
  # Compact relative relocations: a PIE's ordinary table (one 24-byte entry
  # per pointer, 570 kB here) is read whole at start and stays resident.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -Wl,-z,pack-relative-relocs VELMO_LINKER_RELR)
endif()

# Start-up, store, log, login and window code: off the data path, so the
# lean client builds it for size (fewer code pages faulted in).
set(VELMO_SIZE_PACKAGES logger db ciphersuite vpnc auth control bridge assets desktop)

function(velmo_static_client target)
  if(NOT VELMO_STATIC_CLIENT)
    return()
  endif()
  set_target_properties(${target} PROPERTIES VELMO_STATIC_LINK ON)
  target_compile_options(${target} PRIVATE ${VELMO_LEAN_FLAGS})
  target_link_options(${target} PRIVATE -flto=auto -static-libstdc++ -static-libgcc -Wl,--gc-sections
                      $<$<BOOL:${VELMO_LINKER_RELR}>:-Wl,-z,pack-relative-relocs>)
endfunction()

# velmo_library(<package> SOURCES ... DEPS ... [DARWIN_SOURCES ...])
# Builds velmo_<package> from the listed sources; the package's headers are
# included as "<package>/<file>.h" from the src root. The darwin check gets
# DARWIN_SOURCES, or else the sources but *_linux.cpp.
function(velmo_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DARWIN_SOURCES" ${ARGN})
  add_library(velmo_${pkg} STATIC ${ARG_SOURCES})
  target_include_directories(velmo_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velmo_${pkg} PUBLIC ${ARG_DEPS})
  velmo_target_flags(velmo_${pkg})
  target_compile_options(velmo_${pkg} PRIVATE ${VELMO_LEAN_FLAGS})
  if(VELMO_STATIC_CLIENT AND pkg IN_LIST VELMO_SIZE_PACKAGES)
    target_compile_options(velmo_${pkg} PRIVATE -Os)
  endif()
  if(NOT DEFINED ARG_DARWIN_SOURCES)
    set(ARG_DARWIN_SOURCES ${ARG_SOURCES})
    list(FILTER ARG_DARWIN_SOURCES EXCLUDE REGEX "_linux\\.cpp$")
  endif()
  velmo_darwin_check(${pkg} SOURCES ${ARG_DARWIN_SOURCES} DEPS ${ARG_DEPS} LIKE velmo_${pkg})
endfunction()

# velmo_darwin_check(<name> SOURCES ... DEPS ... [LIKE <target>]): the files
# the macOS build compiles for <name>, compiled on Linux into an object
# library that is never linked. Linux-only headers are shadowed by #error
# files and Linux-only declarations poisoned (cmake/darwin-check), so a
# common file that calls one fails here as it would on macOS. LIKE lends the
# real target's include folders and definitions. Unoptimised and without
# debug information: only whether it compiles counts.
function(velmo_darwin_check name)
  cmake_parse_arguments(ARG "" "LIKE" "SOURCES;DEPS" ${ARGN})
  if(NOT VELMO_DARWIN_CHECK OR APPLE OR NOT ARG_SOURCES)
    return()
  endif()
  set(check velmo_${name}_darwin_check)
  set(dir ${PROJECT_SOURCE_DIR}/cmake/darwin-check)
  add_library(${check} OBJECT ${ARG_SOURCES})
  target_include_directories(${check} BEFORE PRIVATE ${dir}/include)
  target_include_directories(${check} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${check} PRIVATE ${ARG_DEPS})
  if(ARG_LIKE)
    target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${ARG_LIKE},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${ARG_LIKE},COMPILE_DEFINITIONS>)
  endif()
  target_compile_definitions(${check} PRIVATE VELMO_DARWIN_CHECK=1)
  target_compile_options(${check} PRIVATE -include ${dir}/darwin_check.h -O0 -g0)
  velmo_target_flags(${check})
endfunction()

# velmo_unit_test(<name> SOURCES ... DEPS ...): a GoogleTest program labelled
# "unit" (no root, no network). Integration programs use velmo_integration_test.
function(velmo_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  velmo_target_flags(${name})
  # Every case runs in a network namespace of its own (see the script).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/own-netns)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  # A list value does not survive gtest_discover_tests' PROPERTIES; extra
  # labels go on the folder instead, which CTest gives every test in it.
  if(ARG_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
endfunction()

function(velmo_integration_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE VELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  velmo_target_flags(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration RUN_SERIAL TRUE)
  if(ARG_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
endfunction()

# velmo_glob_library(<package> DEPS ... [NOT_BUILT <file>...]): every *.cpp
# of the folder except *_darwin.cpp (and *_linux.cpp off Linux) and the
# NOT_BUILT files (an optional library's file, or its stand-in, named by the
# folder's CMakeLists); DEPS that are not targets yet are skipped, so
# packages can land one at a time. What macOS would compile (all but
# *_linux.cpp, NOT_BUILT or not) goes to the never-linked darwin check.
function(velmo_glob_library pkg)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTERNAL;NOT_BUILT" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB darwin CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_darwin.cpp)
  file(GLOB linux CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_linux.cpp)
  set(mac ${srcs})
  if(linux)
    list(REMOVE_ITEM mac ${linux})
  endif()
  foreach(f ${ARG_NOT_BUILT})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(darwin)
    list(REMOVE_ITEM srcs ${darwin})
  endif()
  if(APPLE AND linux)
    list(REMOVE_ITEM srcs ${linux})
    list(APPEND srcs ${darwin})
  endif()
  set(deps ${ARG_EXTERNAL})
  foreach(d ${ARG_DEPS})
    if(TARGET ${d})
      list(APPEND deps ${d})
    endif()
  endforeach()
  if(srcs)
    velmo_library(${pkg} SOURCES ${srcs} DEPS ${deps} DARWIN_SOURCES ${mac})
  else()
    add_library(velmo_${pkg} INTERFACE)
    target_include_directories(velmo_${pkg} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmo_${pkg} INTERFACE ${deps})
    velmo_darwin_check(${pkg} SOURCES ${mac} DEPS ${deps})
  endif()
endfunction()
