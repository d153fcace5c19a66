#pragma once

#include <cstdint>
#include <string>

#include "Core/Digest.hpp"
#include "selfupdate/MacHelperRelease.hpp"

namespace ovra::test {

// The assistant feed's record of `archive` published as `version` on `origin`.
inline MacHelperRelease assistantRelease(const std::string& version, const std::string& archive,
                                         const std::string& origin) {
    return {1,
            "ovra-assistant",
            "macos",
            "arm64",
            version,
            static_cast<int64_t>(archive.size()),
            sha256Hex(archive),
            helperArchiveURL(version, origin)};
}

}  // namespace ovra::test
