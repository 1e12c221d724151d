# Compiles row_body_mismatch.cpp once per case: case 0 must compile; every other case must fail,
# and its diagnostic must name what does not fit.
#   -DCOMPILER=<c++> -DSOURCE=<file> -DINCLUDES=<dir|dir|...> -DWORK=<folder>
string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(flags -std=c++23 -fsyntax-only)
foreach(dir IN LISTS include_dirs)
  list(APPEND flags "-I${dir}")
endforeach()

# case number -> a pattern the diagnostic must hold
set(expect_1 "BodyParameterFits<2, vl::fw::Text<vl::fw::Name<8>{\"ownerId\"}>, std::basic_string_view<char> >")
set(expect_2 "BodyArity<4, 5>")
set(expect_3 "BodyParameterFits<2, vl::fw::OptionalU64<vl::fw::Name<6>{\"limit\"}>, std::__cxx11::basic_string<char> >")
set(expect_4 "BodyParameterFits<2, vl::fw::Text<vl::fw::Name<8>{\"ownerId\"}>, std::__cxx11::basic_string<char>&>")
set(expect_5 "BodyParameterFits<1, vl::fw::StateOf<probe::State>, probe::State>")
set(expect_6 "BodyResult<int>")
set(expect_7 "a main-only command row must take the caller's window")
set(expect_8 "FirstBodyParameterFits<2, vl::fw::Text<vl::fw::Name<8>{\"ownerId\"}>, std::__cxx11::basic_string<char> >")
set(expect_9 "a main-first command row binds two bodies")

foreach(n RANGE 0 9)
  execute_process(COMMAND ${COMPILER} ${flags} -DROW_CASE=${n} ${SOURCE}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(n EQUAL 0)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the fitting row does not compile:\n${err}")
    endif()
    continue()
  endif()
  if(result EQUAL 0)
    message(FATAL_ERROR "case ${n} compiled, but its row does not fit its body")
  endif()
  string(FIND "${err}" "${expect_${n}}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "case ${n} failed without naming the mismatch (${expect_${n}}):\n${err}")
  endif()
endforeach()
