include(GoogleTest)
find_package(GTest REQUIRED)

# vl_add_test(<name> SOURCES ... [LIBS ...] [XVFB] [LABELS ...] [RESOURCE_LOCK ...])
# One GoogleTest executable; each case becomes its own CTest test (one process per case).
function(vl_add_test name)
  cmake_parse_arguments(T "XVFB" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  vl_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vl_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set(_props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_PROPERTIES)
    list(APPEND _props ${T_PROPERTIES})
  endif()
  if(T_XVFB)
    find_program(VL_XVFB Xvfb REQUIRED)
    # CMake's GoogleTest module takes its test launcher from this property (it has no argument for
    # one): every case, and the listing of cases, runs under its own virtual display, which does
    # not reset when its last client leaves (a case that starts the application several times
    # would otherwise meet a display that is briefly gone).
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/cmake/xvfb-exec")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endif()
endfunction()
