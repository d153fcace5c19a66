/*
 * Exercises the local socket through which one process hands short messages to the observer of the
 * same data folder. Observer and posters mostly share one thread here, so a message reaches the
 * callback only while the test spins the event loop; the tests post first, then spin until the
 * messages arrive or a time limit passes. Raw connections stand in for peers that stay silent,
 * send too much or belong to another user. Several tests end with a valid message, which shows
 * that the observer still works after the disturbance.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>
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

    // The observer refuses a folder that others may enter, so the mode is set explicitly before
    // each test.
    void SetUp() override { chmod(runtime.path().c_str(), 0700); }

    // Spins the event loop until `count` messages arrived (a generous limit only catches a fault).
    bool receive(size_t count) {
        QElapsedTimer elapsed;
        elapsed.start();
        // The 50 ms only cap one pass; without a flag to wait for events, processEvents returns as
        // soon as nothing is pending.
        while (messages.size() < count && elapsed.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return messages.size() >= count;
    }

    // Both members outlive the observers, which are locals of the test bodies, so the callbacks
    // may hold references to them.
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
    // The same object is asked again, so a refusal must not leave it unusable.
    EXPECT_TRUE(observer.observe([](const std::string&) {})) << "control: the folder closed to others";
}

// A raw connection to the socket at `address`; invalid when it cannot be made.
UniqueFd connectTo(const std::string& address) {
    UniqueFd connection(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un place{};
    place.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path stays
    // NUL-terminated. On Linux the field has 108 bytes, so an address over 107 would be cut.
    address.copy(place.sun_path, sizeof place.sun_path - 1);
    if (connect(connection.get(), reinterpret_cast<sockaddr*>(&place), sizeof place) != 0) connection.reset();
    return connection;
}

bool send(const UniqueFd& connection, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed call; SIGPIPE would
    // otherwise end the test program. A partial write also counts as failure.
    return ::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

TEST_F(ShowSignalTest, ASilentOrOverlongPeerDoesNotHoldBackTheNextPost) {
    platform::ShowSignal observer("/data", runtime.path().string());
    ASSERT_TRUE(observer.observe([&](const std::string& message) { messages.push_back(message); }));
    const UniqueFd silent = connectTo(observer.address());
    const UniqueFd overlong = connectTo(observer.address());
    ASSERT_TRUE(silent && overlong);
    // No newline follows, so the observer has 5000 bytes of a line that hasn't ended.
    ASSERT_TRUE(send(overlong, std::string(5000, 'x')));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);

    EXPECT_TRUE(platform::ShowSignal("/data", runtime.path().string()).post("show"));
    ASSERT_TRUE(receive(1));
    // The result is ignored on purpose: if the observer has already closed this connection, the
    // send fails, and that is acceptable.
    send(overlong, "\n");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(messages, std::vector<std::string>{"show"}) << "the overlong line is cut off, not delivered";
}

// The descriptors this process has open.
size_t openDescriptors() {
    // Listing the folder opens a descriptor that is counted too. It adds the same amount to each
    // call, so it cancels out when two counts are subtracted.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Spins the event loop until every peer finds its connection closed by the other end.
bool cutOff(const std::vector<UniqueFd>& peers) {
    const auto closed = [&] {
        return std::all_of(peers.begin(), peers.end(), [](const UniqueFd& peer) {
            char byte;
            // A result of 0 means the other end has closed, and it repeats on later calls, so
            // peers can be checked again each round. An open connection without data gives -1.
            return recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
        });
    };
    QElapsedTimer elapsed;
    elapsed.start();
    while (!closed() && elapsed.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return closed();
}

TEST_F(ShowSignalTest, SilentPeersAreFewAtATimeAndCutOffSoAPostStillArrives) {
    platform::ShowSignal observer("/data", runtime.path().string());
    ASSERT_TRUE(observer.observe([&](const std::string& message) { messages.push_back(message); }));
    const size_t before = openDescriptors();
    std::vector<UniqueFd> silent;
    for (int peer = 0; peer < 12; ++peer) silent.push_back(connectTo(observer.address()));
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Both ends of each connection live in this process, so the peers' own 12 are subtracted. If
    // the observer held all 12, the count would have grown by 24, leaving 12, and the check would
    // fail.
    EXPECT_LE(openDescriptors() - before - silent.size(), 8u) << "connections the observer holds open";

    EXPECT_TRUE(platform::ShowSignal("/data", runtime.path().string()).post("show"));
    ASSERT_TRUE(receive(1)) << "the post waits behind the silent peers until they are cut off";
    EXPECT_TRUE(cutOff(silent));
}

// Lowers the process's descriptor limit and takes every descriptor left under it, until destroyed.
class NoDescriptorLeft {
  public:
    NoDescriptorLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // The minimum never raises a limit that is already lower. With at most 256 numbers
        // allowed, filling the table takes few calls.
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &lowered);
        taken_.reserve(256);
        // dup hands out the lowest free number and fails once none is left under the limit, which
        // ends the loop.
        for (int spare; (spare = dup(STDERR_FILENO)) >= 0;) taken_.emplace_back(spare);
    }
    ~NoDescriptorLeft() {
        // The descriptors are released before the old limit returns, undoing the constructor in
        // reverse.
        taken_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

  private:
    rlimit saved_{};
    std::vector<UniqueFd> taken_;
};

// Counts the socket notices the main thread handles.
class SocketNotices : public QObject {
  public:
    size_t count = 0;
    // Installed on the application object, the filter sees events for every object in the main
    // thread. Returning false passes each one on, so the observer still gets its notices.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::SockAct) ++count;
        return false;
    }
};

TEST_F(ShowSignalTest, WithNoDescriptorLeftAcceptingPausesInsteadOfSpinning) {
    platform::ShowSignal observer("/data", runtime.path().string());
    ASSERT_TRUE(observer.observe([&](const std::string& message) { messages.push_back(message); }));
    // The connection is made and written before the descriptors run out, because the poster needs
    // one itself. It then waits in the socket's queue, as the observer accepts only once events
    // are processed.
    const UniqueFd poster = connectTo(observer.address());
    ASSERT_TRUE(poster && send(poster, "show\n"));
    SocketNotices notices;
    QCoreApplication::instance()->installEventFilter(&notices);
    {
        const NoDescriptorLeft exhausted;
        // A connection that can't be accepted keeps the listening socket readable. A notifier left
        // switched on would fire in about each of the 50 rounds, far above the limit of 5 checked
        // below.
        for (int round = 0; round < 50; ++round) QCoreApplication::processEvents();
    }
    // Removed before the wait below, so the notices of the successful accept aren't counted.
    QCoreApplication::instance()->removeEventFilter(&notices);
    EXPECT_LT(notices.count, 5u) << "the connection that cannot be taken kept waking the main thread";
    ASSERT_TRUE(receive(1)) << "taken once descriptors are free again";
}

TEST_F(ShowSignalTest, TheObserverListensAgainAfterACopyTookTheSocketAndEnded) {
    platform::ShowSignal observer("/data", runtime.path().string());
    ASSERT_TRUE(observer.observe([&](const std::string& message) { messages.push_back(message); }));
    {
        // The copy uses the same folder and data path, hence the same address, and takes it over
        // from the first observer. When the block ends, nobody listens there, although the first
        // observer still exists.
        platform::ShowSignal copy("/data", runtime.path().string());
        ASSERT_TRUE(copy.observe([](const std::string&) {}));
    }
    const platform::ShowSignal poster("/data", runtime.path().string());
    EXPECT_FALSE(poster.post("show")) << "control: the copy that ended left its socket behind";
    // No callback is passed again; the one given to observe must still receive the message posted
    // next.
    ASSERT_TRUE(observer.listenAgain());
    EXPECT_TRUE(poster.post("show"));
    ASSERT_TRUE(receive(1));
}

// Connects to `address` as `uid` from a child process and sends `message`; the child's exit status.
int postAs(uid_t uid, const std::string& address, const std::string& message) {
    // The exit codes tell the failing step: 2 for the user change, 3 for the connection, 4 for the
    // send. The child leaves through _exit so that it doesn't run destructors that belong to the
    // parent, such as the one of the temporary folder.
    const pid_t child = fork();
    if (child == 0) {
        if (setuid(uid) != 0) _exit(2);
        const UniqueFd connection = connectTo(address);
        if (!connection) _exit(3);
        if (!send(connection, message + "\n")) _exit(4);
        _exit(0);
    }
    int status = 0;
    // The parent runs no events while it waits. The child can still finish, because the kernel
    // queues its connection and buffers the short message until the observer reads it.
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
    // Sent second and by the observer's own user, this message shows that delivery works under the
    // loosened modes.
    EXPECT_EQ(postAs(getuid(), observer.address(), "control"), 0);
    ASSERT_TRUE(receive(1));
    // A further pass gives a late "show" the chance to arrive, so its absence below isn't just a
    // matter of timing.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(messages, std::vector<std::string>{"control"});
}

}  // namespace
}  // namespace ovra
