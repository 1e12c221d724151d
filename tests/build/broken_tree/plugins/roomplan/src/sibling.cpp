#include "vl/roomplan/roomplan.hpp"
#include "vl/spatial/records.hpp"
