/*
 * Runs the plug-in health commands from the command line. Listing and verifying both start from
 * the Photoshop installations found and build an inventory of their copies; verifying adds a check
 * of each folder and turns the result into an exit status. Repairing and removing skip discovery
 * and act on the path given after their flag. Exceptions end up as one line on the error stream.
 */
#include "app/HealthModes.hpp"

#include <algorithm>
#include <map>
#include <ostream>

#include "Core/AssistantError.hpp"
#include "discovery/Discovery.hpp"
#include "health/CopyActions.hpp"
#include "health/HealthReport.hpp"
#include "health/Inventory.hpp"
#include "health/VerifyCopy.hpp"

namespace ovra {
namespace {

using Json = nlohmann::json;

// Stored paths are extra input for discovery. A setting that is not an array is ignored as a
// whole, and entries that are not strings are skipped one by one.
std::vector<Photoshop> photoshops(Process& process) {
    std::vector<std::string> extra;
    if (const Json stored = process.settings.value("photoshopPaths"); stored.is_array())
        for (const Json& path : stored)
            if (path.is_string()) extra.push_back(path.get<std::string>());
    return discoverPhotoshop("0.0.0", extra);
}

// A folder name need not be UTF-8; such bytes are shown as U+FFFD rather than ending the report.
void print(std::ostream& out, const Json& report) {
    out << report.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

// The Photoshop named after the flag.
Photoshop named(const Process& process, std::string_view flag) {
    // The first occurrence of the flag counts, and a flag in last place has no path and is
    // refused. The following argument is taken as it stands, even if it looks like a flag.
    const auto found = std::find(process.args.begin(), process.args.end(), flag);
    if (found == process.args.end() || found + 1 == process.args.end()) throw AssistantError("参数无效");
    return Photoshop{*(found + 1), "", "", false};
}

// The action runs before its result is printed, so a failure leaves only the error line and status
// 1.
int oneLine(std::ostream& out, std::ostream& err, const std::function<std::string()>& action) {
    try {
        out << action() << '\n';
        return 0;
    } catch (const std::exception& error) {
        err << error.what() << '\n';
        return 1;
    }
}

}  // namespace

int listMode(Process& process, std::ostream& out, std::ostream& err, const HealthPlaces& places) {
    try {
        print(out, inventory(photoshops(process), places));
        return 0;
    } catch (const std::exception& error) {
        err << error.what() << '\n';
        return 1;
    }
}

int verifyMode(Process& process, std::ostream& out, std::ostream& err, const HealthPlaces& places) {
    try {
        Json copies = Json::array();
        bool intact = true;
        // Keyed by folder: two Photoshops sharing one folder give two entries in the report but
        // one verifyCopy call.
        std::map<std::string, CopyCheck> checked;  // a folder that several Photoshops load is hashed once
        for (const HostCopies& host : inventory(photoshops(process), places).photoshops) {
            for (const PluginCopy& copy : host.copies) {
                auto check = checked.find(copy.folder);
                if (check == checked.end())
                    check = checked.emplace(copy.folder, verifyCopy(copy, places)).first;
                // Starts from a copy of the inventory's own findings, so the shared check result
                // stays unchanged for the next host that uses the folder.
                std::vector<Finding> findings = copy.findings;
                findings.insert(findings.end(), check->second.findings.begin(), check->second.findings.end());
                // An unknown version is written as JSON null, so the key is present in every
                // entry.
                copies.push_back({{"photoshop", host.photoshop.path},
                                  {"folder", copy.folder},
                                  {"place", copy.place},
                                  {"version", copy.version ? Json(*copy.version) : Json()},
                                  {"loaded", copy.loaded},
                                  {"managed", copy.managed},
                                  {"state", check->second.state},
                                  {"basis", check->second.basis},
                                  {"findings", findings}});
                // Only loaded copies affect the status: a damaged copy that is not loaded is
                // listed but still gives 0. With no copies at all the result is also intact.
                intact = intact && (!copy.loaded || check->second.state == "intact");
            }
        }
        // Printed after all the checks, so an exception midway produces no partial report.
        print(out, {{"copies", copies}, {"intact", intact}});
        return intact ? 0 : 1;
    } catch (const std::exception& error) {
        err << error.what() << '\n';
        // Differs from the 1 above so that a script can tell a failed check from a copy that is
        // not intact.
        return 2;
    }
}

int repairMode(Process& process, std::ostream& out, std::ostream& err, const HealthPlaces& places) {
    return oneLine(out, err, [&] { return repairCopy(named(process, "--repair"), places); });
}

int removeMode(Process& process, std::ostream& out, std::ostream& err, const HealthPlaces& places) {
    return oneLine(out, err, [&] { return removeCopy(named(process, "--remove"), places); });
}

}  // namespace ovra
