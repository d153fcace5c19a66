/*
 * Checks a downloaded archive in two independent ways before it is unpacked. verifyPackage
 * compares the file's size and digest with the release, then reads the manifest inside through the
 * unzip tool. inspectArchive lists the archive with two tools and passes their output to
 * checkListedNames, which judges the paths, and checkListedEntries, which judges kinds, count and
 * total size. A refusal is an AssistantError, while failed system calls surface as
 * std::system_error.
 */
#include "feed/Package.hpp"

#include <cerrno>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "Core/Digest.hpp"
#include "Core/JsonValues.hpp"
#include "Core/Run.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

constexpr size_t readChunk = 1048576;
constexpr double toolTimeout = 30;
constexpr size_t manifestLimit = 65536;

const char* const sizeMismatch = "安装包大小不符，请重新下载";
const char* const identityMismatch = "安装包内的插件身份或版本不匹配";

// Hashes from the descriptor's current position to the end of the file, so it needs a freshly
// opened one. A read interrupted by a signal is repeated, and other read errors throw.
std::string digestOfOpenPackage(int descriptor) {
    Sha256 digest;
    std::vector<char> buffer(readChunk);
    for (;;) {
        ssize_t count = read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (count == 0) return digest.finish();
        digest.update(buffer.data(), static_cast<size_t>(count));
    }
}

// Size and digest of the file itself, never of a link's target; a FIFO is not waited on.
void verifyContent(const std::string& package, const Release& release) {
    UniqueFd file(open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        // ELOOP is how O_NOFOLLOW reports a link as the last path component; it gets the same
        // message as a wrong size.
        if (errno == ELOOP) throw AssistantError(sizeMismatch);
        throw std::system_error(errno, std::generic_category(), package);
    }
    struct stat status {};
    // Asking the open descriptor instead of the path keeps the type, size and digest about one and
    // the same file, even if the path is replaced meanwhile.
    if (fstat(file.get(), &status) != 0) throw std::system_error(errno, std::generic_category(), package);
    // The cheap tests come first, so a file of the wrong size is never hashed.
    if (!S_ISREG(status.st_mode) || status.st_size != release.size) throw AssistantError(sizeMismatch);
    if (digestOfOpenPackage(file.get()) != release.sha256)
        throw AssistantError("安装包完整性校验失败，请重新下载");
}

void verifyCompatibilityManifest(const std::string& package, const Release& release) {
    auto result =
        run(std::string(build::unzipTool), {"-p", package, "CSXS/manifest.xml"}, toolTimeout, manifestLimit);
    // The XML is searched as plain text, so spacing and quotes must match exactly. The closing
    // quote in the pattern keeps version "1.2" from matching a manifest that says "1.2.3".
    const std::string& text = result.output;
    bool matches = result.code == 0 &&
                   text.find("ExtensionBundleVersion=\"" + release.version + "\"") != std::string::npos &&
                   text.find(std::string("Id=\"") + compatID + "\"") != std::string::npos &&
                   text.find("[19.0,24.4)") != std::string::npos;
    if (!matches) throw AssistantError("兼容包身份、版本或宿主范围不匹配");
}

bool isText(const Json& value, std::string_view key, const std::string& expected) {
    // A member of another JSON type counts as a mismatch instead of throwing: the number 1 does
    // not equal the text "1".
    auto found = value.find(key);
    return found != value.end() && found->is_string() && found->get<std::string>() == expected;
}

void verifyPluginManifest(const std::string& package, const Release& release) {
    auto result =
        run(std::string(build::unzipTool), {"-p", package, "manifest.json"}, toolTimeout, manifestLimit);
    if (result.code != 0) throw AssistantError(identityMismatch);
    Json manifest = parseJson(result.output);
    // The order matters: is_object and contains come before operator[], which throws on most other
    // JSON types and would insert a missing "host".
    bool matches = manifest.is_object() && isText(manifest, "id", release.pluginID) &&
                   isText(manifest, "version", release.version) && manifest.contains("host") &&
                   manifest["host"].is_object() && isText(manifest["host"], "app", "PS") &&
                   isText(manifest["host"], "minVersion", release.minPhotoshop);
    if (!matches) throw AssistantError(identityMismatch);
}

struct LocaleDeleter {
    void operator()(locale_t locale) const { freelocale(locale); }
};
using Locale = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

// Writes one code point in the shortest UTF-8 form. U+00E9 takes the second branch: 0xE9 >> 6 is
// 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
void appendUtf8(std::string& text, char32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Unicode lower case of valid UTF-8 (the listing is already repaired): the C library's mappings, plus
// the one unconditional mapping to two characters (İ → i + combining dot above).
std::string lowercased(std::string_view line, locale_t locale) {
    std::string result;
    result.reserve(line.size());
    size_t index = 0;
    while (index < line.size()) {
        auto lead = static_cast<unsigned char>(line[index]);
        // The lead byte alone gives the sequence length, which works because the text is valid
        // UTF-8.
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The shift leaves just the payload bits of the lead byte: the mask is 0x1F for two bytes,
        // 0x0F for three and 0x07 for four.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t next = 1; next < length && index + next < line.size(); ++next)
            code = (code << 6) | (static_cast<unsigned char>(line[index + next]) & 0x3F);
        index += length;
        // towlower_l maps one character to one character, so it cannot produce this pair.
        if (code == 0x130) {
            result += "i\xCC\x87";
            continue;
        }
        appendUtf8(result, static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale)));
    }
    return result;
}

// Needs a non-empty line because of front(); split() guarantees that by dropping empty parts.
bool isUnsafeName(std::string_view line) {
    if (line.front() == '/' || line.find_first_of("\\:") != std::string_view::npos) return true;
    for (char character : line)
        if (static_cast<unsigned char>(character) < 0x20) return true;
    size_t start = 0;
    // Components are compared whole, so "a/../b" is refused while "a/..b" passes. An empty
    // component is accepted, as folder names end with a slash: "a/" yields "a" and then "".
    while (start <= line.size()) {
        size_t end = line.find('/', start);
        if (end == std::string_view::npos) end = line.size();
        std::string_view component = line.substr(start, end - start);
        if (component == "." || component == "..") return true;
        start = end + 1;
    }
    return false;
}

// Treats a run of separators as one, so "a  b" gives "a" and "b" and no part is empty. The parts
// are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool isDecimal(std::string_view text, uint64_t& value) {
    value = 0;
    for (char digit : text) {
        // Stops while value * 10 + 9 still fits 64 bits, so the multiplication below cannot wrap.
        // On a false return, `value` may hold the digits read so far.
        if (digit < '0' || digit > '9' || value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(digit - '0');
    }
    return !text.empty();
}

// The long listing frames its entries with two header lines and one totals line. Every other line is an
// entry, whichever system made the archive: FAT and NTFS tools give attributes such as "-rw-a--".
bool isFrameLine(std::string_view line, size_t index, size_t count) {
    if (index == 0) return line.starts_with("Archive:");
    if (index == 1) return line.starts_with("Zip file size:");
    // Only the last line can be the totals line, for example one that begins "3 files,". An entry
    // begins with its attributes, so its first field is not a number.
    if (index + 1 < count) return false;
    auto fields = split(line, " \t");
    uint64_t files = 0;
    return fields.size() > 1 && isDecimal(fields[0], files) &&
           (fields[1] == "file," || fields[1] == "files,");
}

}  // namespace

void checkListedNames(std::string_view listing) {
    Locale locale(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr));
    if (!locale) throw std::system_error(errno, std::generic_category(), "C.UTF-8");
    // Names are compared in lower case because a case-insensitive volume would unpack twins onto
    // each other: "A/b.txt" and "a/B.TXT" both become "a/b.txt". An empty listing passes here and
    // is refused by checkListedEntries for having no entries.
    std::unordered_set<std::string> seen;
    for (std::string_view line : split(listing, "\n")) {
        if (isUnsafeName(line) || !seen.insert(lowercased(line, locale.get())).second)
            throw AssistantError("安装包包含不安全或重复路径");
    }
}

void checkListedEntries(std::string_view listing, const ArchiveLimits& limits) {
    uint64_t entries = 0;
    uint64_t total = 0;
    auto lines = split(listing, "\n");
    for (size_t index = 0; index < lines.size(); ++index) {
        auto fields = split(lines[index], " \t");
        if (fields.empty() || isFrameLine(lines[index], index, lines.size())) continue;
        uint64_t size = 0;
        char kind = fields[0][0];
        // The first character of the attributes is the kind, so a symbolic link's "l" is refused.
        // Nine fields is a minimum, since a name with spaces splits into more; the fourth field is
        // the unpacked size.
        if ((kind != '-' && kind != 'd') || fields.size() < 9 || !isDecimal(fields[3], size))
            throw AssistantError("安装包包含链接或特殊文件");
        ++entries;
        // The sum sticks at the maximum instead of wrapping round to a small total that would pass
        // the limit.
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    if (entries == 0 || entries > limits.entries || total > limits.total)
        throw AssistantError("解压内容超过允许范围");
}

void verifyPackage(const std::string& package, const Release& release) {
    // The digest comes first, so the unzip tool is run only on a file whose bytes matched the
    // release.
    verifyContent(package, release);
    if (release.pluginID == compatID)
        verifyCompatibilityManifest(package, release);
    else
        verifyPluginManifest(package, release);
}

void inspectArchive(const std::string& archive, bool helper) {
    const ArchiveLimits& limits = helper ? helperArchiveLimits : pluginArchiveLimits;
    auto names = run(std::string(build::unzipTool), {"-Z1", archive}, toolTimeout, limits.listing);
    // Output that reaches the listing limit is refused even when the tool succeeded, so a listing
    // that could be incomplete is not judged.
    if (names.code != 0 || names.output.size() >= limits.listing) throw AssistantError("安装包目录无法验证");
    checkListedNames(names.output);
    auto entries = run(std::string(build::zipinfoTool), {"-l", archive}, toolTimeout, limits.listing);
    if (entries.code != 0 || entries.output.size() >= limits.listing)
        throw AssistantError("安装包属性无法验证");
    checkListedEntries(entries.output, limits);
}

}  // namespace ovra
