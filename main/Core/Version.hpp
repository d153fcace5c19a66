#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ovra {

// major.minor.patch, each component "0" or one to six digits without a leading zero.
class Version {
public:
    // Throws AssistantError "版本号格式无效" for any other text.
    explicit Version(std::string_view text);

    const std::vector<int64_t>& parts() const { return parts_; }

    friend bool operator==(const Version&, const Version&) = default;
    friend std::strong_ordering operator<=>(const Version& left, const Version& right) {
        return left.parts_ <=> right.parts_;
    }

private:
    std::vector<int64_t> parts_;
};

}  // namespace ovra
