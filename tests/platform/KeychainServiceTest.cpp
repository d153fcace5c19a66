// The keychain client against a small fake Secret Service on a private session bus, one row per case: the
// fake's items and behaviour, the calls a child process makes (the probe, or the installed assistant's
// background pass), and what the child answers, asks and leaves behind.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include "account/KeychainSession.hpp"
#include "tests/platform/FakeSecretService.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using Behaviour = test::FakeSecretService::Behaviour;
using Answer = Behaviour::Answer;

// What stands on the bus in place of a Secret Service.
enum class Bus { fake, noService, noBus };
// What happens while a question is shown.
enum class Meanwhile { nothing, childTerminated, serviceQuits, busEnds };
// Which process uses the keychain.
enum class Program { probe, backgroundPass };

// An item the fake holds before the child starts. All seeds of a row get the same attributes, so
// two seeds are duplicates to the client.
struct Seed {
    const char* secret;
    bool locked = false;
};

// Rows fill the fields by position and may stop early once the remaining ones have defaults. A new
// field therefore belongs at the end, with a default, or the existing rows shift.
struct KeychainCase {
    const char* name;
    std::vector<Seed> items;
    Behaviour behaviour;
    std::vector<std::string> arguments;
    // The child's lines on standard output.
    std::string answers;
    // The calls that ask the user something, in order: "Unlock N", "CreateCollection", "Prompt", "Dismiss".
    std::vector<std::string> questions;
    // The secrets the service holds afterwards, in path order.
    std::vector<std::string> left;
    // A text the child's log must hold.
    std::string logged = {};
    // Without the fake, questions and left are not compared.
    Bus bus = Bus::fake;
    // Takes effect through the fake's onQuestion, so it needs a row with the fake in which a
    // prompt is shown.
    Meanwhile meanwhile = Meanwhile::nothing;
    // For the background pass the exit code is checked in place of answers.
    Program program = Program::probe;
};

// Lets a row state just the fields that differ from the default behaviour. The parameter is a
// plain function pointer, so the lambdas in the rows cannot capture anything.
Behaviour with(void (*change)(Behaviour&)) {
    Behaviour behaviour;
    change(behaviour);
    return behaviour;
}

// Serves twice in its row: as the error the fake gives and as the text the child's log must hold.
const char* const deniedError = "org.freedesktop.DBus.Error.AccessDenied";

// The expected questions follow from the fake's rules. In the row that deletes two items, one of
// them locked, "Unlock 1" leads to the first Prompt, and each of the two deletions asks once more,
// which makes three. A newly made collection is already open, so its "Unlock 1" brings no Prompt.
// In the row with duplicates every second search is reversed, yet both writes must land on the
// item with the lower path, leaving "newer" and "two".
const KeychainCase cases[] = {
    {"AnUnlockedItemIsReadReplacedInPlaceAndDeleted",
     {{"first"}},
     {},
     {"read", "write:second", "read", "delete", "read", "delete"},
     "read ok first\nwrite ok\nread ok second\ndelete ok\nread notFound\ndelete notFound\n",
     {},
     {}},
    {"WithoutADefaultCollectionOneIsMadeThroughItsQuestionAndTheItemSaved",
     {},
     with([](Behaviour& b) { b.defaultCollection = false; }),
     {"write:kept", "read"},
     "write ok\nread ok kept\n",
     {"CreateCollection", "Prompt", "Unlock 1"},
     {"kept"}},
    {"ALockedDefaultCollectionIsUnlockedOnceThroughItsQuestion",
     {},
     with([](Behaviour& b) { b.collectionLocked = true; }),
     {"write:kept"},
     "write ok\n",
     {"Unlock 1", "Prompt"},
     {"kept"}},
    {"AnUnlockedMatchIsTakenBeforeALockedOneWithoutAQuestion",
     {{"locked copy", true}, {"open copy"}},
     {},
     {"read", "write:new"},
     "read ok open copy\nwrite ok\n",
     {},
     {"locked copy", "new"}},
    {"OnlyLockedMatchesOneIsUnlockedAndItsAnswerTrusted",
     {{"first", true}, {"second", true}},
     {},
     {"read"},
     "read ok first\n",
     {"Unlock 1", "Prompt"},
     {"first", "second"}},
    {"ADismissedQuestionUnlocksNothing",
     {{"kept", true}},
     with([](Behaviour& b) { b.answer = Answer::dismiss; }),
     {"read"},
     "read failed\n",
     {"Unlock 1", "Prompt"},
     {"kept"}},
    {"DuplicatesAreReadWhereTheyWereWrittenWhateverTheServicesOrder",
     {{"one"}, {"two"}},
     with([](Behaviour& b) { b.alternateOrder = true; }),
     {"write:new", "read", "write:newer", "read"},
     "write ok\nread ok new\nwrite ok\nread ok newer\n",
     {},
     {"newer", "two"}},
    {"DeletingRemovesEveryMatchLockedOnesToo",
     {{"one"}, {"two", true}},
     with([](Behaviour& b) { b.deleteAsks = true; }),
     {"delete", "read"},
     "delete ok\nread notFound\n",
     {"Unlock 1", "Prompt", "Prompt", "Prompt"},
     {}},
    {"AnItemDeletedBetweenSearchAndReadIsNotFound",
     {{"gone"}},
     with([](Behaviour& b) { b.deleteAfterSearch = true; }),
     {"read"},
     "read notFound\n",
     {},
     {}},
    {"ARefusalIsLoggedWithItsDBusErrorName",
     {{"kept"}},
     with([](Behaviour& b) { b.readError = deniedError; }),
     {"read"},
     "read failed\n",
     {},
     {"kept"},
     deniedError},
    {"AnUnansweredQuestionIsWithdrawnAtItsTimeLimit",
     {{"kept", true}},
     with([](Behaviour& b) { b.answer = Answer::never; }),
     {"--limit", "300", "read"},
     "read failed\n",
     {"Unlock 1", "Prompt", "Dismiss"},
     {"kept"}},
    {"QuittingWithdrawsAQuestionTheMainThreadWaitsFor",
     {{"kept", true}},
     with([](Behaviour& b) { b.answer = Answer::never; }),
     {"read"},
     "read failed\n",
     {"Unlock 1", "Prompt", "Dismiss"},
     {"kept"},
     {},
     Bus::fake,
     Meanwhile::childTerminated},
    {"QuittingWithdrawsAQuestionAWorkerWaitsFor",
     {{"kept", true}},
     with([](Behaviour& b) { b.answer = Answer::never; }),
     {"--worker", "read"},
     "read failed\n",
     {"Unlock 1", "Prompt", "Dismiss"},
     {"kept"},
     {},
     Bus::fake,
     Meanwhile::childTerminated},
    {"AWorkerThreadHearsTheAnswer",
     {{"kept", true}},
     {},
     {"--worker", "read"},
     "read ok kept\n",
     {"Unlock 1", "Prompt"},
     {"kept"}},
    {"AServiceThatQuitsEndsTheWait",
     {{"kept", true}},
     with([](Behaviour& b) { b.answer = Answer::never; }),
     {"read"},
     "read failed\n",
     {"Unlock 1", "Prompt"},
     {"kept"},
     {},
     Bus::fake,
     Meanwhile::serviceQuits},
    {"ABusThatEndsEndsTheWait",
     {{"kept", true}},
     with([](Behaviour& b) { b.answer = Answer::never; }),
     {"read"},
     "read failed\n",
     {"Unlock 1", "Prompt"},
     {"kept"},
     {},
     Bus::fake,
     Meanwhile::busEnds},
    // What the background pass must avoid: Qt's session bus resumes delivering signals through the first
    // application object, so once that one is gone the caller never hears the answer (the work was done).
    {"AnApplicationObjectPerCallNeverHearsALaterAnswer",
     {{"{\"schema\":2}"}},
     with([](Behaviour& b) { b.deleteAsks = true; }),
     {"--application-per-call", "--limit", "1000", "read", "delete"},
     "read ok {\"schema\":2}\ndelete failed\n",
     {"Prompt", "Dismiss"},
     {}},
    {"TheBackgroundPassDeletesAnInvalidRecordThroughAQuestion",
     {{"{\"schema\":2}"}},
     with([](Behaviour& b) { b.deleteAsks = true; }),
     {"--background"},
     "",
     {"Prompt"},
     {},
     {},
     Bus::fake,
     Meanwhile::nothing,
     Program::backgroundPass},
    {"WithoutASecretServiceClearingSucceedsAndSavingFails",
     {},
     {},
     {"session-clear", "session-save:x", "session-read", "delete"},
     "session-clear ok\nsession-save 无法保存安全登录信息\nsession-read 无法读取安全登录信息，请重新登录\n"
     "delete unavailable\n",
     {},
     {},
     {},
     Bus::noService},
    {"WithoutASessionBusClearingSucceedsAndSavingFails",
     {},
     {},
     {"session-clear", "session-save:x"},
     "session-clear ok\nsession-save 无法保存安全登录信息\n",
     {},
     {},
     {},
     Bus::noBus},
};

// GoogleTest finds this by argument-dependent lookup; otherwise it would print the row as raw
// bytes in its messages.
void PrintTo(const KeychainCase& row, std::ostream* out) {
    *out << row.name;
}

// Spins the event loop until `done` holds or a generous limit passes (it only catches a fault).
bool spinUntil(const std::function<bool()>& done) {
    // The fake answers from this thread's event loop, so a blocking wait for the child would leave
    // the child's calls unanswered and both would hang.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Asks once more, so a condition that became true just as the time ran out still counts.
    return done();
}

// A private session bus of its own, without any service to start, listening in `folder`.
class PrivateBus {
  public:
    // Writes the configuration, starts the daemon and takes the first line it prints as the bus
    // address. If the daemon cannot start or exits before printing, the wait ends as well and the
    // address stays empty, which the test checks for.
    explicit PrivateBus(const fs::path& folder) {
        std::string configuration = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        // Only the first "@" is replaced, so the text before the listen element must not contain
        // another. With "unix:dir=" the daemon picks a socket name inside the folder itself.
        configuration.replace(configuration.find('@'), 1, folder.string());
        test::writeFile(folder / "bus.conf", configuration);
        daemon_.setProgram("dbus-daemon");
        // With --nofork the daemon remains the process that daemon_ holds, so end can kill it. The
        // 1 is the descriptor the address is printed to, standard output.
        daemon_.setArguments({"--nofork", "--print-address=1",
                              QString::fromStdString("--config-file=" + (folder / "bus.conf").string())});
        daemon_.start();
        spinUntil([&] { return daemon_.canReadLine() || daemon_.state() == QProcess::NotRunning; });
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    // In a busEnds row the daemon has been ended before; a second end finds no running process and
    // does nothing.
    ~PrivateBus() { end(); }

    const QString& address() const { return address_; }
    void end() {
        daemon_.kill();
        daemon_.waitForFinished();
    }

  private:
    QProcess daemon_;
    QString address_;
};

class KeychainService : public testing::TestWithParam<KeychainCase> {
  protected:
    // QProcess and the D-Bus connection need an application object, of which a process may have
    // only one, so an existing one is kept. It refers to argc and argv for its whole life, which
    // is why they are static here.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "secret_service_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    // The installed assistant in the temporary home, whose background pass is the child.
    QString installedAssistant() const {
        const fs::path installed = home.path() / "Applications" / fs::path(OVRA_ASSISTANT_BUNDLE).filename();
        // fs::copy does not create missing parent folders.
        fs::create_directories(installed.parent_path());
        fs::copy(OVRA_ASSISTANT_BUNDLE, installed, fs::copy_options::recursive);
        return QString::fromStdString((installed / "Contents/MacOS/OvraAssistant").string());
    }

    test::TemporaryHome home;
    test::TemporaryFolder busFolder;
};

// The callbacks hold references to child, service and bus. The service is declared last and so is
// destroyed first, while the other two still exist.
TEST_P(KeychainService, AnswersAsksAndLeaves) {
    const KeychainCase& row = GetParam();
    PrivateBus bus(busFolder.path());
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";

    QProcess child;
    Behaviour behaviour = row.behaviour;
    std::unique_ptr<test::FakeSecretService> service;
    // The callback has to be set before the fake takes its behaviour. The process id is read only
    // when a question is shown, and by then the child is running.
    if (row.meanwhile == Meanwhile::childTerminated)
        behaviour.onQuestion = [&] { kill(static_cast<pid_t>(child.processId()), SIGTERM); };
    // service is still empty at this point; the reference is followed only once a question is
    // shown, after the pointer has been filled.
    if (row.meanwhile == Meanwhile::serviceQuits) behaviour.onQuestion = [&] { service->leave(); };
    if (row.meanwhile == Meanwhile::busEnds) behaviour.onQuestion = [&] { bus.end(); };
    if (row.bus == Bus::fake) {
        service = std::make_unique<test::FakeSecretService>(bus.address(), behaviour);
        const test::FakeSecretService::Attributes attributes{{"service", KeychainSession::defaultService},
                                                             {"account", "account"}};
        // Seeds are added to a new fake in row order, so they get the paths ending in 1, 2 and so
        // on, and left lists them in that order.
        for (const Seed& seed : row.items) service->add(attributes, seed.secret, seed.locked);
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // For noBus the address names a socket that does not exist. For noService the real bus is
    // given, but nothing owns the service's name on it.
    environment.insert(
        "DBUS_SESSION_BUS_ADDRESS",
        row.bus == Bus::noBus ? "unix:path=" + QString::fromStdString(busFolder / "none") : bus.address());
    // The children's own leaks are not what these cases look at.
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    child.setProcessEnvironment(environment);
    QStringList arguments;
    for (const std::string& argument : row.arguments) arguments << QString::fromStdString(argument);
    // The child starts after the fake has taken its name, so even its first call finds the
    // service.
    child.start(row.program == Program::probe ? QStringLiteral(OVRA_KEYCHAIN_PROBE) : installedAssistant(),
                arguments);
    const bool ended = spinUntil([&] { return child.state() == QProcess::NotRunning; });
    // A child that hangs is killed and its log read before the assertion below, so that the
    // failure message can show the log.
    if (!ended) child.kill();
    child.waitForFinished();
    const std::string log = child.readAllStandardError().toStdString();
    ASSERT_TRUE(ended) << "the child still waits\n" << log;

    if (row.program == Program::probe) {
        // The output is compared as one text, so the order of the lines and any extra line count
        // too.
        EXPECT_EQ(child.readAllStandardOutput().toStdString(), row.answers) << log;
    } else {
        EXPECT_EQ(child.exitCode(), 0) << log;
    }
    if (!row.logged.empty()) {
        EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    }
    if (!service) return;
    std::vector<std::string> questions;
    // Other calls, such as SearchItems or OpenSession, are left out: a row fixes what the user is
    // asked, not how often the client searches.
    for (const std::string& call : service->calls())
        if (call.starts_with("Unlock") || call == "CreateCollection" || call == "Prompt" || call == "Dismiss")
            questions.push_back(call);
    EXPECT_EQ(questions, row.questions) << log;
    std::vector<std::string> left;
    // The map is sorted by path, so a secret replaced in place keeps its position while a newly
    // created item gets a new one.
    for (const auto& [path, item] : service->items()) left.push_back(item.secret.toStdString());
    EXPECT_EQ(left, row.left) << log;
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits, without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, KeychainService, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<KeychainCase>& shown) { return shown.param.name; });

}  // namespace
}  // namespace ovra
