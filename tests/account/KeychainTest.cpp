#include <cstdlib>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "Core/AssistantError.hpp"
#include "Core/Uuid.hpp"
#include "account/KeychainSession.hpp"
#include "tests/support/SkipOutsideCI.hpp"

namespace ovra {
namespace {

// The real Secret Service: scripts/with-keyring starts a private one around the tests.
TEST(KeychainSession, SavesReadsAndClearsARealItem) {
    // The keychain waits for the service's answers through the application's events.
    static int argc = 1;
    static char name[] = "account_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        OVRA_SKIP_OUTSIDE_CI() << "no D-Bus session: no Secret Service";
    KeychainSession session("local.ovra.unified-assistant.account.test-" + newUUID());
    try {
        session.save(R"({"schema":1,"cookie":"first"})");
    } catch (const AssistantError&) {
        OVRA_SKIP_OUTSIDE_CI() << "no unlocked Secret Service answers on this D-Bus session";
    }
    EXPECT_EQ(session.read(), R"({"schema":1,"cookie":"first"})");
    session.save(R"({"schema":1,"cookie":"second"})");
    EXPECT_EQ(session.read(), R"({"schema":1,"cookie":"second"})");
    session.clear();
    EXPECT_EQ(session.read(), std::nullopt);
    EXPECT_NO_THROW(session.clear());
}

}  // namespace
}  // namespace ovra
