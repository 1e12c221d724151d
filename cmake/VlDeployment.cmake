# Checks of the deployment values, as functions that answer an error text instead of stopping, so
# that a script can run them over a table of values (tests/src/shell/config/deployment_checks.cmake).

set(_vl_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")

# vl_host_error(<out> <value> <allow_port>): sets <out> to "" when <value> is a plain host name
# (two or more labels) or, with <allow_port>, such a name followed by ":<port>" (1 to 65535, no
# leading zero); otherwise to the reason.
function(vl_host_error out value allow_port)
  set(host "${value}")
  set(error "")
  if(allow_port AND value MATCHES "^([^:]*):([^:]*)$")
    set(host "${CMAKE_MATCH_1}")
    set(port "${CMAKE_MATCH_2}")
    if(NOT port MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535)
      set(error "must carry a port from 1 to 65535")
    endif()
  endif()
  if(error STREQUAL "" AND NOT host MATCHES "^${_vl_label}(\\.${_vl_label})+$")
    if(allow_port)
      set(error "must be a plain host name, optionally followed by :port")
    else()
      set(error "must be a plain host name")
    endif()
  endif()
  set(${out} "${error}" PARENT_SCOPE)
endfunction()

# vl_sha256_hex_error(<out> <value>): sets <out> to "" when <value> is a SHA-256 digest written as
# exactly 64 lower-case hexadecimal characters; otherwise to the reason.
function(vl_sha256_hex_error out value)
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 64 OR NOT value MATCHES "^[0-9a-f]+$")
    set(${out} "must be a SHA-256 digest: 64 lower-case hexadecimal characters" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# vl_read_extra_roots(<file> <cwd> <out_path> <out_bytes> <out_error>): reads the PEM file of extra
# root certificates. An empty <file> means none. A relative <file> is taken from
# <cwd>, the folder CMake was started in. The file must hold at least one certificate block and
# nothing but certificate blocks (a private key given by mistake would otherwise be compiled into
# the executable). <out_bytes> is the file's bytes as a C initializer list ("0x2d,0x2d,..."); an
# empty file name gives an empty list. <out_path> is the absolute path.
function(vl_read_extra_roots file cwd out_path out_bytes out_error)
  set(${out_path} "" PARENT_SCOPE)
  set(${out_bytes} "" PARENT_SCOPE)
  set(${out_error} "" PARENT_SCOPE)
  if(file STREQUAL "")
    return()
  endif()
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${cwd}/${file}")
  endif()
  cmake_path(NORMAL_PATH file)
  set(${out_path} "${file}" PARENT_SCOPE)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    set(${out_error} "no such file: ${file}" PARENT_SCOPE)
    return()
  endif()
  file(SIZE "${file}" size)
  if(size GREATER 1048576)
    set(${out_error} "${file} is larger than 1 MiB" PARENT_SCOPE)
    return()
  endif()
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(FIND "${bytes}" "0x00," nul)
  if(NOT nul EQUAL -1)
    set(${out_error} "${file} is not a PEM text (it holds a NUL byte)" PARENT_SCOPE)
    return()
  endif()
  file(READ "${file}" text)
  string(REGEX MATCHALL "-----BEGIN [^-\n]*-----" begins "${text}")
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[\r\n]+[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----" certs "${text}")
  list(LENGTH begins n_begins)
  list(LENGTH certs n_certs)
  if(n_certs EQUAL 0)
    set(${out_error} "${file} holds no PEM certificate" PARENT_SCOPE)
    return()
  endif()
  if(NOT n_begins EQUAL n_certs)
    set(${out_error} "${file} holds PEM blocks that are not certificates" PARENT_SCOPE)
    return()
  endif()
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
endfunction()
