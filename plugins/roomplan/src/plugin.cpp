#include "vl/fw/command.hpp"
#include "vl/json/writer.hpp"
#include "vl/roomplan/roomplan.hpp"

namespace vl::roomplan {

std::string is_room_scan_available_answer() { return R"({"available":false,"platform":"desktop"})"; }

std::string start_room_scan_answer() {
  std::string out;
  (void)json::ObjectWriter(out).text("status", "unsupported").text("message", UNSUPPORTED_MESSAGE).finish();
  return out;
}

namespace {

// The plugin's state is registered by its own setup; its absence is a broken invariant (fatal).
fw::Answer is_room_scan_available(fw::App& app) {
  (void)app.state<RoomPlan>();
  return fw::answer_value(is_room_scan_available_answer());
}

// The property type is read, and not used.
fw::Answer start_room_scan(fw::App& app, const std::string& /*property_type*/) {
  (void)app.state<RoomPlan>();
  return fw::answer_value(start_room_scan_answer());
}

constexpr fw::CommandRow ROWS[] = {
    fw::command<&is_room_scan_available, fw::AppRef>("is_room_scan_available", fw::Mode::Async),
    fw::command<&start_room_scan, fw::AppRef, fw::Text<"propertyType">>("start_room_scan", fw::Mode::Async),
};
constexpr fw::CommandTable<std::size(ROWS)> COMMANDS(ROWS);

class RoomPlanPlugin final : public fw::Plugin {
public:
  std::string_view name() const override { return PLUGIN_NAME; }

  // Registers the plugin state; one already registered stays, and this one is dropped.
  std::expected<void, std::string> setup(fw::App& app) override {
    (void)app.manage(RoomPlan{&app});
    return {};
  }

  // Each command runs as a task of its own; any other name is left to the framework ("not found").
  bool on_invoke(fw::App& app, fw::Invocation& invocation, std::string_view command) override {
    return fw::dispatch_from(app, COMMANDS, command, invocation);
  }
};

}  // namespace

std::unique_ptr<fw::Plugin> make_roomplan_plugin() { return std::make_unique<RoomPlanPlugin>(); }

}  // namespace vl::roomplan
