#include "vl/spatial/repository/state.hpp"
#include "vl/fw/command.hpp"
#include <vector>
#include "frame.hpp"
