#include <cstdlib>
#include <set>

#include <QApplication>
#include <QMenu>
#include <QTest>

#include "tests/ui/UiTesting.hpp"
#include "tests/ui/WindowPlaces.hpp"

namespace ovra {
namespace {

using test::waitUntil;

class Keyboard : public test::WindowTest {
  public:
    void SetUp() override { open(); }

    bool activate(QWidget* target) {
        target->activateWindow();
        return QTest::qWaitForWindowActive(target);
    }
};

TEST_F(Keyboard, ReturnInAnyFieldSubmitsTheSignInForm) {
    portal->navigate("login");
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(showCaptcha());
    type(portal->emailField, service.email());
    type(portal->passwordField, service.password());
    type(portal->captchaField, service.captchaAnswer(portal->captchaID));
    QTest::keyClick(portal->passwordField, Qt::Key_Return);
    EXPECT_EQ(footer(), QStringLiteral("正在登录…"));
    ASSERT_TRUE(waitUntil([&] { return !portal->busy && account->signedIn(); }));
    EXPECT_EQ(portal->page, "history");
}

TEST_F(Keyboard, ReturnOnAnIncompleteFormSaysWhatIsMissing) {
    portal->navigate("login");
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(showCaptcha());
    type(portal->emailField, service.email());
    QTest::keyClick(portal->emailField, Qt::Key_Return);
    EXPECT_FALSE(portal->busy);
    EXPECT_EQ(portal->loginNotice->text(), QStringLiteral("请填写邮箱、密码和图形验证码。"));
}

// Return presses a sheet's primary button, or "关闭" where it has none; Escape closes it.
TEST_F(Keyboard, ReturnPressesTheSheetsDefaultAndEscapeClosesIt) {
    ASSERT_TRUE(signIn());
    portal->navigate("wallet");
    portal->loadBilling();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(click(QStringLiteral("微信充值")));
    ASSERT_TRUE(waitUntil([] { return test::openSheet() != nullptr; }));
    ASSERT_TRUE(idle());
    QWidget* payment = test::openSheet();
    ASSERT_TRUE(activate(payment));
    QTest::keyClick(payment, Qt::Key_Return);
    EXPECT_EQ(footer(), QStringLiteral("正在查询原订单…")) << "the primary button's query";
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("订单状态：pending"));
    QPointer<QWidget> shown(payment);
    QTest::keyClick(payment, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shown || !shown->isVisible(); }));

    portal->showSupport();
    ASSERT_TRUE(waitUntil([] { return test::openSheet() != nullptr; }));
    QPointer<QWidget> support(test::openSheet());
    ASSERT_TRUE(activate(support));
    QTest::keyClick(support, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !support || !support->isVisible(); })) << "its default is 关闭";
}

// Reading order: in the main window the sidebar from top to bottom, then the page; on a page or a sheet,
// lines from top to bottom and a line from left to right (controls whose tops lie within 12 points share a
// line).
bool readsBefore(const QRect& earlier, const QRect& later, bool sidebar) {
    const bool earlierInSidebar = sidebar && earlier.left() < 196;
    const bool laterInSidebar = sidebar && later.left() < 196;
    if (earlierInSidebar != laterInSidebar) return earlierInSidebar;
    if (std::abs(earlier.top() - later.top()) <= 12) return earlier.left() < later.left();
    return earlier.top() < later.top();
}

QString nameOf(const QWidget* widget) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    return widget->accessibleName().isEmpty() ? QString::fromUtf8(widget->metaObject()->className())
                                              : widget->accessibleName();
}

class TabWalk : public testing::TestWithParam<std::string> {};

// Tab reaches every usable control of the page or sheet once, in reading order, and the focused control looks
// different from itself without the focus.
TEST_P(TabWalk, VisitsEveryControlInReadingOrderWithTheFocusShown) {
    test::UiWorld world;
    world.open();
    QWidget* sheet = test::bringTo(world, GetParam());
    // A menu is walked with the arrow keys: the first entry that can be used, then the next.
    if (auto* menu = qobject_cast<QMenu*>(sheet)) {
        std::vector<QAction*> usable;
        for (QAction* entry : menu->actions())
            if (entry->isEnabled() && !entry->isSeparator()) usable.push_back(entry);
        ASSERT_GE(usable.size(), 2u);
        QTest::keyClick(menu, Qt::Key_Down);
        EXPECT_EQ(menu->activeAction(), usable[0]);
        QTest::keyClick(menu, Qt::Key_Down);
        EXPECT_EQ(menu->activeAction(), usable[1]);
        return;
    }
    QWidget* target = sheet ? sheet : world.window.get();
    target->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(target));

    std::set<QWidget*> usable;
    for (QWidget* candidate : target->findChildren<QWidget*>())
        if (candidate->isVisibleTo(target) && candidate->isEnabled() &&
            (candidate->focusPolicy() & Qt::TabFocus) && candidate->window() == target)
            usable.insert(candidate);
    // While an operation runs every control waits for it, and Tab has nowhere to go.
    if (world.portal->busy) {
        EXPECT_TRUE(usable.empty());
        return;
    }
    ASSERT_FALSE(usable.empty());

    if (QWidget* focused = target->focusWidget()) focused->clearFocus();
    std::vector<QWidget*> visited;
    QImage previousFocused;
    for (size_t step = 0; step < usable.size(); ++step) {
        QWidget* receiver = QApplication::focusWidget();
        QTest::keyClick(receiver ? receiver : target, Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused) << "step " << step;
        QTest::qWait(20);
        const QImage shown = focused->grab().toImage();
        if (!visited.empty()) {
            QWidget* left = visited.back();
            EXPECT_NE(left->grab().toImage(), previousFocused)
                << nameOf(left).toStdString() << " looks the same with and without the focus";
        }
        visited.push_back(focused);
        previousFocused = shown;
    }
    EXPECT_EQ(std::set<QWidget*>(visited.begin(), visited.end()), usable) << "each control once";
    for (size_t index = 1; index < visited.size(); ++index) {
        const QRect before(visited[index - 1]->mapTo(target, QPoint(0, 0)), visited[index - 1]->size());
        const QRect after(visited[index]->mapTo(target, QPoint(0, 0)), visited[index]->size());
        EXPECT_TRUE(readsBefore(before, after, sheet == nullptr))
            << nameOf(visited[index - 1]).toStdString() << " before " << nameOf(visited[index]).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Places, TabWalk, testing::ValuesIn(test::windowPlaceNames()), test::placeTestName);

}  // namespace
}  // namespace ovra
