#pragma once
// The log is copied into the database away from the commit that filled it. SQLite copies it inside
// the commit that passes its threshold: a large write then also paid, before its caller heard of
// it, for copying every frame again and for the two syncs around the copy. Here the commit only
// asks, and a thread of the store's own takes the writer lock in its turn and runs the same passive
// checkpoint. A commit is as durable as before: it is in the log when it returns, as it always was.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vl::store {

// SQLite's own threshold, in frames of the log.
inline constexpr int CHECKPOINT_AFTER_FRAMES = 1000;

class Checkpointer {
public:
  // `run` copies the log; it runs on the checkpointer's thread, which starts at the first request.
  explicit Checkpointer(std::function<void()> run) : m_run(std::move(run)) {}
  ~Checkpointer() { stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // From a commit: requests that arrive while one waits are one. False when the thread has stopped
  // or could not start; the committer then checkpoints itself, as SQLite would have.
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
};

}  // namespace vl::store
