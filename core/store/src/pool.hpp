#pragma once
// The read-only connection pool: every connection is opened while the pool is built, kept open,
// and renewed in the background when it grows too old or has been idle too long.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "sqlite.hpp"
#include "vl/store/error.hpp"
#include "vl/store/store.hpp"

namespace vl::store {

// Opens and initialises one pooled connection; a failure is described by a text that holds no
// secret and no stored data.
using ConnectionSource = std::function<std::expected<Connection, std::string>()>;

class ReadPool {
public:
  struct State;  // shared with the background threads and with leases still out

  // Opens all connections, on the calling thread and `opener_threads` - 1 others, until they are
  // open or the connection timeout has passed ("timed out waiting for connection", with the last
  // connection error); then starts the background maintenance.
  static std::expected<std::unique_ptr<ReadPool>, PoolError> build(ConnectionSource source, PoolSettings settings);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A checked-out connection, handed back when the lease ends.
  class Lease {
  public:
    struct Slot;
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() noexcept;
    Connection* operator->() noexcept { return &**this; }

  private:
    friend class ReadPool;
    Lease(std::shared_ptr<State> state, std::unique_ptr<Slot> slot) noexcept;
    std::shared_ptr<State> m_state;
    std::unique_ptr<Slot> m_slot;
  };

  // Waits up to the connection timeout for an idle connection, testing it before handing it out.
  std::expected<Lease, PoolError> get();

  std::size_t open_connections() const;  // idle and leased
  std::size_t idle_connections() const;
  std::uint32_t max_size() const noexcept;

private:
  explicit ReadPool(std::shared_ptr<State> state) noexcept;
  std::shared_ptr<State> m_state;
};

}  // namespace vl::store
