/*
 * These tests cover the helpers that plan an engine launch. They check how the generation number
 * advances, the ordered places an engine.cjs script may sit and which one is taken, and whether
 * the ephemeris folder comes from the bundle, an environment variable or a fixed text. They also
 * check the plan built from these and the seven variables handed to the child. Real folders, files
 * and symlinks under a TempDir drive the filesystem checks.
 */
#include "launch.hpp"

#include "tls_identity.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace vl::engine {
namespace {
namespace fs = std::filesystem;

// The UTF-8 encoding of U+FFFD, the replacement character.
const std::string FFFD = "\xEF\xBF\xBD";

using vl::test::TempDir;

// Parent folders are made first; writing through ofstream truncates an existing file, so touching
// twice is harmless.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The successor skips 0: plain unsigned wrap would turn UINT64_MAX into 0, but the expected value
// is 1, and 0 itself also moves to 1.
TEST(EngineGeneration, SuccessorWrapsToOneNeverZero) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 2}, {41, 42}, {UINT64_MAX - 1, UINT64_MAX}, {UINT64_MAX, 1}};
  for (auto [g, next] : cases) EXPECT_EQ(next_engine_generation(g), next) << g;
}

// With both folders known there are five candidates: three under the executable folder, then two
// under the resource folder. A missing folder drops only its own group. Paths are compared as
// written, so ".." is never resolved.
TEST(EngineScript, CandidatesInOrderAndOnlyForTheFoldersKnown) {
  const fs::path exe = "/opt/app/bin";
  const fs::path res = "/opt/app/share";
  struct Case {
    std::optional<fs::path> exe;
    std::optional<fs::path> res;
    std::vector<fs::path> candidates;
  };
  const Case cases[] = {
      {exe,
       res,
       {"/opt/app/bin/resources/engine-runtime/engine.cjs", "/opt/app/bin/engine-runtime/engine.cjs",
        "/opt/app/bin/../Resources/engine-runtime/engine.cjs", "/opt/app/share/resources/engine-runtime/engine.cjs",
        "/opt/app/share/engine-runtime/engine.cjs"}},
      {exe,
       std::nullopt,
       {"/opt/app/bin/resources/engine-runtime/engine.cjs", "/opt/app/bin/engine-runtime/engine.cjs",
        "/opt/app/bin/../Resources/engine-runtime/engine.cjs"}},
      {std::nullopt,
       res,
       {"/opt/app/share/resources/engine-runtime/engine.cjs", "/opt/app/share/engine-runtime/engine.cjs"}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_script_candidates(c.exe, c.res), c.candidates);
}

// Here res is tmp/Resources and exe/.. is tmp, so candidates 3 and 5 name the same file. The
// search returns the earlier spelling.
TEST(EngineScript, FirstCandidateWithReadableMetadataWins) {
  TempDir tmp;
  const fs::path exe = tmp.path() / "bin";
  const fs::path res = tmp.path() / "Resources";  // the bundle's resource folder beside bin
  fs::create_directories(exe);
  const auto cands = engine_script_candidates(exe, res);

  EXPECT_EQ(find_engine_script(cands), std::nullopt);

  // The bundle copy alone: reached through both candidate 3 and candidate 5; 3 comes first.
  touch(res / "engine-runtime" / "engine.cjs");
  EXPECT_EQ(find_engine_script(cands), exe / ".." / "Resources" / "engine-runtime" / "engine.cjs");

  // A copy in the executable folder's engine-runtime folder comes before it.
  touch(exe / "engine-runtime" / "engine.cjs");
  EXPECT_EQ(find_engine_script(cands), exe / "engine-runtime" / "engine.cjs");

  // A dangling link is no script; a link to a file is, and so is any other kind of entry.
  fs::create_directories(exe / "resources" / "engine-runtime");
  // A symlink to a missing target fails the check, so the search falls through to candidate 2; a
  // link to a real file then wins as candidate 1.
  fs::create_symlink(tmp.path() / "nowhere", exe / "resources" / "engine-runtime" / "engine.cjs");
  EXPECT_EQ(find_engine_script(cands), exe / "engine-runtime" / "engine.cjs");
  fs::remove(exe / "resources" / "engine-runtime" / "engine.cjs");
  fs::create_symlink(res / "engine-runtime" / "engine.cjs", exe / "resources" / "engine-runtime" / "engine.cjs");
  EXPECT_EQ(find_engine_script(cands), exe / "resources" / "engine-runtime" / "engine.cjs");
  fs::remove(exe / "resources" / "engine-runtime" / "engine.cjs");
  // A directory named engine.cjs also wins, because only its metadata is checked, not whether it
  // is a regular file.
  fs::create_directory(exe / "resources" / "engine-runtime" / "engine.cjs");
  EXPECT_EQ(find_engine_script(cands), exe / "resources" / "engine-runtime" / "engine.cjs");
}

// Precedence: the bundle's root/engine-ephe if anything readable sits there, else the variable if
// it is set and valid UTF-8 (even when empty), else the fixed text.
TEST(EngineEphemeris, BundleFolderThenOurVariableThenTheFixedText) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path ephe = root / "engine-ephe";
  enum class Entry { None, Folder, File, DanglingLink, LinkToFolder };
  struct Case {
    const char* what;
    Entry entry;
    const char* variable;  // nullptr: unset
    std::string expected;  // "<ephe>" stands for the bundle folder's path
  };
  const Case cases[] = {
      {"folder wins over the variable", Entry::Folder, "/data/ephe", "<ephe>"},
      {"a plain file wins too", Entry::File, "/data/ephe", "<ephe>"},
      {"a link to a folder", Entry::LinkToFolder, nullptr, "<ephe>"},
      {"a dangling link is not there", Entry::DanglingLink, "/data/ephe", "/data/ephe"},
      {"the variable", Entry::None, "/data/ephe", "/data/ephe"},
      {"an empty variable counts", Entry::None, "", ""},
      {"a variable that is not UTF-8 does not", Entry::None, "/data/\xFF", "C:/Veloran/sweph200"},
      {"neither", Entry::None, nullptr, "C:/Veloran/sweph200"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // remove_all on a symlink removes the link, not its target. The error_code overloads keep a
    // missing entry from throwing on the first pass.
    fs::remove_all(ephe, ec);
    fs::remove(root / "target", ec);
    switch (c.entry) {
      case Entry::None: break;
      case Entry::Folder: fs::create_directory(ephe); break;
      case Entry::File: touch(ephe); break;
      case Entry::DanglingLink: fs::create_symlink(root / "missing", ephe); break;
      case Entry::LinkToFolder:
        fs::create_directory(root / "target");
        fs::create_directory_symlink(root / "target", ephe);
        break;
    }
    // The temporary root is known only at run time, so "<ephe>" is swapped for the real path here.
    const std::string expected = c.expected == "<ephe>" ? ephe.string() : c.expected;
    EXPECT_EQ(choose_ephemeris_path(root, c.variable), expected) << c.what;
  }
}

// Bytes 0xFF and 0xFE are never valid UTF-8, so each becomes one U+FFFD in the text while the rest
// of the path stays as it was. No variable is given, and the existing folder selects the bundle
// branch.
TEST(EngineEphemeris, APathThatIsNotUtf8BecomesTextWithReplacements) {
  TempDir tmp;
  const fs::path root = tmp.path() /
                        "data\xFF\xFE"
                        "root";
  fs::create_directories(root / "engine-ephe");
  EXPECT_EQ(choose_ephemeris_path(root, nullptr), (tmp.path() / "data").string() + FFFD + FFFD + "root/engine-ephe");
}

// The working folder is the script's parent, and engine-ephe is looked for beside that folder. In
// this first layout the bundle copy is the only script, so Resources/engine-ephe exists and
// "/from/env" is ignored.
TEST(EngineLaunchPlan, ScriptFolderIsTheWorkingFolderAndTheEphemerisIsLookedForBesideIt) {
  TempDir tmp;
  const fs::path exe = tmp.path() / "bin";
  const fs::path res = tmp.path() / "Resources";
  touch(res / "engine-runtime" / "engine.cjs");
  fs::create_directories(res / "engine-ephe");
  fs::create_directories(exe);

  auto plan = plan_engine_launch(exe, res, "/from/env");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->script, exe / ".." / "Resources" / "engine-runtime" / "engine.cjs");
  EXPECT_EQ(plan->working_dir, exe / ".." / "Resources" / "engine-runtime");
  EXPECT_EQ(plan->ephemeris_path, (exe / ".." / "Resources" / "engine-ephe").string());

  // A script in the executable folder's engine-runtime is used first, and its data root (the
  // executable folder) has no engine-ephe: the variable is taken, not the bundle's folder.
  touch(exe / "engine-runtime" / "engine.cjs");
  plan = plan_engine_launch(exe, res, "/from/env");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->script, exe / "engine-runtime" / "engine.cjs");
  EXPECT_EQ(plan->working_dir, exe / "engine-runtime");
  EXPECT_EQ(plan->ephemeris_path, "/from/env");

  // With no script at any candidate, or no folders at all, no plan is produced.
  EXPECT_FALSE(plan_engine_launch(tmp.path() / "elsewhere", std::nullopt, nullptr));
  EXPECT_FALSE(plan_engine_launch(std::nullopt, std::nullopt, nullptr));
}

// Entries are checked by index, so both order and count matter. Only the token and the private key
// are flagged secret, yet text() still reads their values back.
TEST(EngineEnvironment, SevenVariablesInOrderWithTheSecretsHeldAsSecrets) {
  const EngineTlsIdentity& identity = generate_engine_tls_identity();
  const auto token = crypto::SecretBytes::from_text("tok_tok-TOKEN");
  const auto env = engine_environment("/ephe", token, identity);
  struct Expected {
    std::string_view name;
    std::string value;
    bool secret;
  };
  const Expected expected[] = {
      {"VL_EPHE_PATH", "/ephe", false},
      {"VL_ENGINE_PORT", "0", false},
      {"VL_ENGINE_TOKEN", "tok_tok-TOKEN", true},
      {"VL_ENGINE_TLS_CERT", identity.certificate_pem, false},
      {"VL_ENGINE_TLS_KEY", std::string(identity.private_key_pem.view()), true},
      {"VL_ENGINE_DEV", "0", false},
      {"NODE_OPTIONS", "--max-old-space-size=4096", false},
  };
  ASSERT_EQ(env.size(), std::size(expected));
  for (std::size_t i = 0; i < env.size(); ++i) {
    EXPECT_EQ(env[i].name, expected[i].name);
    EXPECT_EQ(env[i].text(), expected[i].value) << expected[i].name;
    EXPECT_EQ(env[i].secret(), expected[i].secret) << expected[i].name;
  }
}

}  // namespace
}  // namespace vl::engine
