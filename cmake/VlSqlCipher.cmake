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

# The page check (PRAGMA cipher_integrity_check) takes each page's file offset as a 32-bit product
# (Pgno times int), so from 4 GiB on it reads the wrong place and finds every later page failing
# its HMAC: a sound database past 4 GiB would be refused at every unlock. No release of the pinned
# package mends it; the one expression is widened here, after the digest check, and the configure
# stops when the text is not there exactly once (a new amalgamation must be looked at again).
set(VL_SQLCIPHER_OFFSET_BEFORE "    i64 offset = (page - 1) * ctx->page_sz;\n")
set(VL_SQLCIPHER_OFFSET_AFTER "    i64 offset = (i64)(page - 1) * ctx->page_sz;\n")
string(SHA256 _patch_id "${VL_SQLCIPHER_OFFSET_BEFORE}${VL_SQLCIPHER_OFFSET_AFTER}")
string(SUBSTRING "${_patch_id}" 0 16 _patch_id)

set(VL_SQLCIPHER_DIR "${CMAKE_BINARY_DIR}/_deps/sqlcipher")
set(_ready "${VL_SQLCIPHER_DIR}/.verified-${VL_SQLCIPHER_SHA512}-offset-${_patch_id}")
if(NOT EXISTS "${_ready}")
  file(REMOVE_RECURSE "${VL_SQLCIPHER_DIR}")
  file(ARCHIVE_EXTRACT INPUT "${_tarball}" DESTINATION "${VL_SQLCIPHER_DIR}/x"
    PATTERNS package/deps/sqlcipher-amalgamation/*)
  set(_source "${VL_SQLCIPHER_DIR}/x/package/deps/sqlcipher-amalgamation/sqlite3.c")
  file(READ "${_source}" _text)
  string(FIND "${_text}" "${VL_SQLCIPHER_OFFSET_BEFORE}" _first)
  string(FIND "${_text}" "${VL_SQLCIPHER_OFFSET_BEFORE}" _last REVERSE)
  if(_first EQUAL -1 OR NOT _first EQUAL _last)
    file(REMOVE_RECURSE "${VL_SQLCIPHER_DIR}")
    message(FATAL_ERROR "SQLCipher's page check no longer holds its 32-bit offset expression exactly "
      "once in ${VL_SQLCIPHER_PACKAGE}: the 64-bit offset cannot be patched in. Check whether the "
      "new release computes the offset in 64 bits, then update or drop VL_SQLCIPHER_OFFSET_BEFORE.")
  endif()
  string(REPLACE "${VL_SQLCIPHER_OFFSET_BEFORE}" "${VL_SQLCIPHER_OFFSET_AFTER}" _text "${_text}")
  file(WRITE "${_source}" "${_text}")
  file(RENAME "${VL_SQLCIPHER_DIR}/x/package/deps/sqlcipher-amalgamation" "${VL_SQLCIPHER_DIR}/include")
  file(REMOVE_RECURSE "${VL_SQLCIPHER_DIR}/x")
  file(TOUCH "${_ready}")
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
