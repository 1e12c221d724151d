# Writes OUT, a C++ source defining NAMESPACE::SYMBOL as a std::string_view over the bytes of IN.
# Run as `cmake -DIN=... -DOUT=... -DSYMBOL=... -DNAMESPACE=... -P embed_text.cmake`.
foreach(_var IN ITEMS IN OUT SYMBOL NAMESPACE)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "embed_text: ${_var} is not set")
  endif()
endforeach()

file(READ ${IN} _text)
# The text goes into a raw string literal; a file that holds its closing sequence, or a NUL
# byte (which file(READ) would cut at), cannot be embedded this way.
set(_delimiter "vl_embed")
string(FIND "${_text}" ")${_delimiter}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "embed_text: ${IN} contains the sequence that would close its literal")
endif()
file(SIZE ${IN} _size)
string(LENGTH "${_text}" _read)
if(NOT _size EQUAL _read)
  message(FATAL_ERROR "embed_text: ${IN} holds a NUL byte")
endif()

get_filename_component(_name ${IN} NAME)
set(_source "// Generated at build time from ${_name}. Do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL} = R\"${_delimiter}(${_text})${_delimiter}\";\n\n}  // namespace ${NAMESPACE}\n")
# Written through a temporary file and copied only when it differs, so that an unchanged script
# recompiles nothing.
file(WRITE ${OUT}.tmp "${_source}")
configure_file(${OUT}.tmp ${OUT} COPYONLY)
file(REMOVE ${OUT}.tmp)
