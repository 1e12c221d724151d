#pragma once
// The asset table generated from the web build folder and linked into the executable.
#include "vl/fw/assets/asset_table.hpp"

namespace vl::assets {

const fw::AssetTableData& embedded_asset_data() noexcept;

}  // namespace vl::assets
