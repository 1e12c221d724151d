#pragma once
// VL_TRY(expression): the value of a std::expected, or a return of its error from the enclosing
// function (whose own std::expected takes that error type). It spells the one propagation step
// that would otherwise be written out after every fallible call:
//
//   auto handle = VL_TRY(open_dir(path));   // instead of: auto handle = open_dir(path);
//                                            //             if (!handle) return std::unexpected(handle.error());
//
// For std::expected<void, E> it is a statement. The expression is evaluated once; the value is
// moved out, never copied. The error is passed up as it is: the enclosing function's error type
// must be implicitly constructible from it (the same type, or one that converts without a cast);
// an error that is mapped on the way up is written out by hand, or mapped by a named function
// before VL_TRY. (A GNU statement expression, which g++ and clang both take.)
//
// Each use names its own result, so that one VL_TRY may hold another: in its expression, or in the
// body of a lambda its expression passes on (the repository's `with_repository` step is one).
#include <expected>
#include <utility>

#define VL_TRY(...) VL_TRY_WITH_(VL_TRY_NAME_(__COUNTER__), __VA_ARGS__)

#define VL_TRY_NAME_(n) VL_TRY_CAT_(vl_try_result_, n)
#define VL_TRY_CAT_(a, b) a##b
#define VL_TRY_WITH_(result, ...)                                   \
  ({                                                                \
    auto&& result = (__VA_ARGS__);                                  \
    if (!result) return std::unexpected(std::move(result).error()); \
    *std::move(result);                                             \
  })
