#include "frames.hpp"

#include "vl/json/writer.hpp"
#include "threads.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace vl::whatsapp {
namespace {

// The one reply of a frame writer to whoever waits for it.
struct WriterChannel {
  enum class State : std::uint8_t { waiting, replied, writer_gone, abandoned };
  std::mutex mutex;
  std::condition_variable cv;
  State state = State::waiting;
  os::Fd fd;              // handed back with the reply
  std::error_code error;  // of a failed write
};

// The sending end of the channel, owned by the writer thread with the descriptor and the frame.
// Going away without a reply (a thread that never ran its body) tells the waiting side so.
class WriterReply {
public:
  explicit WriterReply(std::shared_ptr<WriterChannel> channel) : m_channel(std::move(channel)) {}
  WriterReply(const WriterReply&) = delete;
  WriterReply& operator=(const WriterReply&) = delete;
  ~WriterReply() {
    std::lock_guard lock(m_channel->mutex);
    if (m_channel->state == WriterChannel::State::waiting) {
      m_channel->state = WriterChannel::State::writer_gone;
      m_channel->cv.notify_all();
    }
  }

  // Hands the descriptor back with the outcome; when nobody waits any more it stays with the
  // caller, which closes it.
  void send(os::Fd& fd, const std::expected<void, std::error_code>& written) {
    std::lock_guard lock(m_channel->mutex);
    if (m_channel->state != WriterChannel::State::waiting) return;
    if (!written) m_channel->error = written.error();
    m_channel->fd = std::move(fd);
    m_channel->state = WriterChannel::State::replied;
    m_channel->cv.notify_all();
  }

private:
  std::shared_ptr<WriterChannel> m_channel;
};

// The body of the writer thread: the whole frame (an interrupted write is repeated; a write that
// takes nothing ends the attempt as a failure rather than a loop), then the reply. A descriptor
// nobody waits for any more is closed here, once the write has ended.
void run_stdin_writer(os::Fd fd, const std::string& frame, WriterReply& reply) {
  const auto written = os::write_all(fd.get(), frame);
  reply.send(fd, written);
}

// What the thread owns.
struct StdinWriter {
  StdinWriter(os::Fd f, std::string text, std::shared_ptr<WriterChannel> channel)
      : fd(std::move(f)), frame(std::move(text)), reply(std::move(channel)) {}
  os::Fd fd;
  std::string frame;
  WriterReply reply;
};

}  // namespace

std::expected<std::string, WhatsAppErrorCode> encode_ndjson_frame(const json::Value& value) {
  std::string frame;
  if (!json::write_compact_json(value, frame)) return std::unexpected(WhatsAppErrorCode::protocol);
  if (frame.empty() || frame.size() > MAX_FRAME_BYTES) return std::unexpected(WhatsAppErrorCode::protocol);
  frame.push_back('\n');
  return frame;
}

json::Document native_frame(std::string_view request_id, std::string_view type) {
  return json::object({{"v", FRAME_VERSION}, {"id", request_id}, {"type", type}, {"payload", json::object()}});
}

std::expected<os::Fd, WhatsAppErrorCode> write_frame_with_timeout(os::Fd stdin_fd, std::string frame,
                                                                  std::chrono::milliseconds timeout) {
  auto channel = std::make_shared<WriterChannel>();
  auto writer = std::make_shared<StdinWriter>(std::move(stdin_fd), std::move(frame), channel);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The thread holds the only lasting reference to the writer; should it not start, the writer
  // (and the descriptor) go with the failed start.
  if (!start_detached_thread(STDIN_THREAD_NAME, [writer = std::move(writer)]() mutable {
        run_stdin_writer(std::move(writer->fd), writer->frame, writer->reply);
        writer.reset();
      })) {
    return std::unexpected(WhatsAppErrorCode::upstream);
  }
  std::unique_lock lock(channel->mutex);
  channel->cv.wait_until(lock, deadline, [&] { return channel->state != WriterChannel::State::waiting; });
  switch (channel->state) {
    case WriterChannel::State::replied:
      if (channel->error) {
        (void)channel->fd.close();
        return std::unexpected(WhatsAppErrorCode::offline);
      }
      return std::move(channel->fd);
    case WriterChannel::State::writer_gone:
      return std::unexpected(WhatsAppErrorCode::upstream);
    case WriterChannel::State::waiting:
      // Too late: the writer keeps the descriptor and closes it when its write ends.
      channel->state = WriterChannel::State::abandoned;
      return std::unexpected(WhatsAppErrorCode::offline);
    case WriterChannel::State::abandoned:
      break;
  }
  return std::unexpected(WhatsAppErrorCode::upstream);
}

}  // namespace vl::whatsapp
