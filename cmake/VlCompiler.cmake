# Compiler launcher and warning policy shared by every target of ours.

find_program(VL_CCACHE ccache)
if(VL_CCACHE)
  # A fresh clone in another folder (CI) still hits the cache.
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${VL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

set(VL_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  -Wconversion -Wsign-conversion -Wmissing-declarations)
if(VL_WERROR)
  list(APPEND VL_WARNINGS -Werror)
endif()

# Applies our warnings to a target of ours (never to third-party code); in a sanitizer build an
# executable also gets the build's sanitizer options (cmake/VlSanitizers.cmake).
function(vl_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VL_WARNINGS}>)
  get_target_property(_type ${target} TYPE)
  if(TARGET vl_sanitizer_defaults AND _type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE vl_sanitizer_defaults)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/sanitizers/exports.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/sanitizers/exports.map")
  endif()
endfunction()
