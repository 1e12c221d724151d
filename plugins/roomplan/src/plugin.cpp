#include "vl/fw/fatal.hpp"
#include "vl/fw/ipc/args.hpp"
#include "vl/json/quoted.hpp"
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

RoomPlan& room_plan(fw::App& app) {
  auto* state = app.try_state<RoomPlan>();
  if (state == nullptr) fw::fatal("the room-scan plugin state is not registered");
  return *state;
}

class RoomPlanPlugin final : public fw::Plugin {
public:
  std::string_view name() const override { return PLUGIN_NAME; }

  // Registers the plugin state; one already registered stays, and this one is dropped.
  std::expected<void, std::string> setup(fw::App& app) override {
    (void)app.manage(RoomPlan{&app});
    return {};
  }

  bool on_invoke(fw::App& app, fw::Invocation& invocation, std::string_view command) override {
    if (command == "is_room_scan_available") {
      std::string name = invocation.command;
      app.runtime().spawn(
          [&app, invocation = std::move(invocation)] {
            (void)room_plan(app);
            invocation.resolver->resolve(is_room_scan_available_answer());
          },
          std::move(name));
      return true;
    }
    if (command == "start_room_scan") {
      std::string name = invocation.command;
      app.runtime().spawn(
          [&app, invocation = std::move(invocation)] {
            fw::InvokeArgs args(invocation, "start_room_scan");
            auto property_type = args.text("propertyType");  // read, and not used
            if (!property_type) {
              invocation.resolver->reject(json::quoted_whole(property_type.error()));
              return;
            }
            (void)room_plan(app);
            invocation.resolver->resolve(start_room_scan_answer());
          },
          std::move(name));
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<fw::Plugin> make_roomplan_plugin() { return std::make_unique<RoomPlanPlugin>(); }

}  // namespace vl::roomplan
