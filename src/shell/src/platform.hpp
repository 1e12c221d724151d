#pragma once
#include "vl/fw/app.hpp"
#include "vl/shell/config/compiled_config.hpp"

#include <memory>

namespace vl::shell {

// The product's window backend: WebKitGTK windows serving the application's pages under the
// configuration's security policy, with the webviews' website data kept under the application-data
// folder.
std::unique_ptr<fw::Backend> platform_backend(const fw::Context& context, const CompiledConfig& config);

}  // namespace vl::shell
