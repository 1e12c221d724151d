#pragma once
// A repository home driven through the real commands as a page would, with the means to check
// afterwards what survived: the hash chain of project "proj-1" of "owner-1", read back and
// recomputed. Shared by the durability tests and the child process they kill.
#include "vl/test/spatial/revision.hpp"
// The store's private statements, to read back what the crashed process left.
#include "repos/zizav_ivevi/statements.hpp"
#include "sqlite.hpp"

#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/projects.hpp"
#include "vl/spatial/repository/revisions.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"
#include "vl/spatial/revision.hpp"

#include "vl/fw/runtime.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::spatial::testing {

inline std::unique_ptr<SpatialRepositoryState> state_for(const SpatialPaths& paths) {
  return std::make_unique<SpatialRepositoryState>(paths.database, paths.staging_dir,
                                                  std::make_shared<RootKeyFileStore>(paths.root_key));
}

inline CommandAnswer create_test_project(SpatialRepositoryState& state) {
  SpatialProjectCreateInput project;
  project.project_id = std::string(PROJECT);
  project.owner_id = std::string(OWNER);
  project.title = "Home";
  project.property_program = "residential";
  project.locale = "en";
  project.display_unit = "metre";
  project.created_at = "2026-01-01T00:00:00Z";
  return spatial_project_create("main", state, project);
}

// One stored revision: its number and content hash.
using Chain = std::map<std::int64_t, std::string>;

// Appends revision `number` on top of `chain` (which must hold number - 1 unless number is 1);
// an answered append is entered into `chain`.
inline CommandAnswer append_test_revision(SpatialRepositoryState& state, std::int64_t number, Chain& chain) {
  std::optional<std::pair<std::string, std::string>> parent;
  if (number > 1) parent = std::make_pair(uuid7(1000 + static_cast<unsigned>(number - 1)), chain.at(number - 1));
  auto input = revision_input(number, parent);
  // One second apart from the first, for any number of revisions (the content hash does not
  // cover the time).
  char created_at[96];
  const auto seconds = static_cast<long long>(number);
  std::snprintf(created_at, sizeof created_at, "2026-01-%02lldT%02lld:%02lld:%02lldZ", 1 + seconds / 86400,
                (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
  input.revision.created_at = created_at;
  std::string hash = input.revision.content_hash;
  auto answer = spatial_revision_append("main", state, std::string(OWNER), std::string(PROJECT), std::move(input));
  if (answer) chain[number] = hash;
  return answer;
}

// A payload whose put fills the store's log past the point where it is copied into the database.
inline constexpr std::size_t LARGE_PAYLOAD_BYTES = 6u << 20;

inline ArtifactPutInput test_artifact(const std::string& id, std::int64_t revision, std::size_t payload_bytes) {
  ArtifactPutInput input;
  input.artifact_id = id;
  input.owner_id = std::string(OWNER);
  input.project_id = std::string(PROJECT);
  input.revision_id = uuid7(1000 + static_cast<unsigned>(revision));
  input.kind = "analysis";
  input.label = "plan";
  input.payload = json::object({{"text", std::string(payload_bytes, 'p')}});
  input.engine_version = "engine 1";
  input.engine_provenance = json::object({{"build", "t"}});
  input.created_at = "2026-02-01T00:00:00Z";
  return input;
}

// Reads every revision of the project back, recomputes each content hash from what is stored and
// follows the parent links from 1 to the head the project names. Fills `chain`; answers what is
// wrong, or an empty text when the chain holds.
inline std::string read_and_verify_chain(SpatialRepositoryState& state, Chain& chain) {
  chain.clear();
  if (!state.repository) return "repository locked";
  auto& store = *state.repository->store;
  auto writer = store.lock_writer();
  auto project = store::select_visible_project(writer.connection(), OWNER, PROJECT);
  if (!project) return "project unreadable";
  if (!*project) return {};  // not created yet
  auto ids = writer->query_all("SELECT id FROM spatial_revisions WHERE project_id = ?1 ORDER BY revision_number",
                               {PROJECT}, store::map_text);
  if (!ids) return "revisions unreadable";
  std::optional<std::string> previous_hash;
  std::int64_t expected_number = 1;
  for (const auto& id : *ids) {
    auto row = store::select_revision(writer.connection(), PROJECT, id);
    if (!row || !*row) return "revision " + id + " unreadable";
    if ((*row)->revision_number != expected_number) return "revision numbers have a gap";
    if ((*row)->parent_content_hash != previous_hash) return "parent link broken at " + std::to_string(expected_number);
    std::string stored_hash = (*row)->content_hash;
    auto envelope = stored_revision_to_envelope(std::move(**row));
    if (!envelope) return "revision " + id + " does not read back";
    auto recomputed = revision_content_hash(*envelope);
    if (!recomputed || *recomputed != stored_hash)
      return "content hash does not hold at " + std::to_string(expected_number);
    chain[expected_number] = stored_hash;
    previous_hash = stored_hash;
    ++expected_number;
  }
  const std::int64_t head = (*project)->active_revision_number;
  if (head != expected_number - 1) return "head names revision " + std::to_string(head);
  if (head > 0 && (*project)->active_revision_hash != previous_hash) return "head hash differs";
  return {};
}

}  // namespace vl::spatial::testing
