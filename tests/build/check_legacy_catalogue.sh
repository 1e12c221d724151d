#!/usr/bin/env bash
# The older web version's storage places and their roles are one table of the product, the store's,
# which the migration builds on: a second copy would only be kept equal by hand. So every key and
# every role name stands as a C++ string literal exactly once in the product's sources. Comments
# are not read, and the fixed SQL texts that sort items by key quote the keys in SQL's own quotes.
#   check_legacy_catalogue.sh <source root>
set -euo pipefail
cd "$1"
texts=(
  vl-vastu-floorplan vl-vastu-plan vl-vastu-cad vl-vastu-graph vl-vastu-property vl-vastu-dosha-placements
  vl-vastu-ayadi-dims vl-vastu-remedy-checklist vl-vastu-plan-compare vl-vastu-3d-capture vl-vastu-world-jobs
  indexeddb:veloran-vastu/captures
  CANONICAL_GEOMETRY ALTERNATE_GEOMETRY ATTACHMENT REFERENCED_ARTIFACT
)
code=$(find core framework src plugins -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 |
  sort -z | xargs -0 sed -E 's#(^|[[:space:]])//.*$##')
status=0
for text in "${texts[@]}"; do
  count=$(grep -oF "\"$text\"" <<<"$code" | wc -l || true)
  if [[ $count -ne 1 ]]; then
    echo "\"$text\" is written $count times in the product's C++ sources, not once (lines, comments included):"
    grep -rnF --include='*.cpp' --include='*.hpp' --include='*.h' "\"$text\"" core framework src plugins || true
    status=1
  fi
done
exit $status
