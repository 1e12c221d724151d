#pragma once
// The log is copied into the database away from the commit that filled it. SQLite copies it inside
// the commit that passes its threshold: a large write then also paid, before its caller heard of
// it, for copying every frame again and for the two syncs around the copy. Here the commit only
// asks, once the log has grown by a set number of frames since it last asked, and a thread of the
// store's own runs the passive checkpoint on a connection of its own, beside the writer, so that a
// commit never waits for a copy. A commit is as durable as before: it is in the log when it
// returns, as it always was.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace vl::store {

// SQLite's own threshold: a copy is asked for each time the log has grown by this many frames.
inline constexpr int CHECKPOINT_AFTER_FRAMES = 1000;
// The log starts over at the first write after a copy that took every frame in it. Commits that go
// on while a copy runs leave it a tail, so under a steady stream of writes it would only grow,
// however whole each copy of what it saw: once it is this long, the tail is copied while no commit
// can come (see LocalStore::copy_log).
inline constexpr int LOG_RESTART_FRAMES = 4 * CHECKPOINT_AFTER_FRAMES;
// A log that grew long all the same (another program's read snapshot held the copies back) keeps
// its file's length after it starts over; the first commit then cuts the file back to this, the
// most a log kept short by the copies takes: its header and LOG_RESTART_FRAMES frames of a page and
// its 24-byte header.
inline constexpr std::int64_t LOG_FILE_KEPT_BYTES = 32 + std::int64_t{LOG_RESTART_FRAMES} * (4096 + 24);

class Checkpointer {
public:
  // `run` copies the log; it runs on the checkpointer's thread, which starts at the first request.
  explicit Checkpointer(std::function<void()> run) : m_run(std::move(run)) {}
  ~Checkpointer() { stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // From the writer's commit hook, with the frames the log holds: a copy is requested once they
  // have grown by CHECKPOINT_AFTER_FRAMES since the last request (a log that started over counts
  // from its start). False only when a copy was due but the thread has stopped or could not start;
  // the committer then checkpoints itself, as SQLite would have. Called by one thread at a time.
  bool log_grew(int frames) noexcept;

  // The frames the log held at the last commit: what a copy that has just ended left to copy.
  int log_frames() const noexcept { return m_log_frames.load(std::memory_order_relaxed); }

  // Requests that arrive while one waits are one. False when the thread has stopped or could not
  // start.
  bool request() noexcept;

  // Lets a checkpoint under way finish and ends the thread; a request still waiting is dropped.
  void stop() noexcept;

private:
  void serve();

  std::function<void()> m_run;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_wanted = false;
  bool m_stopping = false;
  std::thread m_thread;
  int m_frames_at_request = 0;  // the committing thread's alone
  std::atomic<int> m_log_frames{0};
};

}  // namespace vl::store
