#pragma once
// What the repository benches that run through vl-harness set up first: the repository unlocked,
// the project "proj-1" of "owner-1" created, and one revision appended to it.
#include "vl/test/harness_client.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vl::bench {

// An invocation answered with "ok": true (the member comes right after the id).
inline bool answered_ok(std::optional<std::string_view> line) { return line && line->find(R"(,"ok":true,)") < 32; }

// `revision_args`: the arguments of the revision append (ownerId, projectId, input). True when all
// three calls answered ok.
inline bool open_project_with_revision(vl::test::HarnessClient& client, const std::string& revision_args) {
  return answered_ok(client.invoke_raw_line("spatial_project_unlock", "{}")) &&
         answered_ok(client.invoke_raw_line(
             "spatial_project_create",
             R"({"input":{"projectId":"proj-1","ownerId":"owner-1","title":"Bench","propertyProgram":"residential",)"
             R"("locale":"en","displayUnit":"metre","createdAt":"2026-01-01T00:00:00Z"}})")) &&
         answered_ok(client.invoke_raw_line("spatial_revision_append", revision_args));
}

}  // namespace vl::bench
