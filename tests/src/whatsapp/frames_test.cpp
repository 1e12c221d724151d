// The frames the host writes to the connector: compact JSON, keys in ascending byte order, one line
// feed, at most 1 MiB before it.
#include "frames.hpp"

#include "vl/json/reader.hpp"
#include "vl/os/fd.hpp"
#include "vl/whatsapp/limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "reader_support.hpp"

namespace {

using namespace vl::whatsapp;
namespace json = vl::json;

TEST(NdjsonFrame, NativeFrameBytes) {
  auto start = encode_ndjson_frame(native_frame("native_1_1", START_COMMAND));
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, "{\"id\":\"native_1_1\",\"payload\":{},\"type\":\"START\",\"v\":1}\n");
  EXPECT_EQ(start->size(), 54u);  // 53 bytes and the line feed

  // Whatever order and spacing a value was read with, the frame is compact with ascending keys
  // all the way down, and its text is kept exactly (no escaping beyond JSON's own).
  auto read = json::read_json(
      R"( { "type" : "SEND_MESSAGE", "v":1, "id":"page-1",
            "payload":{"threadId":"t","body":"h\u00e9\n\"x\"","b":[1,{"d":null,"c":2.5}],"A":-3} } )");
  ASSERT_TRUE(read);
  auto frame = encode_ndjson_frame(*read);
  ASSERT_TRUE(frame);
  EXPECT_EQ(
      *frame,
      "{\"id\":\"page-1\",\"payload\":{\"A\":-3,\"b\":[1,{\"c\":2.5,\"d\":null}],\"body\":\"h\xc3\xa9\\n\\\"x\\\"\","
      "\"threadId\":\"t\"},\"type\":\"SEND_MESSAGE\",\"v\":1}\n");
}

TEST(NdjsonFrame, SizeBoundAndUnwritableValues) {
  // {"a":"..."} has 8 bytes around its text.
  const auto with_text_of = [](std::size_t n) { return json::object({{"a", std::string(n, 'x')}}); };

  auto largest = encode_ndjson_frame(with_text_of(MAX_FRAME_BYTES - 8));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), MAX_FRAME_BYTES + 1);
  EXPECT_EQ(largest->back(), '\n');
  EXPECT_EQ(largest->find('\n'), MAX_FRAME_BYTES);

  struct Case {
    const char* name;
    json::Document value;
  };
  const Case refused[] = {
      {"one byte over", with_text_of(MAX_FRAME_BYTES - 7)},
      {"text that is not UTF-8", json::object({{"a", std::string_view("\xff\xfe")}})},
      {"a number that is not finite", json::object({{"a", std::numeric_limits<double>::infinity()}})},
  };
  for (const auto& c : refused) {
    auto r = encode_ndjson_frame(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), WhatsAppErrorCode::protocol) << c.name;
  }

  // The smallest value is the smallest frame.
  EXPECT_EQ(encode_ndjson_frame(json::Document(0)).value(), "0\n");
}

// The frame writer against plain pipes: the descriptor handed back, a reader that is gone, and a
// reader that takes nothing while the pipe is full.
class FrameWriter : public ::testing::Test {
protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the application does
    auto made = vl::os::make_pipe();
    ASSERT_TRUE(made);
    pipe = std::move(*made);
  }

  // Fills the pipe (shrunk to one page) so that the next write blocks.
  void fill() {
    ASSERT_GT(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
    const int flags = ::fcntl(pipe.write.get(), F_GETFL);
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string junk(4096, 'j');
    for (ssize_t n = 0; (n = ::write(pipe.write.get(), junk.data(), junk.size())) > 0;) {
      filled += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags), 0);
  }

  // Everything left in the pipe, until every writer has closed it.
  std::string drain_to_end() {
    std::string all;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Exactly `n` bytes from the pipe.
  std::string read_exactly(std::size_t n) {
    std::string all(n, '\0');
    EXPECT_TRUE(vl::os::read_full(pipe.read.get(), std::span(reinterpret_cast<std::uint8_t*>(all.data()), n)));
    return all;
  }

  vl::os::Pipe pipe;
  std::size_t filled = 0;  // the bytes fill() left in the pipe
  const std::string frame = encode_ndjson_frame(native_frame("native_1_1", START_COMMAND)).value();
};

TEST_F(FrameWriter, HandsTheDescriptorBackOnceTheWholeFrameIsWritten) {
  const int fd = pipe.write.get();
  auto written = write_frame_with_timeout(std::move(pipe.write), frame);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->get(), fd);
  (void)written->close();
  EXPECT_EQ(drain_to_end(), frame);
}

TEST_F(FrameWriter, AReaderThatIsGoneIsOffline) {
  (void)pipe.read.close();
  const int fd = pipe.write.get();
  auto written = write_frame_with_timeout(std::move(pipe.write), frame);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), WhatsAppErrorCode::offline);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

TEST_F(FrameWriter, ALateWriteIsOfflineAndItsThreadClosesTheDescriptorWhenItEnds) {
  fill();
  const auto started = std::chrono::steady_clock::now();
  auto written = write_frame_with_timeout(std::move(pipe.write), frame, std::chrono::milliseconds(100));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), WhatsAppErrorCode::offline);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  // The rest of the frame is handed to a writer of its own, which still waits for room.
  EXPECT_TRUE(vl::whatsapp::test::wait_for_threads(STDIN_THREAD_NAME, 1));
  // Once the connector reads, the write ends, and the writer closes the descriptor: end of input.
  const std::string rest = drain_to_end();
  ASSERT_GE(rest.size(), frame.size());
  EXPECT_EQ(rest.substr(rest.size() - frame.size()), frame);
  for (int i = 0; i < 1000 && vl::whatsapp::test::threads_named(STDIN_THREAD_NAME) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(vl::whatsapp::test::threads_named(STDIN_THREAD_NAME), 0);
}

// The system call a thread of this process is in now (its number), or -1 while it runs.
long current_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

TEST_F(FrameWriter, AWriteThatWaitsForRoomWaitsOnTheCallingThreadAndStartsNone) {
  fill();
  std::atomic<pid_t> caller_tid{0};
  std::optional<std::expected<vl::os::Fd, WhatsAppErrorCode>> written;
  std::thread caller([&] {
    caller_tid = ::gettid();
    written = write_frame_with_timeout(std::move(pipe.write), frame, std::chrono::seconds(20));
  });
  // The caller itself waits for room in the pipe, and no writer thread was started for it.
  bool polling = false;
  for (int i = 0; i < 10'000 && !polling; ++i) {
    const long call = caller_tid == 0 ? -1 : current_syscall(caller_tid);
    polling = call == SYS_poll || call == SYS_ppoll;
    if (!polling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(polling) << "the calling thread does not wait for the pipe itself";
  EXPECT_EQ(vl::whatsapp::test::threads_named(STDIN_THREAD_NAME), 0);
  // Room made: the whole frame follows what filled the pipe, and the descriptor comes back.
  EXPECT_EQ(read_exactly(filled).find_first_not_of('j'), std::string::npos);
  EXPECT_EQ(read_exactly(frame.size()), frame);
  caller.join();
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE((*written)->valid());
}

// The product's own wait: two seconds.
TEST_F(FrameWriter, TheProductWaitsTwoSeconds) {
  fill();
  const auto started = std::chrono::steady_clock::now();
  auto written = write_frame_with_timeout(std::move(pipe.write), frame);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), WhatsAppErrorCode::offline);
  EXPECT_GE(waited, FRAME_WRITE_TIMEOUT);
  (void)drain_to_end();
}

}  // namespace
