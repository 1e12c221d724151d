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
  std::condition_variable changed;
  std::vector<std::unique_ptr<Slot>> idle;
  std::size_t leased = 0;
  std::size_t pending = 0;  // connections wanted that no opener has taken on yet
  std::size_t opening = 0;  // connections an opener is working on
  bool stopping = false;
  std::string last_error;
  std::vector<std::thread> threads;

  std::size_t total_locked() const { return idle.size() + leased + pending + opening; }

  // Opens one connection, counted in `opening` by the caller, outside the lock and files it as
  // idle. On failure the error is kept as the last one, the connection stays counted and the
  // caller decides whether to try again; answers false.
  bool open_claimed() {
    auto opened = source();
    std::lock_guard guard(mutex);
    if (!opened) {
      last_error = opened.error();
      changed.notify_all();
      return false;
    }
    --opening;
    if (!stopping) {
      auto now = Clock::now();
      idle.push_back(std::make_unique<Slot>(Slot{std::move(*opened), now, now}));
    }
    changed.notify_all();
    return true;
  }

  void give_up_claim() {
    std::lock_guard guard(mutex);
    --opening;
    changed.notify_all();
  }
};

namespace {

// The test a connection passes before it is handed out; kept prepared on each connection.
constexpr SqlText CHECKOUT_TEST_SQL{"SELECT count(*) FROM sqlite_master"};

void name_thread() { os::set_thread_name("vl-store-pool"); }

// Takes on the connections the pool is short of, one at a time, until none is left to open, the
// pool stops or the deadline passes (which stops it); a failure is retried with a growing pause so
// a persistent one does not spin. The builder runs one itself; more run side by side when the
// settings ask for more openers (a keyed open is mostly the parse of the schema, which runs in
// parallel now that SQLite keeps no memory statistics behind a global lock).
void filler(const std::shared_ptr<ReadPool::State>& state, Clock::time_point deadline);

void maintenance(const std::shared_ptr<ReadPool::State>& state);

}  // namespace

ReadPool::ReadPool(std::shared_ptr<State> state) noexcept : m_state(std::move(state)) {}

std::expected<std::unique_ptr<ReadPool>, PoolError> ReadPool::build(ConnectionSource source, PoolSettings settings) {
  settings.max_size = std::max<std::uint32_t>(settings.max_size, 1);
  auto state = std::make_shared<State>();
  state->source = std::move(source);
  state->settings = settings;
  std::unique_ptr<ReadPool> pool(new ReadPool(state));

  {
    std::lock_guard guard(state->mutex);
    state->pending = settings.max_size;
  }
  const auto deadline = Clock::now() + settings.connection_timeout;
  std::vector<std::thread> builders;
  const std::uint32_t openers = std::clamp<std::uint32_t>(settings.opener_threads, 1, settings.max_size);
  for (std::uint32_t i = 1; i < openers; ++i) {
    try {
      builders.emplace_back([state, deadline] {
        name_thread();
        filler(state, deadline);
      });
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer openers do the same work
    }
  }
  filler(state, deadline);

  bool filled;
  {
    std::unique_lock guard(state->mutex);
    filled = state->changed.wait_until(guard, deadline, [&] { return state->idle.size() >= settings.max_size; });
    if (!filled) state->stopping = true;
    state->changed.notify_all();
  }
  for (auto& builder : builders) builder.join();
  if (!filled) {
    std::string description = "timed out waiting for connection";
    std::lock_guard guard(state->mutex);
    if (!state->last_error.empty()) description += ": " + state->last_error;
    state->idle.clear();
    return std::unexpected(PoolError{std::move(description)});
  }
  {
    std::lock_guard guard(state->mutex);
    state->threads.emplace_back([state] { maintenance(state); });
  }
  return pool;
}

ReadPool::~ReadPool() {
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard guard(m_state->mutex);
    m_state->stopping = true;
    threads.swap(m_state->threads);
    idle.swap(m_state->idle);
  }
  m_state->changed.notify_all();
  for (auto& thread : threads) thread.join();
  // `idle` closes its connections here; a lease still out closes its own when it ends.
}

namespace {

void filler(const std::shared_ptr<ReadPool::State>& state, Clock::time_point deadline) {
  const auto stop = [&] {  // under the lock
    state->stopping = true;
    state->pending = 0;  // the missing slots will not be filled
    state->changed.notify_all();
  };
  for (;;) {
    {
      std::lock_guard guard(state->mutex);
      if (state->pending == 0) return;  // all taken on (a stopped pool has none pending)
      if (state->stopping || Clock::now() >= deadline) return stop();
      --state->pending;
      ++state->opening;
    }
    auto backoff = POOL_OPEN_RETRY_FIRST;
    while (!state->open_claimed()) {
      std::unique_lock guard(state->mutex);
      const auto until = std::min(Clock::now() + backoff, deadline);
      state->changed.wait_until(guard, until, [&] { return state->stopping; });
      if (state->stopping || Clock::now() >= deadline) {
        --state->opening;
        return stop();
      }
      backoff = std::min(backoff * 2, POOL_OPEN_RETRY_MAX);
    }
  }
}

void maintenance(const std::shared_ptr<ReadPool::State>& state) {
  name_thread();
  const auto& settings = state->settings;
  std::unique_lock guard(state->mutex);
  for (;;) {
    if (state->changed.wait_for(guard, settings.maintenance_interval, [&] { return state->stopping; })) return;
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Slot>> expired;
    auto keep = std::partition(state->idle.begin(), state->idle.end(), [&](const std::unique_ptr<Slot>& slot) {
      return now - slot->created < settings.max_lifetime && now - slot->idle_since < settings.idle_timeout;
    });
    std::move(keep, state->idle.end(), std::back_inserter(expired));
    state->idle.erase(keep, state->idle.end());
    std::size_t missing = settings.max_size > state->total_locked() ? settings.max_size - state->total_locked() : 0;
    state->opening += missing;
    guard.unlock();
    expired.clear();  // closes them outside the lock
    for (std::size_t i = 0; i < missing; ++i) {
      // A failure is kept as the last error; the next pass tries again.
      if (!state->open_claimed()) state->give_up_claim();
    }
    guard.lock();
  }
}

}  // namespace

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
    if (!m_state->open_claimed()) m_state->give_up_claim();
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
