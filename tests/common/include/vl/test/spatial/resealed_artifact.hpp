#pragma once
// A stored artifact whose payload is replaced by a chosen plaintext, sealed as a put seals it: under
// its project's key, bound to its project and identifier, with the checksum of the new ciphertext.
// The row then opens like any other, whatever the plaintext holds, so what a read does with an
// opened plaintext is seen on its own. It writes below the store's operations: a test program
// that includes it links vl_test_store as well.
#include "sqlite.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/store/zizav_ivevi.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vl::spatial::testing {

// The new ciphertext's checksum, as the row now holds it. The row is found whether or not its
// project is visible (a migration's project is hidden until its run is done).
inline std::string reseal_artifact_payload(store::LocalStore& store, const crypto::SecretBytes& root_key,
                                           std::string_view owner_id, std::string_view artifact_id,
                                           std::string_view plaintext) {
  struct Key {
    std::string project_id;
    std::int64_t version = 0;
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;
  };
  auto writer = store.lock_writer();
  auto key = writer->query_first(
      "SELECT artifact.project_id, artifact.key_version, envelope.nonce, envelope.ciphertext FROM spatial_artifacts "
      "AS artifact JOIN spatial_project_key_envelopes AS envelope ON envelope.project_id = artifact.project_id AND "
      "envelope.key_version = artifact.key_version WHERE artifact.owner_id = ?1 AND artifact.id = ?2",
      {owner_id, artifact_id}, [](const store::Row& row) -> store::SqlResult<Key> {
        store::RowReader r(row);
        Key k{r.text(), r.int64(), r.bytes(), r.bytes()};
        return r.finish(std::move(k));
      });
  if (!key || !*key) throw std::runtime_error("no stored artifact with its key envelope to reseal");
  auto project_key = unwrap_project_key(root_key.span(), (*key)->project_id,
                                        static_cast<std::uint64_t>((*key)->version), (*key)->nonce, (*key)->ciphertext);
  if (!project_key) throw std::runtime_error("project key does not unwrap");
  auto sealed =
      seal_artifact_chunk(project_key->span(), (*key)->project_id, artifact_id,
                          std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  if (!sealed) throw std::runtime_error("plaintext does not seal");
  std::string checksum = sha256_hex(sealed->ciphertext);
  auto updated = writer->execute(
      "UPDATE spatial_artifacts SET nonce = ?1, ciphertext = ?2, ciphertext_checksum = ?3 WHERE owner_id = ?4 AND "
      "id = ?5",
      {store::blob(sealed->nonce), store::blob(sealed->ciphertext), std::string_view(checksum), owner_id, artifact_id});
  if (!updated || *updated != 1) throw std::runtime_error("artifact row not updated");
  return checksum;
}

}  // namespace vl::spatial::testing
