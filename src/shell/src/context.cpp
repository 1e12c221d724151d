#include "vl/shell/capabilities.hpp"
#include "vl/shell/run_app.hpp"

namespace vl::shell {

fw::Context build_context() {
  fw::Context context;
  context.product_name = "Veloran Kestrava";
  context.identifier = VL_IDENTIFIER;
  fw::WindowConfig main;
  main.label = "main";
  main.title = "Veloran Kestrava";
  main.url = "index.html";
  context.windows.push_back(main);
  context.permissions = build_permission_table();
  return context;
}

}  // namespace vl::shell
