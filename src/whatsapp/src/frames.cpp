#include "vl/whatsapp/frames.hpp"

#include "vl/json/writer.hpp"
#include "vl/whatsapp/threads.hpp"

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

// What the writer thread owns: the descriptor, the frame, the sending end of the channel. Going
// away without a reply (a thread that never ran its body) tells the waiting side so.
class StdinWriter {
public:
  StdinWriter(os::Fd fd, std::string frame, std::shared_ptr<WriterChannel> channel)
      : m_fd(std::move(fd)), m_frame(std::move(frame)), m_channel(std::move(channel)) {}
  StdinWriter(const StdinWriter&) = delete;
  StdinWriter& operator=(const StdinWriter&) = delete;
  ~StdinWriter() {
    std::lock_guard lock(m_channel->mutex);
    if (m_channel->state == WriterChannel::State::waiting) {
      m_channel->state = WriterChannel::State::writer_gone;
      m_channel->cv.notify_all();
    }
    // m_fd closes here unless it went with the reply.
  }

  // Writes the whole frame (an interrupted write is repeated; a write that takes nothing is a
  // failure rather than a loop), then replies; when nobody waits any more the descriptor is
  // closed here instead.
  void run() {
    auto written = os::write_all(m_fd.get(), m_frame);
    std::lock_guard lock(m_channel->mutex);
    if (m_channel->state != WriterChannel::State::waiting) return;
    if (!written) m_channel->error = written.error();
    m_channel->fd = std::move(m_fd);
    m_channel->state = WriterChannel::State::replied;
    m_channel->cv.notify_all();
  }

private:
  os::Fd m_fd;
  std::string m_frame;
  std::shared_ptr<WriterChannel> m_channel;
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
        writer->run();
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
