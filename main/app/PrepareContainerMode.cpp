/*
 * Validates the command-line values for preparing the install folder before the privileged step
 * runs, and reports the outcome as text and exit status.
 */
#include "app/PrepareContainerMode.hpp"

#include <charconv>
#include <ostream>

#include "Core/AssistantError.hpp"
#include "engine/Permission.hpp"

namespace ovra {

std::optional<uint32_t> parseIdentifier(std::string_view text) {
    // Rejects signs, spaces and empty text before conversion.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "501" gives 501, while "4294967296" is one above the 32-bit maximum and yields nothing
    // instead of wrapping.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int prepareContainerMode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        // The count is tested before indexing. Exactly five arguments are required, so one extra
        // argument is refused just like a missing one.
        std::optional<uint32_t> uid = args.size() == 5 ? parseIdentifier(args[3]) : std::nullopt;
        std::optional<uint32_t> gid = args.size() == 5 ? parseIdentifier(args[4]) : std::nullopt;
        if (!uid || !gid) throw AssistantError("参数无效");
        privilegedPrepare(args[2], *uid, *gid);
        out << "prepared" << std::endl;
        return 0;
    } catch (const std::exception& error) {
        err << "安装目录准备未完成：" << error.what() << std::endl;
        return 1;
    }
}

}  // namespace ovra
