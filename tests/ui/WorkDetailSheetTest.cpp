/*
 * Tests the sheet that shows one finished work, driving the real window against the demo service
 * and checking notes, previews, footer messages and the files saved. The fixture signs in, loads
 * the history and opens a row; from there a test clicks buttons and waits for idle before it looks
 * at results. Bad or unusual answers are queued on the service for a given path, and must be
 * queued before the step that sends the request. Saves go to a folder in the temporary home
 * through a scripted save dialog. The last test checks the text description of a work without any
 * window.
 */
#include <filesystem>

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QPlainTextEdit>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Core/Digest.hpp"
#include "DemoImages.hpp"
#include "account/Works.hpp"
#include "tests/account/TestPictures.hpp"
#include "tests/ui/UiTesting.hpp"
#include "ui/WorkDetailSheet.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// Takes away, on this thread and every thread it starts, the capabilities that let root write into any
// folder; they come back when the object goes. Without them root meets file modes as everyone does.
class WithoutFileOverride {
  public:
    // Version 3 of the capability interface splits each set into two 32-bit words, hence the
    // arrays of two. The zeroed header means pid 0, the calling thread. If reading fails, nothing
    // is changed and active_ stays false.
    WithoutFileOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        // Only the effective set is lowered. The permitted set keeps the capabilities, which is
        // what allows the destructor to raise them again.
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // These three are numbers 1, 2 and 3, so all lie in the first word; together they clear
        // the bits 2 + 4 + 8 = 14.
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            lowered[0].effective &= ~(1u << capability);
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    // Restores only what was really lowered, and only for the calling thread, so the object must
    // end on the thread that made it. Threads started in between keep their lowered set.
    ~WithoutFileOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// Entries of a folder, hidden temporary files included.
std::vector<std::string> entriesOf(const fs::path& folder) {
    // The iterator's order is unspecified, so the tests compare the result only with an empty list
    // or a single name. It throws for a folder that does not exist.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// The helpers look the sheet up afresh on each call instead of keeping a pointer, so tests can
// close it and open another. Those that read from the sheet need one open, since they use sheet()
// without a null check.
class WorkDetailSheet : public test::WindowTest {
  protected:
    void SetUp() override { fs::create_directories(saved); }

    // Replaces the scripted save dialog before the window is built, because the window takes its
    // setup at opening.
    void openWorks() {
        PortalSetup settings = setup();
        // Records the suggested name even when the answer is a cancel. saveFolder is read at each
        // call, so a test can redirect saves after the window is open; an empty one means the user
        // cancelled.
        settings.dialogs.chooseSaveLocation = [this](const std::string& name) -> std::optional<std::string> {
            suggestions.push_back(name);
            if (!saveFolder) return std::nullopt;
            return (*saveFolder / name).string();
        };
        open(std::move(settings));
        ASSERT_TRUE(signIn());
        portal->navigate("history");
        portal->loadHistory(true);
        ASSERT_TRUE(idle());
    }

    QDialog* sheet() const {
        for (QDialog* candidate : window->findChildren<QDialog*>())
            if (candidate->isVisible()) return candidate;
        return nullptr;
    }

    // Opens the work on `row` of the first page and waits for its preview load to end.
    QDialog* openRow(int row) {
        // Rows count from zero, so row 4 is work-5 and row 0 is work-1. The result is null if no
        // sheet appears or the operations do not end in time.
        portal->recordClicked(row);
        if (!test::waitUntil([&] { return sheet() != nullptr; }) || !idle()) return nullptr;
        return sheet();
    }

    // The note is recognised by its exact place in the sheet, so a change of the sheet's layout
    // must be repeated here, and likewise in previewShown().
    QLabel* note() const {
        for (QLabel* candidate : sheet()->findChildren<QLabel*>())
            if (candidate->geometry() == QRect(25, 592, 530, 43)) return candidate;
        return nullptr;
    }

    // False both for a label without a picture and when no label has this geometry.
    bool previewShown() const {
        for (QLabel* candidate : sheet()->findChildren<QLabel*>())
            if (candidate->geometry() == QRect(23, 93, 530, 485)) return !candidate->pixmap().isNull();
        return false;
    }

    RetainedPopup* pictures() const { return sheet()->findChild<RetainedPopup*>(); }

    // Sets the index first, then runs the handler as a user's choice would, so the handler reads
    // the new index.
    void choosePicture(int index) {
        pictures()->setCurrentIndex(index);
        pictures()->handler();
    }

    // Asks the service for the list on each call, so its place relative to queued answers matters.
    // An unknown kind gives a null Json.
    Json artifactOf(const std::string& id, const std::string& kind) {
        for (const Json& artifact : account->artifacts(id))
            if (text(artifact, "kind") == kind) return artifact;
        return {};
    }

    // The order of these members matters: saveFolder is initialised from saved, which in turn
    // needs the home of the base class.
    fs::path saved = home.path() / "Saved";
    std::optional<fs::path> saveFolder = saved;
    std::vector<std::string> suggestions;
};

TEST_F(WorkDetailSheet, ImageWorkShowsEachChosenPictureSavesItAsPngAndCopiesThePrompt) {
    openWorks();
    ASSERT_NE(openRow(4), nullptr);  // work-5: three pictures, the first fetched through the service
    EXPECT_EQ(sheet()->windowTitle(), QStringLiteral("我的生图"));
    EXPECT_EQ(note()->text(), QStringLiteral("原图 48 × 32 · 可下载保存"));
    EXPECT_TRUE(previewShown());
    ASSERT_EQ(pictures()->count(), 3);
    EXPECT_EQ(pictures()->itemText(0), QStringLiteral("图片 1 / 3"));
    EXPECT_TRUE(showsLabel(QStringLiteral("已完成 · 4 积分")));
    EXPECT_EQ(sheet()->findChild<QPlainTextEdit*>()->toPlainText(),
              QStringLiteral("演示作品 5：黄昏海边的灯塔，胶片质感"));

    // The third picture is 80 × 48 while the first is 48 × 32, so the size of the written file
    // proves that the chosen picture was saved, not the one shown at first.
    choosePicture(2);
    ASSERT_TRUE(idle());
    EXPECT_EQ(note()->text(), QStringLiteral("原图 80 × 48 · 可下载保存"));
    ASSERT_TRUE(click(QStringLiteral("下载图片")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("文件已保存。"));
    EXPECT_EQ(suggestions, std::vector<std::string>{"Ovra-work-5.png"});
    // Naming the format makes Qt read the file as PNG whatever its suffix; anything else would
    // give an empty image and fail the size check.
    const QImage written(QString::fromStdString((saved / "Ovra-work-5.png").string()), "PNG");
    EXPECT_EQ(written.size(), QSize(80, 48));
    // A single entry also shows that no temporary file stayed behind.
    EXPECT_EQ(entriesOf(saved), std::vector<std::string>{"Ovra-work-5.png"});

    ASSERT_TRUE(click(QStringLiteral("复制提示词")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("演示作品 5：黄昏海边的灯塔，胶片质感"));
}

TEST_F(WorkDetailSheet, PictureChosenWhileAnotherLoadsIsTheOneShown) {
    openWorks();
    // Holds the first picture's request, so that the second choice surely falls within its load.
    service.holdNext("/api/reference-assets");
    portal->recordClicked(4);
    // openRow() cannot be used here: it waits for idle, which does not come while the request is
    // held.
    ASSERT_TRUE(test::waitUntil([&] { return service.holding() && sheet() != nullptr; }));
    choosePicture(2);
    EXPECT_EQ(footer(), QStringLiteral("当前操作正在进行，请稍候再试。"));
    service.release();
    ASSERT_TRUE(
        test::waitUntil([&] { return note()->text() == QStringLiteral("原图 80 × 48 · 可下载保存"); }));
    ASSERT_TRUE(idle());
    // Checked again after idle, because a late result of the first picture could still have
    // replaced the right note with its 48 × 32.
    EXPECT_EQ(note()->text(), QStringLiteral("原图 80 × 48 · 可下载保存"));
    EXPECT_TRUE(previewShown());
}

TEST_F(WorkDetailSheet, PsdWorkSavesItsVerifiedFilesAndExplainsWhatIsMissing) {
    openWorks();
    ASSERT_NE(openRow(2), nullptr);  // work-3
    EXPECT_EQ(sheet()->windowTitle(), QStringLiteral("可编辑 PSD"));
    EXPECT_EQ(note()->text(), QStringLiteral("原图 64 × 48 · 可下载保存"));
    EXPECT_EQ(pictures()->count(), 0);
    EXPECT_TRUE(button(QStringLiteral("下载图片"))->isEnabled());
    EXPECT_TRUE(button(QStringLiteral("下载 PSD"))->isEnabled());
    EXPECT_TRUE(sheet()->findChild<QPlainTextEdit*>()->toPlainText().startsWith(
        QStringLiteral("最终 PSD 合成预览，可下载后继续编辑。\n\n已完成")));

    ASSERT_TRUE(click(QStringLiteral("下载 PSD")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("文件已保存。"));
    const Json psd = artifactOf("work-3", "psd");
    // Compares the file with the digest the service lists for it, so the bytes on disk are the
    // whole artifact.
    EXPECT_EQ(sha256Hex(test::readFile(saved / "Ovra-work-3.psd")), text(psd, "sha256"));
    ASSERT_TRUE(click(QStringLiteral("下载图片")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(suggestions, (std::vector<std::string>{"Ovra-work-3.psd", "Ovra-work-3.png"}));
    EXPECT_EQ(imageDimensions(test::readFile(saved / "Ovra-work-3.png")).width, 64);
    sheet()->close();

    // A later answer whose PSD bytes do not match their digest leaves nothing where the old save was.
    fs::remove(saved / "Ovra-work-3.psd");
    ASSERT_NE(openRow(2), nullptr);
    // Queued once the sheet is open, for the fetch that the click makes. Status and content type
    // look right, so the digest is what has to reject the bytes.
    service.replyNext("/api/history/psd/work-3/artifacts/psd", 200, demo::gradientPSD(64, 48, 99),
                      "image/vnd.adobe.photoshop");
    ASSERT_TRUE(click(QStringLiteral("下载 PSD")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("文件未通过完整性检查，请重新下载"));
    // Only the PNG of the earlier save remains: neither the refused PSD nor a temporary file is
    // there.
    EXPECT_EQ(entriesOf(saved), std::vector<std::string>{"Ovra-work-3.png"});
    sheet()->close();

    // A preview whose bytes fail their digest once: the reason as the note, no picture, and the download
    // still offered, since it fetches and checks the file itself.
    std::string altered = account->preview(artifactOf("work-3", "preview"));
    // XOR with a nonzero mask always changes the byte but keeps the length, so the size still
    // matches and only the digest differs.
    altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x55);
    service.replyNext("/api/history/psd/work-3/artifacts/preview", 200, altered, "image/png");
    // Removed so that the file checked below can only come from the new download, which gets the
    // service's real answer because the altered one was used up by the preview.
    fs::remove(saved / "Ovra-work-3.png");
    ASSERT_NE(openRow(2), nullptr);
    EXPECT_EQ(note()->text(), QStringLiteral("文件未通过完整性检查，请重新下载"));
    EXPECT_FALSE(previewShown());
    EXPECT_TRUE(button(QStringLiteral("下载 PSD"))->isEnabled());
    ASSERT_TRUE(click(QStringLiteral("下载图片")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("文件已保存。"));
    EXPECT_EQ(imageDimensions(test::readFile(saved / "Ovra-work-3.png")).width, 64);
    sheet()->close();

    // No preview among the artifacts at all.
    service.replyNext("/api/history/psd/work-3/artifacts", 200, Json{{"artifacts", {psd}}}.dump());
    // The list now holds the PSD alone, so the image download has nothing to fetch and is
    // disabled, while the PSD stays available.
    ASSERT_NE(openRow(2), nullptr);
    EXPECT_EQ(note()->text(), QStringLiteral("预览暂不可用，可下载 PSD 后查看"));
    EXPECT_FALSE(button(QStringLiteral("下载图片"))->isEnabled());
    EXPECT_TRUE(button(QStringLiteral("下载 PSD"))->isEnabled());
}

TEST_F(WorkDetailSheet, APsdPreviewTooLargeToShowIsStillSavedWhole) {
    openWorks();
    // 48 megapixels: more than the window decodes, but a valid preview of the work.
    const std::string large = test::blackPNG(8000, 6000);
    Json preview = artifactOf("work-3", "preview");
    // Size and digest are rewritten to fit the large picture, so it passes the integrity check and
    // only its dimensions keep it from being shown.
    preview["bytes"] = large.size();
    preview["sha256"] = sha256Hex(large);
    // The arguments are evaluated before the answer is queued, so artifactOf() still reads the
    // service's own list here.
    service.replyNext("/api/history/psd/work-3/artifacts", 200,
                      Json{{"artifacts", {artifactOf("work-3", "psd"), preview}}}.dump());
    service.replyNext("/api/history/psd/work-3/artifacts/preview", 200, large, "image/png");
    ASSERT_NE(openRow(2), nullptr);
    EXPECT_FALSE(previewShown());
    EXPECT_NE(note()->text(), QStringLiteral("正在加载预览…"));

    // Queued a second time because one queued answer serves one request, and the download fetches
    // the file itself.
    service.replyNext("/api/history/psd/work-3/artifacts/preview", 200, large, "image/png");
    ASSERT_TRUE(click(QStringLiteral("下载图片")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("文件已保存。"));
    // Equal digests mean the original bytes were written, not a picture decoded and encoded again.
    EXPECT_EQ(sha256Hex(test::readFile(saved / "Ovra-work-3.png")), sha256Hex(large));
}

TEST_F(WorkDetailSheet, AFailedPreviewLoadSaysSoInsteadOfLoading) {
    openWorks();
    service.replyNext("/api/history/psd/work-3/artifacts", 500, R"({"detail":"服务暂时不可用"})");
    ASSERT_NE(openRow(2), nullptr);
    EXPECT_NE(note()->text(), QStringLiteral("正在加载预览…"));
    // The note is compared with the footer rather than a fixed text: both must give the same
    // reason.
    EXPECT_EQ(note()->text(), footer());
}

TEST_F(WorkDetailSheet, SaveIntoAFolderThatCannotBeWrittenLeavesNothingBehind) {
    const fs::path locked = home.path() / "Locked";
    fs::create_directories(locked);
    WithoutFileOverride lowered;  // before the window, so that its work queue inherits it
    openWorks();
    // Read and execute without write: entriesOf() can still list the folder, but no file can be
    // created in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    saveFolder = locked;
    // Covers both files of a PSD work and the picture of an image work.
    for (const auto& [row, title] :
         {std::pair{2, "下载 PSD"}, std::pair{2, "下载图片"}, std::pair{0, "下载图片"}}) {
        ASSERT_NE(openRow(row), nullptr);
        ASSERT_TRUE(click(QString::fromUtf8(title)));
        ASSERT_TRUE(idle());
        EXPECT_NE(footer(), QStringLiteral("文件已保存。")) << title;
        EXPECT_FALSE(footer().isEmpty());
        EXPECT_TRUE(entriesOf(locked).empty()) << title;
        sheet()->close();
    }

    // The control: the same saves into a folder that can be written.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_NE(openRow(2), nullptr);
    ASSERT_TRUE(click(QStringLiteral("下载 PSD")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(footer(), QStringLiteral("文件已保存。"));
    EXPECT_EQ(entriesOf(locked), std::vector<std::string>{"Ovra-work-3.psd"});
}

TEST_F(WorkDetailSheet, HostileImageRecordsEndWithTheirTextAndNothingAborts) {
    openWorks();
    const std::string huge = demo::base64(test::blackPNG(8001, 5000));
    const std::string prompt(100000, 'p');
    // In order: a picture of 8001 × 5000 = 40,005,000 pixels with a very long prompt, text that is
    // not base64, an empty result list, and PSD bytes where a picture belongs. The expected
    // messages below pair with them by index.
    const Json records[] = {
        {{"id", "work-1"}, {"prompt", prompt}, {"result", {{"data", {{{"b64_json", huge}}}}}}},
        {{"id", "work-1"}, {"result", {{"data", {{{"b64_json", "not base64!"}}}}}}},
        {{"id", "work-1"}, {"result", {{"data", Json::array()}}}},
        {{"id", "../../work-1\n"},
         {"result", {{"data", {{{"b64_json", demo::base64(demo::gradientPSD(8, 8, 1))}}}}}}},
    };
    const char* const reasons[] = {"图片格式或尺寸不可预览", "图片超出允许大小", "图片结果暂不可用",
                                   "图片格式或尺寸不可预览"};
    for (size_t i = 0; i < std::size(records); ++i) {
        // Each record answers the request for work-1, the work on row 0, whatever id it carries
        // itself.
        service.replyNext("/api/history/images/work-1", 200, records[i].dump());
        ASSERT_NE(openRow(0), nullptr) << i;
        EXPECT_EQ(footer(), QString::fromUtf8(reasons[i])) << i;
        EXPECT_FALSE(previewShown());
        EXPECT_FALSE(button(QStringLiteral("下载图片"))->isEnabled());
        // Only the first record has a prompt, which must arrive uncut; the others leave the text
        // empty.
        EXPECT_EQ(sheet()->findChild<QPlainTextEdit*>()->toPlainText().size(), i == 0 ? 100000 : 0);
        sheet()->close();
    }
    // Each character unfit for a file name becomes one underscore: the six of "../../" give six,
    // the line break gives one, and the hyphen stays. The name therefore cannot lead out of the
    // chosen folder.
    EXPECT_EQ(suggestedName(records[3], ".png"), "Ovra-______work-1_.png");
}

TEST(WorkDescription, PsdWorkListsAtMostTwoHundredPendingElements) {
    Json elements = Json::array();
    for (int i = 0; i < 250; ++i)
        elements.push_back({{"id", "e" + std::to_string(i)}, {"reason", "缺少"}, {"required_input", "文字"}});
    // Only this element has a name, so it is listed by it; the others fall back to their id.
    elements[0]["name"] = "标题";
    const Json record = {
        {"kind", "psd"},
        {"status", "succeeded"},
        {"quality",
         {{"pending_count", 250}, {"visual_status", "unresolved"}, {"pending_elements", elements}}}};
    const QStringList paragraphs = recordDescription(record).split(QStringLiteral("\n\n"));
    // Two leading paragraphs, 200 elements and the closing visual note make 203. Element n sits at
    // index n + 2, so e199 is at 201 and the note at 202. The split works because an element's own
    // lines are parted by a single line break.
    ASSERT_EQ(paragraphs.size(), 2 + 200 + 1);
    // The summary still gives the full 250, not the number listed.
    EXPECT_EQ(paragraphs[1], QStringLiteral("已生成 · 待补 250 项"));
    EXPECT_EQ(paragraphs[2], QStringLiteral("标题：缺少\n文字"));
    EXPECT_EQ(paragraphs[201], QStringLiteral("e199：缺少\n文字"));
    EXPECT_EQ(paragraphs[202], QStringLiteral("视觉复核仍有差异，请检查预览。"));
    EXPECT_EQ(recordDescription(Json{{"kind", "image"}, {"prompt", "一只猫"}}), QStringLiteral("一只猫"));
}

}  // namespace
}  // namespace ovra
