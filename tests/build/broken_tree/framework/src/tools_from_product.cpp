#include "vl/fw/app.hpp"
#include "vl/assetgen/generator.hpp"
