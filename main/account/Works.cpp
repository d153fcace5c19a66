/*
 * Lists the account's past works and delivers their files and pictures, checking size and type
 * before anything is handed over. For a file, artifactPath checks the description, PortalFetch
 * streams the body into a temporary file, and only after length, digest and signature agree is it
 * renamed to its destination. `preview` takes the same way and returns the bytes, while imageBytes
 * decodes base64 found in the record or requested from the portal. Temporary files are removed on
 * success and on failure.
 */
#include "account/Works.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "Core/AssistantError.hpp"
#include "Core/Base64.hpp"
#include "Core/Files.hpp"
#include "Core/Text.hpp"
#include "Core/Uuid.hpp"
#include "account/Account.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/UniqueFd.hpp"

namespace ovra {
namespace {

constexpr std::int64_t largestOffset = 100000;
constexpr std::int64_t imageRecordLimit = 62914560;
constexpr std::int64_t largestPSD = 1073741824;
constexpr std::int64_t largestPreview = 83886080;
// This many base64 characters stand for 33030144 bytes, more than largestImage, so the decoded
// size is the stricter of the two limits.
constexpr size_t largestBase64 = 44040192;
constexpr size_t largestImage = 31457280;
constexpr size_t largestInlinePNG = 8388608;
constexpr std::int64_t largestPixelCount = 40000000;

// The length is given because the signature contains a zero byte; without it the view would end
// after "8BPS".
constexpr std::string_view psdSignature("8BPS\x00\x01", 6);
constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view pngDataPrefix = "data:image/png;base64,";

const char* const unavailablePicture = "图片格式或尺寸不可预览";

// The first bytes of a file, up to `count`.
std::string leadingBytes(const std::string& path, size_t count) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) throw std::system_error(errno, std::generic_category(), path);
    std::string bytes(count, '\0');
    size_t filled = 0;
    // read may return less than asked, so the loop runs until `count` bytes are there or the file
    // ends. A shorter file yields a shorter string.
    while (filled < count) {
        const ssize_t read = ::read(file.get(), bytes.data() + filled, count - filled);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) throw std::system_error(errno, std::generic_category(), path);
        if (read == 0) break;
        filled += static_cast<size_t>(read);
    }
    if (::close(file.release()) != 0) throw std::system_error(errno, std::generic_category(), path);
    bytes.resize(filled);
    return bytes;
}

// The member `key` of an object, without copying it; null when there is none.
const Json& member(const Json& value, const char* key) {
    // Static, because a reference to it is returned and must outlive the call.
    static const Json none;
    if (!value.is_object()) return none;
    const auto found = value.find(key);
    return found == value.end() ? none : *found;
}

// How many bytes a base64 text stands for, so that an oversized picture is refused without decoding it.
size_t decodedLength(std::string_view payload) {
    // "TWE=" has four characters and one padding sign: 3 - 1 = 2 bytes. The std::min keeps a text
    // such as "=" at 0 instead of wrapping below zero.
    const size_t padding = payload.ends_with("==") ? 2 : payload.ends_with("=") ? 1 : 0;
    return payload.size() / 4 * 3 - std::min(padding, payload.size() / 4 * 3);
}

// Removes the temporary download on every way out; after the final rename nothing is left to remove.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() { ::unlink(path.c_str()); }
};

}  // namespace

std::string checkedID(const std::string& id) {
    // IDs are put into URL paths as they are, so "/", "?", "." and the empty string are refused.
    if (!matching(id, "^[A-Za-z0-9_-]{1,128}$")) throw AssistantError("记录编号无效");
    return id;
}

std::string artifactPath(const Json& artifact) {
    const std::string kind = text(artifact, "kind");
    const std::string path = text(artifact, "download_path");
    const Json bytes = object(artifact).value("bytes", Json());
    const std::int64_t largest = kind == "psd" ? largestPSD : largestPreview;
    // The order matters: `kind` enters the pattern only after it is known to be one of two plain
    // words, and `bytes` is read as a number only after is_number. A size of 1024 passes; 0 and
    // 10.5 do not.
    const bool valid = (kind == "psd" || kind == "preview") &&
                       matching(path, "^/api/history/psd/[A-Za-z0-9_-]{1,128}/artifacts/" + kind + "$") &&
                       matching(text(artifact, "sha256"), "^[a-fA-F0-9]{64}$") && bytes.is_number() &&
                       bytes.get<double>() > 0 && std::trunc(bytes.get<double>()) == bytes.get<double>() &&
                       bytes.get<double>() <= static_cast<double>(largest);
    if (!valid) throw AssistantError("交付文件身份无效");
    return path;
}

platform::PixelSize imageDimensions(std::string_view bytes) {
    return platform::pictureSize(bytes).value_or(platform::PixelSize{});
}

platform::Picture image(std::string_view bytes, int maxSide) {
    const std::optional<platform::PixelSize> size = platform::pictureSize(bytes);
    // Dividing avoids an overflow of width times height, and the checks for less than 1 come first
    // so the divisor is never zero. With a height of 5000 the limit is 40000000 / 5000 = 8000
    // pixels of width.
    if (!size || size->width < 1 || size->height < 1 || size->width > largestPixelCount / size->height)
        throw AssistantError(unavailablePicture);
    std::optional<platform::Picture> picture = platform::pictureThumbnail(bytes, maxSide);
    if (!picture) throw AssistantError(unavailablePicture);
    return std::move(*picture);
}

std::string inlinePNG(std::string_view dataURL) {
    std::optional<std::string> bytes;
    if (dataURL.starts_with(pngDataPrefix) && dataURL.size() < largestInlinePNG)
        bytes = decodeBase64(dataURL.substr(pngDataPrefix.size()));
    // The prefix only claims a PNG, so the decoded bytes must start with the PNG signature as
    // well.
    if (!bytes || !bytes->starts_with(pngSignature)) throw AssistantError("二维码或验证码格式无效");
    return std::move(*bytes);
}

Json Account::history(std::int64_t offset) {
    // Offsets outside the range are moved to its nearest end: -5 becomes 0 and 200000 becomes
    // 100000.
    const std::int64_t page = std::clamp<std::int64_t>(offset, 0, largestOffset);
    Json answer = request("/api/history?offset=" + std::to_string(page));
    if (text(answer, "contract") != "ovra-account-history-v1")
        throw AssistantError("作品服务暂不可用，请稍后刷新");
    return answer;
}

Json Account::imageRecord(const std::string& id) {
    return request("/api/history/images/" + checkedID(id), "GET", std::nullopt, imageRecordLimit);
}

Json Account::artifacts(const std::string& id) {
    const Json answer = request("/api/history/psd/" + checkedID(id) + "/artifacts");
    return rows(answer.value("artifacts", Json()));
}

void Account::downloadArtifact(const Json& artifact, const std::string& destination) {
    if (!signedIn()) throw AssistantError("请先登录");
    const std::string path = artifactPath(artifact);
    rejectLinkedPath(destination);
    const std::optional<std::string> url = absoluteURL(path);
    if (!url) throw AssistantError("交付文件身份无效");
    // artifactPath has already shown this to be a positive whole number of at most 1 GiB, so the
    // cast loses nothing. It is also the fetch limit, which stops a longer body early.
    const auto declared = static_cast<std::int64_t>(number(artifact, "bytes"));

    // Lies in the destination's folder so that the final rename stays within one file system.
    const TemporaryFile temporary{parentFolder(destination) + "/.ovra-" + newUUID() + ".download"};
    PortalRequest download;
    download.url = *url;
    // PortalFetch keeps no cookies of its own, so the session has to be sent as an explicit
    // header.
    download.headers = {{"Cookie", "ovra_session=" + cookie}};
    PortalFetch fetch(declared, temporary.path, configuration_());
    const FetchResult result = fetch.send(download, 310);
    // The limit stops only bodies that are too long; comparing `received` also catches short ones.
    // The declared digest may use capitals and is lowercased for the comparison.
    if (result.response.status != 200 || result.received != declared ||
        result.digest != asciiLowercase(text(artifact, "sha256")))
        throw AssistantError("文件未通过完整性检查，请重新下载");

    const std::string_view signature = text(artifact, "kind") == "psd" ? psdSignature : pngSignature;
    // Eight bytes cover the longer PNG signature; the PSD one needs only the first six.
    if (!leadingBytes(temporary.path, 8).starts_with(signature)) throw AssistantError("交付文件类型不符");
    // The rename replaces an existing file in one step, so every earlier failure leaves that file
    // as it was.
    if (::rename(temporary.path.c_str(), destination.c_str()) != 0)
        throw AssistantError("无法保存文件，原文件已保留");
}

std::string Account::preview(const Json& artifact) {
    if (text(artifact, "kind") != "preview") throw AssistantError("预览身份无效");
    const TemporaryFile file{privateRoot_ + "/" + newUUID() + ".png"};
    downloadArtifact(artifact, file.path);
    // The bytes are read into the result before `file` goes out of scope and deletes the picture.
    return readFileContents(file.path, static_cast<size_t>(largestPreview));
}

std::string Account::imageBytes(const Json& record, std::int64_t index) {
    // Inline pictures run to tens of megabytes; they are read in place, never copied.
    const Json& items = rows(member(member(record, "result"), "data"));
    // The sign is tested first, since a negative index cast to size_t would become a huge number.
    if (index < 0 || static_cast<size_t>(index) >= items.size()) throw AssistantError("图片结果暂不可用");
    const Json& item = items[static_cast<size_t>(index)];

    // Declared outside the branch because `payload` may point into it until the decoding below.
    std::string fetched;
    std::string_view payload;
    if (const Json& inlined = member(item, "b64_json"); inlined.is_string()) {
        payload = inlined.get_ref<const std::string&>();
    } else {
        const Json answer =
            request("/api/reference-assets", "POST", Json{{"url", text(item, "url")}}, largestBase64);
        fetched = text(answer, "data");
        if (!fetched.starts_with("data:image/png;base64,") &&
            !fetched.starts_with("data:image/jpeg;base64,") &&
            !fetched.starts_with("data:image/webp;base64,"))
            throw AssistantError("官网图片响应无效");
        payload = std::string_view(fetched).substr(fetched.find(',') + 1);
    }
    std::optional<std::string> bytes;
    // Both lengths are checked on the text, so an oversized picture is never decoded. The real
    // size is compared once more afterwards, as the first figure rests on the text's length and
    // padding alone.
    if (payload.size() <= largestBase64 && decodedLength(payload) <= largestImage)
        bytes = decodeBase64(payload);
    if (!bytes || bytes->size() > largestImage) throw AssistantError("图片超出允许大小");
    return std::move(*bytes);
}

}  // namespace ovra
