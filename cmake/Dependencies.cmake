# Libraries come from Debian packages (scripts/packages/*.txt).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
# cpp-httplib's shared library is built with OpenSSL, zlib and brotli: its
# pkg-config Cflags carry those defines, and a header read without them does
# not match the library's classes.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(pugixml REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND)
  # Debian's libcli11-dev ships the header; make a target for it.
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()
find_path(CIVETWEB_INCLUDE_DIR civetweb.h)
find_library(CIVETWEB_LIBRARY civetweb)
if(CIVETWEB_LIBRARY)
  add_library(civetweb::civetweb UNKNOWN IMPORTED)
  set_target_properties(civetweb::civetweb PROPERTIES IMPORTED_LOCATION ${CIVETWEB_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${CIVETWEB_INCLUDE_DIR})
endif()
if(VELMO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
