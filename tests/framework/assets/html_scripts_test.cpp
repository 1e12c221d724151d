/*
 * Tests how the generator finds inline scripts, the CSP hash-source format, and build_table's
 * rejection of keys that are not slash-rooted paths, are not valid UTF-8, or are duplicated.
 */
#include "generator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::assetgen {
namespace {

// Only the exact element name "script" counts, and only a src attribute name excludes it. Comments
// and style contents are skipped, CR and CRLF become LF, and an unclosed script runs to the end of
// input.
TEST(InlineScripts, FindsOnlyScriptsWithoutSrcOutsideCommentsAndStyles) {
  struct Case {
    const char* what;
    std::string_view html;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"plain", "<script>a()</script>", {"a()"}},
      {"attributes and case", "<SCRIPT type=\"module\" async>b()</Script >", {"b()"}},
      {"external skipped", "<script src=/x.js></script><script defer src='y.js'>ignored</script>", {}},
      {"src only as a value", "<script data-x=\"src\">c()</script>", {"c()"}},
      {"quoted '>' in attribute", "<script data-x=\"a>b\">d()</script>", {"d()"}},
      {"empty script kept", "<script></script>", {""}},
      {"comment skipped", "<!-- <script>no()</script> --><script>e()</script>", {"e()"}},
      {"style is raw text", "<style>p:after{content:\"<script>no()</script>\"}</style>", {}},
      {"not a script element", "<scripts>no()</scripts><noscript>x</noscript>", {}},
      {"string that looks like a tag", "<script>let s = \"<b>\";</script>", {"let s = \"<b>\";"}},
      {"line breaks normalised", "<script>a\r\nb\rc\n</script>", {"a\nb\nc\n"}},
      {"unclosed runs to the end", "<p><script>tail()", {"tail()"}},
      {"two in order", "<script>1</script><p></p><script>2</script>", {"1", "2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.what;
}

TEST(InlineScripts, HashSourceForm) {
  // SHA-256 of "" in base64 is well known.
  EXPECT_EQ(csp_hash_source(std::string_view("")), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// Keys must be non-empty, start with '/' and be valid UTF-8 ("\xff" is not). A repeated key fails
// even when its contents differ.
TEST(BuildTable, RefusesKeysThatAreNotPaths) {
  for (std::string key : {"index.html", "", "/bad\xff.js"}) {
    std::vector<SourceFile> files = {{key, {}}};
    EXPECT_FALSE(build_table(files)) << key;
  }
  std::vector<SourceFile> dup = {{"/a", {}}, {"/a", {1}}};
  EXPECT_FALSE(build_table(dup));
}

}  // namespace
}  // namespace vl::assetgen
