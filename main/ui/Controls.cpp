/*
 * Builds the window's themed widgets and keeps placed children in position as their parent
 * resizes. The factories set a widget's frame, font and style sheet, then show it; colours come
 * from Theme and reach the style sheets as hex names. place() stores a child's rules, its frame
 * and the parent's size as dynamic properties, and an event filter on the parent reads them back
 * at each resize. Pictures and one-line texts are fitted to a size when they are set, so that size
 * has to be known by then.
 */
#include "ui/Controls.hpp"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QPointer>
#include <QTextDocument>
#include <QVariant>

#include "engine/Engine.hpp"
#include "platform/qt/PngFile.hpp"

namespace ovra {
namespace {

// Gives "#rrggbb" for a style sheet; an alpha value in the colour is dropped.
QString colorName(const QColor& color) {
    return color.name(QColor::HexRgb);
}

// Re-applies the resizing rules of a parent's children whenever the parent changes size.
class ResizeRules : public QObject {
  public:
    using QObject::QObject;

    // The cast relies on place() installing this filter on parent widgets only. Returning false
    // lets the parent go on to handle its own resize.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) apply(static_cast<QWidget*>(watched));
        return false;
    }

    // Works from the frame and parent size stored by place(), not from the child's present
    // geometry, so neither the clamp at 0 nor repeated resizes add up. A child 100 wide that
    // follows the width of a 400 wide parent gets 200 at 500, 0 at 250, and 100 again back at 400.
    static void apply(QWidget* parent) {
        for (QObject* object : parent->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            // The filter object is itself a child of the parent, and it is passed over here.
            if (!child) continue;
            const QVariant rules = child->property("ovraRules");
            // A child without stored rules keeps the geometry it has.
            if (!rules.isValid()) continue;
            const QRect frame = child->property("ovraFrame").toRect();
            const QSize base = child->property("ovraParentSize").toSize();
            const int dw = parent->width() - base.width();
            const int dh = parent->height() - base.height();
            const unsigned rule = rules.toUInt();
            QRect now = frame;
            if (rule & followsWidth) now.setWidth(std::max(0, frame.width() + dw));
            if (rule & followsHeight) now.setHeight(std::max(0, frame.height() + dh));
            // Moving an edge keeps the size: a right-anchored child at x 640 in a parent 800 wide
            // goes to 840 when the parent reaches 1000.
            if (rule & anchoredBottom) now.moveTop(frame.top() + dh);
            if (rule & anchoredRight) now.moveLeft(frame.left() + dw);
            child->setGeometry(now);
        }
    }
};

}  // namespace

ActionButton::ActionButton(const QString& title, bool primary, std::function<void()> action, QWidget* parent)
    : QPushButton(title, parent), invoke(std::move(action)), primary_(primary) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab, not kept by a click: the focus frame shows where the keyboard is, as on the Mac.
    setFocusPolicy(Qt::TabFocus);
    setFont(Theme::font(13, primary));
    const QColor background = primary ? Theme::accent() : Theme::panel();
    const QColor title_ = primary ? Theme::primaryTitle() : Theme::ink();
    // Where several of these rules match at once the later one wins, so a disabled button keeps
    // its disabled colours even while pressed.
    setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 7px; "
                       "padding: 0 8px; outline: none; }"
                       "QPushButton:pressed { background: %3; }"
                       "QPushButton:disabled { color: %4; background: %5; }"
                       "QPushButton:focus { border: 2px solid %6; }")
            .arg(colorName(background), colorName(title_), colorName(background.darker(115)),
                 colorName(primary ? Theme::primaryTitle().lighter(250) : Theme::muted().darker(130)),
                 colorName(primary ? background.darker(140) : background),
                 colorName(primary ? Theme::ink() : Theme::accent())));
    // The click goes through tap(), which reads `invoke` at that moment, so the closure may be set
    // or replaced after construction.
    QObject::connect(this, &QPushButton::clicked, this, [this] { tap(); });
    // Without a parent, show() would open the button as a window of its own.
    if (parent) show();
}

void ActionButton::tap() {
    // Calling an empty std::function throws, so a button without a closure does nothing instead.
    if (invoke) invoke();
}

ProgressBar::ProgressBar(QWidget* parent, const QRect& frame, const QString& name) : QProgressBar(parent) {
    setGeometry(frame);
    setTextVisible(false);
    // The bar counts in thousandths: a fraction of 0.4567 becomes 456.
    setRange(0, 1000);
    setValue(0);
    setAccessibleName(name);
    // 33 ms between repaints gives about 30 a second; the timer runs only for a busy bar.
    frames_.setInterval(33);
    QObject::connect(&frames_, &QTimer::timeout, this, [this] { update(); });
    show();
}

void ProgressBar::setFraction(std::optional<double> fraction) {
    if (!fraction) {
        // A range of 0 to 0 is Qt's busy state, and showEvent() recognises it by the maximum of 0.
        setRange(0, 0);
        // A bar made busy while hidden gets its timer started by showEvent() instead.
        if (isVisible()) frames_.start();
        return;
    }
    frames_.stop();
    setRange(0, 1000);
    // Qt ignores a value outside the range, so without the clamp a fraction above 1 would leave
    // the bar where it stood.
    setValue(static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * 1000));
}

void ProgressBar::showEvent(QShowEvent* event) {
    QProgressBar::showEvent(event);
    if (maximum() == 0) frames_.start();
}

void ProgressBar::hideEvent(QHideEvent* event) {
    frames_.stop();
    QProgressBar::hideEvent(event);
}

RetainedPopup::RetainedPopup(QWidget* parent) : QComboBox(parent) {
    setFont(Theme::font(13));
    // `activated` comes from the user's choice, even of the entry already selected, and not from
    // setCurrentIndex() in code.
    QObject::connect(this, &QComboBox::activated, this, [this](int) {
        if (handler) handler();
    });
    if (parent) show();
}

// The stored parent size is the zero point for later resizes, so the parent should have its
// intended size first. Placing a child again with rules replaces all three stored values and
// starts from a new zero point.
void place(QWidget* child, const QRect& frame, unsigned rules) {
    child->setGeometry(frame);
    QWidget* parent = child->parentWidget();
    if (rules == fixedFrame || !parent) return;
    child->setProperty("ovraRules", rules);
    child->setProperty("ovraFrame", frame);
    child->setProperty("ovraParentSize", parent->size());
    // The flag keeps it to one filter per parent, which serves all the placed children; the filter
    // is owned by the parent and goes with it.
    if (!parent->property("ovraHasRules").toBool()) {
        parent->setProperty("ovraHasRules", true);
        parent->installEventFilter(new ResizeRules(parent));
    }
}

QLabel* label(QWidget* parent, const QString& text, const QRect& frame, int size, bool bold,
              const QColor& color) {
    auto* result = new QLabel(text, parent);
    result->setGeometry(frame);
    result->setFont(Theme::font(size, bold));
    result->setWordWrap(true);
    result->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Left to itself a QLabel guesses the format, and a name or error message containing tags
    // would be drawn as markup.
    result->setTextFormat(Qt::PlainText);
    result->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colorName(color)));
    result->show();
    return result;
}

QPixmap brandImage(const std::string& name) {
    const QString path = QString::fromStdString(applicationResources() + "/" + name + ".png");
    return QPixmap::fromImage(platform::readPngFile(path));
}

QPixmap sharpPicture(const QPixmap& picture, const QSize& size, const QWidget* target) {
    if (picture.isNull()) return {};
    const qreal density = target->devicePixelRatioF();
    // Scales in device pixels: for a size of 100 by 50 at density 2 the box is 200 by 100, and a
    // 400 by 400 picture becomes 100 by 100 pixels.
    QPixmap scaled = picture.scaled(size * density, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Tells Qt those 100 pixels are 50 points; otherwise the picture would be drawn twice as
    // large.
    scaled.setDevicePixelRatio(density);
    return scaled;
}

QLabel* imageView(QWidget* parent, const QPixmap& picture, const QRect& frame, const QString& name) {
    auto* view = new QLabel(parent);
    view->setGeometry(frame);
    view->setAlignment(Qt::AlignCenter);
    view->setStyleSheet(QStringLiteral("background: transparent;"));
    view->setAccessibleName(name);
    if (!picture.isNull()) view->setPixmap(sharpPicture(picture, frame.size(), view));
    view->show();
    return view;
}

QWidget* panelView(QWidget* parent, const QRect& frame, int cornerRadius) {
    auto* panel = new QWidget(parent);
    // The style sheet selects by this name, so the background and corners do not spread to the
    // widgets placed inside.
    panel->setObjectName(QStringLiteral("panel"));
    panel->setAttribute(Qt::WA_StyledBackground, true);
    panel->setGeometry(frame);
    panel->setStyleSheet(QStringLiteral("QWidget#panel { background: %1; border-radius: %2px; }")
                             .arg(colorName(Theme::panel()))
                             .arg(cornerRadius));
    panel->show();
    return panel;
}

QLineEdit* makeInput(QWidget* parent, const QRect& frame, const QString& placeholder, bool secret,
                     const QString& name) {
    auto* field = new QLineEdit(parent);
    field->setAccessibleName(name.isEmpty() ? placeholder : name);
    field->setGeometry(frame);
    field->setFont(Theme::font(15));
    field->setPlaceholderText(placeholder);
    field->setFrame(false);
    field->setTextMargins(12, 0, 12, 0);
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    if (secret) field->setEchoMode(QLineEdit::Password);
    // The border is there without focus too, in the background's colour, so gaining focus changes
    // a colour and does not shift the text.
    field->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %1; border-radius: 6px; }"
                       "QLineEdit:focus { border-color: %3; }")
            .arg(colorName(Theme::panel()), colorName(Theme::ink()), colorName(Theme::accent())));
    // The style sheet names the typed text's colour only; the placeholder gets its own through the
    // palette.
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, Theme::muted());
    field->setPalette(palette);
    field->show();
    return field;
}

QCheckBox* checkBox(QWidget* parent, const QString& title, const QRect& frame, bool on, const QColor& tint) {
    auto* box = new QCheckBox(title, parent);
    box->setGeometry(frame);
    box->setFont(Theme::font(13));
    // Set before the box is returned, so a handler the caller connects does not hear of the
    // initial state.
    box->setChecked(on);
    box->setFocusPolicy(Qt::TabFocus);
    box->setStyleSheet(
        QStringLiteral("QCheckBox { color: %1; background: transparent; }").arg(colorName(tint)));
    box->show();
    return box;
}

// The 16 points are the 8 of side padding in ActionButton's style, twice: a button 112 wide leaves
// 96 for text. Eliding comes before doubling, so the extra "&" is not measured and a pair is not
// cut in half.
void setElidedTitle(QPushButton* button, const QString& full) {
    const QFontMetrics metrics(button->font());
    const int room = std::max(0, button->width() - 16);
    // A doubled "&" is drawn as itself, not taken for a keyboard shortcut.
    button->setText(metrics.elidedText(full, Qt::ElideRight, room).replace(QChar('&'), QStringLiteral("&&")));
    button->update();
}

// Measures with the label's present font and width, so both must be set before the call.
void showOnOneLine(QLabel* shown, const QString& full) {
    shown->setWordWrap(false);
    shown->setText(shown->fontMetrics().elidedText(full, Qt::ElideRight, shown->width()));
    setPlainToolTip(shown, full);
}

// The conversion escapes markup, keeps line breaks and lets long lines wrap. Empty text is passed
// on as empty, because converting it would yield a pair of paragraph tags and so a tool tip.
void setPlainToolTip(QWidget* widget, const QString& text) {
    widget->setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

}  // namespace ovra
