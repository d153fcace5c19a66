/*
 * Signs in through the real form against a local account service and checks the texts, the page
 * and the captcha after success, refusal and failure. The usual order is fixed: showCaptcha()
 * loads a captcha, answer() asks the service for its solution, fill() types the form and submit()
 * presses the button. A captcha's life is tested by moving the fixture's clock, and a late answer
 * by blocking the window's queue. Further tests replace the service with one that sends malformed
 * captchas, give the user awkward display names, and let a plugin's connect request wait for the
 * sign-in.
 */
#include <future>

#include <QKeySequence>
#include <QTest>

#include "bridge/BridgeFiles.hpp"
#include "tests/account/SignedIn.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/ui/UiTesting.hpp"

namespace ovra {
namespace {

using test::waitUntil;

using namespace std::chrono_literals;

// Starts each test signed out on the login page with no captcha loaded, so the submit button is
// still disabled.
class SignInPage : public test::WindowTest {
  public:
    void SetUp() override {
        open();
        portal->navigate("login");
    }

    // Types into the widgets as a user would, replacing what they held; nothing is sent until
    // submit().
    void fill(const std::string& email, const std::string& password, const std::string& answer) {
        type(portal->emailField, email);
        type(portal->passwordField, password);
        type(portal->captchaField, answer);
    }
    // Looks the solution up by the id of the captcha on screen, so it needs a finished
    // showCaptcha(). Keep the result if it is needed after a sign-in attempt, because the id
    // changes then.
    std::string answer() const { return service.captchaAnswer(portal->captchaID); }
    QString notice() const { return portal->loginNotice->text(); }
    void submit() { press(portal->loginSubmit); }
};

TEST_F(SignInPage, SignsInWithTheAnswerOfTheCaptchaOnScreen) {
    EXPECT_EQ(portal->page, "login");
    EXPECT_EQ(portal->loginSubmit->text(), QStringLiteral("登录 Ovra   →"));
    EXPECT_FALSE(portal->loginSubmit->isEnabled()) << "no captcha yet";
    ASSERT_TRUE(showCaptcha());
    EXPECT_TRUE(portal->loginSubmit->isEnabled());
    EXPECT_FALSE(portal->captchaImage->pixmap().isNull());
    EXPECT_FALSE(portal->captchaPlaceholder->isVisible());

    fill(service.email(), service.password(), answer());
    submit();
    // Waits for both conditions, since the page and footer checked below are set by the end of the
    // operation and not by the account alone.
    ASSERT_TRUE(waitUntil([&] { return !portal->busy && account->signedIn(); }));
    EXPECT_EQ(footer(), QStringLiteral("已登录 ") + QString::fromStdString(service.email()));
    EXPECT_EQ(portal->page, "history");
    EXPECT_TRUE(account->remember) << "the stay-signed-in box starts on";
    EXPECT_EQ(portal->accountButton->text(), QStringLiteral("演示用户"));

    // With a user signed in, the same page shows the account in place of the form; "切换账号" brings
    // the form back under another button title.
    portal->navigate("login");
    EXPECT_TRUE(showsLabel(QStringLiteral("我的账号")));
    EXPECT_TRUE(showsLabel(QStringLiteral("100.00 积分")));
    ASSERT_TRUE(click(QStringLiteral("切换账号")));
    EXPECT_EQ(portal->loginSubmit->text(), QStringLiteral("切换账号登录"));
    EXPECT_TRUE(button(QStringLiteral("退出当前账号")));
}

TEST_F(SignInPage, AFailedSignInEmptiesThePasswordKeepsTheAnswerAndLoadsANewCaptcha) {
    ASSERT_TRUE(showCaptcha());
    // Remembered now, because the failed attempt replaces the id on screen.
    const std::string used = portal->captchaID;
    const std::string answered = answer();
    fill(service.email(), "wrong password", answered);
    submit();
    // Read before the event loop runs again: the text changes and the password is emptied at the
    // press itself, not when the service answers.
    EXPECT_EQ(notice(), QStringLiteral("正在登录…"));
    EXPECT_TRUE(portal->passwordField->text().isEmpty());
    ASSERT_TRUE(idle());
    EXPECT_FALSE(account->signedIn());
    EXPECT_EQ(notice(), QStringLiteral("邮箱或密码错误"));
    EXPECT_EQ(footer(), QStringLiteral("邮箱或密码错误"));
    EXPECT_EQ(portal->captchaField->text().toStdString(), answered);
    EXPECT_EQ(portal->page, "login");
    // The new captcha is loaded apart from the sign-in, so the window can be idle before it has
    // arrived.
    ASSERT_TRUE(waitUntil([&] { return !portal->captchaID.empty(); }));
    EXPECT_NE(portal->captchaID, used) << "a captcha is used once";
}

// A form with something missing, and whether the page itself refuses it or passes it on to the
// service.
struct Incomplete {
    const char* name;
    std::string email;
    std::string password;
    bool refused;  // with the form's own text, before the service is asked
};

class IncompleteForm : public SignInPage, public testing::WithParamInterface<Incomplete> {};

TEST_P(IncompleteForm, OnlyAnEmailOfSpacesCountsAsEmpty) {
    ASSERT_TRUE(showCaptcha());
    const std::string answered = answer();
    fill(GetParam().email, GetParam().password, answered);
    submit();
    ASSERT_TRUE(idle());
    if (GetParam().refused) {
        EXPECT_EQ(notice(), QStringLiteral("请填写邮箱、密码和图形验证码。"));
        // The service still knows the solution for the id on screen, so neither the captcha nor
        // the id has changed.
        EXPECT_EQ(answer(), answered) << "the captcha was not spent";
    } else {
        EXPECT_EQ(notice(), QStringLiteral("邮箱或密码错误")) << "the service judged it";
    }
}

// An email is judged without its surrounding blanks, a password as typed: three spaces count as a
// password and reach the service, which rejects them.
INSTANTIATE_TEST_SUITE_P(Fields, IncompleteForm,
                         testing::Values(Incomplete{"EmailOfSpaces", "  \t ", "secret", true},
                                         Incomplete{"EmptyPassword", "demo@ovra.test", "", true},
                                         Incomplete{"PasswordOfSpaces", "demo@ovra.test", "   ", false}),
                         [](const testing::TestParamInfo<Incomplete>& tested) { return tested.param.name; });

// How far the clock moves between loading a captcha and submitting it.
struct Age {
    const char* name;
    std::chrono::seconds age;
    bool expired;
};

class CaptchaLife : public SignInPage, public testing::WithParamInterface<Age> {};

TEST_P(CaptchaLife, ACaptchaExpiresAfter300Seconds) {
    ASSERT_TRUE(showCaptcha());
    const std::string shown = portal->captchaID;
    fill(service.email(), service.password(), answer());
    // The window reads its time from this variable, so the captcha ages at once without a real
    // wait.
    now += GetParam().age;
    submit();
    if (GetParam().expired) {
        EXPECT_EQ(notice(), QStringLiteral("验证码已过期，请填写新验证码。"));
        // The refusal comes before an operation starts, so there is no sign-in to wait for.
        EXPECT_FALSE(portal->busy);
        ASSERT_TRUE(waitUntil([&] { return !portal->captchaID.empty(); }));
        EXPECT_NE(portal->captchaID, shown);
        // The service gives up a captcha once it is used; that the old id still has a solution
        // shows the sign-in was not sent.
        EXPECT_FALSE(service.captchaAnswer(shown).empty()) << "the service was not asked to sign in";
        EXPECT_FALSE(account->signedIn());
    } else {
        ASSERT_TRUE(waitUntil([&] { return !portal->busy && account->signedIn(); }));
    }
}

// The limit itself counts as expired: 299 seconds still signs in, 300 does not.
INSTANTIATE_TEST_SUITE_P(Ages, CaptchaLife,
                         testing::Values(Age{"At299Seconds", 299s, false}, Age{"At300Seconds", 300s, true}),
                         [](const testing::TestParamInfo<Age>& tested) { return tested.param.name; });

TEST_F(SignInPage, ACaptchaThatArrivesAfterThePageWasLeftChangesNothing) {
    // Hold the window's queue so the captcha answer arrives only after the page changed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Occupies the queue, so the captcha request made next has to wait behind it.
    portal->queue.async([released] { released.wait(); });
    portal->loadCaptcha();
    ASSERT_TRUE(portal->captchaLoading);
    portal->navigate("settings");
    // Released after the page change, which puts the answer behind it for certain.
    release.set_value();
    std::atomic<bool> drained = false;
    // Queued after the captcha request, so once this has run the request is over too.
    portal->queue.async([&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return drained.load(); }));
    // The queue being empty is not enough: a result handed to the window's thread still needs the
    // event loop to be delivered.
    QTest::qWait(50);
    EXPECT_TRUE(portal->captchaID.empty()) << "the late answer was dropped";
    EXPECT_EQ(portal->page, "settings");

    portal->navigate("login");
    // Leaving the page also ended the loading state; if it stayed set, the page would seem to wait
    // for the dropped answer.
    EXPECT_FALSE(portal->captchaLoading);
    EXPECT_EQ(portal->captchaPlaceholder->text(), QStringLiteral("正在加载验证码…"));
    ASSERT_TRUE(showCaptcha()) << "a new request is made";
}

// An account service whose captcha answer is `reply`.
struct BadCaptcha {
    const char* name;
    Json reply;
    QString notice;
};

// Runs the login page against a server that gives the row's reply to a captcha request.
class CaptchaAnswer : public SignInPage, public testing::WithParamInterface<BadCaptcha> {
  public:
    // The order matters: the route is in place before the server starts, and the account is
    // replaced before SignInPage::SetUp() hands it to the window.
    void SetUp() override {
        server.server().Get("/api/auth/captcha", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(GetParam().reply.dump(), "application/json");
        });
        server.start();
        account = test::localAccount(server.url(""), (home.path() / "other-account").string());
        SignInPage::SetUp();
    }
    test::HttpServer server;
};

TEST_P(CaptchaAnswer, AnAnswerOfTheWrongShapeShowsTheFailure) {
    portal->loadCaptcha();
    // Waits for the end of loading and not with showCaptcha(), which also wants an id and would
    // run into its time limit here.
    ASSERT_TRUE(waitUntil([&] { return !portal->captchaLoading; }));
    EXPECT_EQ(notice(), GetParam().notice);
    EXPECT_EQ(portal->captchaPlaceholder->text(), QStringLiteral("加载失败，请点换一张"));
    EXPECT_TRUE(portal->captchaPlaceholder->isVisible());
    EXPECT_TRUE(portal->captchaID.empty());
    EXPECT_FALSE(portal->loginSubmit->isEnabled());
}

std::string base64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

// The zeros are added by count because a literal converted to a string would end at the first one.
const std::string jpeg = "\xff\xd8\xff\xe0" + std::string(60, '\0');
// Begins as a PNG does but has no image behind it, so it passes a look at the first bytes and
// fails in the decoder.
const std::string pngHeaderOnly = "\x89PNG\r\n\x1a\n" + std::string(40, '\x01');

// Both the label and the bytes must be PNG: JPEG bytes fail under either label with the same text.
// A file that merely starts like a PNG gets further and fails with the preview text. An id that is
// a number is treated like a missing one.
INSTANTIATE_TEST_SUITE_P(
    Replies, CaptchaAnswer,
    testing::Values(
        BadCaptcha{"NotAPng",
                   {{"captchaId", "c1"}, {"image", "data:image/png;base64," + base64(jpeg)}},
                   QStringLiteral("二维码或验证码格式无效")},
        BadCaptcha{"JpegLabel",
                   {{"captchaId", "c1"}, {"image", "data:image/jpeg;base64," + base64(jpeg)}},
                   QStringLiteral("二维码或验证码格式无效")},
        BadCaptcha{"PngThatDoesNotDecode",
                   {{"captchaId", "c1"}, {"image", "data:image/png;base64," + base64(pngHeaderOnly)}},
                   QStringLiteral("图片格式或尺寸不可预览")},
        BadCaptcha{"NoId", {{"image", "data:image/png;base64,"}}, QStringLiteral("验证码响应不完整，请重试")},
        BadCaptcha{
            "NumericId", {{"captchaId", 7}, {"image", ""}}, QStringLiteral("验证码响应不完整，请重试")},
        BadCaptcha{"ImageNotText",
                   {{"captchaId", "c1"}, {"image", Json::array()}},
                   QStringLiteral("二维码或验证码格式无效")}),
    [](const testing::TestParamInfo<BadCaptcha>& tested) { return tested.param.name; });

TEST_F(SignInPage, ADisplayNameOfTenThousandCharactersIsCutToItsLabel) {
    ASSERT_TRUE(signIn());
    QString name;
    for (int i = 0; i < 10000; ++i) name += QChar(0x540d);  // 名
    // Written straight into the signed-in user, since the service's own name is short; the page
    // picks it up when it is opened next.
    account->user->operator[]("display_name") = name.toStdString();
    portal->navigate("login");
    ASSERT_TRUE(showsLabel(QStringLiteral("我的账号")));

    QLabel* shown = nullptr;
    for (QLabel* candidate : portal->body->findChildren<QLabel*>())
        if (candidate->text().startsWith(QChar(0x540d))) shown = candidate;
    ASSERT_TRUE(shown);
    // The cut is marked by an ellipsis, and the text with it must still fit the label's width.
    EXPECT_TRUE(shown->text().endsWith(QChar(0x2026)));
    EXPECT_LE(QFontMetrics(shown->font()).horizontalAdvance(shown->text()), shown->width());
    // Fixed positions show that the long name moved neither its own label nor the button below.
    EXPECT_EQ(shown->geometry(), QRect(32, 143, 730, 40));
    EXPECT_TRUE(portal->accountButton->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(test::shownToolTip(portal->accountButton),
              QString::fromStdString(service.email()) + QStringLiteral(" · 100.00 积分"));
    EXPECT_EQ(button(QStringLiteral("退出登录"))->geometry(), QRect(275, 430, 220, 38));
}

// The service's text is shown as written: no markup in tool tips, no keyboard shortcut from an "&".
TEST_F(SignInPage, ADisplayNameThatLooksLikeMarkupIsShownAsWritten) {
    ASSERT_TRUE(signIn());
    const QString name = QStringLiteral("<b>A&B</b>");
    account->user->operator[]("display_name") = name.toStdString();
    portal->navigate("login");
    // A bare "&" before the B would be read as a shortcut, so the button's text has to escape it.
    EXPECT_TRUE(QKeySequence::mnemonic(portal->accountButton->text()).isEmpty());
    QLabel* shown = nullptr;
    for (QLabel* candidate : portal->body->findChildren<QLabel*>())
        if (candidate->text() == name) shown = candidate;
    ASSERT_TRUE(shown);
    // Compares what a reader sees: a tip passed on as markup would come back as "A&B" without its
    // tags.
    EXPECT_EQ(test::shownToolTip(shown), name);
}

TEST_F(SignInPage, ThePluginsConnectRequestWaitsForTheSignInAndIsApproved) {
    portal->navigate("manage");
    writeConnectRequest();
    // Picks up the request file written above; with nobody signed in it stays pending and the
    // window turns to the login page.
    companion->poll(false, false, std::nullopt);
    ASSERT_TRUE(companion->pending());
    EXPECT_EQ(portal->page, "login");
    EXPECT_TRUE(portal->loginSubmit);
    EXPECT_EQ(footer(), QStringLiteral("请先登录 Ovra，插件会自动连接当前账号。"));

    ASSERT_TRUE(signIn());
    // The approval is a step of its own after the sign-in, so it needs its own wait.
    ASSERT_TRUE(waitUntil([&] { return !companion->pending() && !portal->busy; }));
    EXPECT_EQ(text(readBridge("modern-companion-status.json").value_or(Json()), "state"), "approved");
    EXPECT_EQ(footer(), QStringLiteral("Photoshop 插件已连接当前账号。"));
    EXPECT_EQ(portal->page, "login") << "the connection replaces the way to the works page";
}

}  // namespace
}  // namespace ovra
