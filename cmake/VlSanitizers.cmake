# Sanitizer variants of the build. Each one instruments everything we compile (our code, the
# SQLCipher amalgamation, the tests and their helper programs); the system libraries stay as
# Debian ships them.
#
#   VL_SANITIZE=address  AddressSanitizer (with LeakSanitizer) + UndefinedBehaviorSanitizer
#   VL_SANITIZE=thread   ThreadSanitizer, for the tests that exercise our own threads
#
# Every report ends the reporting process with a failure: UBSan does not recover, ASan and TSan
# halt on the first error (the options the test run sets, cmake/sanitizer-options.cmake).
set(VL_SANITIZE "" CACHE STRING "Sanitizer variant: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE VL_SANITIZE PROPERTY STRINGS "" address thread)

if(VL_SANITIZE STREQUAL "address")
  # float-cast-overflow is not part of g++'s "undefined" group, and an out-of-range double to
  # integer conversion is exactly what number handling must never do.
  set(_sanitize -fsanitize=address,undefined,float-cast-overflow)
  add_compile_options(${_sanitize} -fno-sanitize-recover=all -fno-omit-frame-pointer
    # Bounds checks on the standard containers: an index inside the capacity but past the size
    # is no ASan report.
    $<$<COMPILE_LANGUAGE:CXX>:-D_GLIBCXX_ASSERTIONS>)
  add_link_options(${_sanitize})
elseif(VL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VL_SANITIZE must be empty, address or thread (got '${VL_SANITIZE}')")
endif()

if(VL_SANITIZE)
  # Everything compiled here (SQLCipher included) at -O1 with line tables only (-g1): what the
  # sanitizers' reports need, and the level their authors recommend. -O2 and full debug
  # information cost this build over a third of its compile time (SQLCipher alone 89 s at -O2
  # against 37 s at -O1 under AddressSanitizer) and find nothing more; the plain build keeps the
  # build type's flags. A Debug build stays at -O0 -g.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-O1;-g1>")
  # The instrumentation hides from g++'s flow analysis what initialises an object, so
  # -Wmaybe-uninitialized warns on sound code (std::regex's states in libstdc++'s own headers).
  # The plain build keeps the warning, as an error in CI.
  list(APPEND VL_WARNINGS -Wno-maybe-uninitialized)
  # The libFuzzer target carries its own ASan+UBSan instrumentation and runs in the plain build;
  # a benchmark under a sanitizer measures the sanitizer. Neither is built here.
  set(VL_FUZZ OFF)
  set(VL_BUILD_BENCH OFF)
endif()

if(VL_SANITIZE)
  # Where every sanitizer report of this build lands (see cmake/sanitizers/defaults.cpp.in).
  set(VL_SANITIZER_REPORTS "${CMAKE_BINARY_DIR}/sanitizer-reports")
  file(MAKE_DIRECTORY "${VL_SANITIZER_REPORTS}")
  set(VL_LSAN_SUPPRESSIONS "${CMAKE_SOURCE_DIR}/cmake/sanitizers/lsan.supp")
  set(VL_SANITIZE_ADDRESS 0)
  set(VL_SANITIZE_THREAD 0)
  if(VL_SANITIZE STREQUAL "address")
    set(VL_SANITIZE_ADDRESS 1)
  else()
    set(VL_SANITIZE_THREAD 1)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitizers/defaults.cpp.in
    ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)
  # Linked into every executable of ours with the build's defaults (cmake/VlCompiler.cmake).
  add_library(vl_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
endif()
