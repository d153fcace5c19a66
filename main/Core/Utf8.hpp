#pragma once

#include <string>
#include <string_view>

namespace ovra {

// `bytes` as UTF-8 with every invalid sequence (maximal subpart) replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

}  // namespace ovra
