# The configure's check that every target of ours has the build's defaults, on small projects made
# here: targets made with vl_add_library and vl_add_executable pass, and a library or program
# made with the plain commands, in any folder however deep, fails the configure by its name.
#   cmake -DCOMPILER_SCRIPT=<cmake/VlCompiler.cmake> -DWORK=<scratch folder> -P check_target_defaults.cmake
cmake_minimum_required(VERSION 3.25)

# case name | the text the refusal must hold ("-" when the configure must pass) | a/CMakeLists.txt | a/b/CMakeLists.txt
set(cases
  "made with the defaults|-|vl_add_library(lib_a STATIC a.cpp)\nvl_add_library(iface_a INTERFACE)|vl_add_executable(prog_b a.cpp)"
  "a plain library|lib_plain|vl_add_library(lib_a STATIC a.cpp)\nadd_library(lib_plain STATIC a.cpp)|vl_add_executable(prog_b a.cpp)"
  "a plain program two folders down|prog_plain|vl_add_library(lib_a STATIC a.cpp)|add_executable(prog_plain a.cpp)"
  "a plain interface library|iface_plain|add_library(iface_plain INTERFACE)|vl_add_executable(prog_b a.cpp)")
get_filename_component(cmake_dir ${COMPILER_SCRIPT} DIRECTORY)
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 expect)
  list(GET fields 2 folder_a)
  list(GET fields 3 folder_b)
  set(tree ${WORK}/${index})
  math(EXPR index "${index} + 1")
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/src/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(check LANGUAGES CXX)\n"
    "list(APPEND CMAKE_MODULE_PATH ${cmake_dir})\ninclude(VlCompiler)\n"
    "add_subdirectory(a)\nvl_check_target_defaults(\${CMAKE_CURRENT_SOURCE_DIR})\n")
  file(WRITE ${tree}/src/a/a.cpp "int main() { return 0; }\n")
  file(WRITE ${tree}/src/a/b/a.cpp "int main() { return 0; }\n")
  file(WRITE ${tree}/src/a/CMakeLists.txt "${folder_a}\nadd_subdirectory(b)\n")
  file(WRITE ${tree}/src/a/b/CMakeLists.txt "${folder_b}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree}/src -B ${tree}/build
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
  if(expect STREQUAL "-")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name}: refused\n${err}")
    endif()
  else()
    string(FIND "${err}" "made without vl_add_library" said)
    string(FIND "${err}" "${expect} (" named)
    if(result EQUAL 0 OR said EQUAL -1 OR named EQUAL -1)
      message(FATAL_ERROR "${name}: not refused naming ${expect}\n${err}")
    endif()
  endif()
endforeach()
