#include "vl/fw/http/fetch.hpp"

#include "limits.hpp"
#include "target.hpp"
#include "vl/base/ascii.hpp"
#include "vl/crypto/random.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/memory/pool.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vl::fw::http {
namespace {

constexpr RequestId ID_MASK = (RequestId{1} << 53) - 1;
// The driver waits this long for socket activity when nothing is due; any new work wakes it.
constexpr int IDLE_POLL_MS = 60'000;
// Below this a body's buffer grows as the bytes come; above it, to its full room at once.
constexpr std::size_t BODY_GROWTH_START_BYTES = 64u * 1024u;

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_redirect(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void once_curl_global_init() {
  static std::once_flag flag;
  std::call_once(flag, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("could not initialise libcurl");
  });
}

}  // namespace

struct Transfer {
  enum class State { Created, Sending, Receiving, Finished, Failed, Cancelled };

  Transfer(FetchClient::Impl* owner, RequestId id, std::string view, std::vector<UrlScope> scope_list,
           FetchRequest request, Target first)
      : impl(owner),
        rid(id),
        webview(std::move(view)),
        scopes(std::move(scope_list)),
        method(std::move(request.method)),
        headers(std::move(request.headers)),
        body(std::move(request.body)),
        hop_timeout(request.hop_timeout),
        target(std::move(first)) {}
  // Header values may be credentials (an authorization, a page's own cookie): wiped, not just freed.
  // The body is wiped too; a large one is kept for the next large buffer.
  ~Transfer() {
    for (auto& header : headers) crypto::cleanse(header.second.data(), header.second.size());
    if (body) memory::keep_text(std::move(*body));
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  FetchClient::Impl* impl;
  const RequestId rid;
  const std::string webview;
  const std::vector<UrlScope> scopes;  // of the call that created the request; every hop is held to them

  // Under the client's mutex.
  State state = State::Created;
  long status = 0;  // of the response being read (every hop has its own)
  HeaderList response_headers;
  std::size_t header_bytes = 0;
  bool head_done = false;
  bool redirect = false;  // the head asked for a redirect: the driver follows it
  std::size_t redirect_body_bytes = 0;
  std::optional<std::string> location;
  FetchResponse response;  // the final head, once state is Receiving
  std::optional<FetchError> error;
  std::string buffer;          // body bytes not yet read by the page
  bool paused = false;         // the transfer waits for the page to read
  bool body_complete = false;  // the transfer has ended; `buffer` holds what is left
  std::condition_variable cv;

  // The driver's alone once the request is sent.
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> hop_timeout;
  Target target;
  int redirects = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

struct FetchClient::Impl : std::enable_shared_from_this<FetchClient::Impl> {
  enum class Driver { NotStarted, Running, Ended };
  struct Op {
    enum class Kind { Start, Resume, Abort } kind;
    std::shared_ptr<Transfer> transfer;
  };

  Impl(Runtime& rt, ClientOptions opts) : runtime(rt), options(std::move(opts)) {
    once_curl_global_init();
    if (!options.roots) options.roots = std::make_shared<const TrustRoots>();
    multi = curl_multi_init();
    if (multi == nullptr) fatal("could not create the fetch client");
  }
  ~Impl() { curl_multi_cleanup(multi); }

  Runtime& runtime;
  ClientOptions options;
  CURLM* multi = nullptr;

  mutable std::mutex mutex;
  std::map<RequestId, std::shared_ptr<Transfer>> requests;
  std::deque<Op> ops;
  Driver driver = Driver::NotStarted;
  bool stopping = false;
  std::condition_variable driver_cv;

  // --- called with `mutex` held -------------------------------------------------------------

  std::shared_ptr<Transfer> find_locked(std::string_view webview, RequestId rid) const {
    auto it = requests.find(rid);
    if (it == requests.end() || it->second->webview != webview) return nullptr;
    return it->second;
  }

  void post_locked(Op::Kind kind, std::shared_ptr<Transfer> transfer) {
    if (driver == Driver::NotStarted) {
      driver = Driver::Running;
      runtime.spawn_blocking([self = shared_from_this()](std::stop_token stop) { self->drive(stop); },
                             "http fetch driver");
    }
    ops.push_back(Op{kind, std::move(transfer)});
    curl_multi_wakeup(multi);
  }

  void fail_locked(Transfer& t, FetchError error) {
    t.state = Transfer::State::Failed;
    t.error = std::move(error);
    t.cv.notify_all();
  }

  void cancel_locked(const std::shared_ptr<Transfer>& t) {
    requests.erase(t->rid);
    bool on_the_wire = t->state == Transfer::State::Sending || t->state == Transfer::State::Receiving;
    t->state = Transfer::State::Cancelled;
    t->buffer.clear();
    t->cv.notify_all();
    if (on_the_wire && driver == Driver::Running) post_locked(Op::Kind::Abort, t);
  }

  // --- libcurl callbacks, on the driver --------------------------------------------------------

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    std::lock_guard lock(t->impl->mutex);
    if (t->state != Transfer::State::Sending) return t->state == Transfer::State::Receiving ? length : 0;
    if (t->head_done) return length;  // trailers of a redirect's body
    if (line.starts_with("HTTP/")) {
      // A new head: an interim response's (1xx) head is replaced by the one after it.
      t->status = 0;
      t->response_headers.clear();
      t->location.reset();
      t->header_bytes = length;
      // "HTTP/<version> <three digits>"; libcurl refuses a status line of any other form.
      auto space = line.find(' ');
      std::string_view code = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1, 3);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        t->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
      return length;
    }
    t->header_bytes += length;
    if (t->header_bytes > MAX_RESPONSE_HEADER_BYTES) {
      t->error = FetchError::failed(REASON_HEADERS_TOO_LARGE);
      return 0;
    }
    if (line.empty()) return length;
    std::string_view content = trim(line);
    if (content.empty() && (line.front() == '\r' || line.front() == '\n')) {
      if (t->status >= 100 && t->status < 200) return length;  // an interim head; the real one follows
      t->head_done = true;
      if (is_redirect(t->status) && t->location && !t->impl->options.pinning.no_redirects) {
        // The driver follows the address once this hop ends. Its body is read and dropped, so
        // the connection can carry the next hop; a long one ends the hop early instead.
        t->redirect = true;
        return length;
      }
      t->response.status = t->status;
      t->response.url = t->target.text();
      // libcurl has read every header line of this head by now, Content-Length included.
      curl_off_t announced = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
        t->response.content_length = static_cast<std::uint64_t>(announced);
      } else {
        t->response.content_length.reset();
      }
      t->response.headers.clear();
      for (auto& header : t->response_headers) {
        if (!hidden_response_header(header.first)) t->response.headers.push_back(std::move(header));
      }
      t->response_headers.clear();
      t->state = Transfer::State::Receiving;
      t->cv.notify_all();
      return length;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous header's value.
      if (!t->response_headers.empty() && !content.empty()) {
        t->response_headers.back().second += ' ';
        t->response_headers.back().second += content;
      }
      return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (ascii::equal_ignoring_case(name, "Location")) t->location = std::string(value);
    t->response_headers.emplace_back(std::string(name), std::string(value));
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::lock_guard lock(t->impl->mutex);
    if (t->state == Transfer::State::Sending && t->redirect) {
      t->redirect_body_bytes += length;
      return t->redirect_body_bytes <= MAX_REDIRECT_BODY_BYTES ? length : 0;
    }
    if (t->state != Transfer::State::Receiving) return 0;
    if (t->buffer.size() >= BODY_BUFFER_MAX_BYTES) {
      // libcurl keeps these bytes and hands them over again once the page has read.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A body past its first pieces takes the whole room it may fill at once (one buffer's worth
    // and the piece that fills it), instead of being copied at every doubling.
    if (t->buffer.size() + length > t->buffer.capacity() && t->buffer.size() + length > BODY_GROWTH_START_BYTES) {
      t->buffer.reserve(BODY_BUFFER_MAX_BYTES + CURL_MAX_WRITE_SIZE);
    }
    t->buffer.append(data, length);
    t->cv.notify_all();
    return length;
  }

  // --- the driver ------------------------------------------------------------------------------

  static std::string reason(CURLcode code, const Transfer& t) {
    if (t.errbuf[0] != '\0') return std::string(t.errbuf.data());
    return curl_easy_strerror(code);
  }

  void release(Transfer& t) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    for (curl_slist* line = t.header_list; line != nullptr; line = line->next) {
      crypto::cleanse(line->data, std::strlen(line->data));
    }
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }

  // Builds the easy handle of the transfer's current hop and adds it. A failure fails the request.
  void start(const std::shared_ptr<Transfer>& t, std::map<CURL*, std::shared_ptr<Transfer>>& active) {
    auto failed = [&](std::string why) {
      release(*t);
      std::lock_guard lock(mutex);
      if (t->state == Transfer::State::Sending) fail_locked(*t, FetchError::failed(why));
    };
    CURL* e = curl_easy_init();
    if (e == nullptr) return failed("out of memory");
    t->easy = e;
    t->errbuf[0] = '\0';

    bool has_expect = false;
    for (const auto& [name, value] : t->headers) {
      // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(t->header_list, line.c_str());
      if (next == nullptr) return failed("out of memory");
      t->header_list = next;
      if (ascii::equal_ignoring_case(name, "Expect")) has_expect = true;
    }
    if (!has_expect) {
      // libcurl would otherwise hold a larger body back for up to a second waiting for "100 Continue".
      curl_slist* next = curl_slist_append(t->header_list, "Expect:");
      if (next == nullptr) return failed("out of memory");
      t->header_list = next;
    }
    const Pinning& pinning = options.pinning;
    if (pinning.bare_http11) {
      // "Name:" removes a header libcurl would add of its own accord.
      curl_slist* next = curl_slist_append(t->header_list, "Accept:");
      if (next == nullptr) return failed("out of memory");
      t->header_list = next;
    }

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_CURLU, t->target.handle());
    set(CURLOPT_PROTOCOLS_STR, pinning.https_only ? "https" : "http,https");
    set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(CONNECT_TIMEOUT).count()));
    // libcurl reads 0 as "no limit": a limit that is used up is the smallest one instead.
    if (t->hop_timeout) set(CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(t->hop_timeout->count())));
    if (options.stall_timeout) {
      // Less than one byte a second for the whole span fails the transfer. A transfer paused
      // because its reader is slow is not measured.
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout->count()));
    }
    if (pinning.no_proxy) {
      // An empty proxy turns the proxy off; "*" also keeps the environment's from coming back.
      set(CURLOPT_PROXY, "");
      set(CURLOPT_NOPROXY, "*");
    }
    if (pinning.bare_http11) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_ERRORBUFFER, t->errbuf.data());
    set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    // A proxy's answer to CONNECT is not the server's head.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
    set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
    set(CURLOPT_HTTPHEADER, t->header_list);
    const bool sends_body = t->body.has_value() || t->method == "POST" || t->method == "PUT" || t->method == "PATCH";
    if (t->method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (t->method == "GET" && !t->body) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (sends_body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body ? t->body->size() : 0));
        set(CURLOPT_POSTFIELDS, t->body ? t->body->data() : "");
      }
      set(CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    if (rc != CURLE_OK) return failed(curl_easy_strerror(rc));
    auto tls =
        pinning.given_roots_only ? configure_tls_given_roots_only(e, *options.roots) : configure_tls(e, *options.roots);
    if (!tls) return failed(tls.error());
    if (options.cookies && !options.cookies->attach(e)) return failed("the cookie jar could not be attached");
    if (CURLMcode m = curl_multi_add_handle(multi, e); m != CURLM_OK) return failed(curl_multi_strerror(m));
    active.emplace(e, t);
  }

  // The hop's transfer has ended: the next hop, the end of the body, or a failure.
  void finished(CURL* e, CURLcode code, std::map<CURL*, std::shared_ptr<Transfer>>& active) {
    auto it = active.find(e);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    release(*t);

    std::unique_lock lock(mutex);
    if (t->state == Transfer::State::Cancelled) return;
    if (t->state == Transfer::State::Receiving) {
      t->body_complete = true;
      if (code != CURLE_OK && !t->error) t->error = FetchError::failed(reason(code, *t));
      t->cv.notify_all();
      return;
    }
    if (t->state != Transfer::State::Sending) return;
    if (!t->redirect) {
      if (t->error) {
        fail_locked(*t, *t->error);
      } else {
        fail_locked(*t, FetchError::failed(code == CURLE_OK ? std::string(REASON_NO_RESPONSE) : reason(code, *t)));
      }
      return;
    }
    if (auto error = next_hop_locked(*t)) {
      fail_locked(*t, std::move(*error));
      return;
    }
    lock.unlock();
    start(t, active);
  }

  // Moves the request on to the address its redirect names, or says why it may not go there.
  std::optional<FetchError> next_hop_locked(Transfer& t) {
    if (++t.redirects > MAX_REDIRECTS) return FetchError::failed(REASON_TOO_MANY_REDIRECTS);
    auto next = t.target.resolve(*t.location);
    // Checked before anything is sent to it, against the scopes of the call that made the request.
    if (!next) return FetchError::out_of_scope(*t.location);
    if (!scopes_allow(t.scopes, *next)) return FetchError::out_of_scope(next->text());
    // The method and body change the way a browser changes them.
    if (((t.status == 301 || t.status == 302) && t.method == "POST") ||
        (t.status == 303 && t.method != "GET" && t.method != "HEAD")) {
      t.method = "GET";
      t.body.reset();
      std::erase_if(t.headers, [](const auto& h) {
        for (std::string_view name : {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"}) {
          if (ascii::equal_ignoring_case(h.first, name)) return true;
        }
        return false;
      });
    }
    // Credentials meant for one origin do not follow the request to another.
    if (next->origin() != t.target.origin()) {
      std::erase_if(t.headers, [](const auto& h) { return ascii::equal_ignoring_case(h.first, "Authorization"); });
    }
    t.target = std::move(*next);
    t.status = 0;
    t.response_headers.clear();
    t.header_bytes = 0;
    t.head_done = false;
    t.redirect = false;
    t.redirect_body_bytes = 0;
    t.location.reset();
    t.error.reset();
    return std::nullopt;
  }

  void drive(std::stop_token stop) {
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
    std::map<CURL*, std::shared_ptr<Transfer>> active;
    for (;;) {
      std::deque<Op> batch;
      {
        std::lock_guard lock(mutex);
        if (stopping || stop.stop_requested()) break;
        batch.swap(ops);
      }
      for (Op& op : batch) {
        const std::shared_ptr<Transfer>& t = op.transfer;
        switch (op.kind) {
          case Op::Kind::Start: {
            bool go = false;
            {
              std::lock_guard lock(mutex);
              go = t->state == Transfer::State::Sending && t->easy == nullptr;
            }
            if (go) start(t, active);
            break;
          }
          case Op::Kind::Resume: {
            bool go = false;
            {
              std::lock_guard lock(mutex);
              go = t->easy != nullptr && t->paused && t->state == Transfer::State::Receiving;
              if (go) t->paused = false;
            }
            // Outside the lock: libcurl may hand the kept bytes to on_body from inside this call.
            if (go) curl_easy_pause(t->easy, CURLPAUSE_CONT);
            break;
          }
          case Op::Kind::Abort:
            if (t->easy != nullptr) {
              active.erase(t->easy);
              release(*t);
            }
            break;
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finished(msg->easy_handle, msg->data.result, active);
      }
      curl_multi_poll(multi, nullptr, 0, IDLE_POLL_MS, nullptr);
    }

    // Closing: every request still open fails, and nothing is left on the wire.
    {
      std::lock_guard lock(mutex);
      driver = Driver::Ended;
      for (auto& [rid, t] : requests) {
        if (t->state == Transfer::State::Created || t->state == Transfer::State::Sending ||
            t->state == Transfer::State::Receiving) {
          fail_locked(*t, FetchError::failed(REASON_STOPPED));
        }
      }
      ops.clear();
    }
    for (auto& [e, t] : active) release(*t);
    active.clear();
    std::lock_guard lock(mutex);
    driver_cv.notify_all();
  }
};

FetchClient::FetchClient(Runtime& runtime, ClientOptions options)
    : m_impl(std::make_shared<Impl>(runtime, std::move(options))) {}

FetchClient::~FetchClient() {
  std::unique_lock lock(m_impl->mutex);
  m_impl->stopping = true;
  if (m_impl->driver == Impl::Driver::Running) {
    curl_multi_wakeup(m_impl->multi);
    m_impl->driver_cv.wait(lock, [&] { return m_impl->driver == Impl::Driver::Ended; });
  }
  for (auto& [rid, t] : m_impl->requests) {
    t->state = Transfer::State::Cancelled;
    t->cv.notify_all();
  }
  m_impl->requests.clear();
}

std::expected<RequestId, FetchError> FetchClient::fetch(std::string_view webview, std::vector<UrlScope> scopes,
                                                        FetchRequest request) {
  auto target = Target::parse(request.url);
  if (!target || !scopes_allow(scopes, *target)) return std::unexpected(FetchError::out_of_scope(request.url));
  if (!method_allowed(request.method)) return std::unexpected(FetchError{FetchError::Kind::InvalidMethod, {}});
  if (!headers_allowed(request.headers)) return std::unexpected(FetchError{FetchError::Kind::InvalidHeader, {}});

  std::lock_guard lock(m_impl->mutex);
  if (m_impl->driver == Impl::Driver::Ended || m_impl->stopping) {
    return std::unexpected(FetchError::failed(REASON_STOPPED));
  }
  if (m_impl->requests.size() >= MAX_OPEN_REQUESTS)
    return std::unexpected(FetchError::failed(REASON_TOO_MANY_REQUESTS));
  RequestId rid = 0;
  while (rid == 0 || m_impl->requests.contains(rid)) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto r = crypto::fill_random(bytes); !r) {
      return std::unexpected(FetchError::failed("no random request id: " + r.error()));
    }
    rid = 0;
    for (std::uint8_t b : bytes) rid = (rid << 8) | b;
    rid &= ID_MASK;
  }
  m_impl->requests.emplace(rid, std::make_shared<Transfer>(m_impl.get(), rid, std::string(webview), std::move(scopes),
                                                           std::move(request), std::move(*target)));
  return rid;
}

std::expected<FetchResponse, FetchError> FetchClient::send(std::string_view webview, RequestId rid) {
  std::unique_lock lock(m_impl->mutex);
  auto t = m_impl->find_locked(webview, rid);
  if (!t) return std::unexpected(FetchError{FetchError::Kind::UnknownId, {}});
  if (m_impl->driver == Impl::Driver::Ended || m_impl->stopping) {
    m_impl->requests.erase(rid);
    return std::unexpected(FetchError::failed(REASON_STOPPED));
  }
  if (t->state != Transfer::State::Created) return std::unexpected(FetchError::failed(REASON_ALREADY_SENT));
  t->state = Transfer::State::Sending;
  m_impl->post_locked(Impl::Op::Kind::Start, t);
  t->cv.wait(lock, [&] { return t->state != Transfer::State::Sending; });
  switch (t->state) {
    case Transfer::State::Receiving:
    case Transfer::State::Finished: {
      FetchResponse response = std::move(t->response);
      t->response = FetchResponse{};
      return response;
    }
    case Transfer::State::Failed:
      m_impl->requests.erase(rid);
      return std::unexpected(t->error ? *t->error : FetchError::failed(REASON_STOPPED));
    default: return std::unexpected(FetchError::failed(REASON_CANCELLED));
  }
}

std::expected<BodyChunk, FetchError> FetchClient::read_body(std::string_view webview, RequestId rid) {
  std::unique_lock lock(m_impl->mutex);
  auto t = m_impl->find_locked(webview, rid);
  if (!t) return std::unexpected(FetchError{FetchError::Kind::UnknownId, {}});
  if (t->state == Transfer::State::Created) return std::unexpected(FetchError::failed(REASON_NOT_SENT));
  t->cv.wait(lock, [&] {
    return t->state == Transfer::State::Cancelled || t->state == Transfer::State::Failed ||
           (t->state == Transfer::State::Receiving && (!t->buffer.empty() || t->body_complete));
  });
  if (t->state == Transfer::State::Cancelled) return std::unexpected(FetchError::failed(REASON_CANCELLED));
  if (t->state == Transfer::State::Failed || (t->buffer.empty() && t->error)) {
    m_impl->requests.erase(rid);
    return std::unexpected(t->error ? *t->error : FetchError::failed(REASON_STOPPED));
  }
  BodyChunk chunk;
  if (t->buffer.size() <= BODY_CHUNK_MAX_BYTES) {
    chunk.bytes.swap(t->buffer);
  } else {
    chunk.bytes.assign(t->buffer, 0, BODY_CHUNK_MAX_BYTES);
    t->buffer.erase(0, BODY_CHUNK_MAX_BYTES);
  }
  if (t->paused) m_impl->post_locked(Impl::Op::Kind::Resume, t);
  chunk.done = t->buffer.empty() && t->body_complete && !t->error;
  if (chunk.done) {
    t->state = Transfer::State::Finished;
    m_impl->requests.erase(rid);
  }
  return chunk;
}

std::expected<void, FetchError> FetchClient::cancel(std::string_view webview, RequestId rid) {
  std::lock_guard lock(m_impl->mutex);
  auto t = m_impl->find_locked(webview, rid);
  if (!t) return std::unexpected(FetchError{FetchError::Kind::UnknownId, {}});
  m_impl->cancel_locked(t);
  return {};
}

void FetchClient::forget_webview(std::string_view webview) {
  std::lock_guard lock(m_impl->mutex);
  std::vector<std::shared_ptr<Transfer>> gone;
  for (const auto& [rid, t] : m_impl->requests) {
    if (t->webview == webview) gone.push_back(t);
  }
  for (const auto& t : gone) m_impl->cancel_locked(t);
}

std::size_t FetchClient::open_requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->requests.size();
}

}  // namespace vl::fw::http
