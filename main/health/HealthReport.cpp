/*
 * Turns the health records into JSON for nlohmann::json. The library finds these overloads by
 * argument type, so a list of copies or findings inside a record is converted element by element
 * without a loop here. The inventory is assembled by hand, because its backups are grouped by
 * branch with running totals.
 */
#include "health/HealthReport.hpp"

namespace ovra {

using Json = nlohmann::json;

void to_json(Json& json, const Finding& finding) {
    json = {{"kind", finding.kind},
            {"path", finding.path},
            {"message", finding.message},
            {"action", finding.action}};
}

void to_json(Json& json, const PluginCopy& copy) {
    json = {{"folder", copy.folder},     {"place", copy.place},     {"branch", copy.branch},
            {"pluginID", copy.pluginID}, {"version", nullptr},      {"size", copy.size},
            {"loaded", copy.loaded},     {"managed", copy.managed}, {"findings", copy.findings}};
    // The key was set to null above, so it is present even when the version is unknown.
    if (copy.version) json["version"] = *copy.version;
}

void to_json(Json& json, const CopyCheck& check) {
    json = {{"state", check.state}, {"basis", check.basis}, {"findings", check.findings}};
}

void to_json(Json& json, const Inventory& inventory) {
    // An explicit array prints as [] when there are no hosts; a default Json would print as null.
    Json photoshops = Json::array();
    for (const HostCopies& host : inventory.photoshops)
        photoshops.push_back({{"path", host.photoshop.path},
                              {"name", host.photoshop.name},
                              {"version", host.photoshop.version},
                              {"branch", host.branch},
                              {"container", host.container},
                              {"copies", host.copies}});
    Json leftovers = Json::array();
    for (const Leftover& leftover : inventory.leftovers)
        leftovers.push_back({{"path", leftover.path},
                             {"kind", leftover.kind},
                             {"branch", leftover.branch},
                             {"size", leftover.size}});
    Json backups = Json::object();
    // Both branches are entered before the loop, so they appear even without backups. The sums
    // below also need it: reading a number from a missing, null entry would throw.
    for (const char* branch : {"modern", "compatibility"})
        backups[branch] = {{"count", 0}, {"size", 0}, {"copies", Json::array()}};
    for (const BackupFolder& backup : inventory.backups) {
        Json& summary = backups[backup.branch];
        // Two backups of 10 and 20 bytes in one branch end as count 2 and size 30.
        summary["count"] = summary["count"].get<uint64_t>() + 1;
        summary["size"] = summary["size"].get<uint64_t>() + backup.size;
        // The destination is null when the inventory could not tie the backup to a known plug-in
        // folder.
        summary["copies"].push_back({{"path", backup.path},
                                     {"destination", backup.destination ? Json(*backup.destination) : Json()},
                                     {"size", backup.size},
                                     {"kept", backup.kept}});
    }
    json = {{"photoshops", photoshops}, {"leftovers", leftovers}, {"backups", backups}};
}

}  // namespace ovra
