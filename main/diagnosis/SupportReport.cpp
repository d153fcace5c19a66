/*
 * Builds a plain-text diagnosis, one titled section after another in a shared stream. Content read
 * from files and folders is redacted with the same home folder before it reaches the stream. The
 * host, inventory, bridge and settings sections catch their own exceptions and print a line
 * instead, so the sections after them still appear. The Photoshops found for the host rows feed
 * the inventory, and the finished text is cut to supportReportLimit at the end.
 */
#include "diagnosis/SupportReport.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <vector>

#include <QtGlobal>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include "Core/BuildSettings.hpp"
#include "Core/Files.hpp"
#include "bridge/BridgeFiles.hpp"
#include "diagnosis/AssistantLog.hpp"
#include "diagnosis/Redaction.hpp"
#include "discovery/ProbeReport.hpp"
#include "health/HealthReport.hpp"
#include "health/Inventory.hpp"
#include "feed/LinkedPath.hpp"
#include "platform/Folders.hpp"
#include "platform/PropertyList.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

constexpr size_t logLines = 200;
// 200 lines of 1,000 bytes are 200,000 bytes, which fits these 262,144. Longer lines in the file
// use up the window sooner and leave fewer than 200.
constexpr size_t logWindow = 256 * 1024;
constexpr size_t bridgeFileLimit = 4096;
constexpr size_t settingsFileLimit = 256 * 1024;
constexpr size_t settingLimit = 2000;
// Folders may hold anything; only this many entries are looked at, so a flooded folder stays quick.
constexpr size_t entriesLooked = 500;
// Counted over all releases together, not for each one.
constexpr size_t cacheEntriesShown = 50;
const char* const truncatedNote = "\n（报告已达 1 MiB 上限，其余内容未写入）\n";

std::string architecture() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#else
    return "unknown";
#endif
}

std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Redaction works on the value and not on the dumped text, because member names decide what is
// hidden. With `replace`, a string that is not UTF-8 does not make dump throw.
std::string jsonText(const nlohmann::json& value, const std::string& home) {
    return redactedJson(value, home).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The entries of `folder` in name order, at most `entriesLooked` of them; empty when it cannot be listed.
std::vector<fs::directory_entry> entriesOf(const std::string& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    // The cap applies in the order the folder yields its entries, and sorting comes after. Of 800
    // entries the first 500 delivered are kept, which need not be the first 500 by name. An error
    // midway keeps what was gathered so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end && entries.size() < entriesLooked;
         it.increment(error))
        entries.push_back(*it);
    std::sort(entries.begin(), entries.end());
    return entries;
}

void section(std::ostringstream& out, const std::string& title) {
    out << "\n== " << title << " ==\n";
}

// The Qt, OpenSSL and libcurl versions are asked of the loaded libraries at run time, so they can
// differ from the headers the program was built with.
void describeAssistant(std::ostringstream& out) {
    section(out, "助手");
    out << "版本: " << build::macHelperVersion << "\n"
        << "服务地址: " << build::serviceOrigin << "\n"
        << "网站地址: " << build::webOrigin << "\n"
        << "处理器架构: " << architecture() << "\n"
        << "Qt: " << qVersion() << "\n"
        << "OpenSSL: " << OpenSSL_version(OPENSSL_VERSION) << "\n"
        << "libcurl: " << curl_version_info(CURLVERSION_NOW)->version << "\n";
}

// Also returns the Photoshops of the rows, for the inventory.
std::vector<Photoshop> describeHostRows(std::ostringstream& out, const HostSources& sources,
                                        const std::string& home) {
    section(out, "插件与 Photoshop（未联网检查）");
    std::vector<Photoshop> photoshops;
    try {
        platform::Defaults settings;
        nlohmann::json rows = nlohmann::json::array();
        for (const HostRow& row : macHostRows(false, settings, sources)) {
            nlohmann::json described{{"photoshop", row.app.path},
                                     {"photoshopVersion", row.app.version},
                                     {"branch", row.branch},
                                     {"state", row.state()},
                                     {"action", row.action()}};
            // Fields without a value are left out rather than written empty.
            if (row.installed) described["installed"] = *row.installed;
            if (row.latest) described["latest"] = *row.latest;
            if (row.error) described["error"] = *row.error;
            if (row.updateNotice) described["notice"] = *row.updateNotice;
            rows.push_back(described);
            photoshops.push_back(row.app);
        }
        out << jsonText(rows, home) << "\n";
    } catch (const std::exception& error) {
        out << "未能读取: " << redactedText(error.what(), home) << "\n";
    }
    // After a failure this holds only the rows handled before it, possibly none, and the inventory
    // is still attempted with them.
    return photoshops;
}

void describeInventory(std::ostringstream& out, const std::vector<Photoshop>& photoshops,
                       const HostSources& sources, const std::string& home) {
    section(out, "插件副本清单");
    try {
        HealthPlaces places;
        // Gives the inventory the same engine source that the host rows were built with.
        places.engineFor = sources.engineFor;
        out << jsonText(inventory(photoshops, places), home) << "\n";
    } catch (const std::exception& error) {
        out << "未能读取: " << redactedText(error.what(), home) << "\n";
    }
}

void describeBridge(std::ostringstream& out, const std::string& home) {
    section(out, "插件连接文件（状态与回执）");
    size_t shown = 0;
    for (const fs::directory_entry& entry : entriesOf(companionRoot())) {
        const std::string name = entry.path().filename().string();
        // "modern-companion-status.json" is shown; "presence.json" and the request files, which
        // can carry a userCode or keyId, are passed over.
        if (!name.ends_with("status.json") && !name.ends_with("receipt.json")) continue;
        // Counted before the read, so a file that cannot be read shows its error and not the line
        // for an empty folder.
        ++shown;
        out << "-- " << redactedText(name, home) << "\n";
        try {
            out << jsonText(parseJson(readFileContents(entry.path().string(), bridgeFileLimit)), home) << "\n";
        } catch (const std::exception& error) {
            out << "未能读取: " << redactedText(error.what(), home) << "\n";
        }
    }
    if (shown == 0) out << "没有状态或回执文件\n";
}

void describeSettings(std::ostringstream& out, const std::string& home) {
    section(out, "设置");
    const std::string standard = platform::standardDefaultsSuite;
    // Each suite has its own try block, so one unreadable settings file does not hide the other
    // two.
    for (const std::string& suite : {standard, standard + ".modern", standard + ".compatibility"}) {
        out << "-- " << suite << "\n";
        try {
            const nlohmann::json values = platform::parsePropertyList(
                readFileContents(platform::Defaults(suite).file(), settingsFileLimit));
            if (!values.is_object()) throw std::runtime_error("not a dictionary");
            for (const auto& [key, value] : values.items()) {
                // A secret name hides the whole setting; secrets nested deeper in a value are
                // caught by redactedJson.
                const std::string shown = secretKey(key) ? std::string(hiddenValue)
                                                         : redactedJson(value, home).dump(
                                                               -1, ' ', false, nlohmann::json::error_handler_t::replace);
                // The cut follows redaction. Cutting first could leave half an address or home
                // path that the scans no longer recognise.
                out << redactedText(key, home) << " = " << shown.substr(0, settingLimit) << "\n";
            }
        } catch (const std::system_error& error) {
            // This handler has to stand before the one for std::exception, its base class. A
            // missing file is a normal state and gets its own wording.
            out << (error.code() == std::errc::no_such_file_or_directory ? std::string("尚无设置")
                                                                          : "未能读取: " + redactedText(error.what(), home))
                << "\n";
        } catch (const std::exception& error) {
            out << "未能读取: " << redactedText(error.what(), home) << "\n";
        }
    }
}

void describeLog(std::ostringstream& out, const std::string& home) {
    section(out, "助手日志（最后 200 行）");
    // The lines come back with their line breaks, so the text is redacted in one piece and needs
    // no ending of its own.
    const std::string lines = lastLines(assistantLogPath(), logLines, logWindow);
    out << (lines.empty() ? std::string("没有日志\n") : redactedText(lines, home));
}

void describeUpdateCache(std::ostringstream& out, const std::string& home) {
    section(out, "助手更新缓存");
    const std::string cache = portalRoot() + "/helper-updates";
    size_t shown = 0;
    for (const fs::directory_entry& release : entriesOf(cache)) {
        std::error_code error;
        // Links are skipped, so the listing does not follow one out of the cache folder.
        if (release.is_symlink(error) || !release.is_directory(error)) continue;
        out << "-- " << redactedText(release.path().filename().string(), home) << "\n";
        for (const fs::directory_entry& entry : entriesOf(release.path().string())) {
            // Leaves only the inner loop: later releases still get their heading, but no entries,
            // as the count stays above 50.
            if (++shown > cacheEntriesShown) break;
            out << "   " << redactedText(entry.path().filename().string(), home);
            // Asked first because is_directory follows a link and would describe its target.
            if (entry.is_symlink(error))
                out << "（链接）";
            else if (entry.is_directory(error))
                out << "/";
            else
                out << " " << entry.file_size(error) << " 字节";
            out << "\n";
        }
    }
    if (shown == 0) out << "没有缓存的助手更新\n";
}

// The longest start of `text` of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back while the first byte left out is a continuation byte (10xxxxxx). For the bytes 61
    // E2 80 A6 62 and a limit of 3, end goes from 3 over 2 to 1, where E2 starts a character, and
    // only 61 is kept.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string supportReport(const HostSources& sources) {
    const std::string home = platform::homeFolder();
    std::ostringstream out;
    out << "Ovra 官方插件助手诊断信息\n生成时间: " << utcNow() << "\n";
    describeAssistant(out);
    section(out, "Photoshop（--probe）");
    out << jsonText(probeReport(), home) << "\n";
    // The inner call is an argument, so it runs first and the host section is written ahead of the
    // inventory.
    describeInventory(out, describeHostRows(out, sources, home), sources, home);
    describeBridge(out, home);
    describeSettings(out, home);
    describeLog(out, home);
    describeUpdateCache(out, home);

    std::string report = std::move(out).str();
    if (report.size() <= supportReportLimit) return report;
    const std::string_view note(truncatedNote);
    // The note's size is set aside before the cut, so text and note together stay within the
    // limit. What is lost is the end of the report, beginning with the update cache and the log.
    return std::string(utf8Prefix(report, supportReportLimit - note.size())).append(note);
}

void writeSupportReport(const std::string& file, const HostSources& sources) {
    // Checked before the report is gathered, so a refused path costs no work.
    rejectLinkedPath(file);
    writeFileAtomically(file, supportReport(sources), 0600);
}

}  // namespace ovra
