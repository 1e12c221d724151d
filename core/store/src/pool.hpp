#pragma once
// The read-only connection pool: its first connection is opened while the pool is built, the rest
// are opened behind it on the pool's own thread, and every one is kept open and renewed there when
// it grows too old or has been idle too long.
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

  // Opens the first connection on the calling thread, a failure retried with a growing pause until
  // it is open or the connection timeout has passed ("timed out waiting for connection", with the
  // last connection error): what would fail every connection (a wrong key, a damaged or unreadable
  // file) fails the build. Then starts the pool's thread, which opens the others one by one and
  // afterwards keeps them.
  //
  // A later connection that fails to open does not fail the pool: the thread tries again with a
  // growing pause until the connection timeout has passed since it began, then leaves the
  // connections still missing to its maintenance passes, which restore the full number as soon as
  // they can be opened. Meanwhile the pool works with the connections it has (a checkout waits for
  // an idle one), and the last error is kept for the checkout's timeout to report.
  static std::expected<std::unique_ptr<ReadPool>, PoolError> build(ConnectionSource source, PoolSettings settings);
  // Stops the pool's thread, waiting for a connection it is opening at that moment (which is then
  // closed), and closes every idle connection: when it returns, no thread of the pool runs and no
  // connection of it is open but those still leased.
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
  // Waits up to `timeout` for every connection to be open (idle or leased); answers whether they are.
  bool wait_until_full(std::chrono::milliseconds timeout) const;

private:
  explicit ReadPool(std::shared_ptr<State> state) noexcept;
  std::shared_ptr<State> m_state;
};

}  // namespace vl::store
