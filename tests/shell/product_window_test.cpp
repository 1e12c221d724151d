// The product itself in its window: the compiled-in context, the embedded pages under their
// policy, the application's dispatcher and the WebKitGTK backend, as `run_app` puts them together.
#include "vl/fw/gtk/gtk_backend.hpp"
#include "vl/shell/dispatcher.hpp"
#include "vl/shell/platform.hpp"
#include "vl/shell/run_app.hpp"
#include "vl/shell/setup.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace vl::shell {
namespace {

namespace fs = std::filesystem;

TEST(ProductWindow, IndexPageShowsTheHostArchitectureFromTheBridge) {
  // A folder named after this process under the temporary directory serves as HOME and as the XDG
  // data folder, so whatever the application writes lands there; it is removed once the checks at
  // the end have run.
  fs::path home = fs::temp_directory_path() / ("vl-product-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

  fw::Context context = build_context_on_large_stack();
  ASSERT_EQ(context.windows.size(), 1u);
  EXPECT_EQ(context.windows[0].width, 1440);
  EXPECT_EQ(context.windows[0].min_width, 1100);
  EXPECT_TRUE(context.windows[0].center);
  EXPECT_TRUE(context.windows[0].dark_theme);
  auto owned = platform_backend(context);
  // The evaluate, snapshot and load-finished calls below belong to the GTK backend, so the test
  // needs that concrete type; a null here means the platform chose some other backend.
  auto* backend = dynamic_cast<fw::gtk::GtkBackend*>(owned.get());
  ASSERT_NE(backend, nullptr);

  fw::Builder builder;
  builder.invoke_handler(app_invoke_handler).setup(setup_app);
  auto built = std::move(builder).build(std::move(context), std::move(owned));
  ASSERT_TRUE(built) << built.error();
  fw::App& app = **built;

  std::string shown;
  std::string verdict = "no snapshot";
  int polls = 0;
  std::function<void()> poll_events;
  // Reads the element's text, which arrives as JSON text, hence the quoted comparisons. While it
  // is still the placeholder or null, the poll re-arms itself every 50 ms and gives up with exit
  // code 1 after 600 tries, about 30 s.
  std::function<void()> poll = [&] {
    // The page's own module asks host_arch through the bridge and writes the answer.
    backend->evaluate("main", "document.getElementById('host-arch').textContent",
                      [&](std::expected<std::string, std::string> text) {
                        if (text && *text != "\"asking…\"" && *text != "null") {
                          shown = *text;
                          // Events the page emits through the framework reach its own listener, in order.
                          (void)app.backend().eval("main", R"JS(
                            window.__got = [];
                            const stop = window.__VL_IPC__.listen("vl://probe", (m) => window.__got.push(m.payload.n));
                            (async () => {
                              await stop.ready;
                              for (let n = 0; n < 20; ++n) {
                                await window.__VL_IPC__.invoke("plugin:event|emit", {event: "vl://probe", payload: {n}});
                              }
                            })();)JS");
                          // The snapshot counts distinct RGB colours, ignoring alpha. More than 8
                          // counts as a drawn page, so a single flat background, one colour, gives
                          // "blank".
                          backend->snapshot("main", [&](std::expected<fw::gtk::Snapshot, std::string> shot) {
                            if (!shot) {
                              verdict = shot.error();
                            } else {
                              std::set<std::uint32_t> colours;
                              // The `i + 3 < size` bound keeps a trailing partial pixel from being
                              // read.
                              for (std::size_t i = 0; i + 3 < shot->rgba.size(); i += 4) {
                                colours.insert((std::uint32_t(shot->rgba[i]) << 16) | (std::uint32_t(shot->rgba[i + 1]) << 8) |
                                               shot->rgba[i + 2]);
                              }
                              verdict = colours.size() > 8 ? "ok" : "blank";
                            }
                            // Event polling starts only after the snapshot answers, whether it
                            // succeeded or failed.
                            poll_events();
                          });
                          return;
                        }
                        if (++polls > 600) {
                          app.exit(1);
                          return;
                        }
                        // The timer's data is the address of `poll`, which stays valid because
                        // `run_return` blocks inside this scope. Returning G_SOURCE_REMOVE makes
                        // each timer fire once.
                        g_timeout_add(50, [](gpointer data) -> gboolean {
                          (*static_cast<std::function<void()>*>(data))();
                          return G_SOURCE_REMOVE;
                        }, &poll);
                      });
  };
  std::string events;
  int event_polls = 0;
  poll_events = [&] {
    backend->evaluate("main", "JSON.stringify(window.__got)", [&](std::expected<std::string, std::string> got) {
      if (got) events = *got;
      // "19]" appears only once the last payload, 19, closes the array. After 200 tries, about 10
      // s, the run still exits with 0 and leaves any mismatch to the final assertion.
      if (events.find("19]") != std::string::npos || ++event_polls > 200) {
        app.exit(0);
        return;
      }
      g_timeout_add(50, [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      }, &poll_events);
    });
  };
  // Polling starts only when the main webview has loaded the index page; other loads and other
  // webviews are ignored.
  backend->on_load_finished([&](const std::string& webview, const std::string& url) {
    if (webview == "main" && url == "vlapp://localhost/index.html") poll();
  });
  // This blocks until one of the callbacks calls `app.exit`; code 0 comes only from the
  // event-polling path.
  int code = app.run_return([](fw::App&, const fw::RunEvent&) {});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, "\"x86_64\"");
  EXPECT_EQ(verdict, "ok");
  // Outer quotes appear because the JSON.stringify result is itself handed back as JSON string
  // text.
  EXPECT_EQ(events, "\"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]\"");
  fs::remove_all(home);
}

}  // namespace
}  // namespace vl::shell
