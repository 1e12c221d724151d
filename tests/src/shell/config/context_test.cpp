// The compiled-in context the application starts with, built as start-up builds it.
#include "vl/fw/assets/asset_table.hpp"
#include "vl/shell/config/package_info.hpp"
#include "vl/shell/run_app.hpp"

#include <gtest/gtest.h>

namespace vl::shell {
namespace {

TEST(Context, CarriesTheConfigurationIconAndAssetTable) {
  const fw::Context context = build_context_on_large_stack();
  EXPECT_EQ(context.product_name, "Veloran Kestrava");
  EXPECT_EQ(context.version, "0.11.18");
  ASSERT_EQ(context.windows.size(), 1u);
  const fw::WindowConfig& w = context.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1100);
  EXPECT_EQ(w.min_height, 720);
  EXPECT_TRUE(w.center && w.create && w.dark_theme && w.resizable);
  EXPECT_FALSE(w.zoom_hotkeys);

  const auto icon = default_window_icon();
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), context.default_icon_rgba.begin(),
                         context.default_icon_rgba.end()));
  ASSERT_NE(context.assets, nullptr);
  EXPECT_TRUE(context.assets->lookup_asset("/index.html"));
  ASSERT_NE(context.permissions, nullptr);

  ASSERT_NE(context.extra, nullptr);
  const auto* config = static_cast<const CompiledConfig*>(context.extra.get());
  EXPECT_EQ(config->identifier, context.identifier);
  EXPECT_TRUE(content_security_policy(config->security).starts_with("default-src 'none'"));
}

}  // namespace
}  // namespace vl::shell
