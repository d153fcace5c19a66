#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QTimer>

#include "ui/Theme.hpp"

namespace ovra {

// Every widget made here is shown at once: children added to a visible parent stay hidden otherwise.

// A button that runs its closure when clicked: accent background and semibold dark title when
// `primary`, panel background and ink title otherwise, 7-point corners, no border.
class ActionButton : public QPushButton {
  public:
    ActionButton(const QString& title, bool primary, std::function<void()> invoke, QWidget* parent = nullptr);

    bool primary() const { return primary_; }
    void tap();

    std::function<void()> invoke;

  private:
    bool primary_;
};

// A progress bar drawn by the theme: a fraction done, or busy with no end known. A busy bar moves only while
// it is shown; a new fraction repaints the bar alone.
class ProgressBar : public QProgressBar {
  public:
    ProgressBar(QWidget* parent, const QRect& frame, const QString& name);

    // A fraction from 0 to 1; none: busy.
    void setFraction(std::optional<double> fraction);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QTimer frames_;
};

// A pop-up whose closure runs whenever the user picks an entry.
class RetainedPopup : public QComboBox {
  public:
    explicit RetainedPopup(QWidget* parent = nullptr);

    std::function<void()> handler;
};

// How a child keeps its place when its parent grows or shrinks; combine with |.
enum Resizing : unsigned {
    fixedFrame = 0,
    followsWidth = 1,
    followsHeight = 2,
    anchoredBottom = 4,  // keeps its distance to the parent's bottom edge
    anchoredRight = 8,   // keeps its distance to the parent's right edge
};

// Places `child` at `frame` in its parent and re-applies `rules` on every resize of the parent, measured
// from the parent's size at the time of this call.
void place(QWidget* child, const QRect& frame, unsigned rules = fixedFrame);

// A wrapping text label.
QLabel* label(QWidget* parent, const QString& text, const QRect& frame, int size = 13, bool bold = false,
              const QColor& color = Theme::ink());

// The PNG resource `name` of the application bundle; a null picture when it is missing or unreadable.
QPixmap brandImage(const std::string& name = "ovra-brand");

// An image view showing `picture` scaled into `frame` with its proportions kept, at the screen's density; a
// screen reader reads `name`.
QLabel* imageView(QWidget* parent, const QPixmap& picture, const QRect& frame, const QString& name = {});

// `picture` scaled into `size` points with its proportions kept, in device pixels of `target`'s screen.
QPixmap sharpPicture(const QPixmap& picture, const QSize& size, const QWidget* target);

// A container with the panel colour and rounded corners.
QWidget* panelView(QWidget* parent, const QRect& frame, int cornerRadius = 12);

// A single-line input with 12-point side margins and vertically centred text; a screen reader names it by
// `name`, or by its placeholder when `name` is empty.
QLineEdit* makeInput(QWidget* parent, const QRect& frame, const QString& placeholder, bool secret = false,
                     const QString& name = {});

// A check box in the theme's colours.
QCheckBox* checkBox(QWidget* parent, const QString& title, const QRect& frame, bool on,
                    const QColor& tint = Theme::ink());

// Sets `full` elided at the tail to fit `button`'s width, every character drawn as written.
void setElidedTitle(QPushButton* button, const QString& full);

// Shows `full` in `shown` on one line, elided at the tail to the label's width, the whole text in its tool
// tip.
void showOnOneLine(QLabel* shown, const QString& full);

// A tool tip showing `text` as written: a tool tip would take text that looks like markup for markup.
void setPlainToolTip(QWidget* widget, const QString& text);

}  // namespace ovra
