#pragma once
// The room-scan plugin: two page commands that answer, always and without touching any device,
// that room scanning is unavailable on the desktop. No capability grants them, so the permission
// check refuses page calls before the plugin is reached; the answers below are what the commands
// give where a capability does grant them.
#include "vl/fw/app.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vl::roomplan {

inline constexpr std::string_view PLUGIN_NAME = "roomplan";
inline constexpr std::string_view UNSUPPORTED_MESSAGE =
    "Room scanning is only available on a LiDAR-equipped iPhone/iPad. Draw or import your plan instead.";

// The plugin's managed state: the application handle and nothing else.
struct RoomPlan {
  fw::App* app = nullptr;
};

// An error of the JSON reader or writer, and an error of the framework, as the plugin wraps them.
struct JsonError {
  std::string message;
};
struct FrameworkError {
  std::string message;
};

// The plugin's error: Unsupported, Native(text), Json(error), Framework(error), in this order.
class RoomPlanError {
public:
  struct Unsupported {};
  struct Native {
    std::string text;
  };
  using Variant = std::variant<Unsupported, Native, JsonError, FrameworkError>;

  RoomPlanError(Variant value) : m_value(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const noexcept { return m_value; }
  // The display text: fixed for Unsupported, the carried text for Native, the wrapped error's
  // text for Json and Framework (transparent wrappers).
  std::string display() const;
  // The debug form: the variant's name, and for the tuple variants the carried value's debug
  // form in parentheses; `alternate` spreads it over several lines.
  std::string debug(bool alternate = false) const;
  // No variant has an underlying cause of its own: Unsupported and Native have none, and the
  // wrapped errors carry none.
  const void* source() const noexcept { return nullptr; }

private:
  Variant m_value;
};

// The plugin value that the application registers (last of its plugins).
std::unique_ptr<fw::Plugin> make_roomplan_plugin();

// The fixed answers, as JSON texts (keys in this order).
std::string is_room_scan_available_answer();
std::string start_room_scan_answer();

}  // namespace vl::roomplan
