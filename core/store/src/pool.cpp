#include "pool.hpp"

#include "vl/os/thread.hpp"
#include "vl/store/limits.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vl::store {

using Clock = std::chrono::steady_clock;

struct ReadPool::Lease::Slot {
  Connection connection;
  Clock::time_point created;
  Clock::time_point idle_since;
};
using Slot = ReadPool::Lease::Slot;

struct ReadPool::State {
  ConnectionSource source;
  PoolSettings settings;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::unique_ptr<Slot>> idle;
  std::size_t leased = 0;
  std::size_t opening = 0;  // connections being opened, outside the lock
  bool stopping = false;
  std::string last_error;
  std::thread keeper;  // opens the missing connections, then renews them

  std::size_t total_locked() const { return idle.size() + leased + opening; }

  // Opens one connection, counted in `opening` by the caller, outside the lock and files it as
  // idle; one that comes too late for a stopped pool is closed, outside the lock as well. On
  // failure the error is kept as the last one. Either way the claim ends here.
  bool open_claimed() {
    auto opened = source();
    std::lock_guard guard(mutex);
    --opening;
    if (!opened) {
      last_error = opened.error();
    } else if (!stopping) {
      auto now = Clock::now();
      idle.push_back(std::make_unique<Slot>(Slot{std::move(*opened), now, now}));
    }
    changed.notify_all();
    return opened.has_value();
  }
};

namespace {

// The test a connection passes before it is handed out; kept prepared on each connection.
constexpr SqlText CHECKOUT_TEST_SQL{"SELECT count(*) FROM sqlite_master"};

void name_thread() { os::set_thread_name("vl-store-pool"); }

enum class Refill { Opened, Failed, Full, Stopped };

// Takes on one missing connection, if the pool is short of one and still open, and opens it. A
// stopped pool has given its idle connections away and looks short of all of them: it is never
// filled again.
Refill open_missing(ReadPool::State& state) {
  {
    std::lock_guard guard(state.mutex);
    if (state.stopping) return Refill::Stopped;
    if (state.total_locked() >= state.settings.max_size) return Refill::Full;
    ++state.opening;
  }
  return state.open_claimed() ? Refill::Opened : Refill::Failed;
}

// Waits until `until` or until the pool stops; false when it stopped.
bool pause_until(ReadPool::State& state, Clock::time_point until) {
  std::unique_lock guard(state.mutex);
  return !state.changed.wait_until(guard, until, [&] { return state.stopping; });
}

// Opens the connections the pool is short of after its build, one at a time. A failure is tried
// again after a pause that grows, so a persistent one does not spin, until the connection timeout
// has passed since the filling began; what is still missing then is left to the maintenance passes.
void fill(ReadPool::State& state) {
  const auto deadline = Clock::now() + state.settings.connection_timeout;
  auto pause = POOL_OPEN_RETRY_FIRST;
  for (;;) {
    switch (open_missing(state)) {
      case Refill::Opened: pause = POOL_OPEN_RETRY_FIRST; continue;
      case Refill::Full:
      case Refill::Stopped: return;
      case Refill::Failed: break;
    }
    if (Clock::now() >= deadline || !pause_until(state, std::min(Clock::now() + pause, deadline))) return;
    pause = std::min(pause * 2, POOL_OPEN_RETRY_MAX);
  }
}

// Every maintenance interval: closes the idle connections that are too old or have been idle too
// long, and opens connections until the pool is full again (a failure is kept as the last error
// and tried again at the next pass).
void maintain(ReadPool::State& state) {
  const PoolSettings& settings = state.settings;
  for (;;) {
    std::vector<std::unique_ptr<Slot>> expired;
    {
      std::unique_lock guard(state.mutex);
      if (state.changed.wait_for(guard, settings.maintenance_interval, [&] { return state.stopping; })) return;
      const auto now = Clock::now();
      auto keep = std::partition(state.idle.begin(), state.idle.end(), [&](const std::unique_ptr<Slot>& slot) {
        return now - slot->created < settings.max_lifetime && now - slot->idle_since < settings.idle_timeout;
      });
      std::move(keep, state.idle.end(), std::back_inserter(expired));
      state.idle.erase(keep, state.idle.end());
    }
    expired.clear();  // closes them outside the lock
    while (open_missing(state) == Refill::Opened) {
    }
  }
}

}  // namespace

ReadPool::ReadPool(std::shared_ptr<State> state) noexcept : m_state(std::move(state)) {}

std::expected<std::unique_ptr<ReadPool>, PoolError> ReadPool::build(ConnectionSource source, PoolSettings settings) {
  settings.max_size = std::max<std::uint32_t>(settings.max_size, 1);
  auto state = std::make_shared<State>();
  state->source = std::move(source);
  state->settings = settings;
  std::unique_ptr<ReadPool> pool(new ReadPool(state));

  // The first connection, before anyone is told the pool is there. No other thread uses the
  // pool yet, so nothing can stop it meanwhile.
  const auto deadline = Clock::now() + settings.connection_timeout;
  auto pause = POOL_OPEN_RETRY_FIRST;
  for (;;) {
    {
      std::lock_guard guard(state->mutex);
      ++state->opening;
    }
    if (state->open_claimed()) break;
    if (Clock::now() >= deadline) {
      std::string description = "timed out waiting for connection";
      std::lock_guard guard(state->mutex);
      if (!state->last_error.empty()) description += ": " + state->last_error;
      return std::unexpected(PoolError{std::move(description)});
    }
    (void)pause_until(*state, std::min(Clock::now() + pause, deadline));
    pause = std::min(pause * 2, POOL_OPEN_RETRY_MAX);
  }

  try {
    std::thread keeper([state] {
      name_thread();
      fill(*state);
      maintain(*state);
    });
    std::lock_guard guard(state->mutex);
    state->keeper = std::move(keeper);
  } catch (const std::system_error&) {
    return std::unexpected(PoolError{"could not start the pool's thread"});
  }
  return pool;
}

ReadPool::~ReadPool() {
  std::thread keeper;
  std::vector<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard guard(m_state->mutex);
    m_state->stopping = true;
    keeper.swap(m_state->keeper);
    idle.swap(m_state->idle);
  }
  m_state->changed.notify_all();
  if (keeper.joinable()) keeper.join();
  // `idle` closes its connections here; a lease still out closes its own when it ends.
}

std::expected<ReadPool::Lease, PoolError> ReadPool::get() {
  const auto deadline = Clock::now() + m_state->settings.connection_timeout;
  std::unique_lock guard(m_state->mutex);
  for (;;) {
    if (!m_state->changed.wait_until(guard, deadline, [&] { return m_state->stopping || !m_state->idle.empty(); })) {
      std::string description = "timed out waiting for connection";
      if (!m_state->last_error.empty()) description += ": " + m_state->last_error;
      return std::unexpected(PoolError{std::move(description)});
    }
    if (m_state->stopping) return std::unexpected(PoolError{"pool is closed"});
    auto slot = std::move(m_state->idle.back());
    m_state->idle.pop_back();
    ++m_state->leased;
    guard.unlock();
    if (!m_state->settings.test_on_checkout || slot->connection.execute(CHECKOUT_TEST_SQL)) {
      return Lease(m_state, std::move(slot));
    }
    // A connection that fails its test is dropped and replaced.
    slot.reset();
    guard.lock();
    --m_state->leased;
    ++m_state->opening;
    guard.unlock();
    (void)m_state->open_claimed();
    guard.lock();
  }
}

std::size_t ReadPool::open_connections() const {
  std::lock_guard guard(m_state->mutex);
  return m_state->idle.size() + m_state->leased;
}

std::size_t ReadPool::idle_connections() const {
  std::lock_guard guard(m_state->mutex);
  return m_state->idle.size();
}

std::uint32_t ReadPool::max_size() const noexcept { return m_state->settings.max_size; }

bool ReadPool::wait_until_full(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(m_state->mutex);
  return m_state->changed.wait_for(
      guard, timeout, [&] { return m_state->idle.size() + m_state->leased >= m_state->settings.max_size; });
}

ReadPool::Lease::Lease(std::shared_ptr<State> state, std::unique_ptr<Slot> slot) noexcept
    : m_state(std::move(state)), m_slot(std::move(slot)) {}

ReadPool::Lease::Lease(Lease&& other) noexcept = default;

ReadPool::Lease::~Lease() {
  if (!m_slot) return;
  std::lock_guard guard(m_state->mutex);
  --m_state->leased;
  if (!m_state->stopping) {
    m_slot->idle_since = Clock::now();
    m_state->idle.push_back(std::move(m_slot));
  }
  m_state->changed.notify_all();
}

Connection& ReadPool::Lease::operator*() noexcept { return m_slot->connection; }

}  // namespace vl::store
