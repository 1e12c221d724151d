#include "vl/host/state.hpp"
#include "vl/hots/state.hpp"
#include "../../engine/include/vl/engine/state.hpp"
