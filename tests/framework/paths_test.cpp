// The Documents folder as the desktop records it: the user-dirs.dirs setting parsed (never run
// by a shell), and the fall-backs when there is none.
#include "vl/fw/paths.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace vl::fw {
namespace {

namespace fs = std::filesystem;
using vl::test::TempDir;
using namespace std::string_view_literals;
using vl::test::write_file;

TEST(DocumentsSetting, ParsedNeverEvaluated) {
  const fs::path home = "/home/u";
  struct Case {
    std::string_view text;
    const char* expected;  // nullptr: no usable setting
  } cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/home/u/Docs"},
      {"# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       "/home/u/Dokumente"},
      {"XDG_DOCUMENTS_DIR=\"/srv/papers\"", "/srv/papers"},
      {"  XDG_DOCUMENTS_DIR=\"$HOME/a b\"   # trailing comment", "/home/u/a b"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/with \\\"quotes\\\" and \\\\ and \\$ and \\`\"",
       "/home/u/with \"quotes\" and \\ and $ and `"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/keep\\n\"", "/home/u/keep\\n"},            // other backslashes stay, as in the shell
      {"XDG_DOCUMENTS_DIR=\"$HOME/\xC3\xA9\xFF\"", "/home/u/\xC3\xA9\xFF"},  // bytes pass as they are
      {"XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/second\"", "/home/u/second"},
      // Anything a shell would expand or run is passed over, never guessed at.
      {"XDG_DOCUMENTS_DIR=\"$HOME/$USER/docs\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"${HOME}/docs\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"$HOMEDIR/docs\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"$HOME/`rm -rf ~`\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"$(id)\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"b", nullptr},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated", nullptr},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted", nullptr},
      {"XDG_DOCUMENTS_DIR='$HOME/single'", nullptr},
      {"XDG_DOCUMENTS_DIR = \"$HOME/spaced\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"/a\0b\""sv, nullptr},
      // Only "$HOME/..." and absolute values; the home itself means the folder is turned off.
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", nullptr},
      {"XDG_DOCUMENTS_DIR=\"/home/u/\"", nullptr},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/commented\"", nullptr},
      {"XDG_DOCUMENTS_DIRS=\"$HOME/other\"", nullptr},
      // A later setting that cannot be used hides an earlier one: the shell would use the later.
      {"XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/$X\"", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_documents_dir_setting(c.text, home);
    if (c.expected == nullptr) {
      EXPECT_FALSE(parsed) << parsed->string();
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->string(), c.expected);
    }
  }
  // Without a home only absolute values can be used.
  EXPECT_FALSE(parse_documents_dir_setting("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", {}));
  EXPECT_EQ(parse_documents_dir_setting("XDG_DOCUMENTS_DIR=\"/abs\"", {})->string(), "/abs");
}

// Sets HOME and XDG_CONFIG_HOME for one test and puts them back.
class Environment {
public:
  Environment() {
    save("HOME");
    save("XDG_CONFIG_HOME");
  }
  ~Environment() {
    for (auto& [name, value] : m_saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(DocumentsDir, FromTheDesktopsFileOrTheHome) {
  Environment env;
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".config");
  Environment::set("HOME", home.string());
  ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(documents_dir()->string(), (home / "Documents").string()) << "no file: the home's Documents";

  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Belgeler\"\n");
  EXPECT_EQ(documents_dir()->string(), (home / "Belgeler").string());

  // XDG_CONFIG_HOME moves the file when absolute (and when empty or relative it is ignored).
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/elsewhere/docs\"\n");
  Environment::set("XDG_CONFIG_HOME", config.string());
  EXPECT_EQ(documents_dir()->string(), "/elsewhere/docs");
  for (const char* ignored : {"", "config"}) {
    Environment::set("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(documents_dir()->string(), (home / "Belgeler").string()) << ignored;
  }
  ::unsetenv("XDG_CONFIG_HOME");

  // A file kept elsewhere and linked in place is read; a FIFO or a device in its place is not
  // waited on, and neither is a file far too long to be one: the home's Documents then.
  fs::remove(home / ".config" / "user-dirs.dirs");
  write_file(dir.path() / "dotfiles-user-dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Linked\"\n");
  fs::create_symlink(dir.path() / "dotfiles-user-dirs", home / ".config" / "user-dirs.dirs");
  EXPECT_EQ(documents_dir()->string(), (home / "Linked").string());
  fs::remove(home / ".config" / "user-dirs.dirs");
  ASSERT_EQ(::mkfifo((home / ".config" / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(documents_dir()->string(), (home / "Documents").string());
  fs::remove(home / ".config" / "user-dirs.dirs");
  fs::create_symlink("/dev/zero", home / ".config" / "user-dirs.dirs");
  EXPECT_EQ(documents_dir()->string(), (home / "Documents").string());
  fs::remove(home / ".config" / "user-dirs.dirs");
  write_file(home / ".config" / "user-dirs.dirs",
             std::string(70 * 1024, '#') + "\nXDG_DOCUMENTS_DIR=\"$HOME/TooLong\"\n");
  EXPECT_EQ(documents_dir()->string(), (home / "Documents").string());

  // Read afresh every time: a change shows at once.
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Now\"\n");
  EXPECT_EQ(documents_dir()->string(), (home / "Now").string());
}

TEST(DocumentsDir, AHomeThatIsNotUtf8IsKeptAsBytes) {
  Environment env;
  TempDir dir;
  const fs::path home = dir.path() / "h\xE9me";  // Latin-1 "é"
  fs::create_directories(home);
  Environment::set("HOME", home.string());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(documents_dir()->native(), home.native() + "/Documents");
}

}  // namespace
}  // namespace vl::fw
