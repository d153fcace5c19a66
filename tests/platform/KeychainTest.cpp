// The keychain against the real Secret Service that scripts/with-keyring starts around the tests, and
// against secret-tool, another client of the same service.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "Core/Run.hpp"
#include "Core/Uuid.hpp"
#include "platform/Keychain.hpp"
#include "tests/support/SkipOutsideCI.hpp"

namespace ovra::platform {
namespace {

constexpr const char* secretTool = "/usr/bin/secret-tool";

class Keychain : public testing::Test {
  protected:
    // The keychain waits for the service's answers through the application's events.
    static void SetUpTestSuite() {
        // QCoreApplication keeps references to argc and argv for its whole life, so both are
        // static, not locals of this function.
        static int argc = 1;
        static char name[] = "platform_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) OVRA_SKIP_OUTSIDE_CI() << "no D-Bus session";
        // A real write is the check that the service answers and is unlocked. The probe is deleted
        // again so that each test starts without items under its service name.
        if (writeGenericPassword(service, "probe", "probe") != KeychainStatus::ok)
            OVRA_SKIP_OUTSIDE_CI() << "no unlocked Secret Service answers on this D-Bus session";
        deleteGenericPassword(service, "probe");
    }

    // The lines of `secret-tool` run with `arguments` for this test's service and `account`.
    CommandResult tool(const std::string& arguments, const std::string& account) const {
        // The service and account are single-quoted for the shell, so neither may contain a quote.
        // The arguments stay unquoted so that "search --all" splits into two words.
        return run("/bin/sh", {"-c", std::string(secretTool) + " " + arguments + " service '" + service +
                                         "' account '" + account + "'"});
    }

    // GoogleTest builds a new fixture for each test, so each gets its own service name, and items
    // left by a failed run are never matched.
    const std::string service = "local.ovra.keychain-test." + newUUID();
};

TEST_F(Keychain, KeepsBinaryDataAndReplacesItInPlace) {
    // The length is given because the text holds NUL bytes, which would otherwise end it at once.
    // It counts 20 bytes with é as two in UTF-8, the last being the written \0.
    const std::string binary("\0\x01\xff{\"cookie\":\"é\"}\n\0", 20);
    ASSERT_EQ(writeGenericPassword(service, "session", binary), KeychainStatus::ok);
    KeychainRead read = readGenericPassword(service, "session");
    EXPECT_EQ(read.status, KeychainStatus::ok);
    EXPECT_EQ(read.data, binary);

    ASSERT_EQ(writeGenericPassword(service, "session", "second"), KeychainStatus::ok);
    EXPECT_EQ(readGenericPassword(service, "session").data, "second");
    EXPECT_EQ(readGenericPassword(service, "other").status, KeychainStatus::notFound);
    if (std::filesystem::exists(secretTool)) {
        const std::string listing = tool("search --all", "session").output;
        // Each item found prints one label line. The two writes above used the same service and
        // account, so a count of 2 would mean the second had added an item instead of replacing
        // the first.
        size_t items = 0;
        for (size_t at = listing.find("\nlabel = "); at != std::string::npos;
             at = listing.find("\nlabel = ", at + 1))
            ++items;
        EXPECT_EQ(items, 1u) << listing;
    }

    EXPECT_EQ(deleteGenericPassword(service, "session"), KeychainStatus::ok);
    EXPECT_EQ(readGenericPassword(service, "session").status, KeychainStatus::notFound);
    EXPECT_EQ(deleteGenericPassword(service, "session"), KeychainStatus::notFound);
}

TEST_F(Keychain, SharesItemsWithOtherClientsOfTheService) {
    if (!std::filesystem::exists(secretTool)) OVRA_SKIP_OUTSIDE_CI() << "no secret-tool";
    // printf adds no newline, so the stored secret is exactly "from-tool". The pipeline's exit
    // code is that of its last command, secret-tool.
    ASSERT_EQ(run("/bin/sh", {"-c", "printf from-tool | " + std::string(secretTool) +
                                        " store --label=test service '" + service + "' account shared"})
                  .code,
              0);
    EXPECT_EQ(readGenericPassword(service, "shared").data, "from-tool");

    ASSERT_EQ(writeGenericPassword(service, "shared", "from-assistant"), KeychainStatus::ok);
    EXPECT_EQ(tool("lookup", "shared").output, "from-assistant");

    EXPECT_EQ(deleteGenericPassword(service, "shared"), KeychainStatus::ok);
    // A lookup that matches nothing exits with a non-zero code, so this shows the deletion from
    // the other client's side.
    EXPECT_NE(tool("lookup", "shared").code, 0);
}

}  // namespace
}  // namespace ovra::platform
