/*
 * Builds a branch's status as JSON and hands it to the bridge, leaving out the request id and
 * latest version when the caller has none.
 */
#include "updates/UpdateStatus.hpp"

#include "Core/BuildSettings.hpp"
#include "bridge/BridgeFiles.hpp"

namespace ovra {

void updateStatus(const std::string& branch, const std::optional<std::string>& id, const std::string& state,
                  const std::optional<std::string>& latest, const std::string& message) {
    // processUpdates gets here from its catch handler, where an exception would end the pass
    // before the next branch.
    try {
        Json status{{"schema", 1},
                    {"branch", branch},
                    {"state", state},
                    {"message", message},
                    {"helperVersion", std::string(build::macHelperVersion)},
                    {"time", bridgeTime()}};
        if (id) status["requestId"] = *id;
        if (latest) status["latestVersion"] = *latest;
        writeBridge(branch + "-status.json", status);
    } catch (const std::exception&) {
        // The plug-in keeps reading the previous status.
    }
}

}  // namespace ovra
