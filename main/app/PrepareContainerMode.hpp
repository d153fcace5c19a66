#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

// A non-empty decimal number that fits in 32 bits, digits only.
std::optional<uint32_t> parseIdentifier(std::string_view text);

// Root side of the install-folder preparation: args are the executable, the flag, the Photoshop path, the
// user id and the group id. Prints "prepared" on success.
int prepareContainerMode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ovra
