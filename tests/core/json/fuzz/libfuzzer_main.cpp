// libFuzzer entry. The project builds with g++ (clang 14 cannot compile libstdc++'s std::expected),
// so the code under test carries g++'s coverage hooks (trace-pc, trace-cmp), which libFuzzer reads.
#include "json_property.hpp"

// g++ also reports floating-point comparisons, which libFuzzer has no hooks for.
// These are entry points called by name from the libFuzzer runtime, which ships no header for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float);
extern "C" void __sanitizer_cov_trace_cmpd(double, double);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vl::json::fuzz::check_json_property(data, size);
  return 0;
}
