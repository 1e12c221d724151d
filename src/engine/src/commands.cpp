#include "vl/engine/commands.hpp"

#include "vl/engine/endpoint.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/json/writer.hpp"

#include <cstdint>

namespace vl::engine {

fw::Answer engine_base() {
  EndpointSnapshot endpoint = engine_endpoint_snapshot();
  std::string out;
  if (!json::ObjectWriter(out)
           .text("base", format_engine_base(endpoint.port))
           .unsigned_integer("port", static_cast<std::uint64_t>(endpoint.port))
           .finish()) {
    fw::fatal("engine base could not be written");
  }
  return fw::answer_value(std::move(out));
}

}  // namespace vl::engine
