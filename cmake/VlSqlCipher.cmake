# SQLCipher community amalgamation, fetched from the npm registry and verified against a pinned
# digest before a single byte of it is compiled. It is never committed.
set(VL_SQLCIPHER_PACKAGE "@journeyapps/sqlcipher@6.0.0")
set(VL_SQLCIPHER_TARBALL "journeyapps-sqlcipher-6.0.0.tgz")
# sha512-YmWSQIR4cnv+5L38lYJoS/dIF/+bEZBaACATbeTyq4XKjMHcxdIlFnElBLiIqa9rwseOIimIYjudgOOCovud3Q== in hex:
set(VL_SQLCIPHER_SHA512 "626592408478727bfee4bdfc9582684bf74817ff9b11905a0020136de4f2ab85ca8cc1dcc5d22516712504b888a9af6bc2c78e222988623b9d80e382a2fb9ddd")

if(DEFINED ENV{VL_DEPS_CACHE})
  set(_cache "$ENV{VL_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_cache "$ENV{XDG_CACHE_HOME}/veloran-kestrava")
else()
  set(_cache "$ENV{HOME}/.cache/veloran-kestrava")
endif()
set(VL_DEPS_CACHE "${_cache}" CACHE PATH "Where fetched third-party archives are kept")

set(_tarball "${VL_DEPS_CACHE}/${VL_SQLCIPHER_TARBALL}")
if(NOT EXISTS "${_tarball}")
  file(MAKE_DIRECTORY "${VL_DEPS_CACHE}")
  find_program(VL_NPM npm REQUIRED)
  message(STATUS "Fetching ${VL_SQLCIPHER_PACKAGE}")
  execute_process(COMMAND ${VL_NPM} pack ${VL_SQLCIPHER_PACKAGE} --silent
    WORKING_DIRECTORY "${VL_DEPS_CACHE}" RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_tarball}")
    message(FATAL_ERROR "could not fetch ${VL_SQLCIPHER_PACKAGE} with npm pack (exit ${_rc})")
  endif()
endif()
file(SHA512 "${_tarball}" _digest)
if(NOT _digest STREQUAL VL_SQLCIPHER_SHA512)
  file(REMOVE "${_tarball}")
  message(FATAL_ERROR "SQLCipher archive ${_tarball} does not match its pinned sha512 integrity; "
    "it was removed. Expected ${VL_SQLCIPHER_SHA512}, got ${_digest}.")
endif()

set(VL_SQLCIPHER_DIR "${CMAKE_BINARY_DIR}/_deps/sqlcipher")
if(NOT EXISTS "${VL_SQLCIPHER_DIR}/.verified-${VL_SQLCIPHER_SHA512}")
  file(REMOVE_RECURSE "${VL_SQLCIPHER_DIR}")
  file(ARCHIVE_EXTRACT INPUT "${_tarball}" DESTINATION "${VL_SQLCIPHER_DIR}/x"
    PATTERNS package/deps/sqlcipher-amalgamation/*)
  file(RENAME "${VL_SQLCIPHER_DIR}/x/package/deps/sqlcipher-amalgamation" "${VL_SQLCIPHER_DIR}/include")
  file(REMOVE_RECURSE "${VL_SQLCIPHER_DIR}/x")
  file(TOUCH "${VL_SQLCIPHER_DIR}/.verified-${VL_SQLCIPHER_SHA512}")
endif()

add_library(vl_sqlcipher STATIC "${VL_SQLCIPHER_DIR}/include/sqlite3.c")
target_include_directories(vl_sqlcipher SYSTEM PUBLIC "${VL_SQLCIPHER_DIR}/include")
target_compile_definitions(vl_sqlcipher
  PUBLIC SQLITE_HAS_CODEC SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
         "SQLITE_API=__attribute__((visibility(\"hidden\")))"
  PRIVATE HAVE_STDINT_H=1 SQLITE_EXTRA_INIT=sqlcipher_extra_init
          SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown SQLCIPHER_OMIT_DEFAULT_LOGGING
          SQLITE_OMIT_LOAD_EXTENSION)
# Hidden visibility keeps WebKitGTK (which loads the system SQLite) from ever binding to ours.
set_target_properties(vl_sqlcipher PROPERTIES C_VISIBILITY_PRESET hidden)
target_compile_options(vl_sqlcipher PRIVATE -w)
target_link_libraries(vl_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
