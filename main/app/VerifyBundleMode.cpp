/*
 * Turns the bundle checks into an exit status: the first std::exception from a step ends the run
 * with its message on `err` and 1, while success prints one line on `out` and gives 0.
 */
#include "app/VerifyBundleMode.hpp"

#include <ostream>

#include "Core/AssistantError.hpp"
#include "Core/BuildSettings.hpp"
#include "installation/AssistantLocations.hpp"
#include "installation/BundleVerification.hpp"

namespace ovra {

int verifyBundleMode(std::ostream& out, std::ostream& err) {
    try {
        const std::string bundle = runningAssistantBundle();
        verifyMacBundle(bundle);
        // Reached only when the bundle check above has not thrown.
        if (text(macAssistantInfo(bundle), "CFBundleShortVersionString") != build::macHelperVersion)
            throw AssistantError("助手内部版本 " + std::string(build::macHelperVersion) + " 与应用包版本不一致");
        out << "Verified both signed plugin branches and Mac application" << std::endl;
        return 0;
    } catch (const std::exception& error) {
        err << error.what() << std::endl;
        return 1;
    }
}

}  // namespace ovra
