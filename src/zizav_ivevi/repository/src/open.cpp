#include "vl/spatial/repository/open.hpp"

#include "blocking.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/fs.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/crypto/random.hpp"

namespace vl::spatial {

std::expected<crypto::SecretBytes, SpatialRepositoryError> get_or_create_root_key(RootKeyStore& keys,
                                                                                  bool database_exists) {
  auto loaded = keys.load();
  if (!loaded) return std::unexpected(LOCKED);
  if (*loaded) return std::move(**loaded);
  if (database_exists) return std::unexpected(LOCKED);

  crypto::SecretBytes key(ROOT_KEY_BYTES);
  if (!crypto::fill_random(key.span())) return std::unexpected(LOCKED);
  if (!keys.store(key)) return std::unexpected(LOCKED);  // `key` wipes itself on the way out
  return key;
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> derive_sqlcipher_dek(const crypto::SecretBytes& root_key) {
  return derive_purpose_key(root_key.span(), labels::DATABASE_PURPOSE);
}

std::expected<UnlockedRepository, SpatialRepositoryError> open_spatial_repository(fw::Runtime& runtime,
                                                                                  const SpatialRepositoryState& state,
                                                                                  const crypto::SecretBytes& root_key) {
  const auto& database = state.database_path;
  const auto [wal, shm] = database_wal_shm_paths(database);

  if (auto ok = ensure_private_dir(database.parent_path()); !ok) return std::unexpected(ok.error());
  for (const auto* path : {&database, &wal, &shm}) {
    if (auto ok = ensure_regular_file_or_absent(*path); !ok) return std::unexpected(ok.error());
  }

  // An existing file is first proven to open under this key without anything writing to it.
  if (path_status_readable(database)) {
    auto key = derive_sqlcipher_dek(root_key);
    if (!key) return std::unexpected(key.error());
    auto verified = detail::run_blocking(runtime, [path = database.string(), key = std::move(*key)]() mutable {
      return store::verify_store_readonly(std::move(path), std::move(key));
    });
    if (!verified) return std::unexpected(INTEGRITY);
    if (!*verified) return std::unexpected(map_store_error(verified->error()));
  }

  auto key = derive_sqlcipher_dek(root_key);
  if (!key) return std::unexpected(key.error());
  auto opened = store::LocalStore::open(database.string(), std::move(*key), STORE_POOL_SIZE);
  if (!opened) return std::unexpected(map_store_error(opened.error()));
  std::shared_ptr<store::LocalStore> store_handle = std::move(*opened);

  if (auto checked = store_handle->check_integrity(); !checked) return std::unexpected(map_store_error(checked.error()));

  if (auto ok = set_owner_only_mode(database); !ok) return std::unexpected(ok.error());
  for (const auto* path : {&wal, &shm}) {
    if (auto ok = ensure_regular_file_or_absent(*path); !ok) return std::unexpected(ok.error());
    if (path_status_readable(*path)) {
      if (auto ok = set_owner_only_mode(*path); !ok) return std::unexpected(ok.error());
    }
  }

  if (auto completed = complete_interrupted_key_rotations(*store_handle, root_key); !completed) {
    return std::unexpected(completed.error());
  }
  return UnlockedRepository(std::move(store_handle), root_key.clone());
}

}  // namespace vl::spatial
