/*
 * Checks what a screen reader would be told about the window, through Qt's accessibility tree. The
 * parameterized test opens each named place and walks the tree from the window, and from the sheet
 * if there is one, sorting the nodes that need a name into named and unnamed. A separate test pins
 * the exact names and roles of the captcha picture and its field.
 */
#include <string>
#include <vector>

#include <QAccessible>
#include <QLabel>

#include "tests/ui/UiTesting.hpp"
#include "tests/ui/WindowPlaces.hpp"

namespace ovra {
namespace {

// What a person can use or must read to use the window: controls, and pictures, which say what they show.
bool needsName(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::ProgressBar:
        case QAccessible::Table:
        case QAccessible::List:
        case QAccessible::Link:
        case QAccessible::Graphic:
            return true;
        // Other roles, such as plain text and containers, are not required to have a name, but
        // walk() still visits their children.
        default:
            return false;
    }
}

// Collects the failures instead of stopping at the first, so one run lists them all.
struct Found {
    std::vector<std::string> unnamed;
    int named = 0;
};

void walk(QAccessibleInterface* node, Found& found) {
    // An invisible node ends the walk for its whole subtree, so controls on hidden pages are not
    // reported.
    if (!node || !node->isValid() || node->state().invisible) return;
    if (needsName(node->role())) {
        // A name made only of spaces counts as missing.
        if (node->text(QAccessible::Name).trimmed().isEmpty()) {
            const QObject* object = node->object();
            // Names the widget class and the role number, as in "QPushButton role 43"; an
            // interface without an object shows "?".
            found.unnamed.push_back(std::string(object ? object->metaObject()->className() : "?") + " role " +
                                    std::to_string(node->role()));
        } else {
            ++found.named;
        }
    }
    for (int index = 0; index < node->childCount(); ++index) walk(node->child(index), found);
}

class AccessibilityTree : public testing::TestWithParam<std::string> {};

// A screen reader finds a name for every control and picture of the page or sheet, its own drawn ones included.
TEST_P(AccessibilityTree, NamesEveryControlAndPicture) {
    test::UiWorld world;
    world.open();
    // Null when the place is a page of the window itself rather than a sheet.
    QWidget* sheet = test::bringTo(world, GetParam());
    Found found;
    walk(QAccessible::queryAccessibleInterface(world.window.get()), found);
    if (sheet) walk(QAccessible::queryAccessibleInterface(sheet), found);
    // Without this, a tree that came out empty would pass, having nothing unnamed in it.
    EXPECT_GT(found.named, 5);
    EXPECT_TRUE(found.unnamed.empty()) << testing::PrintToString(found.unnamed);
}

INSTANTIATE_TEST_SUITE_P(Places, AccessibilityTree, testing::ValuesIn(test::windowPlaceNames()), test::placeTestName);

TEST(AccessibilityOf, TheCaptchaSaysItIsACaptcha) {
    test::UiWorld world;
    world.open();
    world.portal->navigate("login");
    // The picture must have arrived before its name and role can be checked.
    ASSERT_TRUE(world.showCaptcha());
    QAccessibleInterface* picture = QAccessible::queryAccessibleInterface(world.portal->captchaImage.data());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->role(), QAccessible::Graphic);
    EXPECT_EQ(picture->text(QAccessible::Name), QStringLiteral("图形验证码图片"));
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(world.portal->captchaField.data());
    // The field's name lacks the picture's last two characters, so a listener can tell the two
    // apart.
    EXPECT_EQ(field->text(QAccessible::Name), QStringLiteral("图形验证码"));
    EXPECT_EQ(field->role(), QAccessible::EditableText);
}

}  // namespace
}  // namespace ovra
