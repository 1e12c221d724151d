// The page bridge end to end, through vl-harness over the real application: name matching,
// argument extraction, caller rules, the permission table and the request checks.
#include "harness_driver.hpp"
#include "vl/json/reader.hpp"

#include "vl/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vl::test {
namespace {

const std::string LOCKED = R"({"code":"LOCKED","message":"spatial repository is locked"})";
const std::string VALIDATION = R"({"code":"VALIDATION","message":"spatial repository request is invalid"})";
const std::string RECOVERY_FAILED = R"({"code":"RECOVERY_FAILED","message":"spatial repository recovery failed"})";
// Stands for any answer the row's body gives: the call got past extraction and the caller rule.
// Each body answers its own way; these cases test the frame whatever it says.
const std::string PAST_THE_FRAME = "<past the frame>";

std::string text(const std::string& s) { return quoted(s); }

// The answer is neither the frame's (a lookup, extraction or state failure) nor the row's caller
// refusal. A locked repository answers the main window with the same text as its refusal, so that
// refusal tells nothing here.
void expect_past_the_frame(const HarnessRun& run, std::uint64_t id, const std::string& refusal) {
  auto at = run.position(id);
  ASSERT_TRUE(at.has_value()) << "no answer for id " << id;
  const json::Value& line = run.lines[*at];
  const json::Value* ok = line.find("ok");
  ASSERT_TRUE(ok != nullptr && ok->is_boolean()) << run.raw[*at];
  if (ok->as_bool()) {
    EXPECT_TRUE(line.find("value") != nullptr) << run.raw[*at];
    return;
  }
  const json::Value* error = line.find("error");
  ASSERT_TRUE(error != nullptr) << run.raw[*at];
  if (error->is_string()) {
    const std::string_view text = error->as_string();
    for (std::string_view frame : {"invalid args ", "state not managed ", "Command ", "current webview is not"}) {
      EXPECT_FALSE(text.starts_with(frame)) << run.raw[*at];
    }
  }
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":";
  if (!refusal.empty() && refusal != LOCKED && refusal != PAST_THE_FRAME) {
    EXPECT_NE(run.raw[*at], prefix + refusal + "}") << run.raw[*at];
  }
}

void expect_answer(const HarnessRun& run, std::uint64_t id, bool ok, const std::string& json,
                   const std::string& refusal = {}) {
  if (json == PAST_THE_FRAME) return expect_past_the_frame(run, id, refusal);
  auto at = run.position(id);
  ASSERT_TRUE(at.has_value()) << "no answer for id " << id;
  EXPECT_EQ(run.raw[*at], answer_line(id, ok, json)) << "id " << id;
}

std::string not_found(const std::string& name) { return text("Command " + name + " not found"); }
std::string not_allowed(const std::string& name) { return text("Command " + name + " not allowed by ACL"); }

std::string bad_type(const std::string& command, const std::string& key, const std::string& reason) {
  return text("invalid args `" + key + "` for command `" + command + "`: " + reason);
}

// Arrays nested `depth` deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeNames, OnlyTheExactNameMatches) {
  struct Case {
    std::string name;
    bool found;
  };
  const std::vector<Case> cases = {
      {"host_arch", true},
      {"HOST_ARCH", false},
      {"Host_arch", false},
      {"host_arch ", false},
      {" host_arch", false},
      {"host-arch", false},
      {"host_arc", false},
      {"host_archs", false},
      {"hostarch", false},
      {"abcdefg", false},                             // 7 bytes: shorter than any name
      {"spatial_migration_recovery_export", true},    // 33 bytes, the longest name
      {"spatial_migration_recovery_exportx", false},  // 34 bytes
      {"spatial_migration_recovery_exporT", false},
      {"engine_base", true},
      {std::string("host_arch\0", 10), false},
      {"", false},
  };
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) requests.push_back(invoke_line({i + 1, cases[i].name}));
  auto run = run_harness(requests);
  EXPECT_EQ(run.exit_code, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto* line = run.answer(i + 1);
    ASSERT_NE(line, nullptr) << cases[i].name;
    if (cases[i].found) {
      EXPECT_NE(run.raw[*run.position(i + 1)], answer_line(i + 1, false, not_found(cases[i].name))) << cases[i].name;
    } else {
      expect_answer(run, i + 1, false, not_found(cases[i].name));
    }
  }
  expect_answer(run, 1, true, R"("x86_64")");
  expect_answer(run, 14, true, R"({"base":"in-process","port":0})");
}

// A page can send a name that is not UTF-8 (a percent-escaped address decodes to any bytes) or
// that is very long. The answers that cite it are still UTF-8 and cite a bounded part of it.
TEST(BridgeNames, OutsideNamesAreCitedAsBoundedUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string kib64_a(64 * 1024, 'a');
  std::string kib64_e = "x";  // one byte, then two-byte characters: byte 128 falls inside one
  while (kib64_e.size() < 64 * 1024) kib64_e += "\xC3\xA9";
  std::string e_cut = "x";
  for (int i = 0; i < 63; ++i) e_cut += "\xC3\xA9";  // 127 bytes: the next character would pass 128
  struct Case {
    std::string name;     // the bytes the page sent
    std::string cited;    // what the answer cites
    bool plugin = false;  // refused by the permission table instead of "not found"
  };
  const std::vector<Case> cases = {
      {"\xFF\xFEhost_arch", fffd + fffd + "host_arch"},
      {"host_arch\x80", "host_arch" + fffd},
      {"host_\xE2\x82"
       "arch",
       "host_" + fffd + "arch"},                                         // a cut-off character is one U+FFFD
      {"\xED\xA0\x80_arch", fffd + fffd + fffd + "_arch"},               // an encoded surrogate is three
      {"\xC0\xAFhost", fffd + fffd + "host"},                            // overlong
      {"caf\xC3\xA9_\xF0\x9F\x98\x80", "caf\xC3\xA9_\xF0\x9F\x98\x80"},  // valid UTF-8 stays as it is
      {"plugin:\xF0\x9F|x", "plugin:" + fffd + "|x", true},
      {"plugin:app|\xFF", "plugin:app|" + fffd, true},
      {std::string(128, 'n'), std::string(128, 'n')},  // at the bound: whole
      {std::string(129, 'n'), std::string(128, 'n') + "..."},
      {kib64_a, std::string(128, 'a') + "..."},
      {kib64_e, e_cut + "..."},
      {"plugin:" + kib64_a, "plugin:" + std::string(121, 'a') + "...", true},
      {std::string(200, '\xFF'),
       [&] {
         std::string s;
         for (int i = 0; i < 42; ++i) s += fffd;  // 126 bytes; a 43rd would pass 128
         return s + "...";
       }()},
  };
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& name = cases[i].name;
    std::string b64 = crypto::encode_base64({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    requests.push_back(invoke_line({.id = i + 1, .cmd = "", .cmd_bytes = b64}));
  }
  auto run = run_harness(requests);  // every printed line is read as strict (UTF-8) JSON
  EXPECT_EQ(run.exit_code, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& c = cases[i];
    expect_answer(run, i + 1, false, c.plugin ? not_allowed(c.cited) : not_found(c.cited));
    auto at = run.position(i + 1);
    ASSERT_TRUE(at);
    EXPECT_LT(run.raw[*at].size(), 256u);
  }
}

TEST(BridgeNames, HostArchAnswersWhateverTheArguments) {
  auto run = run_harness({
      invoke_line({1, "host_arch"}), invoke_line({2, "host_arch", R"({"unrelated":[1,2,{"x":null}]})"}),
      invoke_line({3, "host_arch", std::nullopt, "AAEC/w=="}), invoke_line({4, "host_arch", "5"}),
      invoke_line({5, "host_arch", "{}", std::nullopt, "call-9"}),  // no such webview
  });
  for (std::uint64_t id = 1; id <= 4; ++id) expect_answer(run, id, true, R"("x86_64")");
  expect_answer(run, 5, false, text("unknown webview"));
}

TEST(BridgeExtraction, EveryTextForm) {
  struct Case {
    std::string cmd;
    std::string args;
    std::string expected;  // JSON text of the error (of the value when `ok`)
    bool ok = false;       // extraction passed and the body answered a value
  };
  const std::vector<Case> cases = {
      {"save_chart_file", R"({"name":"a"})", missing("save_chart_file", "json")},
      {"save_chart_file", R"({"name":7,"json":"{}"})",
       bad_type("save_chart_file", "name", "invalid type: unsigned integer, expected a string")},
      {"save_chart_file", R"({"name":null,"json":"{}"})",
       bad_type("save_chart_file", "name", "invalid type: null, expected a string")},
      {"save_chart_file", R"({"name":-2.5})",
       bad_type("save_chart_file", "name", "invalid type: floating-point number, expected a string")},
      {"save_chart_file", R"(["name","json"])", missing("save_chart_file", "name")},  // not an object
      {"save_chart_file", R"("name")", missing("save_chart_file", "name")},
      // Strict order: the first parameter that fails is the one reported.
      {"save_chart_file", R"({"json":5})", missing("save_chart_file", "name")},
      {"open_vl_folder", R"({"sub":5})",
       bad_type("open_vl_folder", "sub", "invalid type: unsigned integer, expected a string")},
      {"open_vl_folder", R"({"sub":null})", "true", true},  // null is absent: the body runs
      {"open_vl_folder", R"({})", "true", true},
      {"open_vl_folder", R"([1])", "true", true},  // a body that is not an object gives no value
      {"engine_post", R"({"endpoint":"/api/x","body":null,"timeoutMs":null})", PAST_THE_FRAME},
      {"engine_post", R"({"endpoint":"/api/x","body":{}})", PAST_THE_FRAME},
      {"engine_post", R"({"endpoint":"/api/x"})", missing("engine_post", "body")},
      {"engine_post", R"({"endpoint":"/api/x","body":1,"timeoutMs":"5"})",
       bad_type("engine_post", "timeoutMs", "invalid type: string, expected u64")},
      {"engine_post", R"({"endpoint":"/api/x","body":1,"timeoutMs":-1})",
       bad_type("engine_post", "timeoutMs", "invalid type: negative integer, expected u64")},
      {"engine_post", R"({"endpoint":"/api/x","body":1,"timeoutMs":1.0})",
       bad_type("engine_post", "timeoutMs", "invalid type: floating-point number, expected u64")},
      {"spatial_project_create", R"({"input":"x"})",
       bad_type("spatial_project_create", "input", "invalid type: string, expected struct SpatialProjectCreateInput")},
      {"spatial_project_create", R"({"input":null})",
       bad_type("spatial_project_create", "input", "invalid type: null, expected struct SpatialProjectCreateInput")},
      {"spatial_project_create", R"({})", missing("spatial_project_create", "input")},
      {"spatial_project_list", R"({})", missing("spatial_project_list", "ownerId")},
      {"spatial_migration_recovery_import", R"({"envelope":1})",
       missing("spatial_migration_recovery_import", "passphrase")},
      // The envelope's reader refuses an incomplete envelope before the later keys are looked for: an
      // array for its length (an array of its eleven values is an envelope), an object for its first
      // missing key.
      {"spatial_migration_recovery_import", R"({"passphrase":"p","envelope":[]})",
       bad_type("spatial_migration_recovery_import", "envelope",
                "invalid length 0, expected struct MigrationRecoveryEnvelope with 11 elements")},
      {"spatial_migration_recovery_import", R"({"passphrase":"p","envelope":{},"expectedOwnerId":"o"})",
       bad_type("spatial_migration_recovery_import", "envelope", "missing field `version`")},
      {"spatial_migration_recovery_import", R"({"passphrase":"p","envelope":"e"})",
       bad_type("spatial_migration_recovery_import", "envelope",
                "invalid type: string, expected struct MigrationRecoveryEnvelope")},
      {"whatsapp_send_command", R"({})", missing("whatsapp_send_command", "command")},
      {"whatsapp_send_command", R"({"command":null})", PAST_THE_FRAME},  // any JSON value, null included
      // A body nests as deep as the deepest value a command takes (a legacy value in a migration
      // artifact put, 131 levels with the body's own), and no deeper.
      {"whatsapp_send_command", R"({"command":)" + nested(130) + "}", PAST_THE_FRAME},
      {"whatsapp_send_command", R"({"command":)" + nested(131) + "}",
       bad_type("whatsapp_send_command", "command", "nesting too deep")},
  };
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) requests.push_back(invoke_line({i + 1, cases[i].cmd, cases[i].args}));
  auto run = run_harness(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cmd + " " + cases[i].args);
    expect_answer(run, i + 1, cases[i].ok, cases[i].expected);
  }
}

TEST(BridgeExtraction, ARawByteBodyHasNoKeys) {
  auto run = run_harness({
      invoke_line({1, "save_chart_file", std::nullopt, "e30="}),  // the bytes of "{}"
      invoke_line({2, "open_vl_folder", std::nullopt, ""}),
      invoke_line({3, "vl_paths", std::nullopt, "AA=="}),  // no keyed parameter: the body is ignored
  });
  expect_answer(
      run, 1, false,
      bad_type("save_chart_file", "name",
               "command save_chart_file expected a value for key name but the IPC call used a bytes payload"));
  expect_answer(run, 2, false,
                bad_type("open_vl_folder", "sub",
                         "command open_vl_folder expected a value for key sub but the IPC call used a bytes payload"));
  const auto* paths = run.answer(3);
  ASSERT_NE(paths, nullptr);
  EXPECT_TRUE((*paths)["ok"].as_bool()) << run.raw[*run.position(3)];
  EXPECT_TRUE((*paths)["value"]["root"].as_string().ends_with("/Documents/Veloran Kestrava"));
}

TEST(BridgeCallerRules, OtherWindowsAreRefusedAfterExtraction) {
  struct Case {
    std::string cmd;
    std::string args;
    std::string from_call;  // answer to a call-1 window
    std::string from_main;  // answer to the main window
    bool main_ok = false;   // the main window's answer is a value, not an error
  };
  const std::string full_get = R"({"ownerId":"o","projectId":"p"})";
  const std::vector<Case> cases = {
      {"engine_health", "{}", text("Engine health request is not allowed"), PAST_THE_FRAME},
      {"engine_post", R"({"endpoint":"/api/x","body":{}})", text("Engine request is not allowed"), PAST_THE_FRAME},
      {"engine_post", R"({"body":{}})", missing("engine_post", "endpoint"), missing("engine_post", "endpoint")},
      {"whatsapp_status", "{}", text("VL-WA-LOCAL-PROTOCOL"),
       R"({"supported":true,"bridgeGeneration":0,"lastEventSequence":0,"processState":"stopped",)"
       R"("connectorState":"disconnected","handshakeComplete":false,"hasLocalSession":false,"lastErrorCode":null,)"
       R"("currentQr":null})",
       true},
      // The main window's answers are the bodies' own on a fresh home without a connector bundle:
      // no login session; an envelope that is not one; a good command with nothing running; a
      // shutdown of nothing; an erase whose start finds no connector to launch.
      {"whatsapp_start", "{}", text("VL-WA-LOCAL-PROTOCOL"), text("VL-WA-LOCAL-RELINK")},
      {"whatsapp_send_command", R"({"command":{"type":"REFRESH"}})", text("VL-WA-LOCAL-PROTOCOL"),
       text("VL-WA-LOCAL-PROTOCOL")},
      {"whatsapp_send_command", R"({"command":{"v":1,"id":"c-1","type":"REFRESH","payload":{}}})",
       text("VL-WA-LOCAL-PROTOCOL"), text("VL-WA-LOCAL-OFFLINE")},
      {"whatsapp_shutdown", "{}", text("VL-WA-LOCAL-PROTOCOL"), text("VL-WA-LOCAL-OFFLINE")},
      {"whatsapp_disconnect_and_erase", "{}", text("VL-WA-LOCAL-PROTOCOL"), text("VL-WA-LOCAL-NO-RUNTIME")},
      {"spatial_project_get", full_get, LOCKED, LOCKED},  // the main window finds the repository locked
      {"spatial_project_get", R"({"ownerId":"o"})", missing("spatial_project_get", "projectId"),
       missing("spatial_project_get", "projectId")},
      {"spatial_repository_status", "{}", LOCKED, R"({"state":"LOCKED"})", true},
      {"spatial_migration_get", R"({"ownerId":"o","runId":"r"})", LOCKED, PAST_THE_FRAME},
      // A valid input: refused to the call window, and the main window finds the repository locked.
      {"spatial_migration_begin",
       R"({"input":{"runId":"r","ownerId":"o","inventoryChecksum":")" + std::string(64, 'a') +
           R"(","sourceCount":1,"createdAt":"2026-01-01T00:00:00Z"}})",
       LOCKED, LOCKED},
      // An incomplete one is the reader's refusal, from either window, before the caller rule.
      {"spatial_migration_begin", R"({"input":{}})",
       bad_type("spatial_migration_begin", "input", "missing field `runId`"),
       bad_type("spatial_migration_begin", "input", "missing field `runId`")},
      // The migration's project, import and recovery rows answer from their bodies: an invalid
      // request is VALIDATION even to a locked repository, an export needs it unlocked, and an
      // import needs no repository at all (this envelope's version is refused).
      {"spatial_migration_project_create",
       R"({"input":{"ownerId":"o","runId":"r","inventoryChecksum":"x","project":{"projectId":"p","ownerId":"o",)"
       R"("title":"t","propertyProgram":"residential","locale":"en","displayUnit":"metre",)"
       R"("createdAt":"2026-01-01T00:00:00Z"},"updatedAt":"2026-01-01T00:00:00Z"}})",
       LOCKED, VALIDATION},
      {"spatial_migration_revision_append",
       R"({"access":{"ownerId":"o","runId":"r","inventoryChecksum":"x",)"
       R"("projectId":"p"},"input":{"revision":{},"commands":[],"engineProvenance":null}})",
       bad_type("spatial_migration_revision_append", "input", "missing field `revisionId`"),
       bad_type("spatial_migration_revision_append", "input", "missing field `revisionId`")},
      {"spatial_migration_recovery_export", R"({"ownerId":"o","runId":"r","passphrase":"twelve bytes"})", LOCKED,
       LOCKED},
      {"spatial_migration_recovery_import",
       R"({"passphrase":"twelve bytes","envelope":[2,"SPATIAL_MIGRATION_DATA",)"
       R"("o","r","b",")" +
           std::string(64, 'a') + R"(",["ARGON2ID",65536,3,1],"","","",")" + std::string(64, 'a') +
           R"("],"expectedOwnerId":"o","expectedRunId":"r","expectedBackupId":"b","expectedInventoryChecksum":")" +
           std::string(64, 'a') + R"("})",
       LOCKED, RECOVERY_FAILED},
      // The moves of a run: an invalid request is VALIDATION even to a locked repository, a valid
      // one finds it locked, and the reader refuses an unknown stage or a missing field first.
      {"spatial_migration_item_transition",
       R"({"input":{"ownerId":"o","itemId":"i","expectedStatus":"PENDING","nextStatus":"IMPORTED",)"
       R"("updatedAt":"2026-01-01T00:00:00Z"}})",
       LOCKED, VALIDATION},
      {"spatial_migration_item_transition", R"({"input":{"ownerId":"o"}})",
       bad_type("spatial_migration_item_transition", "input", "missing field `itemId`"),
       bad_type("spatial_migration_item_transition", "input", "missing field `itemId`")},
      {"spatial_migration_stage_advance",
       R"({"input":{"ownerId":"o","runId":"r","inventoryChecksum":")" + std::string(64, 'a') +
           R"(","expected":"VERIFIED","next":"LEGACY_HIDDEN","updatedAt":"2026-01-01T00:00:00Z"}})",
       LOCKED, LOCKED},
      {"spatial_migration_stage_advance",
       R"({"input":{"ownerId":"o","runId":"r","inventoryChecksum":"x","expected":"VERIFIED","next":"DONE",)"
       R"("updatedAt":"2026-01-01T00:00:00Z"}})",
       bad_type("spatial_migration_stage_advance", "input",
                "unknown variant, expected one of `INVENTORIED`, `BACKUP_COMPLETE`, `PROJECT_CREATED`, "
                "`REVISIONS_IMPORTED`, `ARTIFACTS_IMPORTED`, `VERIFIED`, `LEGACY_HIDDEN`"),
       bad_type("spatial_migration_stage_advance", "input",
                "unknown variant, expected one of `INVENTORIED`, `BACKUP_COMPLETE`, `PROJECT_CREATED`, "
                "`REVISIONS_IMPORTED`, `ARTIFACTS_IMPORTED`, `VERIFIED`, `LEGACY_HIDDEN`")},
      {"spatial_migration_rollback",
       R"({"input":{"ownerId":"o","runId":"r","recoveryReference":"b","restoredInventoryChecksum":")" +
           std::string(64, 'a') + R"(","updatedAt":"2026-01-01T00:00:00Z"}})",
       LOCKED, LOCKED},
      {"spatial_migration_rollback",
       R"({"input":{"ownerId":"o","runId":"r","recoveryReference":"b ","restoredInventoryChecksum":")" +
           std::string(64, 'a') + R"(","updatedAt":"2026-01-01T00:00:00Z"}})",
       LOCKED, VALIDATION},
      {"spatial_migration_artifact_put",
       R"({"access":{"ownerId":"o","runId":"r","inventoryChecksum":"x","projectId":"p"},"input":{}})",
       bad_type("spatial_migration_artifact_put", "input", "missing field `artifactId`"),
       bad_type("spatial_migration_artifact_put", "input", "missing field `artifactId`")},
      {"host_arch", "{}", R"("x86_64")", R"("x86_64")"},
      {"engine_base", "{}", R"({"base":"in-process","port":0})", R"({"base":"in-process","port":0})"},
      {"vl_grant_call_media", R"({"label":"call-1"})", PAST_THE_FRAME, PAST_THE_FRAME},  // any window
      {"google_oauth", R"({"apiBase":"https://x"})", PAST_THE_FRAME, PAST_THE_FRAME},
  };
  std::vector<std::string> requests = {R"({"op":"window-open","label":"call-1","url":"index.html"})"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    requests.push_back(invoke_line({2 * i + 1, cases[i].cmd, cases[i].args, std::nullopt, "call-1"}));
    requests.push_back(invoke_line({2 * i + 2, cases[i].cmd, cases[i].args}));
  }
  auto run = run_harness(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cmd + " " + cases[i].args);
    bool call_ok = cases[i].cmd == "host_arch" || cases[i].cmd == "engine_base";
    expect_answer(run, 2 * i + 1, call_ok, cases[i].from_call);
    expect_answer(run, 2 * i + 2, call_ok || cases[i].main_ok, cases[i].from_main, cases[i].from_call);
  }
}

TEST(BridgeAcl, GrantsFollowTheWindowLabel) {
  // Labels: the main window, a call window, the bare prefix, and two near misses of "main".
  const std::vector<std::string> labels = {"main", "call-1", "call-", "Main", "main2"};
  struct Case {
    std::string cmd;
    std::string args;
    std::vector<bool> allowed;  // per label, in the order above
  };
  const std::vector<Case> cases = {
      {"plugin:app|name", "{}", {true, true, true, false, false}},
      {"plugin:event|emit", R"({"event":"x"})", {true, true, true, false, false}},
      {"plugin:menu|new", "{}", {true, true, true, false, false}},
      {"plugin:window|title", "{}", {true, true, true, false, false}},
      {"plugin:shell|open", "{}", {true, true, true, false, false}},
      {"plugin:http|fetch_send", "{}", {true, true, true, false, false}},
      {"plugin:window|create", R"({"label":"call-made","url":"index.html"})", {true, false, false, false, false}},
      {"plugin:webview|print", "{}", {true, false, false, false, false}},
      {"plugin:updater|check", "{}", {true, false, false, false, false}},
      {"plugin:updater|download_and_install", "{}", {true, false, false, false, false}},
      {"plugin:process|exit", R"({"code":"not a number"})", {true, false, false, false, false}},
      {"plugin:process|restart", "{}", {false, false, false, false, false}},  // asked of other windows only below
      {"plugin:opener|open_url", R"({"url":"https://x"})", {false, false, false, false, false}},
      {"plugin:roomplan|start_room_scan", R"({"propertyType":"house"})", {false, false, false, false, false}},
      {"plugin:roomplan|is_room_scan_available", "{}", {false, false, false, false, false}},
      {"plugin:window|set_title", R"({"title":"x"})", {false, false, false, false, false}},
      {"plugin:window|set_size", "{}", {false, false, false, false, false}},
      {"plugin:shell|execute", "{}", {false, false, false, false, false}},
      {"plugin:webview|set_webview_position", "{}", {false, false, false, false, false}},
      {"plugin:nosuch|thing", "{}", {false, false, false, false, false}},
      // Application commands skip the table for the application's own pages, whatever the label.
      {"host_arch", "{}", {true, true, true, true, true}},
      // Last: closing is allowed to call windows only, and closes them.
      {"plugin:window|close", "{}", {false, true, true, false, false}},
  };
  std::vector<std::string> requests;
  for (std::size_t l = 1; l < labels.size(); ++l) {
    requests.push_back(R"({"op":"window-open","label":")" + labels[l] + R"(","url":"index.html"})");
  }
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    for (const auto& label : labels) {
      ++id;
      if (c.cmd == "plugin:process|restart" && label == "main") continue;  // would restart the harness
      requests.push_back(invoke_line({id, c.cmd, c.args, std::nullopt, label}));
    }
  }
  requests.push_back(R"({"op":"sync","id":9999})");
  requests.push_back(R"({"op":"windows","id":10000})");
  auto run = run_harness(requests);
  id = 0;
  for (const auto& c : cases) {
    for (std::size_t l = 0; l < labels.size(); ++l) {
      ++id;
      if (c.cmd == "plugin:process|restart" && labels[l] == "main") continue;
      SCOPED_TRACE(c.cmd + " from " + labels[l]);
      auto at = run.position(id);
      ASSERT_TRUE(at.has_value());
      bool refused = run.raw[*at] == answer_line(id, false, not_allowed(c.cmd));
      EXPECT_EQ(!refused, c.allowed[l]) << run.raw[*at];
    }
  }
  // The call windows closed themselves; a refused close from "main" closed nothing.
  const auto* windows = run.answer(10000);
  ASSERT_NE(windows, nullptr);
  std::vector<std::string> left;
  for (const auto& w : (*windows)["windows"].items()) left.emplace_back(w["label"].as_string());
  EXPECT_EQ(left, (std::vector<std::string>{"Main", "call-made", "main", "main2"}));
}

TEST(BridgeAcl, PagesFromElsewhereReachNothing) {
  struct Case {
    std::string url;
    std::string origin;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"https://evil.example/index.html", "vlapp://localhost", "remote address"},
      {"vlapp://localhost/index.html", "https://evil.example", "foreign origin"},
      {"vlapp://localhost/index.html", "http://localhost:3344", "framed page of the local port"},
      {"vlapp://localhost/index.html", "https://studio.kestrava.example", "framed studio page"},
      {"vlapp://localhost/index.html", "null", "opaque origin"},
      {"vlapp://localhost/index.html", "", "no origin"},
      {"vlapp://localhost.evil.example/index.html", "vlapp://localhost.evil.example", "look-alike origin"},
      {"vlapp://localhost:8080/index.html", "vlapp://localhost", "other port"},
      {"https://evil.example/", "https://evil.example", "remote page"},
  };
  const std::vector<std::string> commands = {"host_arch", "spatial_project_get", "plugin:app|name", "plugin:event|emit",
                                             "plugin:window|create"};
  std::vector<std::string> requests = {
      invoke_line({1, "plugin:event|listen", R"({"event":"probe"})"}),
      R"({"op":"sync"})",
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    for (const auto& cmd : commands) {
      std::string args = cmd == "plugin:event|emit"      ? R"({"event":"probe","payload":1})"
                         : cmd == "plugin:window|create" ? R"({"label":"call-x","url":"index.html"})"
                                                         : R"({"ownerId":"o","projectId":"p"})";
      requests.push_back(invoke_line({id++, cmd, args, std::nullopt, std::nullopt, c.url, c.origin}));
    }
  }
  // Wrong and missing keys, from the application's own page.
  requests.push_back(
      invoke_line({1000, "host_arch", "{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "wrong"}));
  requests.push_back(
      invoke_line({1001, "host_arch", "{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "none"}));
  requests.push_back(invoke_line({1002, "plugin:window|create", R"({"label":"call-k","url":"index.html"})",
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, "wrong"}));
  requests.push_back(R"({"op":"sync"})");
  requests.push_back(R"({"op":"windows","id":2000})");
  auto run = run_harness(requests);

  id = 100;
  for (const auto& c : cases) {
    for (const auto& cmd : commands) {
      SCOPED_TRACE(c.why + ": " + cmd);
      expect_answer(run, id++, false, not_allowed(cmd));
    }
  }
  expect_answer(run, 1000, false, text("invalid invocation key"));
  expect_answer(run, 1001, false, text("invalid invocation key"));
  expect_answer(run, 1002, false, text("invalid invocation key"));
  // Nothing ran: no event reached the listener and no window was opened.
  EXPECT_TRUE(run.page_events("main").empty());
  const auto* windows = run.answer(2000);
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ((*windows)["windows"].size(), 1u);
}

TEST(BridgeFramework, EventsReachTheWebviewsThatListen) {
  auto run = run_harness({
      R"({"op":"window-open","label":"call-1","url":"index.html"})",
      R"({"op":"window-open","label":"call-2","url":"index.html"})",
      invoke_line({1, "plugin:event|listen", R"({"event":"vl://chat"})"}),
      invoke_line({2, "plugin:event|listen", R"({"event":"vl://chat"})"}),  // a second handler, same page
      invoke_line({3, "plugin:event|listen", R"({"event":"vl://chat"})", std::nullopt, "call-2"}),
      invoke_line({4, "plugin:event|emit", R"({"event":"vl://chat","payload":{"n":1}})", std::nullopt, "call-1"}),
      invoke_line({5, "plugin:event|emit_to", R"({"target":"call-2","event":"vl://chat","payload":[2]})"}),
      invoke_line({6, "plugin:event|emit_to", R"({"target":"call-1","event":"vl://chat"})"}),  // call-1 does not listen
      // A page may not remove another page's listener.
      invoke_line({7, "plugin:event|unlisten", R"({"event":"vl://chat","eventId":3})"}),
      invoke_line({8, "plugin:event|unlisten", R"({"event":"vl://chat","eventId":1})"}),
      invoke_line({9, "plugin:event|emit", R"({"event":"vl://chat","payload":"x"})"}),
      invoke_line({10, "plugin:event|emit", R"({"event":"bad name!"})"}),
      invoke_line({11, "plugin:event|listen", R"({})"}),
      R"({"op":"events","webview":"call-2","id":12})",
  });
  expect_answer(run, 1, true, "1");
  expect_answer(run, 2, true, "2");
  expect_answer(run, 3, true, "3");
  expect_answer(run, 10, false, text("invalid event name"));
  expect_answer(run, 11, false, missing("listen", "event"));
  auto main_events = run.page_events("main");
  ASSERT_EQ(main_events.size(), 2u);  // once per webview, not once per handler
  EXPECT_EQ(main_events[0]["payload"], json::read_json(R"({"n":1})").value());
  EXPECT_EQ(main_events[1]["payload"], "x");
  auto call2 = run.page_events("call-2");
  ASSERT_EQ(call2.size(), 3u);
  EXPECT_EQ(call2[1]["payload"], json::read_json("[2]").value());
  EXPECT_TRUE(run.page_events("call-1").empty());
  const auto* events = run.answer(12);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ((*events)["events"].size(), 3u);
}

TEST(BridgeFramework, PageWindowsOpenAndCloseWithinTheirRules) {
  auto run = run_harness({
      invoke_line({1, "plugin:window|create", R"({"label":"call-1","url":"index.html","title":"Call"})"}),
      invoke_line({2, "plugin:window|create", R"({"label":"other","url":"index.html"})"}),
      invoke_line({3, "plugin:window|create", R"j({"label":"call-2","url":"javascript:alert(1)"})j"}),
      invoke_line({4, "plugin:window|create", R"({"label":"call-3","url":"file:///etc/passwd"})"}),
      invoke_line({5, "plugin:window|create", R"({"label":"call-1","url":"index.html"})"}),
      invoke_line({6, "plugin:webview|create_webview_window",
                   R"({"label":"call-4","url":"https://call1.kestrava.example/room"})"}),
      R"({"op":"sync"})",
      invoke_line({7, "plugin:window|close", R"({"label":"main"})", std::nullopt, "call-1"}),
      invoke_line({8, "plugin:window|is_focused", "{}", std::nullopt, "call-1"}),
      invoke_line({9, "plugin:app|version", "{}", std::nullopt, "call-1"}),
      invoke_line({10, "plugin:app|supports_multiple_windows", "{}", std::nullopt, "call-1"}),
      invoke_line({11, "plugin:window|close", "{}", std::nullopt, "call-1"}),
      R"({"op":"sync"})",
      R"({"op":"windows","id":20})",
  });
  expect_answer(run, 1, true, "null");
  expect_answer(run, 2, false, text("a page may open only windows labelled call-*"));
  expect_answer(run, 3, false, text("window address not allowed"));
  expect_answer(run, 4, false, text("window address not allowed"));
  EXPECT_FALSE((*run.answer(5))["ok"].as_bool());
  expect_answer(run, 6, true, "null");
  expect_answer(run, 7, false, text("a page may close only its own window"));
  expect_answer(run, 8, false, text("not supported on this platform"));
  expect_answer(run, 10, true, "true");
  expect_answer(run, 11, true, "null");
  const auto* windows = run.answer(20);
  ASSERT_NE(windows, nullptr);
  std::vector<std::string> left;
  for (const auto& w : (*windows)["windows"].items()) left.emplace_back(w["label"].as_string());
  EXPECT_EQ(left, (std::vector<std::string>{"call-4", "main"}));
}

// The fetch scope of both windows is the backend host over HTTPS. A request inside it is kept and
// answered with its id (nothing is sent before fetch_send); one outside is refused with the address
// as given. The ids given are random, below 2^53, and differ.
TEST(BridgeFramework, FetchScopeIsTheBackendHostOverHttps) {
  auto request = [](const std::string& url) {
    return R"({"request":{"method":"GET","url":)" + quoted(url) + R"(,"headers":[["Accept","*/*"]],"body":null}})";
  };
  auto run = run_harness({
      R"({"op":"window-open","label":"call-1","url":"index.html"})",
      invoke_line({1, "plugin:http|fetch", request("https://api.kestrava.example/api/v1/auth/login")}),
      invoke_line(
          {2, "plugin:http|fetch", request("https://api.kestrava.example/api/v1/auth/login"), std::nullopt, "call-1"}),
      invoke_line({3, "plugin:http|fetch", request("https://evil.example/api/v1/auth/login")}),
      invoke_line({4, "plugin:http|fetch", request("http://api.kestrava.example/api/")}),
      invoke_line({5, "plugin:http|fetch", request("https://api.kestrava.example.evil.example/")}),
      invoke_line(
          {6, "plugin:http|fetch", request("https://api.kestrava.example@evil.example/"), std::nullopt, "call-1"}),
      invoke_line({7, "plugin:http|fetch", request("https://API.kestrava.example:443/x?y=1"), std::nullopt, "call-1"}),
      invoke_line({8, "plugin:http|fetch", request("https://evil.example/" + std::string(64 * 1024, 'a'))}),
      invoke_line({9, "plugin:http|fetch", request("https://user:pw@api.kestrava.example/x"), std::nullopt, "call-1"}),
      invoke_line({10, "plugin:http|fetch", request("https://api.kestrava.example:8443/x")}),
      // The address is checked before the headers: a refused address says so whatever else is wrong.
      invoke_line({11, "plugin:http|fetch",
                   R"({"request":{"method":"GET","url":"https://evil.example/","headers":[["Host","x"]]}})"}),
      invoke_line({12, "plugin:http|fetch",
                   R"({"request":{"method":"GET","url":"https://api.kestrava.example/","headers":[["Host","x"]]}})"}),
  });
  std::set<std::uint64_t> rids;
  for (std::uint64_t id : {1u, 2u, 7u}) {
    SCOPED_TRACE(id);
    const auto* answer = run.answer(id);
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE((*answer)["ok"].as_bool()) << run.raw[*run.position(id)];
    const auto& value = (*answer)["value"];
    ASSERT_EQ(value.size(), 1u);
    auto rid = json::get_u64(value["rid"]);
    ASSERT_TRUE(rid.has_value()) << run.raw[*run.position(id)];
    EXPECT_GT(*rid, 0u);
    EXPECT_LT(*rid, std::uint64_t{1} << 53);
    rids.insert(*rid);
  }
  EXPECT_EQ(rids.size(), 3u);
  const std::string refused = "address not allowed by the fetch scope: ";
  expect_answer(run, 3, false, text(refused + "https://evil.example/api/v1/auth/login"));
  expect_answer(run, 4, false, text(refused + "http://api.kestrava.example/api/"));
  expect_answer(run, 5, false, text(refused + "https://api.kestrava.example.evil.example/"));
  expect_answer(run, 6, false, text(refused + "https://api.kestrava.example@evil.example/"));
  expect_answer(run, 9, false, text(refused + "https://user:pw@api.kestrava.example/x"));
  expect_answer(run, 10, false, text(refused + "https://api.kestrava.example:8443/x"));
  expect_answer(run, 11, false, text(refused + "https://evil.example/"));
  expect_answer(run, 12, false, text("invalid request header"));
  // The page's address is cited, not echoed whole.
  expect_answer(run, 8, false, text(refused + "https://evil.example/" + std::string(107, 'a') + "..."));
}

// Ids that were never given, from every fetch command, and the frame's own refusals of a malformed
// call. Nothing here reaches the network.
TEST(BridgeFramework, FetchCommandsRefuseUnknownIdsAndMalformedCalls) {
  const std::vector<std::string> commands = {"fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"};
  std::vector<std::string> requests = {R"({"op":"window-open","label":"call-1","url":"index.html"})"};
  std::uint64_t id = 0;
  for (const auto& command : commands) {
    for (const char* webview : {"main", "call-1"}) {
      requests.push_back(invoke_line({++id, "plugin:http|" + command, R"({"rid":1})", std::nullopt, webview}));
      requests.push_back(
          invoke_line({++id, "plugin:http|" + command, R"({"rid":9007199254740991})", std::nullopt, webview}));
    }
    requests.push_back(invoke_line({++id, "plugin:http|" + command, R"({"rid":"1"})"}));
    requests.push_back(invoke_line({++id, "plugin:http|" + command, "{}"}));
  }
  requests.push_back(invoke_line({100, "plugin:http|fetch", R"({"url":"https://api.kestrava.example/"})"}));
  requests.push_back(invoke_line(
      {101, "plugin:http|fetch", R"({"request":{"method":"GET","url":"https://api.kestrava.example/","body":"%%"}})"}));
  requests.push_back(invoke_line(
      {102, "plugin:http|fetch", R"({"request":{"method":"TRACE","url":"https://api.kestrava.example/"}})"}));
  auto run = run_harness(requests);
  id = 0;
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    for (int i = 0; i < 4; ++i) expect_answer(run, ++id, false, text("unknown fetch request id"));
    ++id;
    EXPECT_EQ((*run.answer(id))["error"].as_string().substr(0, 22), "invalid args `rid` for")
        << run.raw[*run.position(id)];
    ++id;
    EXPECT_EQ((*run.answer(id))["error"].as_string().substr(0, 22), "invalid args `rid` for")
        << run.raw[*run.position(id)];
  }
  EXPECT_EQ((*run.answer(100))["error"].as_string().substr(0, 26), "invalid args `request` for")
      << run.raw[*run.position(100)];
  EXPECT_EQ((*run.answer(101))["error"].as_string().substr(0, 26), "invalid args `request` for")
      << run.raw[*run.position(101)];
  expect_answer(run, 102, false, text("invalid request method"));
}

TEST(BridgeHarness, SyncWaitsForEveryEarlierInvocation) {
  std::vector<std::string> requests;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    requests.push_back(invoke_line({id, id % 2 ? "spatial_project_list" : "host_arch", R"({"ownerId":"o"})"}));
  }
  requests.push_back(R"({"op":"sync","id":500})");
  auto run = run_harness(requests);
  auto sync_at = run.position(500);
  ASSERT_TRUE(sync_at.has_value());
  for (std::uint64_t id = 1; id <= 40; ++id) {
    auto at = run.position(id);
    ASSERT_TRUE(at.has_value());
    EXPECT_LT(*at, *sync_at);
  }
  EXPECT_EQ(run.lines[*sync_at]["op"], "sync");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.raw.front(), R"({"event":"ready"})");
  EXPECT_EQ(run.raw.back(), R"({"event":"exit","code":0})");
}

TEST(BridgeHarness, ExitOpEndsWithItsCodeAndBadLinesAreAnswered) {
  auto run = run_harness({
      "not json",
      R"({"op":"nonsense","id":1})",
      R"({"id":2})",
      R"({"op":"exit","code":7})",
  });
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_FALSE(run.lines[1]["ok"].as_bool());
  EXPECT_FALSE((*run.answer(1))["ok"].as_bool());
  EXPECT_FALSE((*run.answer(2))["ok"].as_bool());
  EXPECT_EQ(run.raw[run.raw.size() - 2], R"({"event":"exit-requested","code":7})");
  EXPECT_EQ(run.raw.back(), R"({"event":"exit","code":7})");
}

// A line the harness cannot take is still answered, with its id whenever the id can be read from
// the line; a caller never waits for an answer that will not come. Arguments nest as the bridge
// reads them, and the request around them two levels more (133): one more is the harness's own
// refusal.
TEST(BridgeHarness, ALineThatDoesNotReadIsAnsweredWithItsIdWhenOneCanBeRead) {
  const std::string invoke = R"({"op":"invoke","cmd":"whatsapp_send_command",)";
  auto run = run_harness({
      // The arguments one level past the bridge's bound: the bridge refuses them, as a page's.
      invoke + R"("id":1,"args":{"command":)" + nested(131) + "}}",
      // One level more is past the harness's own bound.
      invoke + R"("id":2,"args":{"command":)" + nested(132) + "}}",
      // The id after the member nested too deep, and an id that is not a number.
      invoke + R"("args":{"command":)" + nested(200) + R"(},"id":{"n":[3]}})",
      R"({"id":4,"op":"exit","code":1e400})",          // a number out of range
      R"({"id":5,"op":"sync",})",                      // a fault after the id
      R"({"op":"sync",,"id":6})",                      // a fault before it: no id to be found
      R"({"id":)" + nested(140) + R"(,"op":"sync",)",  // an id that does not read itself
      R"({"op":"sync","id":7)",                        // an id cut short at the end of the line
      // A fault before an id that is whole itself: it is not read, nor that of an inner object.
      R"({"a":tru,"id":9,"op":"sync"})",
      R"({"a":{"x":],"id":10}})",
      R"({"a":true,"id":11,"op":"sync","x":tru})",  // the fault after the id: it is read
      // Faults that name no byte: a key repeated before the id, and a member broken after one
      // nested too deep (which does not break the line on its own, as for 3).
      R"({"op":"sync","op":"x","id":12,"x":1})",
      R"({"a":)" + nested(200) + R"(,"b":tru,"id":13,"op":"sync"})",
      R"({"op":"sync","id":8})",
  });
  const std::string deep = text("invalid request: nesting too deep");
  expect_answer(run, 1, false, bad_type("whatsapp_send_command", "command", "nesting too deep"));
  expect_answer(run, 2, false, deep);
  auto object_id = std::find(run.raw.begin(), run.raw.end(), R"({"id":{"n":[3]},"ok":false,"error":)" + deep + "}");
  EXPECT_NE(object_id, run.raw.end());
  auto out_of_range = run.answer(4);
  ASSERT_NE(out_of_range, nullptr);
  EXPECT_FALSE((*out_of_range)["ok"].as_bool());
  EXPECT_TRUE((*out_of_range)["error"].as_string().starts_with("invalid request: ")) << run.raw[*run.position(4)];
  auto trailing = run.answer(5);
  ASSERT_NE(trailing, nullptr);
  EXPECT_TRUE((*trailing)["error"].as_string().starts_with("invalid request: ")) << run.raw[*run.position(5)];
  expect_answer(run, 11, false, text("invalid request: invalid JSON syntax at byte 37"));
  // The seven lines without a readable id are answered without one, each in its turn: after the
  // answer to 5 and before the sync of 8.
  std::vector<std::size_t> without_id;
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    if (run.lines[i].contains("id") || run.lines[i].contains("event")) continue;
    EXPECT_EQ(run.lines[i]["ok"], false) << run.raw[i];
    EXPECT_TRUE(run.lines[i]["error"].as_string().starts_with("invalid request: ")) << run.raw[i];
    EXPECT_GT(i, *run.position(5));
    EXPECT_LT(i, *run.position(8));
    without_id.push_back(i);
  }
  EXPECT_EQ(without_id.size(), 7u);
  for (std::uint64_t id : {6u, 7u, 9u, 10u, 12u, 13u}) EXPECT_EQ(run.position(id), std::nullopt) << id;
}

// The harness checks a line whole but reads only its small members into values: whatever is wrong
// inside the arguments, or around them, is refused in the reader's own words, at the same byte, as
// reading the whole line refuses it. Large arguments (read once, as the bridge reads them, with the
// rest of the line checked around them) are refused the same way, and where the harness takes the
// line the bridge answers them as it answers the same arguments small.
TEST(BridgeHarness, ALineIsRefusedInTheWordsOfTheReader) {
  const std::vector<std::string> wrong = {
      R"("args":{"ownerId":"o","artifactId":"a",}})",
      R"("args":{"ownerId":"o","ownerId":"p"}})",
      R"("args":{"ownerId":"o","artifactId":-1e999}})",
      R"("args":{"ownerId":"o","n":1e-999,"m":1e999}})",
      "\"args\":{\"ownerId\":\"\xC3\x28\"}}",
      R"("args":{"ownerId":"\ud800"}})",
      R"("args":{"list":[1,2,,3]}})",
      R"("args":{"ownerId":"o"} x})",
      R"("args":{},"args":{}})",
      R"("args":{"ownerId":"o"},"args":{}})",
      R"("args":{"a":{"b":{"c":1,"c":2}}}})",
      R"("args":{"ownerId":"o"}} trailing)",
      R"("args":{"ownerId":"o"})",
      R"("args":{"ownerId":"o"},"id":0})",
      R"("args":{"ownerId":"o"},"op":"sync"})",
      R"("args":{"ownerId":"o"},"x":[1,2,]})",
      R"("\u0061rgs":{"ownerId":"o"},"args":{}})",
      R"("args":{"a":)" + nested(132) + "}}",
      R"("args":)" + nested(133) + "}",
  };
  // Taken by the harness: the bridge answers (or refuses) the arguments.
  const std::vector<std::string> taken = {
      R"("args":{"ownerId":"o","artifactId":"a"}})",
      R"("args":{"ownerId":"o","artifactId":7}})",
      R"("args":{"ownerId":"o","artifactId":)" + nested(130) + "}}",
      R"("args":{"ownerId":"o","artifactId":)" + nested(131) + "}}",
      R"("args":[{"ownerId":"o","artifactId":"a"}]})",
      R"("webview":"main","key":"valid","args":{"ownerId":"o","artifactId":"a"}})",
      R"("key":"wrong","args":{"ownerId":"o","artifactId":"a"}})",
      R"("args":{"ownerId":"o","artifactId":"a"},"webview":"main"})",
      R"("args":{"ownerId":"o","artifactId":"a"} , "key":"none" })",
      "\"args\" :\t{\"ownerId\":\"o\",\"artifactId\":\"a\"}\r\t} ",
  };
  // The same member made larger than 1 MiB with a member in front of everything it holds.
  auto large = [](const std::string& member) {
    const std::size_t open = member.find_first_of("{[", member.find(':'));
    const std::string pad = "\"pad\":\"" + std::string(std::size_t{1} << 20, 'p') + "\"";
    const bool empty = member[open + 1] == '}' || member[open + 1] == ']';
    const std::string item = member[open] == '{' ? pad : pad.substr(6);
    return member.substr(0, open + 1) + item + (empty ? "" : ",") + member.substr(open + 1);
  };
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  auto line_of = [](std::size_t id, const std::string& member) {
    return R"({"op":"invoke","cmd":"spatial_artifact_get","id":)" + std::to_string(id) + "," + member;
  };
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    for (const std::string& member : {wrong[i], large(wrong[i])}) {
      const std::size_t id = lines.size() + 1;
      const std::string line = line_of(id, member);
      auto read = json::read_json(line, json::ReadOptions{.max_depth = 133});
      ASSERT_FALSE(read) << line.substr(0, 200);
      expected.push_back(R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":)" +
                         text("invalid request: " + read.error().message) + "}");
      lines.push_back(line);
    }
  }
  const std::size_t first_taken = lines.size() + 1;
  for (const std::string& member : taken) {
    lines.push_back(line_of(lines.size() + 1, member));
    lines.push_back(line_of(lines.size() + 1, large(member)));
  }
  lines.push_back(R"({"op":"sync","id":1000})");
  auto run = run_harness(lines);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto at = run.position(i + 1);
    ASSERT_TRUE(at) << lines[i].substr(0, 200);
    EXPECT_EQ(run.raw[*at], expected[i]);
  }
  auto answer_after_id = [&run](std::size_t id) {
    auto at = run.position(id);
    EXPECT_TRUE(at) << "no answer for id " << id;
    if (!at) return std::string();
    const std::string& raw = run.raw[*at];
    return raw.substr(raw.find(','));
  };
  for (std::size_t id = first_taken; id < lines.size(); id += 2) {
    EXPECT_EQ(answer_after_id(id + 1), answer_after_id(id)) << lines[id - 1];
  }
  ASSERT_TRUE(run.position(1000));
}

// A line past the harness's cap is kept only up to the cap, and answered with the id it holds
// before the cut, unless a member before that id is broken.
TEST(BridgeHarness, ALineTooLongIsAnsweredWithItsId) {
  // The bridge's body cap as base64 and 1 MiB of room for the request around it.
  const std::size_t cap = (128u * 1024u * 1024u + 2) / 3 * 4 + 1024u * 1024u;
  auto too_long = [cap](std::string line) {
    line.append(cap + 1 - line.size(), 'x');
    return line + "\"}";
  };
  auto run = run_harness({too_long(R"({"id":9,"op":"sync","pad":")"),
                          too_long(R"({"a":tru,"id":11,"op":"sync","pad":")"), R"({"op":"sync","id":10})"});
  expect_answer(run, 9, false, text("request line too long"));
  EXPECT_LT(*run.position(9), *run.position(10));
  EXPECT_EQ(run.position(11), std::nullopt);
  EXPECT_EQ(std::count(run.raw.begin(), run.raw.end(), R"({"ok":false,"error":"request line too long"})"), 1);
}

TEST(BridgeHarness, ProcessExitFromTheMainPage) {
  auto run = run_harness({invoke_line({1, "plugin:process|exit", R"({"code":4})"}), R"({"op":"sync"})"});
  EXPECT_EQ(run.exit_code, 4);
}

TEST(BridgeHarness, WindowOps) {
  auto run = run_harness({
      R"({"op":"window-open","label":"call-1","url":"https://call1.kestrava.example/r","id":1})",
      R"({"op":"window-open","label":"call-1","url":"index.html","id":2})",
      R"({"op":"window-set","label":"main","minimized":true,"visible":false,"id":3})",
      R"({"op":"window-set","label":"nobody","focused":true,"id":4})",
      R"({"op":"windows","id":5})",
      R"({"op":"evals","webview":"main","id":6})",
      R"({"op":"events","webview":"nobody","id":7})",
  });
  EXPECT_EQ(run.raw[*run.position(1)], R"({"id":1,"ok":true})");
  EXPECT_FALSE((*run.answer(2))["ok"].as_bool());
  EXPECT_EQ(run.raw[*run.position(3)], R"({"id":3,"ok":true})");
  EXPECT_FALSE((*run.answer(4))["ok"].as_bool());
  const auto& windows = (*run.answer(5))["windows"];
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["label"], "call-1");
  EXPECT_EQ(windows[0]["webviews"][0]["url"], "https://call1.kestrava.example/r");
  EXPECT_EQ(windows[1]["label"], "main");
  EXPECT_EQ(windows[1]["minimized"], true);
  EXPECT_EQ(windows[1]["visible"], false);
  EXPECT_TRUE((*run.answer(6))["evals"].is_array());
  EXPECT_FALSE((*run.answer(7))["ok"].as_bool());
}

TEST(BridgeHarness, ConfigAndAssetOps) {
  auto run = run_harness({
      R"({"op":"config","id":1})",
      R"({"op":"asset","path":"/index.html","id":2})",
      R"({"op":"asset","id":3})",
  });
  const auto* config = run.answer(1);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ((*config)["productName"], "Veloran Kestrava");
  EXPECT_EQ((*config)["version"], "0.11.18");
  const auto* asset = run.answer(2);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ((*asset)["status"], 200);
  EXPECT_TRUE((*asset)["headers"].contains("Content-Security-Policy"));
  EXPECT_FALSE((*asset)["bodyBase64"].as_string().empty());
  EXPECT_FALSE((*run.answer(3))["ok"].as_bool());
}

}  // namespace
}  // namespace vl::test
