include(GoogleTest)
find_package(GTest REQUIRED)

# Sanitizer builds: a test CTest runs first empties the report folder, one it runs after every
# other test fails when the folder holds a report, from whichever process made it (a test, or a
# program a test started and may have killed or whose stderr it swallowed).
if(VL_SANITIZE)
  add_test(NAME sanitizer_reports_clear
    COMMAND ${CMAKE_COMMAND} -DDIR=${VL_SANITIZER_REPORTS} -DMODE=clear -P ${CMAKE_SOURCE_DIR}/cmake/sanitizers/reports.cmake)
  add_test(NAME sanitizer_reports_none
    COMMAND ${CMAKE_COMMAND} -DDIR=${VL_SANITIZER_REPORTS} -DMODE=check -P ${CMAKE_SOURCE_DIR}/cmake/sanitizers/reports.cmake)
  set_tests_properties(sanitizer_reports_clear PROPERTIES FIXTURES_SETUP vl_sanitizer)
  set_tests_properties(sanitizer_reports_none PROPERTIES FIXTURES_CLEANUP vl_sanitizer)
  set(VL_SANITIZER_TEST_PROPERTIES FIXTURES_REQUIRED vl_sanitizer)
else()
  set(VL_SANITIZER_TEST_PROPERTIES)
endif()

# Puts tests added with add_test (not through vl_add_test) between those two.
function(vl_sanitized_tests)
  if(VL_SANITIZE)
    set_tests_properties(${ARGN} PROPERTIES ${VL_SANITIZER_TEST_PROPERTIES})
  endif()
endfunction()

# vl_sanitizer_option(<test> <ASAN|UBSAN|TSAN> <option=value>...)
# Extra sanitizer options for one discovered GoogleTest case, in the sanitizer build that reads
# them; every other case keeps the compiled-in options.
function(vl_sanitizer_option test tool)
  if((tool STREQUAL "TSAN" AND NOT VL_SANITIZE STREQUAL "thread")
     OR (NOT tool STREQUAL "TSAN" AND NOT VL_SANITIZE STREQUAL "address"))
    return()
  endif()
  list(JOIN ARGN ":" _extra)
  string(MAKE_C_IDENTIFIER "${test}" _id)
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${_id}_sanitizer_options.cmake")
  # CTest reads this after the discovered cases (their include file was registered first), and
  # stops with an error when the case does not exist.
  file(WRITE "${_file}"
    "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT_MODIFICATION [==[${tool}_OPTIONS=string_append::${_extra}]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()

# The tests the ThreadSanitizer build runs: those of these folders (under tests/) that need no
# window, which exercise our own threads and locks: the store, the locks and the runtime, the
# headless bridge and dispatcher, fetch and the updater, the spatial repository and the migration,
# the engine's launch, supervisor and proxy, the connector's reader, writer and process tree, and
# the host services. A window test loads GTK and WebKit, whose threads synchronise in code
# ThreadSanitizer does not see.
set(VL_TSAN_TEST_FOLDERS core/store/sqlcipher core/store core/sync framework framework/ipc framework/http
  framework/updater tools/harness
  src/shell src/zizav_ivevi/repository src/zizav_ivevi/migration src/engine src/whatsapp src/host)

# vl_add_test_folders()
# The tests/ tree mirrors the source tree: a folder joins the build as soon as it has a CMakeLists.txt,
# and a folder that only groups others (tests/core, tests/src) calls this alone.
function(vl_add_test_folders)
  file(GLOB _dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _dirs)
  foreach(dir IN LISTS _dirs)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# vl_add_test(<name> SOURCES ... [LIBS ...] [XVFB] [LABELS ...] [RESOURCE_LOCK ...] [PROPERTIES ...])
# One GoogleTest executable; each case becomes its own CTest test (one process per case).
function(vl_add_test name)
  cmake_parse_arguments(T "XVFB" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;PROPERTIES" ${ARGN})
  file(RELATIVE_PATH _folder "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(VL_SANITIZE STREQUAL "thread" AND (T_XVFB OR NOT _folder IN_LIST VL_TSAN_TEST_FOLDERS))
    # Defined (a folder's further settings for it still apply) but neither built nor run.
    vl_add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  vl_add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VL_RUN_TEST_EXECUTABLES ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vl_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # A sanitizer build runs several times slower (the crash tests' children, the window tests).
  if(VL_SANITIZE)
    set(_props TIMEOUT 900)
  else()
    set(_props TIMEOUT 300)
  endif()
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_PROPERTIES)
    list(APPEND _props ${T_PROPERTIES})
  endif()
  list(APPEND _props ${VL_SANITIZER_TEST_PROPERTIES})
  if(T_XVFB)
    find_program(VL_XVFB Xvfb REQUIRED)
    # CMake's GoogleTest module takes its test launcher from this property (it has no argument for
    # one): every case, and the listing of cases, runs under its own virtual display, which does
    # not reset when its last client leaves (a case that starts the application several times
    # would otherwise meet a display that is briefly gone).
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/cmake/xvfb-exec")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# The ThreadSanitizer build's default target builds the test programs it runs and what they need
# (their libraries, the programs they start), nothing else: the product, the window tests, the
# tools and the other folders' tests stay defined but out of it, so the build spends no time on
# code that no test of this variant runs. Called once every target exists.
# A folder outside VL_TSAN_TEST_FOLDERS that adds tests itself (add_test) leaves them out of this
# variant, as vl_add_test does (they run in the other two): configuring fails when one does not.
function(vl_tsan_default_target)
  if(NOT VL_SANITIZE STREQUAL "thread")
    return()
  endif()
  # A folder that was renamed or moved would leave this variant without its tests, silently.
  foreach(_folder IN LISTS VL_TSAN_TEST_FOLDERS)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/tests/${_folder}/CMakeLists.txt)
      message(FATAL_ERROR "VL_TSAN_TEST_FOLDERS names tests/${_folder}, which is no test folder")
    endif()
  endforeach()
  get_property(_keep GLOBAL PROPERTY VL_RUN_TEST_EXECUTABLES)
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR}/tests ${_dir})
    get_property(_tests DIRECTORY ${_dir} PROPERTY TESTS)
    if(_tests AND _dir MATCHES "^${CMAKE_SOURCE_DIR}/tests/" AND NOT _folder IN_LIST VL_TSAN_TEST_FOLDERS)
      message(FATAL_ERROR "tests/${_folder} is not one of VL_TSAN_TEST_FOLDERS but adds tests to the "
        "ThreadSanitizer build: ${_tests} (leave them out when VL_SANITIZE is thread)")
    endif()
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      if(NOT _target IN_LIST _keep)
        # A kept program's dependencies are still built: Ninja's default target follows them.
        set_property(TARGET ${_target} PROPERTY EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endwhile()
endfunction()
