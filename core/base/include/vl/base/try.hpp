#pragma once
// VL_TRY(expression): the value of a std::expected, or a return of its error from the enclosing
// function (whose own std::expected takes that error type). It spells the one propagation step
// that would otherwise be written out after every fallible call:
//
//   auto handle = VL_TRY(open_dir(path));   // instead of: auto handle = open_dir(path);
//                                            //             if (!handle) return std::unexpected(handle.error());
//
// For std::expected<void, E> it is a statement. The expression is evaluated once; the value is
// moved out, never copied. (A GNU statement expression, which g++ and clang both take.)
#include <expected>
#include <utility>

#define VL_TRY(...)                                                           \
  ({                                                                          \
    auto&& vl_try_result_ = (__VA_ARGS__);                                    \
    if (!vl_try_result_) return std::unexpected(std::move(vl_try_result_).error());   \
    *std::move(vl_try_result_);                                               \
  })
