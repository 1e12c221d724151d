#pragma once
// A page invocation as the framework hands it to a command handler: the command name, the
// request body exactly as it arrived, who called (webview, its window, the page address and
// the request's origin), and the one-shot resolver that carries the answer back.
#include "vl/crypto/secret.hpp"
#include "vl/memory/pool.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vl::fw {

class App;
struct CommandGrant;

// One answer per invocation, from any thread. The answer is the exact JSON text of the value
// (or of the error value); delivery happens on the main thread through the main queue, so
// replies keep the order in which they were given.
class Resolver {
public:
  using Deliver = std::move_only_function<void(bool ok, std::string json)>;
  Resolver(App& app, Deliver deliver) : m_app(app), m_deliver(std::move(deliver)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Each returns false, and does nothing, when an answer was already given.
  bool resolve(std::string json_value) { return answer(true, std::move(json_value)); }
  bool reject(std::string json_error) { return answer(false, std::move(json_error)); }
  bool answered() const noexcept { return m_answered.load(std::memory_order_acquire); }

private:
  bool answer(bool ok, std::string json);

  App& m_app;
  Deliver m_deliver;
  std::atomic<bool> m_answered{false};
};

enum class BodyKind { Json, Bytes };

// The origin of the application's own pages (the asset scheme).
inline constexpr const char* APP_ORIGIN = "vlapp://localhost";

// A request as a backend receives it from a page, before any check.
struct PageRequest {
  std::string command;
  BodyKind body_kind = BodyKind::Json;
  std::string body;
  std::string key;            // the invocation key the page sent; empty when none
  std::string origin;         // the request's Origin
  std::string webview_label;  // the webview the request came from
};

struct Invocation {
  std::string command;
  BodyKind body_kind = BodyKind::Json;
  std::string body;           // JSON text (object of arguments) or raw bytes
  std::string webview_label;  // calling webview
  std::string window_label;   // the window holding it
  std::string url;            // the webview's current address
  std::string origin;         // the request's Origin
  // The calling webview is a webview window: the only webview of its window, labelled like it.
  bool webview_window = true;
  // The permission grants that let a framework or plugin command through (with their URL
  // scopes); they point into the application's permission table. Empty for application commands.
  std::vector<const CommandGrant*> grants;
  std::shared_ptr<Resolver> resolver;

  // Moved into the task that answers it, never copied (its body may be large or secret).
  Invocation() = default;
  Invocation(const Invocation&) = delete;
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(const Invocation&) = delete;
  Invocation& operator=(Invocation&&) noexcept = default;
  // The body may carry a passphrase or key material: it does not outlive the call in the clear. It
  // goes back to the process's buffer pool, which wipes it, and keeps a large one for the next
  // large line or buffer rather than give it back to the system, which would fault it in anew.
  ~Invocation() { memory::keep_text(std::move(body)); }
};

}  // namespace vl::fw
