# The style test of a build configured where clang-format 14 cannot be run: it is registered all
# the same and fails, naming what is missing and what installs it.
#   cmake -DROOT=<source root> -DGENERATOR=<CMake generator> -DWORK=<scratch folder> -P check_style_without_tool.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(nowhere ${WORK}/nowhere/clang-format-14)
# Only configured, never built: the benchmarks and the fuzzer add nothing to what is checked here.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${ROOT} -B ${WORK}/build -G ${GENERATOR} -DVL_CLANG_FORMAT_14=${nowhere}
                        -DVL_BUILD_BENCH=OFF -DVL_FUZZ=OFF
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the configure failed\n${err}")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N -R "^Build\\.EveryFileKeepsTheStyle$"
                WORKING_DIRECTORY ${WORK}/build OUTPUT_VARIABLE listed)
if(NOT listed MATCHES "Total Tests: 1\n")
  message(FATAL_ERROR "Build.EveryFileKeepsTheStyle is not registered without its tool\n${listed}")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -R "^Build\\.EveryFileKeepsTheStyle$" --output-on-failure
                WORKING_DIRECTORY ${WORK}/build RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(FIND "${out}" "clang-format 14 is missing ('${nowhere}' cannot be run); scripts/setup installs it (the Debian package clang-format-14)" said)
if(result EQUAL 0 OR said EQUAL -1 OR NOT out MATCHES "0% tests passed, 1 tests failed out of 1")
  message(FATAL_ERROR "Build.EveryFileKeepsTheStyle did not fail with the reason\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
