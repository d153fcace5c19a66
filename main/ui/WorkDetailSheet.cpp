/*
 * Builds the dialog that shows one work, either an image record or a PSD record, beside its
 * description, with a picture chooser and buttons that save or copy. The callbacks share one
 * SheetState through a shared pointer, so a preview that comes in after the dialog has closed
 * finds valid memory and is dropped. Fetching, decoding and saving happen in the first function
 * handed to work(), which gets its own copies; the handlers after it update the widgets. A choice
 * made while work is under way stays in the state as an index and is loaded once that work ends.
 */
#include "ui/WorkDetailSheet.hpp"

#include <cctype>
#include <memory>
#include <optional>

#include <QBuffer>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QStringList>

#include "Core/AssistantError.hpp"
#include "Core/Files.hpp"
#include "account/Account.hpp"
#include "account/Works.hpp"
#include "feed/LinkedPath.hpp"
#include "ui/PortalWindow.hpp"
#include "ui/WorksPage.hpp"

namespace ovra {
namespace {

constexpr int largestListedElements = 200;
constexpr int largestSavedSide = 30000;
const QSize previewSize(530, 485);

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// What the buttons and the pop-up of one open sheet share.
struct SheetState {
    // Const and shared, so the work queue can read the record while the dialog closes on the main
    // thread.
    std::shared_ptr<const Json> record;
    bool psd = false;
    // Empty until a preview load succeeds; the PSD buttons look up here what they may save.
    Json artifacts = Json::array();
    int selected = 0;
    // The picture index whose load last ended; a choice made while another operation ran differs from it.
    int settled = -1;
    // The dialog owns the widgets. These pointers turn null when it is deleted, so the handlers
    // test them before use.
    QPointer<QDialog> dialog;
    QPointer<QLabel> preview;
    QPointer<QLabel> note;
    QPointer<ActionButton> download;
    QPointer<ActionButton> second;
};
using State = std::shared_ptr<SheetState>;

struct PreviewResult {
    QImage picture;
    Json artifacts = Json::array();
    QString note;
};

std::optional<Json> firstArtifact(const Json& artifacts, const std::string& kind) {
    for (const Json& artifact : rows(artifacts))
        if (text(artifact, "kind") == kind) return artifact;
    return std::nullopt;
}

// The picture as an image that takes its pixels over instead of copying them.
QImage ownedImage(platform::Picture&& picture) {
    // QImage relies on the sizes it is given, so the buffer has to match them exactly: 2 × 2
    // pixels need 16 bytes. The casts come before the multiplication so that it does not overflow
    // int.
    if (picture.width < 1 || picture.height < 1 ||
        picture.rgba.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 4)
        return {};
    // The vector moves to the heap so that its address stays the same until Qt calls the cleanup
    // function, when the last QImage sharing the pixels goes away.
    auto* pixels = new std::vector<std::uint8_t>(std::move(picture.rgba));
    return QImage(
        pixels->data(), picture.width, picture.height, picture.width * 4, QImage::Format_RGBA8888,
        [](void* owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, pixels);
}

// Fetches and decodes the picture to show; runs on the work queue.
PreviewResult fetchPreview(Account& account, const Json& record, bool psd, int index) {
    PreviewResult result;
    std::string bytes;
    platform::Picture picture;
    if (psd) {
        result.artifacts = account.artifacts(text(record, "id"));
        const std::optional<Json> preview = firstArtifact(result.artifacts, "preview");
        if (!preview) {
            result.note = QStringLiteral("预览暂不可用，可下载 PSD 后查看");
            return result;
        }
        // An error is turned into a note here instead of leaving the function, because the caller
        // needs the artifact list to enable the PSD download.
        try {
            bytes = account.preview(*preview);
            picture = image(bytes);
        } catch (...) {
            result.note = describe(std::current_exception());
            return result;
        }
    } else {
        bytes = account.imageBytes(record, index);
        picture = image(bytes);
    }
    result.picture = ownedImage(std::move(picture));
    const platform::PixelSize size = imageDimensions(bytes);
    result.note = QStringLiteral("原图 %1 × %2 · 可下载保存").arg(size.width).arg(size.height);
    return result;
}

// The picture as PNG bytes, re-encoded without any of the original's metadata.
std::string pngBytes(const platform::Picture& picture) {
    QByteArray encoded;
    QBuffer buffer(&encoded);
    // A picture whose buffer does not match its size becomes a null image, which save() refuses,
    // so it ends in this error too.
    if (!buffer.open(QIODevice::WriteOnly) || !displayImage(picture).save(&buffer, "PNG") ||
        encoded.isEmpty())
        throw AssistantError("图片无法保存");
    return encoded.toStdString();
}

void showPicture(const State& state, const QImage& picture) {
    if (!state->preview) return;
    if (picture.isNull()) {
        state->preview->clear();
        return;
    }
    const qreal ratio = state->preview->devicePixelRatioF();
    // Scales to physical pixels: at a ratio of 2 the box is 1060 × 970, and the ratio set on the
    // pixmap brings it back to 530 × 485 on screen. Without that it would be drawn twice as large.
    QPixmap pixmap = QPixmap::fromImage(
        picture.scaled(previewSize * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    state->preview->setPixmap(pixmap);
}

bool sheetShown(const State& state) {
    return state->dialog && state->dialog->isVisible();
}

void loadPreview(const QPointer<PortalWindow>& self, const State& state);

// Loads the picture chosen while another operation held the queue, once that operation has ended.
void catchUp(const QPointer<PortalWindow>& self, const State& state) {
    // Once a load has ended for the selected index, settled equals it and nothing is started,
    // which ends the calls back and forth with loadPreview().
    if (self && !self->busy && sheetShown(state) && state->selected != state->settled)
        loadPreview(self, state);
}

void loadPreview(const QPointer<PortalWindow>& self, const State& state) {
    if (!self) return;
    // The choice as it stands when the load starts. If the user goes from picture 1 to 3
    // meanwhile, the result comes back with index 0 against a selected 2 and is dropped in favour
    // of a new load.
    const int index = state->selected;
    Account* client = &self->account;
    std::shared_ptr<const Json> record = state->record;
    const bool psd = state->psd;
    self->work(
        QStringLiteral("正在加载作品预览…"),
        [client, record, psd, index] { return fetchPreview(*client, *record, psd, index); },
        [self, state, index](const PreviewResult& result) {
            if (!sheetShown(state)) return;
            state->settled = index;
            if (state->selected != index) return catchUp(self, state);
            showPicture(state, result.picture);
            state->artifacts = result.artifacts;
            if (state->note) state->note->setText(result.note);
            if (state->psd) {
                // The download checks the file itself: a preview too large to show or fetched in vain
                // here can still be saved.
                if (state->download)
                    state->download->setEnabled(firstArtifact(state->artifacts, "preview").has_value());
                if (state->second)
                    state->second->setEnabled(firstArtifact(state->artifacts, "psd").has_value());
            } else {
                if (state->download) state->download->setEnabled(!result.picture.isNull());
                if (state->second) state->second->setEnabled(true);
            }
        },
        [self, state, index](const std::exception_ptr& error) {
            if (!sheetShown(state)) return;
            // Set on failure too; otherwise catchUp() would ask again for a picture that has just
            // failed.
            state->settled = index;
            if (state->selected != index) return catchUp(self, state);
            showPicture(state, QImage());
            if (state->note) state->note->setText(describe(error));
            // The artifacts of a PSD are left as they were, so its buttons still match them; an
            // image has no such list to go by.
            if (!state->psd && state->download) state->download->setEnabled(false);
        });
}

// With an artifact the account downloads it to the chosen path; without one the picture at `index`
// is fetched again and saved as PNG. `psd` decides just the suggested extension.
void saveRecord(const QPointer<PortalWindow>& self, const State& state, const std::optional<Json>& artifact,
                int index, bool psd) {
    if (!self || !self->setup.dialogs.chooseSaveLocation) return;
    const std::optional<std::string> chosen =
        self->setup.dialogs.chooseSaveLocation(suggestedName(*state->record, psd ? ".psd" : ".png"));
    // The window may have gone while the user was choosing, hence the second test of self. An
    // empty path counts as no choice.
    if (!chosen || chosen->empty() || !self) return;
    Account* client = &self->account;
    std::shared_ptr<const Json> record = state->record;
    const std::string destination = *chosen;
    self->work(
        QStringLiteral("正在下载并校验文件…"),
        [client, record, artifact, index, destination] {
            if (artifact) return client->downloadArtifact(*artifact, destination);
            // Fetching, decoding and encoding come before the file is touched, so a failure in one
            // of them writes nothing.
            const std::string png = pngBytes(image(client->imageBytes(*record, index), largestSavedSide));
            rejectLinkedPath(destination);
            writeFileAtomically(destination, png, 0644);
        },
        [self, state] {
            if (self) self->say(QStringLiteral("文件已保存。"));
            catchUp(self, state);
        },
        [self, state](const std::exception_ptr&) { catchUp(self, state); });
}

}  // namespace

QImage displayImage(const platform::Picture& picture) {
    if (picture.width < 1 || picture.height < 1 ||
        picture.rgba.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 4)
        return {};
    // QImage just borrows the buffer it is built on; copy() gives the result pixels of its own, so
    // it can outlive `picture`.
    return QImage(picture.rgba.data(), picture.width, picture.height, picture.width * 4,
                  QImage::Format_RGBA8888)
        .copy();
}

std::string suggestedName(const Json& record, const std::string& extension) {
    std::string id = text(record, "id").substr(0, 128);
    // With ".png" the id "a/b.c" becomes "Ovra-a_b_c.png". The cast is needed because isalnum() is
    // undefined for negative char values, which UTF-8 bytes can be.
    for (char& character : id)
        if (!std::isalnum(static_cast<unsigned char>(character)) && character != '-' && character != '_')
            character = '_';
    return "Ovra-" + id + extension;
}

QString recordDescription(const Json& record) {
    if (text(record, "kind") != "psd") return qtext(text(record, "prompt"));
    const Json& quality = memberOf(record, "quality");
    QStringList paragraphs{QStringLiteral("最终 PSD 合成预览，可下载后继续编辑。"), qualityStatus(record)};
    int listed = 0;
    for (const Json& element : rows(memberOf(quality, "pending_elements"))) {
        // The count is compared before it grows, so 200 elements are listed and the 201st ends the
        // loop.
        if (listed++ == largestListedElements) break;
        std::string name = text(element, "name");
        if (name.empty()) name = text(element, "id");
        paragraphs << qtext(name) + QStringLiteral("：") + qtext(text(element, "reason")) +
                          QStringLiteral("\n") + qtext(text(element, "required_input"));
    }
    if (text(quality, "visual_status") == "unresolved")
        paragraphs << QStringLiteral("视觉复核仍有差异，请检查预览。");
    return paragraphs.join(QStringLiteral("\n\n"));
}

void PortalWindow::showRecord(const Json& shown) {
    auto state = std::make_shared<SheetState>();
    state->record = std::make_shared<const Json>(shown);
    const Json& record = *state->record;
    state->psd = text(record, "kind") == "psd";

    auto* content = qobject_cast<QDialog*>(
        dialog(state->psd ? QStringLiteral("可编辑 PSD") : QStringLiteral("我的生图"), QSize(930, 680)));
    if (!content) return;
    state->dialog = content;
    state->preview = imageView(content, QPixmap(), QRect(QPoint(23, 93), previewSize), QStringLiteral("作品预览"));
    label(content,
          qualityStatus(record) + QStringLiteral(" · ") + chargedCredits(record) + QStringLiteral(" 积分"),
          QRect(583, 96, 320, 50), 15, true);

    auto* description = new QPlainTextEdit(content);
    description->setReadOnly(true);
    description->setAccessibleName(QStringLiteral("作品描述"));
    description->setPlainText(recordDescription(record));
    description->setFont(Theme::font(13));
    description->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    description->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; }")
                                   .arg(Theme::panel().name(), Theme::ink().name()));
    // Read beside the picture, selected with the mouse to copy; Tab goes on to the sheet's controls.
    description->setFocusPolicy(Qt::ClickFocus);
    description->setGeometry(583, 158, 320, 300);

    auto* pictures = new RetainedPopup(content);
    pictures->setGeometry(583, 478, 320, 33);
    pictures->setAccessibleName(QStringLiteral("选择图片"));
    if (!state->psd) {
        const Json& items = rows(memberOf(memberOf(record, "result"), "data"));
        const auto count = static_cast<int>(items.size());
        for (int i = 1; i <= count; ++i) pictures->addItem(QStringLiteral("图片 %1 / %2").arg(i).arg(count));
    }

    QPointer<PortalWindow> self(this);
    // The buttons own handlers that hold the state, while the state points back weakly, so the two
    // do not keep one another alive.
    state->download = new ActionButton(
        QStringLiteral("下载图片"), false,
        [self, state] {
            const std::optional<Json> preview =
                state->psd ? firstArtifact(state->artifacts, "preview") : std::optional<Json>();
            // Without this test a PSD with no preview would pass no artifact, and saveRecord()
            // would treat it as an image record.
            if (state->psd && !preview) return;
            saveRecord(self, state, preview, state->selected, false);
        },
        content);
    state->download->setGeometry(583, 535, 150, 37);
    state->download->setEnabled(false);

    if (state->psd) {
        state->second = new ActionButton(
            QStringLiteral("下载 PSD"), false,
            [self, state] {
                if (const std::optional<Json> psd = firstArtifact(state->artifacts, "psd"))
                    saveRecord(self, state, psd, state->selected, true);
            },
            content);
        state->second->setEnabled(false);
    } else {
        // Copying needs nothing but the record, so this button works from the start while the
        // download waits for the picture.
        state->second = new ActionButton(
            QStringLiteral("复制提示词"), false,
            [state] {
                QClipboard* clipboard = QGuiApplication::clipboard();
                clipboard->clear();
                clipboard->setText(qtext(text(*state->record, "prompt")));
            },
            content);
    }
    state->second->setGeometry(751, 535, 150, 37);
    state->note =
        label(content, QStringLiteral("正在加载预览…"), QRect(25, 592, 530, 43), 13, false, Theme::muted());

    QPointer<RetainedPopup> popup(pictures);
    pictures->handler = [self, state, popup] {
        if (!popup) return;
        state->selected = std::max(0, popup->currentIndex());
        loadPreview(self, state);
    };
    // The dialog opens before the load starts, since loadPreview() ignores a result that arrives
    // while it is not visible.
    sheet(content);
    loadPreview(self, state);
}

}  // namespace ovra
