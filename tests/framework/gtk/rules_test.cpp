// The backend's address rules, without a window.
#include "vl/fw/gtk/gtk_backend.hpp"

#include <gtest/gtest.h>

namespace vl::fw::gtk {
namespace {

// Each case pairs an address with the answer is_openable_url must give. Together they pin these
// expectations: lowercase schemes only, at least two characters after the web scheme's slashes, no
// leading hyphen, no line break, no invalid UTF-8, and no plus sign after tel.
TEST(GtkRules, OpenerAcceptsOnlyMailTelAndWebAddresses) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/page", true},
      {"http://a.b", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", false},
      {"tel:4912345", true},
      {"https://", false},
      {"https://x", false},
      {"https://xy", true},
      {"https://-bad.example", false},
      {"HTTPS://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vlapp://localhost/x", false},
      {"ftp://example.com", false},
      {"https://é.example", true},
      {"https://a\nb", false},
      {"", false},
      // Characters are decoded before the word rule applies: a symbol beyond ASCII is no word
      // character, and one character is not two however many bytes it takes.
      {"https://\u2192x", false},
      {"https://\u00e9t\u00e9", true},
      {"mailto:a\u00e9", true},
      {"https://\u00e9", false},
      {"https://\u20acx", false},
      {"https://\u00b2x", false},
      {"https://\u00a0x", false},
      {"https://\u2014x", false},
      {"https://\u0661\u0662", true},
      {"https://\u0301x", true},
      {"https://\u203fx", true},
      {"https://_x", true},
      {"https://\u200dx", true},
      {"https://x\u2192", true},
      {"https://\u00e9\n", false},
      {"https://\xff\x41x", false},
      {"https://x\xff", false},
      {"tel:\u0967\u0968", true},
  };
  // Streaming the address names the failing case, since the expectation alone would print only the
  // two booleans.
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
}

// Only the lowercase application scheme with a host of exactly localhost and no port counts,
// followed by a path, query or fragment or by nothing. A longer host that begins with localhost is
// refused, and so are a port, another host, another scheme and an uppercase scheme.
TEST(GtkRules, ApplicationPagesAreExactlyTheAppOrigin) {
  EXPECT_TRUE(is_app_url("vlapp://localhost"));
  EXPECT_TRUE(is_app_url("vlapp://localhost/"));
  EXPECT_TRUE(is_app_url("vlapp://localhost/studio/index.html?x#y"));
  EXPECT_TRUE(is_app_url("vlapp://localhost?q"));
  EXPECT_FALSE(is_app_url("vlapp://localhost.evil.example/"));
  EXPECT_FALSE(is_app_url("vlapp://localhost:81/"));
  EXPECT_FALSE(is_app_url("vlapp://other/"));
  EXPECT_FALSE(is_app_url("http://localhost/"));
  EXPECT_FALSE(is_app_url("VLAPP://localhost/"));
}

}  // namespace
}  // namespace vl::fw::gtk
