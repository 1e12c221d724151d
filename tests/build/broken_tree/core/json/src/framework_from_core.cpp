#include "vl/json/value.hpp"
#include "vl/fw/app.hpp"
