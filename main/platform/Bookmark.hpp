#pragma once

#include <string>
#include <string_view>

namespace ovra::platform {

// Bookmark data for an alias file that points at `target` (an existing item). Throws the system's error
// when the target cannot be examined.
std::string makeBookmark(const std::string& target);

// The path that alias-file bytes point at, without any user interface and without mounting anything.
// Throws std::runtime_error for bytes that are not bookmark data or whose target no longer exists.
std::string resolveBookmark(std::string_view bytes);

}  // namespace ovra::platform
