#pragma once

#include "feed/Release.hpp"

namespace ovra::fuzz {

// The modern branch as the tests configure it, trusting the committed test key, so that seeds signed with
// that key reach past the signature check.
inline Configuration testBranch() {
    Configuration configuration;
    configuration.platform = "macos";
    configuration.pluginID = "local.ovra.generator.uxp";
    configuration.publicKey = OVRA_FUZZ_PUBLIC_KEY;
    configuration.feedURL = "https://updates.ovra.test/plugin-updates/macos/modern/stable.json";
    configuration.allowedHost = "updates.ovra.test";
    configuration.helperVersion = "2.3.3";
    return configuration;
}

}  // namespace ovra::fuzz
