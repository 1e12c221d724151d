#pragma once
#include <string>

namespace vl::store::test {

// A distinct lower-case digest text per seed.
// Seeds must be lower-case hexadecimal digits: the tables accept nothing else.
inline std::string digest(char seed) { return std::string(63, 'a') + seed; }

}  // namespace vl::store::test
