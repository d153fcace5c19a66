/*
 * Builds the JSON report on the installed Photoshops from what discovery returns, naming a branch
 * for each and adding whether one is running.
 */
#include "discovery/ProbeReport.hpp"

#include "discovery/Discovery.hpp"

namespace ovra {

nlohmann::json probeReport() {
    nlohmann::json installations = nlohmann::json::array();
    // The minimum must parse, or no candidate would be read; it does not leave out low versions.
    for (const Photoshop& photoshop : discoverPhotoshop("0.0.0", {})) {
        installations.push_back({{"path", photoshop.path},
                                 {"version", photoshop.version},
                                 {"branch", branchOrUnsupported(photoshop.version)}});
    }
    return {{"photoshop", installations}, {"running", photoshopRunning()}};
}

}  // namespace ovra
