# Libraries come from Debian packages (scripts/packages/*.txt).
find_package(Threads REQUIRED)

# OpenSSL, SQLite and zlib: a target with the property VELMO_STATIC_LINK set
# (the client executable, see velmo_static_client) links their static archives,
# every other one the shared libraries. The targets are made here, before
# the find modules, which then only fill in the paths.
if(VELMO_STATIC_CLIENT)
  find_library(VELMO_SSL_ARCHIVE libssl.a REQUIRED)
  find_library(VELMO_CRYPTO_ARCHIVE libcrypto.a REQUIRED)
  find_library(VELMO_SQLITE_ARCHIVE libsqlite3.a REQUIRED)
  find_library(VELMO_ZLIB_ARCHIVE libz.a REQUIRED)
  add_library(OpenSSL::Crypto INTERFACE IMPORTED)
  add_library(OpenSSL::SSL INTERFACE IMPORTED)
  add_library(SQLite::SQLite3 INTERFACE IMPORTED)
  add_library(ZLIB::ZLIB INTERFACE IMPORTED)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
if(VELMO_STATIC_CLIENT)
  set(static $<BOOL:$<TARGET_PROPERTY:VELMO_STATIC_LINK>>)
  set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "$<IF:${static},${VELMO_CRYPTO_ARCHIVE};Threads::Threads;${CMAKE_DL_LIBS},${OPENSSL_CRYPTO_LIBRARY}>")
  set_target_properties(OpenSSL::SSL PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "$<IF:${static},${VELMO_SSL_ARCHIVE},${OPENSSL_SSL_LIBRARY}>;OpenSSL::Crypto")
  set_target_properties(SQLite::SQLite3 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${SQLite3_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES
    "$<IF:${static},${VELMO_SQLITE_ARCHIVE};Threads::Threads;${CMAKE_DL_LIBS};m,${SQLite3_LIBRARY}>")
  unset(static)
endif()

# libipsec-mb (Debian ships it for x86-64 only): the DTLS records' AES-GCM
# where the CPU has AES-NI (src/vpn/aes_gcm.h); without it OpenSSL does it.
# The lean client links its archive, every other program the shared library.
# -DVELMO_IPSEC_MB=OFF builds as a machine without it would.
option(VELMO_IPSEC_MB "AES-GCM through libipsec-mb where it is found" ON)
if(VELMO_IPSEC_MB AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  find_path(IPSEC_MB_INCLUDE_DIR intel-ipsec-mb.h)
  find_library(IPSEC_MB_SHARED IPSec_MB)
  find_library(IPSEC_MB_ARCHIVE libIPSec_MB.a)
  if(IPSEC_MB_INCLUDE_DIR AND IPSEC_MB_SHARED)
    add_library(IPSecMB::IPSecMB INTERFACE IMPORTED)
    if(VELMO_STATIC_CLIENT AND IPSEC_MB_ARCHIVE)
      set(ipsec_mb_link "$<IF:$<BOOL:$<TARGET_PROPERTY:VELMO_STATIC_LINK>>,${IPSEC_MB_ARCHIVE},${IPSEC_MB_SHARED}>")
    else()
      set(ipsec_mb_link ${IPSEC_MB_SHARED})
    endif()
    set_target_properties(IPSecMB::IPSecMB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${IPSEC_MB_INCLUDE_DIR}
                          INTERFACE_LINK_LIBRARIES "${ipsec_mb_link}")
    unset(ipsec_mb_link)
  endif()
endif()
if(NOT TARGET IPSecMB::IPSecMB)
  message(STATUS "libipsec-mb not used (not found, or VELMO_IPSEC_MB=OFF): AES-GCM by OpenSSL alone")
endif()

find_package(PkgConfig REQUIRED)
# The lab's servers only (the client's downloads have their own GET):
# cpp-httplib's shared library is built with OpenSSL, zlib and brotli: its
# pkg-config Cflags carry those defines, and a header read without them does
# not match the library's classes.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(ZLIB REQUIRED)
if(VELMO_STATIC_CLIENT)
  set_target_properties(ZLIB::ZLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZLIB_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "$<IF:$<BOOL:$<TARGET_PROPERTY:VELMO_STATIC_LINK>>,${VELMO_ZLIB_ARCHIVE},${ZLIB_LIBRARY}>")
endif()
# fmt and spdlog header-only: Debian ships them as shared libraries only,
# which every program would map (and fault in) at start.
find_path(FMT_INCLUDE_DIR fmt/core.h REQUIRED)
find_path(SPDLOG_INCLUDE_DIR spdlog/spdlog.h REQUIRED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${FMT_INCLUDE_DIR}
                      INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${SPDLOG_INCLUDE_DIR}
                      INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL
                      INTERFACE_LINK_LIBRARIES "fmt::fmt;Threads::Threads")
if(VELMO_STATIC_CLIENT)
  # Its shared library would bring the shared C++ runtime back.
  find_path(PUGIXML_INCLUDE_DIR pugixml.hpp REQUIRED)
  find_library(VELMO_PUGIXML_SHARED pugixml REQUIRED)
  find_library(VELMO_PUGIXML_ARCHIVE libpugixml.a REQUIRED)
  add_library(pugixml::pugixml INTERFACE IMPORTED)
  set_target_properties(pugixml::pugixml PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${PUGIXML_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:VELMO_STATIC_LINK>>,${VELMO_PUGIXML_ARCHIVE},${VELMO_PUGIXML_SHARED}>")
else()
  find_package(pugixml REQUIRED)
endif()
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
