// The product itself in its window: the compiled-in context, the embedded pages under their
// policy, the application's dispatcher and the WebKitGTK backend, as `run_app` puts them together.
#include "dispatcher.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "vl/fw/gtk/gtk_backend.hpp"
#include "vl/shell/run_app.hpp"
#include "vl/test/temp_dir.hpp"
#include "vl/test/window_run.hpp"
#include "windows.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

namespace vl::shell {
namespace {

namespace fs = std::filesystem;

// Evaluates `script` in `webview` every 50 ms until `done` accepts its value (JSON text), then
// runs `next` with it; gives up with an empty value after 30 s.
class Poller {
public:
  explicit Poller(fw::gtk::GtkBackend& backend) : m_backend(backend) {}

  void until(std::string webview, std::string script, std::function<bool(const std::string&)> done,
             std::function<void(const std::string&)> next, int tries = 600) {
    m_backend.evaluate(webview, script, [=, this](std::expected<std::string, std::string> value) {
      std::string text = value ? *value : std::string();
      if (value && done(text)) return next(text);
      if (tries <= 0) return next(std::string());
      auto* retry = new std::function<void()>([=, this] { until(webview, script, done, next, tries - 1); });
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 50,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          retry, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
  }

private:
  fw::gtk::GtkBackend& m_backend;
};

TEST(ProductWindow, CameraAndMicrophoneFollowTheProductsRule) {
  // The window backend grants what its rule allows and denies everything without one (the window
  // tests show both in a real window); the product's backend carries the product's rule.
  AppContext context = build_context_on_large_stack();
  auto owned = platform_backend(context.framework, context.config);
  auto* backend = dynamic_cast<fw::gtk::GtkBackend*>(owned.get());
  ASSERT_NE(backend, nullptr);
  for (const char* label : {"main", "call-", "call-1", "Main", "main2", "call", "settings", ""}) {
    EXPECT_EQ(backend->may_use_media(label), may_use_media(label)) << label;
  }
  EXPECT_TRUE(backend->may_use_media("main"));
  EXPECT_TRUE(backend->may_use_media("call-1"));
  EXPECT_FALSE(backend->may_use_media("settings"));
}

bool answered(const std::string& text) { return !text.empty() && text != "\"asking…\"" && text != "null"; }

TEST(ProductWindow, IndexPageShowsTheHostArchitectureFromTheBridge) {
  const test::TempDir scratch("vl-product");
  const fs::path& home = scratch.path();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

  AppContext built_context = build_context_on_large_stack();
  fw::Context& context = built_context.framework;
  ASSERT_EQ(context.windows.size(), 1u);
  EXPECT_EQ(context.windows[0].width, 1440);
  EXPECT_EQ(context.windows[0].min_width, 1100);
  EXPECT_TRUE(context.windows[0].center);
  EXPECT_EQ(context.windows[0].theme, fw::Theme::Dark);
  auto owned = platform_backend(context, built_context.config);
  auto* backend = dynamic_cast<fw::gtk::GtkBackend*>(owned.get());
  ASSERT_NE(backend, nullptr);

  fw::Builder builder;
  builder.invoke_handler(app_invoke_handler).setup(setup_app);
  auto built = std::move(builder).build(std::move(context), std::move(owned));
  ASSERT_TRUE(built) << built.error();
  fw::App& app = **built;
  Poller poller(*backend);

  const std::string host_arch = "document.getElementById('host-arch').textContent";
  std::string shown;
  std::string verdict = "no snapshot";
  std::string events;
  std::string call_shown;

  // 4. A window the page opens through the window command loads the application too.
  auto open_call_window = [&] {
    backend->on_load_finished([&](const std::string& webview, const std::string&) {
      if (webview != "call-1") return;
      poller.until("call-1", host_arch, answered, [&](const std::string& text) {
        call_shown = text;
        app.exit(0);
      });
    });
    (void)app.backend().eval("main",
                             "window.__VL_IPC__.invoke('plugin:window|create', {label: 'call-1', url: 'index.html'});");
  };
  // 3. Events the page emits through the framework reach its own listener, in order.
  auto check_events = [&] {
    (void)app.backend().eval("main", R"JS(
      window.__got = [];
      const stop = window.__VL_IPC__.listen("vl://probe", (m) => window.__got.push(m.payload.n));
      (async () => {
        await stop.ready;
        for (let n = 0; n < 20; ++n) {
          await window.__VL_IPC__.invoke("plugin:event|emit", {event: "vl://probe", payload: {n}});
        }
      })();)JS");
    poller.until(
        "main", "JSON.stringify(window.__got)",
        [](const std::string& text) { return text.find("19]") != std::string::npos; },
        [&](const std::string& text) {
          events = text;
          open_call_window();
        });
  };
  // 2. The window shows something.
  auto check_snapshot = [&] {
    backend->snapshot("main", [&](std::expected<fw::gtk::Snapshot, std::string> shot) {
      if (!shot) {
        verdict = shot.error();
      } else {
        std::set<std::uint32_t> colours;
        for (std::size_t i = 0; i + 3 < shot->rgba.size(); i += 4) {
          colours.insert((std::uint32_t(shot->rgba[i]) << 16) | (std::uint32_t(shot->rgba[i + 1]) << 8) |
                         shot->rgba[i + 2]);
        }
        verdict = colours.size() > 8 ? "ok" : "blank";
      }
      check_events();
    });
  };
  // 1. The page's own module asks host_arch through the bridge and writes the answer.
  backend->on_load_finished([&](const std::string& webview, const std::string& url) {
    if (webview != "main" || url != "vlapp://localhost/index.html") return;
    poller.until("main", host_arch, answered, [&](const std::string& text) {
      shown = text;
      check_snapshot();
    });
  });

  // A step that never comes fails the test instead of hanging it.
  const test::WatchedRun run = test::run_watched(app, std::chrono::seconds(120));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(shown, "\"x86_64\"");
  EXPECT_EQ(verdict, "ok");
  EXPECT_EQ(events, "\"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]\"");
  EXPECT_EQ(call_shown, "\"x86_64\"");
}

}  // namespace
}  // namespace vl::shell
