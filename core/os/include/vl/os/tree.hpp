#pragma once
// Folders read and removed through descriptors: the names a folder holds, and folder trees the
// application replaces as a whole (an application folder and its previous copy), removed without
// ever following a link, so a link planted inside points nowhere we touch.
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace vl::os {

// The names in the folder open at `dirfd` ("." and ".." left out), read from its start, in the
// order the folder gives them. The descriptor stays the caller's and is not moved. The list is
// taken whole, so a caller may change the folder while it walks the names.
std::expected<std::vector<std::string>, std::error_code> list_names_at(int dirfd);

// Removes the entry `name` of the folder open at `dirfd` and, when it is a folder, everything
// under it. A link is removed itself, never what it points to; nothing at `name` is success. A
// folder whose mode keeps its owner out (0500, 0000) is opened up for its owner first, so a tree
// this user made can always be removed. Folders nest at most REMOVE_TREE_MAX_DEPTH deep
// (ELOOP beyond). On failure part of the tree may be gone; what remains is intact.
std::expected<void, std::error_code> remove_tree_at(int dirfd, const char* name);

// How deep remove_tree_at descends: each level holds one descriptor while it runs.
inline constexpr int REMOVE_TREE_MAX_DEPTH = 256;

}  // namespace vl::os
