# The configure-time checks of the deployment values, over tables of values:
#   cmake -DVL_SOURCE_DIR=<root> -DWORK_DIR=<scratch folder> -P deployment_checks.cmake
cmake_minimum_required(VERSION 3.25)
include(${VL_SOURCE_DIR}/cmake/VlDeployment.cmake)

set(failures 0)
macro(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(SEND_ERROR "${what}: got '${actual}', expected '${expected}'")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

# Host names: value | with a port allowed | accepted
set(hosts
  "api.kestrava.example|FALSE|1"
  "api.kestrava.example|TRUE|1"
  "127.0.0.1|FALSE|1"
  "api.kestrava.example:8443|TRUE|1"
  "127.0.0.1:1|TRUE|1"
  "127.0.0.1:65535|TRUE|1"
  "api.kestrava.example:8443|FALSE|0"
  "127.0.0.1:0|TRUE|0"
  "127.0.0.1:65536|TRUE|0"
  "127.0.0.1:99999|TRUE|0"
  "127.0.0.1:123456|TRUE|0"
  "127.0.0.1:08443|TRUE|0"
  "127.0.0.1:|TRUE|0"
  "127.0.0.1:-1|TRUE|0"
  "127.0.0.1:84 43|TRUE|0"
  "127.0.0.1:8443:1|TRUE|0"
  ":8443|TRUE|0"
  "localhost|TRUE|0"
  "localhost:8443|TRUE|0"
  "api.kestrava.example/x|TRUE|0"
  "user@api.kestrava.example|TRUE|0"
  "api.kestrava.example:8443/|TRUE|0"
  "-api.kestrava.example|TRUE|0"
  "[::1]:8443|TRUE|0"
  "|TRUE|0")
foreach(row IN LISTS hosts)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 value)
  list(GET row 1 allow_port)
  list(GET row 2 accepted)
  vl_host_error(error "${value}" ${allow_port})
  if(error STREQUAL "")
    set(got 1)
  else()
    set(got 0)
  endif()
  expect("host '${value}' (port allowed: ${allow_port})" "${got}" "${accepted}")
endforeach()

# Browser archive digests: value | accepted
set(digests
  "0000000000000000000000000000000000000000000000000000000000000000|1"
  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|1"
  "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855|0"
  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85|0"
  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8555|0"
  "g3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|0"
  " 3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|0"
  "|0")
foreach(row IN LISTS digests)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 value)
  list(GET row 1 accepted)
  vl_sha256_hex_error(error "${value}")
  if(error STREQUAL "")
    set(got 1)
  else()
    set(got 0)
  endif()
  expect("digest '${value}'" "${got}" "${accepted}")
endforeach()

# Extra roots.
set(cert "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUTESTTESTTESTTESTTESTTESTTESTwCgYIKoZIzj0EAwIw\nAA==\n-----END CERTIFICATE-----\n")
file(MAKE_DIRECTORY ${WORK_DIR}/sub)
file(WRITE ${WORK_DIR}/one.pem "${cert}")
file(WRITE ${WORK_DIR}/sub/two.pem "# the deployment's roots\n${cert}\n${cert}")
# A key made now, never one kept in the tree: a roots file holding one is refused.
execute_process(COMMAND openssl genpkey -algorithm ed25519 OUTPUT_VARIABLE made_key COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${WORK_DIR}/key.pem "${cert}${made_key}")
file(WRITE ${WORK_DIR}/none.pem "no certificate here\n")
file(WRITE ${WORK_DIR}/empty.pem "")
file(WRITE ${WORK_DIR}/trusted.pem "-----BEGIN TRUSTED CERTIFICATE-----\nAAAA\n-----END TRUSTED CERTIFICATE-----\n")
# CMake cannot write a NUL byte itself.
execute_process(COMMAND printf "%s\\000" "${cert}" OUTPUT_FILE ${WORK_DIR}/nul.pem COMMAND_ERROR_IS_FATAL ANY)

# file | folder it is taken from | accepted
set(files
  "|${WORK_DIR}|1"
  "one.pem|${WORK_DIR}|1"
  "${WORK_DIR}/one.pem|/|1"
  "sub/two.pem|${WORK_DIR}|1"
  "../one.pem|${WORK_DIR}/sub|1"
  "one.pem|${WORK_DIR}/sub|0"
  "missing.pem|${WORK_DIR}|0"
  "sub|${WORK_DIR}|0"
  "key.pem|${WORK_DIR}|0"
  "none.pem|${WORK_DIR}|0"
  "empty.pem|${WORK_DIR}|0"
  "trusted.pem|${WORK_DIR}|0"
  "nul.pem|${WORK_DIR}|0")
foreach(row IN LISTS files)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 file)
  list(GET row 1 cwd)
  list(GET row 2 accepted)
  vl_read_extra_roots("${file}" "${cwd}" path bytes error)
  if(error STREQUAL "")
    set(got 1)
  else()
    set(got 0)
  endif()
  expect("roots '${file}' from '${cwd}' (${error})" "${got}" "${accepted}")
endforeach()

# The bytes are the file's, in order; the path is absolute.
vl_read_extra_roots("sub/two.pem" "${WORK_DIR}" path bytes error)
expect("path" "${path}" "${WORK_DIR}/sub/two.pem")
file(READ ${WORK_DIR}/sub/two.pem hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," want "${hex}")
expect("bytes" "${bytes}" "${want}")
string(SUBSTRING "${bytes}" 0 10 head)
expect("first bytes" "${head}" "0x23,0x20,")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} deployment checks failed")
endif()
