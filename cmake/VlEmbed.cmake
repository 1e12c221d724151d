# Text files compiled into a target as string constants, so that code kept in its own language
# (the page scripts, say) is edited and checked as such yet never read from disk at run time.
#
# vl_embed_text(<target> NAMESPACE <ns> FILES <SYMBOL> <path> [<SYMBOL> <path> ...])
#   defines `extern const std::string_view <SYMBOL>;` in namespace <ns> for each file (the
#   declarations are the caller's to write), regenerated whenever the file changes.
set(VL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)

function(vl_embed_text target)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES" ${ARGN})
  list(LENGTH E_FILES _count)
  math(EXPR _odd "${_count} % 2")
  if(_count EQUAL 0 OR _odd)
    message(FATAL_ERROR "vl_embed_text: FILES takes pairs of a symbol and a path")
  endif()
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET E_FILES ${_i} _symbol)
    list(GET E_FILES ${_j} _path)
    get_filename_component(_input ${_path} ABSOLUTE)
    set(_output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${_symbol}.cpp)
    add_custom_command(
      OUTPUT ${_output}
      COMMAND ${CMAKE_COMMAND} -DIN=${_input} -DOUT=${_output} -DSYMBOL=${_symbol} -DNAMESPACE=${E_NAMESPACE}
              -P ${VL_EMBED_SCRIPT}
      DEPENDS ${_input} ${VL_EMBED_SCRIPT}
      COMMENT "Embedding ${_path} as ${E_NAMESPACE}::${_symbol}"
      VERBATIM)
    target_sources(${target} PRIVATE ${_output})
  endforeach()
endfunction()
