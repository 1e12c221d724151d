#pragma once
// Folder trees the application replaces as a whole (an application folder and its previous copy):
// removed without ever following a link, so a link planted inside points nowhere we touch.
#include <expected>
#include <system_error>

namespace vl::os {

// Removes the entry `name` of the folder open at `dirfd` and, when it is a folder, everything
// under it. A link is removed itself, never what it points to; nothing at `name` is success. A
// folder whose mode keeps its owner out (0500, 0000) is opened up for its owner first, so a tree
// this user made can always be removed. Folders nest at most REMOVE_TREE_MAX_DEPTH deep
// (ELOOP beyond). On failure part of the tree may be gone; what remains is intact.
std::expected<void, std::error_code> remove_tree_at(int dirfd, const char* name);

// How deep remove_tree_at descends: each level holds one descriptor while it runs.
inline constexpr int REMOVE_TREE_MAX_DEPTH = 256;

}  // namespace vl::os
