#pragma once
#include "vl/fw/app.hpp"

#include <memory>

namespace vl::shell {

// The product's window backend: WebKitGTK windows serving the application's pages, with the
// webviews' website data kept under the application-data folder.
std::unique_ptr<fw::Backend> platform_backend(const fw::Context& context);

}  // namespace vl::shell
