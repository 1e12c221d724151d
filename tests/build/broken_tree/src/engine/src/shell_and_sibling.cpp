#include "vl/engine/state.hpp"
#include "vl/shell/run_app.hpp"
#include "vl/whatsapp/state.hpp"
