#include <atomic>
#include <future>

#include <httplib.h>

#include "bridge/BridgeFiles.hpp"
#include "tests/ui/UiTesting.hpp"

namespace ovra {
namespace {

using test::waitUntil;

// The window's guard around slow operations, seen through the pages.
class WorkGuard : public test::WindowTest {
  public:
    ~WorkGuard() override {
        if (!letGoDone) released.set_value();
    }

    // An operation that runs until `letGo`.
    void holdBusy() {
        auto held = released.get_future().share();
        portal->work(
            QStringLiteral("正在处理…"), [held] { held.wait(); }, [this] { ++completions; });
        ASSERT_TRUE(portal->busy);
    }
    void letGo() {
        letGoDone = true;
        released.set_value();
        ASSERT_TRUE(idle());
    }
    void connectRequest() {
        writeConnectRequest();
        companion->poll(portal->busy, account->signedIn(), account->gatewayTag());
    }
    std::string bridgeState() const {
        return text(readBridge("modern-companion-status.json").value_or(Json()), "state");
    }

    std::promise<void> released;
    bool letGoDone = false;
    int completions = 0;
};

TEST_F(WorkGuard, WhileAnOperationRunsPagesStayAndASecondOperationIsRefused) {
    open();
    holdBusy();
    EXPECT_EQ(footer(), QStringLiteral("正在处理…"));
    const std::int64_t epoch = portal->epoch;
    EXPECT_FALSE(button(QStringLiteral("设置"))->isEnabled()) << "the page buttons wait too";
    portal->navigate("settings");
    companion->onNavigate("wallet");  // the plug-in asking for a page
    EXPECT_EQ(portal->page, "manage");
    EXPECT_EQ(portal->epoch, epoch);
    EXPECT_EQ(footer(), QStringLiteral("正在处理…"));

    std::atomic<bool> ran = false;
    bool completed = false;
    portal->work(
        QStringLiteral("第二个操作"), [&ran] { ran = true; }, [&completed] { completed = true; });
    EXPECT_EQ(footer(), QStringLiteral("当前操作正在进行，请稍候再试。"));

    letGo();
    EXPECT_EQ(completions, 1) << "the first operation finished undisturbed";
    EXPECT_FALSE(ran);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(button(QStringLiteral("设置"))->isEnabled());
}

TEST_F(WorkGuard, AControlDisabledBeforeAnOperationIsDisabledAfterIt) {
    open();
    portal->navigate("login");
    QAbstractButton* another = button(QStringLiteral("换一张"));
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
    portal->queue.async([aheadDone] { aheadDone.wait(); });
    portal->loadCaptcha();
    holdBusy();
    ahead.set_value();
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
    ASSERT_EQ(portal->history.size(), 1u);
    httplib::Client client(service.origin());
    ASSERT_EQ(client.Post("/demo/sessions/expire")->status, 200);

    connectRequest();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(portal->history.empty());
    EXPECT_EQ(portal->page, "login");
    ASSERT_TRUE(portal->loginNotice && portal->loginSubmit);
    EXPECT_FALSE(footer().isEmpty());
    EXPECT_EQ(portal->loginNotice->text(), footer());
    EXPECT_EQ(portal->accountButton->text(), QStringLiteral("账号 / 登录"));
    EXPECT_EQ(bridgeState(), "error");
}

}  // namespace
}  // namespace ovra
