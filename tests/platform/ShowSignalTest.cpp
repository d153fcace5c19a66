#include <chrono>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ShowSignal.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

class ShowSignalTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "platform_ui_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override { chmod(runtime.path().c_str(), 0700); }

    // Spins the event loop until `count` messages arrived (a generous limit only catches a fault).
    bool receive(size_t count) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (messages.size() < count && elapsed.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return messages.size() >= count;
    }

    test::TemporaryFolder runtime;
    std::vector<std::string> messages;
};

TEST_F(ShowSignalTest, APostReachesTheObserverOfTheSameDataFolder) {
    platform::ShowSignal observer("/home/a/Library/Application Support/Ovra Plugin Assistant",
                                  runtime.path().string());
    ASSERT_TRUE(observer.observe([&](const std::string& message) { messages.push_back(message); }));
    EXPECT_NE(observer.address().find("local.ovra.assistant.show." + std::to_string(getuid())),
              std::string::npos);

    platform::ShowSignal otherHome("/home/b/Library/Application Support/Ovra Plugin Assistant",
                                   runtime.path().string());
    EXPECT_FALSE(otherHome.post("show")) << "another data folder has its own assistant";

    platform::ShowSignal second("/home/a/Library/Application Support/Ovra Plugin Assistant",
                                runtime.path().string());
    EXPECT_TRUE(second.post("show"));
    EXPECT_TRUE(second.post("ovra-assistant://open"));
    ASSERT_TRUE(receive(2));
    EXPECT_EQ(messages, (std::vector<std::string>{"show", "ovra-assistant://open"}));
}

TEST_F(ShowSignalTest, AFolderOthersMayEnterIsNotUsed) {
    chmod(runtime.path().c_str(), 0755);
    platform::ShowSignal observer("/data", runtime.path().string());
    EXPECT_FALSE(observer.observe([](const std::string&) {}));
    chmod(runtime.path().c_str(), 0700);
    EXPECT_TRUE(observer.observe([](const std::string&) {})) << "control: the folder closed to others";
}

// A raw connection to the socket at `address`; invalid when it cannot be made.
UniqueFd connectTo(const std::string& address) {
    UniqueFd connection(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un place{};
    place.sun_family = AF_UNIX;
    address.copy(place.sun_path, sizeof place.sun_path - 1);
    if (connect(connection.get(), reinterpret_cast<sockaddr*>(&place), sizeof place) != 0) connection.reset();
    return connection;
}

bool send(const UniqueFd& connection, const std::string& text) {
    return ::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

TEST_F(ShowSignalTest, ASilentOrOverlongPeerDoesNotHoldBackTheNextPost) {
    platform::ShowSignal observer("/data", runtime.path().string());
    ASSERT_TRUE(observer.observe([&](const std::string& message) { messages.push_back(message); }));
    const UniqueFd silent = connectTo(observer.address());
    const UniqueFd overlong = connectTo(observer.address());
    ASSERT_TRUE(silent && overlong);
    ASSERT_TRUE(send(overlong, std::string(5000, 'x')));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);

    EXPECT_TRUE(platform::ShowSignal("/data", runtime.path().string()).post("show"));
    ASSERT_TRUE(receive(1));
    send(overlong, "\n");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(messages, std::vector<std::string>{"show"}) << "the overlong line is cut off, not delivered";
}

// Connects to `address` as `uid` from a child process and sends `message`; the child's exit status.
int postAs(uid_t uid, const std::string& address, const std::string& message) {
    const pid_t child = fork();
    if (child == 0) {
        if (setuid(uid) != 0) _exit(2);
        const UniqueFd connection = connectTo(address);
        if (!connection) _exit(3);
        if (!send(connection, message + "\n")) _exit(4);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ShowSignalTest, APeerOfAnotherUserIsIgnoredEvenWhereItCanConnect) {
    if (geteuid() != 0) OVRA_SKIP_OUTSIDE_CI() << "a peer of another user needs root";
    platform::ShowSignal observer("/data", runtime.path().string());
    ASSERT_TRUE(observer.observe([&](const std::string& message) { messages.push_back(message); }));
    // A lapse of the folder's and the socket's modes: only the peer check is left.
    chmod(runtime.path().c_str(), 0755);
    chmod(observer.address().c_str(), 0777);

    EXPECT_EQ(postAs(501, observer.address(), "show"), 0) << "the other user reached the socket";
    EXPECT_EQ(postAs(getuid(), observer.address(), "control"), 0);
    ASSERT_TRUE(receive(1));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(messages, std::vector<std::string>{"control"});
}

}  // namespace
}  // namespace ovra
