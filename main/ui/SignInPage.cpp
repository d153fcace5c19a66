/*
 * Builds the sign-in form and the page of a signed-in account, and runs the captcha, login and
 * logout requests. A captcha is fetched on the window's queue and its answer is applied on the
 * main thread, where `captchaID`, `captchaLoading` and `captchaLoadedAt` together decide whether
 * the form can be sent. Submitting passes the fields and the captcha's id to the account client;
 * success continues with a waiting companion request or the history page, and failure loads a new
 * captcha.
 */
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QTimer>

#include "Core/AssistantError.hpp"
#include "account/Account.hpp"
#include "account/Works.hpp"
#include "bridge/Companion.hpp"
#include "ui/MainThread.hpp"
#include "ui/PortalWindow.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

constexpr auto captchaLife = 300s;
// Marks that no captcha has arrived. It has to be compared before any subtraction, since the
// distance from the earliest time point to now overflows the clock's duration.
const auto noCaptchaYet = std::chrono::system_clock::time_point::min();

// What the captcha task hands back to the main thread: the picture and its id, or the error.
struct CaptchaAnswer {
    std::string id;
    platform::Picture picture;
    std::exception_ptr error;
};

// Runs on the queue's thread, so each exception is caught and carried back as a value. `id` is
// empty whenever `error` is set, even if the picture was what failed.
CaptchaAnswer fetchCaptcha(Account& account) {
    CaptchaAnswer answer;
    try {
        const Json reply = account.captcha();
        answer.id = text(reply, "captchaId");
        if (answer.id.empty()) throw AssistantError("验证码响应不完整，请重试");
        answer.picture = image(inlinePNG(text(reply, "image")));
    } catch (...) {
        answer.id.clear();
        answer.error = std::current_exception();
    }
    return answer;
}

QPixmap pixmapOf(const platform::Picture& picture) {
    // This QImage only refers to the picture's bytes, at four per pixel; the copy gives the pixmap
    // data that doesn't depend on `picture`.
    const QImage view(picture.rgba.data(), picture.width, picture.height, picture.width * 4,
                      QImage::Format_RGBA8888);
    return QPixmap::fromImage(view.copy());
}

// One line of `text`, cut with an ellipsis where it does not fit the label: a name of any length keeps the
// page's layout.
void setElidedText(QLabel* target, const QString& text) {
    target->setWordWrap(false);
    // Measured with the label's present font and width, so both must be set before the call. The
    // full text goes into the tooltip, except above 200 characters, where the tooltip stays empty.
    target->setText(QFontMetrics(target->font()).elidedText(text, Qt::ElideRight, target->width()));
    setPlainToolTip(target, text.size() > 200 ? QString() : text);
}

}  // namespace

// Starts the form over with no captcha, so an id left from an earlier visit can't be submitted
// with the new fields.
void PortalWindow::login() {
    page = "login";
    captchaID.clear();
    captchaLoading = false;
    captchaLoadedAt = noCaptchaYet;
    clear(QStringLiteral("欢迎回来"), QStringLiteral("登录，让灵感接着发生。"));
    QPointer<PortalWindow> self(this);

    QWidget* side = panelView(body, QRect(30, 131, 250, 407));
    imageView(side, brandImage(), QRect(60, 32, 130, 130), QStringLiteral("Ovra"));
    label(side, QStringLiteral("让灵感\n落进每一层"), QRect(26, 190, 210, 90), 26, true);
    label(side, QStringLiteral("从一张图，到更多可能。\n把时间留给更好的设计。"), QRect(26, 308, 210, 65), 13,
          false, Theme::muted());

    label(body, QStringLiteral("邮箱地址"), QRect(316, 131, 440, 23), 13, false, Theme::muted());
    emailField = makeInput(body, QRect(316, 163, 450, 37), QStringLiteral("你的邮箱"), false,
                           QStringLiteral("邮箱地址"));
    label(body, QStringLiteral("密码"), QRect(316, 215, 440, 24), 13, false, Theme::muted());
    passwordField =
        makeInput(body, QRect(316, 248, 450, 37), QStringLiteral("请输入密码"), true, QStringLiteral("密码"));
    label(body, QStringLiteral("图形验证码"), QRect(316, 301, 440, 24), 13, false, Theme::muted());
    captchaField = makeInput(body, QRect(316, 335, 230, 37), QStringLiteral("输入右侧验证码"), false,
                             QStringLiteral("图形验证码"));
    captchaImage = imageView(body, QPixmap(), QRect(564, 328, 200, 52), QStringLiteral("图形验证码图片"));
    captchaImage->setAccessibleDescription(QStringLiteral("请把图中的字符填入图形验证码"));
    captchaImage->setStyleSheet(QStringLiteral("background: white;"));
    captchaPlaceholder = label(body, QStringLiteral("正在加载验证码…"), QRect(570, 343, 190, 25), 13, false,
                               Theme::systemDarkGray());
    // Made before "换一张" beside it, so Tab reaches the row from its left end.
    remember = checkBox(body, QStringLiteral("保持登录（自动续期）"), QRect(316, 392, 320, 26), true,
                        Theme::muted());
    button(
        QStringLiteral("换一张"), QRect(641, 387, 123, 27), false,
        [self] {
            if (self) self->loadCaptcha();
        },
        body);
    // Return in any of the three fields submits the form, as its button does.
    for (QLineEdit* field : {emailField.data(), passwordField.data(), captchaField.data()})
        QObject::connect(field, &QLineEdit::returnPressed, this, [self] {
            if (self) self->submitLogin();
        });

    const bool signedIn = accountState.signedIn;
    loginSubmit = button(
        signedIn ? QStringLiteral("切换账号登录") : QStringLiteral("登录 Ovra   →"), QRect(316, 442, 450, 44),
        true,
        [self] {
            if (self) self->submitLogin();
        },
        body);
    // Stays disabled until loadCaptcha has brought an id and refreshLoginButton turns it on.
    loginSubmit->setEnabled(false);
    // Makes a click handler for one page of the site. The handler keeps the bare pointer `path`,
    // which holds because the callers pass string literals.
    const auto openPage = [self](const char* path) {
        return [self, path] {
            if (self && self->setup.dialogs.openURL)
                self->setup.dialogs.openURL(self->setup.webOrigin + path);
        };
    };
    button(QStringLiteral("注册账号"), QRect(316, 504, 140, 32), false, openPage("/register"), body);
    button(QStringLiteral("忘记密码"), QRect(470, 504, 140, 32), false, openPage("/forgot"), body);
    if (signedIn)
        button(
            QStringLiteral("退出当前账号"), QRect(624, 504, 142, 32), false,
            [self] {
                if (self) self->logout();
            },
            body);
    loginNotice = label(body, QString(), QRect(316, 552, 450, 63), 13, false, Theme::systemRed());

    // The fetch starts from the event loop, after the form is complete. In testing mode it isn't
    // started here, so the form has no captcha until loadCaptcha is called.
    if (!setup.testing)
        QTimer::singleShot(0, this, [self] {
            if (self) self->loadCaptcha();
        });
}

void PortalWindow::refreshLoginButton() {
    if (loginSubmit) loginSubmit->setEnabled(!busy && !captchaLoading && !captchaID.empty());
}

void PortalWindow::loadCaptcha() {
    // One fetch at a time; further presses are ignored until the answer has been handled.
    if (captchaLoading) return;
    // The delayed first call may come after the form was replaced by another page, and then there
    // is no picture to fill.
    if (!captchaImage || !body->isAncestorOf(captchaImage)) return;
    const std::int64_t started = epoch;
    captchaLoading = true;
    // The old id goes at once, which disables the login button while the next picture is on its
    // way.
    captchaID.clear();
    captchaImage->clear();
    if (captchaPlaceholder) {
        captchaPlaceholder->setText(QStringLiteral("正在加载验证码…"));
        captchaPlaceholder->show();
    }
    refreshLoginButton();

    // The window outlives its queue's tasks (the queue waits for them when it goes), so the task may post to
    // it.
    queue.async([this, started, client = &account] {
        // Shared, so that copying the posted task doesn't copy the picture.
        auto answer = std::make_shared<CaptchaAnswer>(fetchCaptcha(*client));
        postToMainThread(this, [this, started, answer] {
            // An answer from an earlier epoch is dropped before it touches `captchaLoading` or the
            // id, which may by now belong to a newer fetch.
            if (epoch != started) return;
            captchaLoading = false;
            // On failure `captchaID` stays empty, so the login button remains disabled until
            // another fetch succeeds.
            if (answer->error) {
                if (captchaPlaceholder) captchaPlaceholder->setText(QStringLiteral("加载失败，请点换一张"));
                if (loginNotice) loginNotice->setText(describe(answer->error));
            } else {
                captchaID = answer->id;
                // The lifetime counts from the arrival of the picture, not from the request.
                captchaLoadedAt = setup.clock();
                if (captchaImage)
                    captchaImage->setPixmap(
                        sharpPicture(pixmapOf(answer->picture), captchaImage->size(), captchaImage));
                if (captchaPlaceholder) captchaPlaceholder->hide();
            }
            refreshLoginButton();
        });
    });
}

// Return in a field leads here even while the button is disabled, so the conditions of
// refreshLoginButton are tested again, each with its own message.
void PortalWindow::submitLogin() {
    const auto notice = [this](const QString& text) {
        if (loginNotice) loginNotice->setText(text);
    };
    if (busy) return notice(QStringLiteral("当前操作正在进行，请稍候再试。"));
    if (!emailField || !passwordField || !captchaField)
        return notice(QStringLiteral("请填写邮箱、密码和图形验证码。"));
    const QString email = emailField->text();
    const QString password = passwordField->text();
    const QString answer = captchaField->text();
    // Trimming serves only this test: the email and the captcha answer are sent as typed, and a
    // password made of spaces counts as filled in.
    if (email.trimmed().isEmpty() || password.isEmpty() || answer.trimmed().isEmpty())
        return notice(QStringLiteral("请填写邮箱、密码和图形验证码。"));
    if (captchaLoading || captchaID.empty())
        return notice(QStringLiteral("验证码尚未加载，请稍候或点击换一张。"));
    const auto now = setup.clock();
    // The marker is tested first to avoid the overflowing subtraction. A captcha is refused from
    // exactly 300 seconds on: 299 still pass, 300 do not.
    if (captchaLoadedAt == noCaptchaYet || now - captchaLoadedAt >= captchaLife) {
        notice(QStringLiteral("验证码已过期，请填写新验证码。"));
        return loadCaptcha();
    }
    const bool stay = remember && remember->isChecked();
    // The field is emptied before the request, which works on the copy taken above; after a
    // failure the password has to be typed again.
    passwordField->clear();
    notice(QStringLiteral("正在登录…"));

    QPointer<PortalWindow> self(this);
    // The request holds its own copies, the captcha's id included, because loadCaptcha clears the
    // member when it starts again.
    work(
        QStringLiteral("正在登录…"),
        [client = &account, email = email.toStdString(), password = password.toStdString(), id = captchaID,
         answer = answer.toStdString(), stay] { client->login(email, password, id, answer, stay); },
        [self] {
            if (!self) return;
            self->say(QStringLiteral("已登录 ") + QString::fromStdString(self->accountState.email));
            // A companion request that was waiting for the sign-in is taken up now, with its user
            // code; otherwise the history page opens.
            if (const std::optional<Json>& request = self->companion.pending())
                self->connect(text(*request, "userCode"));
            else
                self->navigate("history");
        },
        [self](const std::exception_ptr& error) {
            if (!self) return;
            if (self->loginNotice) self->loginNotice->setText(describe(error));
            // A failed login is followed by a new captcha. Its fetch leaves the error in the
            // notice unless it fails as well.
            self->loadCaptcha();
        });
}

void PortalWindow::accountView() {
    page = "login";
    clear(QStringLiteral("我的账号"), QStringLiteral("已登录 Ovra，账号与官网、Photoshop 插件保持一致。"));
    QPointer<PortalWindow> self(this);
    const QString email = QString::fromStdString(accountState.email);
    // The label is made empty and filled afterwards, because the elision needs its final width.
    setElidedText(label(body, QString(), QRect(32, 143, 730, 40), 24, true), accountState.displayName);
    setElidedText(label(body, QString(), QRect(33, 199, 730, 28), 13, false, Theme::muted()), email);
    label(body, QString::asprintf("%.2f 积分", accountState.available), QRect(32, 258, 730, 53), 30, true);

    const auto go = [self](const char* key) {
        return [self, key] {
            if (self) self->navigate(key);
        };
    };
    button(QStringLiteral("查看生图记录"), QRect(32, 355, 220, 40), true, go("history"), body);
    button(QStringLiteral("积分充值"), QRect(275, 355, 220, 40), false, go("wallet"), body);
    button(
        QStringLiteral("切换账号"), QRect(32, 430, 220, 38), false,
        [self] {
            // Calls login() directly, since this page also goes by the key "login".
            if (self) self->login();
        },
        body);
    button(
        QStringLiteral("退出登录"), QRect(275, 430, 220, 38), false,
        [self] {
            if (self) self->logout();
        },
        body);
}

void PortalWindow::logout() {
    QPointer<PortalWindow> self(this);
    work(
        QStringLiteral("正在退出账号…"), [client = &account] { client->logout(); },
        [self] {
            if (!self) return;
            // Emptied once the logout has succeeded, so the works of the account just left don't
            // remain in the window.
            self->history.clear();
            self->navigate("login");
            self->say(QStringLiteral("已退出账号，作品仍保存在官网。"));
        });
}

}  // namespace ovra
