#include "kept_memory.hpp"

#include <atomic>

namespace vl::json {
namespace detail {
namespace {
std::atomic<std::size_t> g_kept{0};
}  // namespace

bool claim_kept(std::size_t bytes) noexcept {
  std::size_t now = g_kept.load(std::memory_order_relaxed);
  do {
    if (bytes > KEPT_MEMORY_BUDGET_BYTES - now) return false;
  } while (!g_kept.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void release_kept(std::size_t bytes) noexcept {
  if (bytes != 0) g_kept.fetch_sub(bytes, std::memory_order_relaxed);
}
}  // namespace detail

std::size_t kept_memory_bytes() noexcept { return detail::g_kept.load(std::memory_order_relaxed); }

}  // namespace vl::json
