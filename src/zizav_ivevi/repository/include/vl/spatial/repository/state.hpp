#pragma once
// The repository's managed state: where its files live, the root-key store, the recovery guard and
// the slot that holds the open repository while it is unlocked.
#include "vl/spatial/repository/root_key.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/store/store.hpp"
#include "vl/sync/fifo_mutex.hpp"
#include "vl/sync/rw_lock.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace vl::spatial {

// Present in the slot exactly while the repository is unlocked. Built only by the repository open
// and replaced or removed only under the slot's write lock.
struct UnlockedRepository {
  UnlockedRepository(std::shared_ptr<store::LocalStore> store_handle, crypto::SecretBytes key)
      : root_key(std::move(key)), store(std::move(store_handle)) {}
  UnlockedRepository(UnlockedRepository&&) noexcept = default;
  UnlockedRepository& operator=(UnlockedRepository&&) noexcept = default;

  // Declared first so that it is destroyed last: the store handle goes, then the key is wiped.
  crypto::SecretBytes root_key;
  std::shared_ptr<store::LocalStore> store;
};

struct SpatialRepositoryState {
  SpatialRepositoryState(std::filesystem::path database, std::filesystem::path staging,
                         std::shared_ptr<RootKeyStore> keys)
      : database_path(std::move(database)),
        temporary_dir(std::move(staging)),
        root_keys(std::move(keys)),
        recovery_guard(std::make_shared<sync::FifoMutex>()) {}
  SpatialRepositoryState(const SpatialRepositoryState&) = delete;
  SpatialRepositoryState& operator=(const SpatialRepositoryState&) = delete;

  const std::filesystem::path database_path;
  const std::filesystem::path temporary_dir;
  const std::shared_ptr<RootKeyStore> root_keys;
  // Only ever try-locked, by the recovery commands: at most one passphrase derivation at a time.
  const std::shared_ptr<sync::FifoMutex> recovery_guard;
  // How the store reaches its files: the defaults in the product; tests name a fault-injecting VFS.
  store::StoreOpenOptions store_options;

  // The repository slot. `repository` is read under `lock` held shared and changed only under
  // `lock` held exclusively; empty means locked. Taken before the store's writer lock, never after.
  sync::RwLock lock;
  std::optional<UnlockedRepository> repository;
};

}  // namespace vl::spatial
