/*
 * Blocks an operation of the window on purpose and checks what the pages allow meanwhile and what
 * they look like afterwards. `holdBusy` hands `portal->work` a function that waits on the promise
 * `released`, and `letGo` fulfils that promise and waits for the portal to settle, so whatever a
 * test does between the two calls meets a busy window. The later tests end a session, at the
 * service or through the plug-in's sign-out, and check that the account's works, wallet and page
 * are gone. One of them also checks from which thread the stored session was cleared.
 */
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "account/SessionStore.hpp"
#include "bridge/BridgeFiles.hpp"
#include "tests/ui/UiTesting.hpp"

namespace ovra {
namespace {

using test::waitUntil;

// The window's guard around slow operations, seen through the pages.
class WorkGuard : public test::WindowTest {
  public:
    ~WorkGuard() override {
        // A test that stops at a failed assertion before `letGo` leaves the operation waiting.
        // This body runs before the base fixture is torn down, so the wait ends first. Fulfilling
        // a promise twice throws, hence the flag.
        if (!letGoDone) released.set_value();
    }

    // An operation that runs until `letGo`.
    void holdBusy() {
        // The future is shared so that the lambda holding it can be copied. A promise gives out
        // its future just once, so a second `holdBusy` in the same test needs a new promise.
        auto held = released.get_future().share();
        portal->work(
            QStringLiteral("正在处理…"), [held] { held.wait(); }, [this] { ++completions; });
        ASSERT_TRUE(portal->busy);
    }
    void letGo() {
        // Set before the promise is fulfilled, so the destructor does not fulfil it again.
        letGoDone = true;
        released.set_value();
        ASSERT_TRUE(idle());
    }
    // Files a connect request and has the companion look at it at once, with the portal's present
    // busy state, sign-in and gateway tag.
    void connectRequest() {
        writeConnectRequest();
        companion->poll(portal->busy, portal->accountState.signedIn, portal->accountState.gatewayTag);
    }
    std::string bridgeState() const {
        return text(readBridge("modern-companion-status.json").value_or(Json()), "state");
    }

    std::promise<void> released;
    bool letGoDone = false;
    // Raised by the completion callback of the held operation, so 1 means that it ended exactly
    // once.
    int completions = 0;
};

TEST_F(WorkGuard, WhileAnOperationRunsPagesStayAndASecondOperationIsRefused) {
    open();
    holdBusy();
    EXPECT_EQ(footer(), QStringLiteral("正在处理…"));
    // Kept to show that neither attempt below started a page change: a page that was left and
    // built again could carry the same name but not the same epoch.
    const std::int64_t epoch = portal->epoch;
    EXPECT_FALSE(button(QStringLiteral("设置"))->isEnabled()) << "the page buttons wait too";
    portal->navigate("settings");
    companion->onNavigate("wallet");  // the plug-in asking for a page
    EXPECT_EQ(portal->page, "manage");
    EXPECT_EQ(portal->epoch, epoch);
    EXPECT_EQ(footer(), QStringLiteral("正在处理…"));

    // Atomic because the work function runs on another thread; `holdBusy` could not return
    // otherwise while its own function waits.
    std::atomic<bool> ran = false;
    bool completed = false;
    portal->work(
        QStringLiteral("第二个操作"), [&ran] { ran = true; }, [&completed] { completed = true; });
    // The refusal takes the place of the running operation's text in the footer.
    EXPECT_EQ(footer(), QStringLiteral("当前操作正在进行，请稍候再试。"));

    letGo();
    // Checked only after the release: a second operation that had been queued instead of refused
    // would have run by now.
    EXPECT_EQ(completions, 1) << "the first operation finished undisturbed";
    EXPECT_FALSE(ran);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(button(QStringLiteral("设置"))->isEnabled());
}

TEST_F(WorkGuard, AControlDisabledBeforeAnOperationIsDisabledAfterIt) {
    open();
    portal->navigate("login");
    QAbstractButton* another = button(QStringLiteral("换一张"));
    // One control is enabled and one disabled before the operation. The guard disables both and
    // has to give each its own state back, not enable everything.
    ASSERT_TRUE(another && another->isEnabled());
    ASSERT_FALSE(portal->loginSubmit->isEnabled()) << "no captcha yet";

    holdBusy();
    EXPECT_FALSE(another->isEnabled());
    EXPECT_FALSE(portal->loginSubmit->isEnabled());
    letGo();
    EXPECT_TRUE(another->isEnabled());
    EXPECT_FALSE(portal->loginSubmit->isEnabled());

    // Control: a submit button that was enabled comes back enabled.
    ASSERT_TRUE(showCaptcha());
    ASSERT_TRUE(portal->loginSubmit->isEnabled());
    // The first promise is spent, so the second hold gets a new one. The flag goes back too, or
    // the destructor would leave this hold waiting if the test stopped early.
    released = {};
    letGoDone = false;
    holdBusy();
    EXPECT_FALSE(portal->loginSubmit->isEnabled());
    letGo();
    EXPECT_TRUE(portal->loginSubmit->isEnabled());
}

TEST_F(WorkGuard, ACaptchaThatArrivesDuringAnOperationEnablesSubmitWhenItEnds) {
    open();
    portal->navigate("login");
    // The captcha request waits in the queue behind another task; the operation starts meanwhile.
    std::promise<void> ahead;
    std::shared_future<void> aheadDone = ahead.get_future().share();
    // This task blocks the queue, so the captcha request behind it cannot be answered before
    // `holdBusy` has made the window busy. Only then is `ahead` fulfilled.
    portal->queue.async([aheadDone] { aheadDone.wait(); });
    portal->loadCaptcha();
    holdBusy();
    ahead.set_value();
    // Waits for the captcha's id and not for `idle()`, because the held operation keeps the portal
    // busy until `letGo`.
    ASSERT_TRUE(waitUntil([&] { return !portal->captchaID.empty(); }));
    EXPECT_FALSE(portal->loginSubmit->isEnabled()) << "held while the operation runs";
    letGo();
    EXPECT_TRUE(portal->loginSubmit->isEnabled());
}

TEST_F(WorkGuard, AnEndedSessionBringsTheSignInPageWithTheServicesText) {
    open();
    ASSERT_TRUE(signIn());
    portal->navigate("manage");
    portal->history.append(Json::array({{{"id", "work-1"}, {"kind", "image"}}}));
    // Makes sure there is a work to lose; the check for an empty history further down would
    // otherwise prove nothing.
    ASSERT_EQ(portal->history.size(), 1u);
    httplib::Client client(service.origin());
    // The session is ended by a client of the test's own, past the portal. The connect request
    // that follows brings the news to the window.
    ASSERT_EQ(client.Post("/demo/sessions/expire")->status, 200);

    connectRequest();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(portal->history.empty());
    EXPECT_EQ(portal->page, "login");
    ASSERT_TRUE(portal->loginNotice && portal->loginSubmit);
    EXPECT_FALSE(footer().isEmpty());
    // Compared with the footer and not with a fixed text, so the wording stays the service's own.
    EXPECT_EQ(portal->loginNotice->text(), footer());
    EXPECT_EQ(portal->accountButton->text(), QStringLiteral("账号 / 登录"));
    EXPECT_EQ(bridgeState(), "error");
}

// A keychain that notes which threads ask it to forget the session; it keeps nothing.
class WatchedSession : public SessionStore {
  public:
    // Shared between the test and the store: the store itself is moved into the account, so the
    // test keeps this part to read afterwards. The mutex is needed because `clear` may run on
    // another thread than the test.
    struct Clears {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    };

    explicit WatchedSession(std::shared_ptr<Clears> clears) : clears_(std::move(clears)) {}

    std::optional<std::string> read() override { return std::nullopt; }
    void save(const std::string&) override {}
    void clear() override {
        std::lock_guard lock(clears_->mutex);
        clears_->threads.push_back(std::this_thread::get_id());
    }

  private:
    std::shared_ptr<Clears> clears_;
};

// The keychain may take its time (a locked keyring asks the user): an ended session is forgotten on the
// operations' thread, never on the window's.
TEST_F(WorkGuard, AnEndedSessionIsForgottenOffTheWindowsThread) {
    auto clears = std::make_shared<WatchedSession::Clears>();
    AccountSetup accountSetup;
    accountSetup.store = std::make_unique<WatchedSession>(clears);
    accountSetup.privateRoot = (home.path() / "account").string();
    accountSetup.endpoint = service.origin();
    // Replaced before `open` and the sign-in, so both meet the account with the watched store.
    account = std::make_unique<Account>(std::move(accountSetup));
    open();
    ASSERT_TRUE(signIn());
    httplib::Client client(service.origin());
    ASSERT_EQ(client.Post("/demo/sessions/expire")->status, 200);
    connectRequest();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(account->signedIn());
    std::lock_guard lock(clears->mutex);
    // Checked first, because the loop below would also pass over an empty list. The test body runs
    // on the window's thread, so its own id is the one that must not turn up.
    ASSERT_FALSE(clears->threads.empty());
    for (const std::thread::id thread : clears->threads) EXPECT_NE(thread, std::this_thread::get_id());
}

// However the account ends (the plug-in signs out, the service ends the session) and whether or not the
// window is shown, the next look at the works or the recharge page shows nothing of it.
struct SignOut {
    const char* name;
    // Takes the fixture as an argument because the parameter is made before any fixture exists.
    std::function<void(WorkGuard&)> happen;
};

class SignOuts : public WorkGuard, public testing::WithParamInterface<SignOut> {};

TEST_P(SignOuts, LeaveNothingOfTheAccountOnTheHiddenWindowsPages) {
    open();
    ASSERT_TRUE(signIn());
    portal->navigate("history");
    // Works and wallet are both filled by hand, so that finding them empty later shows they were
    // cleared.
    portal->history.append(Json::array({{{"id", "work-1"}, {"kind", "image"}}}));
    portal->wallet = Json{{"orders", Json::array({{{"id", "order-1"}}})}};
    window->hide();
    GetParam().happen(*this);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(portal->history.empty());
    EXPECT_EQ(portal->wallet, Json::object());
    EXPECT_EQ(portal->page, "login") << "the works page is not what the tray reopens";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SignOuts,
    testing::Values(SignOut{"ThePluginSignsOut", [](WorkGuard& world) { world.companion->onLogout(); }},
                    SignOut{"TheServiceEndsTheSession",
                            [](WorkGuard& world) {
                                httplib::Client client(world.service.origin());
                                // A failed assertion here leaves only this lambda: the connect
                                // request is skipped, and the test goes on to its own checks.
                                ASSERT_EQ(client.Post("/demo/sessions/expire")->status, 200);
                                world.connectRequest();
                            }}),
    [](const testing::TestParamInfo<SignOut>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace ovra
