/*
 * Supplies matching test data for signed update feeds: a key pair, a configuration that trusts it,
 * a release that fits the configuration, and feeds signed with the private key. The public key is
 * derived from the private one, so the two cannot drift apart. Tests can change one field of a
 * returned configuration or release, as each call builds a new one.
 */
#include "tests/support/TestPublisher.hpp"

#include "tests/support/TemporaryHome.hpp"
#include "tools/Publisher.hpp"

namespace ovra::test {

const std::string& testPrivateKey() {
    // Read from disk on the first call, then shared by later ones.
    static const std::string key = readFile(OVRA_TEST_PRIVATE_KEY);
    return key;
}

const std::string& testPublicKey() {
    static const std::string key = publisher::publicKeyOf(testPrivateKey());
    return key;
}

Configuration testConfiguration() {
    Configuration configuration;
    configuration.platform = "macos";
    configuration.pluginID = "local.ovra.generator.uxp";
    configuration.publicKey = testPublicKey();
    configuration.feedURL = "https://updates.ovra.test/plugin-updates/macos/modern/stable.json";
    configuration.allowedHost = "updates.ovra.test";
    configuration.helperVersion = "2.3.3";
    return configuration;
}

Release testRelease() {
    Release release;
    release.platform = "macos";
    release.schema = 1;
    release.product = "ovra-photoshop";
    release.pluginID = "local.ovra.generator.uxp";
    release.version = "1.4.0";
    release.minPhotoshop = "24.4.0";
    // Must not exceed the configuration's helperVersion: here 2.0.0 against 2.3.3.
    release.minHelper = "2.0.0";
    release.size = 1024;
    release.sha256 = std::string(64, 'a');
    release.url = "https://updates.ovra.test/plugin-updates/macos/modern/plugin-1.4.0.ccx";
    release.notes = "修复了若干问题";
    return release;
}

// Takes raw text, so a test can also sign a payload that is no valid release.
std::string signedFeed(std::string_view payload) {
    return publisher::envelopeFor(testPrivateKey(), payload);
}

std::string signedFeed(const Release& release) {
    return signedFeed(nlohmann::json(release).dump());
}

}  // namespace ovra::test
