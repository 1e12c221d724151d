#pragma once
// Runs the framework on the real WebKitGTK backend with pages the test serves. Pages report to
// the test by invoking the test's commands through the bridge; a watchdog ends a run that hangs.
#include "vl/fw/app.hpp"
#include "vl/fw/gtk/gtk_backend.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/one_window.hpp"
#include "vl/test/window_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vl::test {

inline constexpr const char* STAND_IN_ARCH = "\"x86_64\"";

class WindowFixture {
public:
  using Command = std::function<void(fw::App&, fw::Invocation&)>;

  // Pages of the application's origin, by path ("/index.html").
  void page(const std::string& path, std::string html, std::vector<std::pair<std::string, std::string>> headers = {}) {
    fw::gtk::PageResource resource;
    resource.status = 200;
    resource.headers = std::move(headers);
    resource.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    resource.body.assign(html.begin(), html.end());
    m_pages[path] = std::move(resource);
  }
  void command(const std::string& name, Command handler) { m_commands[name] = std::move(handler); }

  // What the pages reported ("test_report" bodies, parsed), in arrival order.
  std::vector<json::Document> reports;  // null for a report that is not JSON
  // Names of every command that reached the invoke handler.
  std::vector<std::string> invoked;
  // Addresses handed to the system opener (unless `system_opener` is set).
  std::vector<std::string> opened;
  // When set, addresses leaving the application go to the backend's own default opener instead.
  bool system_opener = false;
  // The backend's camera and microphone rule; none denies every request.
  std::function<bool(std::string_view)> media_rule;
  std::vector<fw::RunEvent> run_events;
  std::filesystem::path data_dir;

  fw::gtk::GtkBackend* backend = nullptr;
  fw::App* app = nullptr;

  // Builds and runs the application with the given windows until a page invokes "test_done" (or
  // something else ends the loop); returns the exit code. `ready` runs in the setup hook.
  int run(std::vector<fw::WindowSettings> windows, std::function<void(fw::App&)> ready = {}, int timeout_seconds = 60) {
    fw::Context context;
    context.product_name = "test";
    context.identifier = "app.kestrava.test";
    context.windows = std::move(windows);
    fw::gtk::GtkBackendOptions options;
    options.resources = [this](std::string_view path) {
      auto it = m_pages.find(std::string(path));
      if (it != m_pages.end()) return it->second;
      fw::gtk::PageResource missing;
      missing.status = 404;
      return missing;
    };
    options.data_dir = data_dir;
    options.mock_media_devices = true;
    if (!system_opener) options.open_external = [this](const std::string& url) { opened.push_back(url); };
    options.may_use_media = media_rule;
    auto owned = std::make_unique<fw::gtk::GtkBackend>(std::move(options));
    backend = owned.get();

    fw::Builder builder;
    builder.invoke_handler([this](fw::App& a, fw::Invocation& invocation) { return handle(a, invocation); });
    builder.setup([ready = std::move(ready)](fw::App& a) -> std::expected<void, std::string> {
      if (ready) ready(a);
      return {};
    });
    auto built = std::move(builder).build(std::move(context), std::move(owned));
    if (!built) {
      ADD_FAILURE() << built.error();
      return -1;
    }
    m_app = std::move(*built);
    app = m_app.get();
    const WatchedRun watched =
        run_watched(*app, std::chrono::seconds(timeout_seconds),
                    [this](fw::App&, const fw::RunEvent& event) { run_events.push_back(event); });
    if (watched.timed_out) ADD_FAILURE() << "the run timed out";
    return watched.code;
  }

  ~WindowFixture() {
    // The backend goes with the application; nothing of GTK survives the test's process anyway.
    m_app.reset();
  }

private:
  bool handle(fw::App& a, fw::Invocation& invocation) {
    invoked.push_back(invocation.command);
    if (auto it = m_commands.find(invocation.command); it != m_commands.end()) {
      it->second(a, invocation);
      return true;
    }
    if (invocation.command == "host_arch") {
      invocation.resolver->resolve(STAND_IN_ARCH);
      return true;
    }
    if (invocation.command == "test_report") {
      reports.push_back(json::read_json(invocation.body).value_or(json::Document()));
      invocation.resolver->resolve("null");
      return true;
    }
    if (invocation.command == "test_done") {
      invocation.resolver->resolve("null");
      a.exit(0);
      return true;
    }
    return false;
  }

  std::map<std::string, fw::gtk::PageResource> m_pages;
  std::map<std::string, Command> m_commands;
  std::unique_ptr<fw::App> m_app;
};

// A page whose script runs `body` (an async function body with `ipc` bound to the bridge) and
// reports a thrown error.
inline std::string script_page(const std::string& body, const std::string& extra_html = "") {
  return "<!doctype html><html><head><meta charset='utf-8'></head><body>" + extra_html +
         "<script>(async () => { const ipc = window.__VL_IPC__; try {\n" + body +
         "\n} catch (e) { await ipc.invoke('test_report', {thrown: String(e && e.message || e)});"
         " await ipc.invoke('test_done'); } })();</script></body></html>";
}

}  // namespace vl::test
