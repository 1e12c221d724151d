# The module list check of the configure, on small trees made here: a misspelt module in the list
# and a module folder missing from it both fail; the exact list passes.
#   cmake -DMODULES_SCRIPT=<cmake/VlModules.cmake> -DWORK=<scratch folder> -P check_module_list.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
foreach(folder IN ITEMS core/os src/engine src/host plugins/roomplan tools/harness src/zizav_ivevi/schema)
  file(WRITE ${WORK}/tree/${folder}/CMakeLists.txt "")
endforeach()
file(WRITE ${WORK}/tree/src/shell/README "not a module: no CMakeLists.txt\n")

# case name | the text the refusal must hold ("-" when the list must pass) | the module list
set(cases
  "exact|-|core/os src/engine src/host plugins/roomplan tools/harness"
  "misspelt in the list|module src/enigne of the module list has no src/enigne/CMakeLists.txt|core/os src/enigne src/host plugins/roomplan tools/harness"
  "left out of the list|module folder src/host is not in the module list|core/os src/engine plugins/roomplan tools/harness"
  "listed without a build file|module src/shell of the module list has no|core/os src/engine src/host src/shell plugins/roomplan tools/harness")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 expect)
  list(GET fields 2 module_args)
  file(WRITE ${WORK}/driver.cmake
       "cmake_minimum_required(VERSION 3.25)\ninclude(${MODULES_SCRIPT})\nvl_check_modules(${WORK}/tree ${module_args})\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK}/driver.cmake RESULT_VARIABLE result ERROR_VARIABLE err)
  if(expect STREQUAL "-")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name}: refused\n${err}")
    endif()
  else()
    string(FIND "${err}" "${expect}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "${name}: not refused with \"${expect}\"\n${err}")
    endif()
  endif()
endforeach()
