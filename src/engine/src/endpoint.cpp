#include "vl/engine/endpoint.hpp"

#include <mutex>

namespace vl::engine {
namespace {

struct EngineEndpoint {
  std::mutex lock;
  EndpointSnapshot value;  // guarded by `lock`
};

EngineEndpoint& endpoint() {
  static EngineEndpoint instance;
  return instance;
}

}  // namespace

EndpointSnapshot engine_endpoint_snapshot() {
  auto& e = endpoint();
  std::lock_guard guard(e.lock);
  return e.value;
}

std::string format_engine_base(std::uint16_t port) {
  if (port == 0) return "in-process";
  return "https://127.0.0.1:" + std::to_string(port);
}

}  // namespace vl::engine
