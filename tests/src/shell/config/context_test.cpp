// The compiled-in context the application starts with, built as start-up builds it.
#include "vl/fw/assets/asset_table.hpp"
#include "vl/shell/config/package_info.hpp"
#include "vl/shell/run_app.hpp"

#include <gtest/gtest.h>

namespace vl::shell {
namespace {

// Builds the context through the same large-stack path start-up uses. It checks that the window
// settings, identity, icon bytes, asset table and permission table reach the framework context.
// Optional window fields are compared with the compiled configuration rather than with fixed
// values.
TEST(Context, CarriesTheConfigurationIconAndAssetTable) {
  const AppContext built = build_context_on_large_stack();
  const fw::Context& context = built.framework;
  EXPECT_EQ(context.product_name, "Veloran Kestrava");
  EXPECT_EQ(context.version, "0.11.18");
  ASSERT_EQ(context.windows.size(), 1u);
  const fw::WindowSettings& w = context.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1100);
  EXPECT_EQ(w.min_height, 720);
  EXPECT_TRUE(w.center && w.create && w.resizable);
  EXPECT_EQ(w.theme, fw::Theme::Dark);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);

  const auto icon = default_window_icon();
  // The context's icon must match the built-in 4096-byte icon byte for byte.
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), context.default_icon_rgba.begin(), context.default_icon_rgba.end()));
  ASSERT_NE(context.assets, nullptr);
  // Asset paths are looked up with a leading slash, while the window URL has none.
  EXPECT_TRUE(context.assets->lookup_asset("/index.html"));
  ASSERT_NE(context.permissions, nullptr);

  // The window reaches the framework exactly as configured, every option of it.
  ASSERT_EQ(built.config.windows.size(), 1u);
  EXPECT_EQ(w.max_width, built.config.windows[0].max_width);
  EXPECT_EQ(w.title_bar_style, built.config.windows[0].title_bar_style);
  EXPECT_EQ(w.title, built.config.windows[0].title);
  EXPECT_EQ(built.config.identifier, context.identifier);
  EXPECT_TRUE(content_security_policy(built.config.security).starts_with("default-src 'none'"));
}

}  // namespace
}  // namespace vl::shell
