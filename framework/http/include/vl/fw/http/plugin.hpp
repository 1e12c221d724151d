#pragma once
// The page fetch plugin "http": the commands "fetch", "fetch_send", "fetch_read_body",
// "fetch_cancel" and "fetch_cancel_body" as rows of the command frame, on one fetch client that
// the plugin registers at set-up. The caller supplies the client's trust roots and cookie jar, so
// the application gives it the deployment's and a test its own.
#include "vl/fw/app.hpp"
#include "vl/fw/http/fetch.hpp"

#include <memory>

namespace vl::fw::http {

inline constexpr std::string_view PLUGIN_NAME = "http";

std::unique_ptr<Plugin> make_fetch_plugin(ClientOptions options);

}  // namespace vl::fw::http
