# Compiler launcher, warning policy and the defaults every target of ours is made with.

find_program(VL_CCACHE ccache)
if(VL_CCACHE)
  # A fresh clone in another folder (CI) still hits the cache.
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${VL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# lld links our programs in about a quarter of the time GNU ld takes (the test programs carry the
# product's libraries, WebKitGTK's and SQLCipher's symbols); scripts/setup installs it. Without it
# the default linker does the same job, slower.
find_program(VL_LLD ld.lld)
if(VL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(VL_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  -Wconversion -Wsign-conversion -Wmissing-declarations)
if(VL_WERROR)
  list(APPEND VL_WARNINGS -Werror)
endif()

# Test code (the tests, their helper programs and stand-ins; not the support library, which the
# benchmarks link) is compiled at -O1 with line tables only (-g1: what a failure's or a sanitizer
# report's stack needs), and the files of one test program as one translation unit or a few (a
# unity build): most of a test file's compile time is the headers it shares with its neighbours,
# gtest's and ours. What it tests, the product's libraries, keeps the build type's flags.
# tests/CMakeLists.txt sets this for its folders. Names at file scope in one test program's files
# therefore must not repeat (the compiler says so when they do).
set(VL_TEST_CODE OFF)

# The defaults, applied by vl_add_library and vl_add_executable and nowhere else: C++23 without
# compiler extensions, our warnings (never on third-party code), test code as above, and in a
# sanitizer build an executable's sanitizer options (cmake/VlSanitizers.cmake). A target marked
# VL_DEFAULTS was made with them; vl_check_target_defaults fails the configure for one of ours
# that was not.
#
# No precompiled headers: with g++ 12 on our machines a file that loads one (the standard library
# headers, 95-150 MB as g++ stores them) takes longer than parsing the headers it includes, and
# g++ 12 drops libstdc++'s `#pragma GCC diagnostic` lines from a precompiled header, so its known
# false -Warray-bounds reports on std::string reach our files.
function(_vl_apply_defaults target)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF VL_DEFAULTS ON)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VL_WARNINGS}>)
  if(VL_TEST_CODE)
    # After the build type's -O2 -g on the command line, so they win; a Debug build stays at -O0 -g.
    target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-O1;-g1>")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
  get_target_property(_type ${target} TYPE)
  if(TARGET vl_sanitizer_defaults AND _type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE vl_sanitizer_defaults)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/sanitizers/exports.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/sanitizers/exports.map")
  endif()
endfunction()

# vl_add_library(<name> <add_library arguments>...)
# A library of ours, with the defaults. An INTERFACE library compiles nothing, so takes none.
function(vl_add_library name)
  add_library(${name} ${ARGN})
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${name} PROPERTIES VL_DEFAULTS ON)
  else()
    _vl_apply_defaults(${name})
  endif()
endfunction()

# vl_add_executable(<name> <add_executable arguments>...)
# A program of ours (the product, a tool, a test or a helper a test starts), with the defaults.
function(vl_add_executable name)
  add_executable(${name} ${ARGN})
  _vl_apply_defaults(${name})
endfunction()

# vl_check_target_defaults(<folder>)
# Every library and program made in the folder's subfolders (our modules, tests and benchmarks;
# the third-party and build-support libraries are made at the top level, by cmake/*.cmake) came
# through vl_add_library or vl_add_executable. Otherwise the configure fails and names them.
function(vl_check_target_defaults folder)
  set(_missing)
  get_directory_property(_pending DIRECTORY ${folder} SUBDIRECTORIES)
  while(_pending)
    list(POP_FRONT _pending _dir)
    get_directory_property(_subdirs DIRECTORY ${_dir} SUBDIRECTORIES)
    list(APPEND _pending ${_subdirs})
    get_directory_property(_targets DIRECTORY ${_dir} BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      if(_type MATCHES "LIBRARY$|^EXECUTABLE$")
        get_target_property(_defaults ${_target} VL_DEFAULTS)
        if(NOT _defaults)
          list(APPEND _missing "${_target} (${_dir})")
        endif()
      endif()
    endforeach()
  endwhile()
  if(_missing)
    list(JOIN _missing "\n  " _list)
    message(FATAL_ERROR "made without vl_add_library or vl_add_executable, so without the build's defaults:\n  ${_list}")
  endif()
endfunction()
