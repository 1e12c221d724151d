// Reads and writes that a signal interrupts again and again still move every byte.
#include "vl/os/fd.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace vl::os {
namespace {

extern "C" void ignore_signal(int) {}

// While alive, sends SIGUSR1 to `target` in a tight loop. The handler is installed without
// SA_RESTART, so every blocking read or write the signal lands in fails with EINTR.
class SignalStorm {
public:
  explicit SignalStorm(pthread_t target) : m_target(target) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &m_previous);
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        ::pthread_kill(m_target, SIGUSR1);
        m_sent.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  ~SignalStorm() {
    m_stop = true;
    m_thread.join();
    ::sigaction(SIGUSR1, &m_previous, nullptr);
  }
  std::uint64_t sent() const { return m_sent.load(); }

private:
  pthread_t m_target;
  struct sigaction m_previous {};
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_sent{0};
  std::thread m_thread;
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  return bytes;
}

TEST(OsIo, FullReadsAndWritesSurviveInterruptionsAndShortTransfers) {
  // A pipe holds far less than one payload, so both sides block (and are interrupted) many times
  // and most transfers are short. The writer goes on until both sides have taken a few hundred
  // signals, however fast the machine is.
  const auto payload = pattern(1024 * 1024 + 7);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  std::size_t rounds = 0;
  std::atomic<bool> reader_started{false};
  pthread_t reader_handle{};
  std::vector<std::size_t> short_reads_before_end;
  std::size_t received = 0;
  bool content_matches = true;
  std::optional<std::error_code> read_error;
  std::thread reader([&] {
    reader_handle = ::pthread_self();
    reader_started = true;
    std::vector<std::uint8_t> chunk(300 * 1000);  // not a divisor of the payload size
    for (;;) {
      auto n = read_full(pipe->read.get(), chunk);
      if (!n) {
        read_error = n.error();
        return;
      }
      for (std::size_t i = 0; i < *n; ++i) {
        if (chunk[i] != payload[(received + i) % payload.size()]) content_matches = false;
      }
      received += *n;
      if (*n < chunk.size()) {
        // Short only at the end of input: nothing may follow.
        auto after = read_some(pipe->read.get(), chunk);
        if (!after || *after != 0) short_reads_before_end.push_back(*n);
        return;
      }
    }
  });
  while (!reader_started.load()) std::this_thread::yield();
  {
    SignalStorm at_reader(reader_handle);
    SignalStorm at_writer(::pthread_self());
    std::expected<void, std::error_code> written;
    do {
      written = write_all(pipe->write.get(), payload);
      if (written) ++rounds;
    } while (written && (at_reader.sent() < 300 || at_writer.sent() < 300) && rounds < 2000);
    EXPECT_TRUE(pipe->write.close());
    reader.join();
    ASSERT_TRUE(written) << written.error().message();
  }
  ASSERT_FALSE(read_error) << read_error->message();
  EXPECT_TRUE(short_reads_before_end.empty());
  EXPECT_EQ(received, rounds * payload.size());
  EXPECT_TRUE(content_matches);
}

TEST(OsIo, ErrorsCarryTheSystemCodeAndDescriptorsCloseOnce) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // Both ends are close-on-exec from their creation.
  EXPECT_TRUE(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe->write.get(), F_GETFD) & FD_CLOEXEC);

  int raw = pipe->read.get();
  ASSERT_TRUE(pipe->read.close());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed";
  EXPECT_TRUE(pipe->read.close()) << "a second close does nothing";

  // Nobody reads any more: the write fails with EPIPE (SIGPIPE ignored here, as in the product).
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto written = write_all(pipe->write.get(), std::string_view("x"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().value(), EPIPE);

  auto missing = open_fd("/nonexistent-folder/file", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);

  // Positional reads leave the file position alone and are short only at the end of the file.
  const vl::test::TempDir dir("vl-os-pread");
  auto opened = open_fd((dir.path() / "file").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(opened);
  Fd file = std::move(*opened);
  ASSERT_TRUE(write_all(file.get(), std::string_view("0123456789")));
  ASSERT_EQ(::lseek(file.get(), 2, SEEK_SET), 2);
  std::uint8_t four[4] = {};
  auto count_at = [&](std::uint64_t offset) { return read_full_at(file.get(), four, offset).value_or(99); };
  EXPECT_EQ(count_at(3), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "3456");
  EXPECT_EQ(count_at(8), 2u);
  EXPECT_EQ(count_at(10), 0u);
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 2);

  // Ownership moves; the moved-from owner closes nothing.
  auto again = make_pipe();
  ASSERT_TRUE(again);
  Fd moved = std::move(again->read);
  EXPECT_FALSE(again->read.valid());
  EXPECT_NE(::fcntl(moved.get(), F_GETFD), -1);
}

}  // namespace
}  // namespace vl::os
