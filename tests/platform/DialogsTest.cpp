#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include "platform/Dialogs.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Runs `answer` on the first modal dialog of type T once it is shown, as a person would answer it.
template <class T>
void answerWhenShown(std::function<void(T&)> answer) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, answer] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        answer(*dialog);
    });
    poll->start(20);
}

// Return on a confirmation keeps things as they are: the question comes before what cannot be undone.
TEST(Dialogs, ReturnOnAConfirmationChoosesTheSafeButton) {
    const platform::Dialogs dialogs = platform::systemDialogs();
    QString defaultTitle;
    answerWhenShown<QMessageBox>([&](QMessageBox& box) {
        defaultTitle = box.defaultButton() ? box.defaultButton()->text() : QString();
        QTest::keyClick(&box, Qt::Key_Return);
    });
    EXPECT_FALSE(dialogs.confirm("已确认这笔充值的最终结果？", "结束恢复不会退款。", "已核查，结束恢复",
                                 "保留并继续查询"));
    EXPECT_EQ(defaultTitle, QStringLiteral("保留并继续查询"));

    // The control: the other button still confirms.
    answerWhenShown<QMessageBox>([](QMessageBox& box) {
        for (QAbstractButton* button : box.buttons())
            if (button->text() == QStringLiteral("已核查，结束恢复")) button->click();
    });
    EXPECT_TRUE(dialogs.confirm("已确认这笔充值的最终结果？", "结束恢复不会退款。", "已核查，结束恢复",
                                "保留并继续查询"));
}

// What the service said is shown as it said it, also when it looks like markup.
TEST(Dialogs, AnAlertShowsItsTextAsWritten) {
    const std::string informative = "<b>余额</b> & <a href='x'>链接</a>";
    QStringList shown;
    answerWhenShown<QMessageBox>([&](QMessageBox& box) {
        for (QLabel* label : box.findChildren<QLabel*>()) {
            QTextDocument document;
            if (Qt::mightBeRichText(label->text()) && label->textFormat() != Qt::PlainText)
                document.setHtml(label->text());
            else
                document.setPlainText(label->text());
            shown << document.toPlainText();
        }
        box.accept();
    });
    platform::systemDialogs().alert("Ovra 插件助手", informative);
    EXPECT_TRUE(shown.contains(QString::fromStdString(informative))) << shown.join('|').toStdString();
}

struct SavedName {
    const char* name;
    const char* suggested;
    const char* typed;
    const char* chosen;
};

class SavePanel : public testing::TestWithParam<SavedName> {};

// The panel lists the suggested type and gives a name typed without an extension the type's one.
TEST_P(SavePanel, NamesTheFileWithItsType) {
    test::TemporaryHome home;
    QString filter;
    answerWhenShown<QFileDialog>([&](QFileDialog& panel) {
        filter = panel.selectedNameFilter();
        panel.selectFile(QString::fromUtf8(GetParam().typed));
        static_cast<QDialog&>(panel).accept();
    });
    const std::optional<std::string> chosen =
        platform::systemDialogs().chooseSaveLocation(GetParam().suggested);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(fs::path(*chosen).filename().string(), GetParam().chosen);
    EXPECT_TRUE(filter.contains(QStringLiteral("*.") +
                                fs::path(GetParam().suggested).extension().string().substr(1).c_str()))
        << filter.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Names, SavePanel,
    testing::Values(SavedName{"PictureWithoutExtension", "Ovra-work-1.png", "picture", "picture.png"},
                    SavedName{"PsdWithoutExtension", "Ovra-work-3.psd", "layers", "layers.psd"},
                    SavedName{"NameWithItsExtension", "Ovra-work-1.png", "picture.png", "picture.png"}),
    [](const testing::TestParamInfo<SavedName>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace ovra
