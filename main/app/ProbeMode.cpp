#include "app/ProbeMode.hpp"

#include <ostream>

#include "discovery/Discovery.hpp"

namespace ovra {
namespace {

std::string branchOrUnsupported(const std::string& version) {
    try {
        return branchFor(version);
    } catch (const std::exception&) {
        return "unsupported";
    }
}

}  // namespace

nlohmann::json probeReport() {
    nlohmann::json installations = nlohmann::json::array();
    for (const Photoshop& photoshop : discoverPhotoshop("0.0.0", {})) {
        installations.push_back(
            {{"path", photoshop.path}, {"version", photoshop.version}, {"branch", branchOrUnsupported(photoshop.version)}});
    }
    return {{"photoshop", installations}, {"running", photoshopRunning()}};
}

int probeMode(std::ostream& out) {
    // A folder name need not be UTF-8; such bytes are shown as U+FFFD rather than ending the report.
    out << probeReport().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
}

}  // namespace ovra
