/*
 * Forwards the JSON core's kept-memory accounting to the process buffer pool's claim, release and
 * total for JSON.
 */
#include "kept_memory.hpp"

namespace vl::json {
namespace detail {

bool claim_kept(std::size_t bytes) noexcept { return memory::claim_json(bytes); }

void release_kept(std::size_t bytes) noexcept { memory::release_json(bytes); }

}  // namespace detail

std::size_t kept_memory_bytes() noexcept { return memory::json_kept_bytes(); }

}  // namespace vl::json
