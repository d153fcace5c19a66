/*
 * Builds the lines shown on each Photoshop's card. cardHealth takes one inventory of all hosts,
 * picks the managed copy of each, has its files compared, and hands host, leftovers and comparison
 * to cardFindings. That function sets the order of the lines: findings of the copies, the summary
 * of changed files, findings about the copy as a whole, then leftovers. The leftover list is
 * shared by the hosts, so cardFindings filters it for each one.
 */
#include "health/CardFindings.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "health/Inventory.hpp"
#include "health/VerifyCopy.hpp"

namespace ovra {
namespace {

// Decimal megabytes, not MiB: 1,550,000 bytes are about 1.6 MB, and 40,000 bytes show as "0.0 MB".
// The largest uint64_t still fits the 32 characters.
std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// "插件文件与安装时不符：改动 2 个、缺失 1 个；修复可还原", nothing when every file is as installed.
std::optional<Finding> filesLine(const CopyCheck& check) {
    // A finding without a path is about the copy as a whole, so it is left out here; cardFindings
    // adds it as its own line.
    std::map<std::string, int> counts;
    for (const Finding& finding : check.findings)
        if (!finding.path.empty()) ++counts[finding.kind];
    std::string parts;
    // This list, not the map's alphabetical order, fixes the order of the words. A kind that is
    // not in it adds nothing to the line.
    for (const auto& [kind, word] : {std::pair{"changed", "改动"}, std::pair{"missing", "缺失"},
                                     std::pair{"extra", "多出"}, std::pair{"link", "符号链接"}})
        if (counts[kind] > 0)
            parts +=
                (parts.empty() ? "" : "、") + std::string(word) + " " + std::to_string(counts[kind]) + " 个";
    if (parts.empty()) return std::nullopt;
    return Finding{"files", "", "插件文件与安装时不符：" + parts + "；修复可还原", "repair"};
}

}  // namespace

std::vector<Finding> cardFindings(const HostCopies& host, const std::vector<Leftover>& leftovers,
                                  const std::optional<CopyCheck>& check) {
    std::vector<Finding> lines;
    for (const PluginCopy& copy : host.copies)
        lines.insert(lines.end(), copy.findings.begin(), copy.findings.end());
    if (check) {
        if (std::optional<Finding> files = filesLine(*check)) lines.push_back(std::move(*files));
        // A finding equal to one that a copy already brought is skipped, so the card does not say
        // the same thing twice.
        for (const Finding& finding : check->findings)
            if (finding.path.empty() && std::find(lines.begin(), lines.end(), finding) == lines.end())
                lines.push_back(finding);
    }
    // Only what the next install of this Photoshop clears; a lone "~Ovra-previous-" waits for its recovery.
    int count = 0;
    uint64_t size = 0;
    for (const Leftover& leftover : leftovers) {
        // The "/" keeps a sibling such as "Ovra2" from matching the container "Ovra". Without the
        // test for an empty container, "/" alone would match every absolute path.
        const bool beside = !host.container.empty() && leftover.path.starts_with(host.container + "/") &&
                            (leftover.kind == "stage" || leftover.kind == "removed");
        // Working folders lie in the branch's cache rather than beside a plug-in, so they are
        // matched by branch, and every host of that branch counts them.
        if (beside || (leftover.kind == "working" && leftover.branch == host.branch)) {
            ++count;
            size += leftover.size;
        }
    }
    if (count > 0)
        lines.push_back({"leftovers", "",
                         "中断的安装留下 " + std::to_string(count) + " 个残留文件夹（" + megabytes(size) +
                             "），修复时清除",
                         "repair"});
    return lines;
}

std::map<std::string, CardHealth> cardHealth(const std::vector<Photoshop>& photoshops,
                                             const HealthPlaces& places) {
    const Inventory found = inventory(photoshops, places);
    std::map<std::string, CardHealth> cards;
    for (const HostCopies& host : found.photoshops) {
        CardHealth& card = cards[host.photoshop.path];
        const auto managed = std::find_if(host.copies.begin(), host.copies.end(),
                                          [](const PluginCopy& copy) { return copy.managed; });
        if (managed != host.copies.end()) {
            card.managed = *managed;
            try {
                card.check = verifyCopy(*managed, places);
            } catch (const std::exception&) {
                // A copy whose files cannot be read still shows what the inventory found.
            }
        }
        // The check is empty when there is no managed copy or the comparison threw; the file
        // summary is then missing, while copy findings and leftovers still appear.
        card.findings = cardFindings(host, found.leftovers, card.check);
    }
    return cards;
}

}  // namespace ovra
