/*
 * Builds the page that lists the user's works in a table, with a search field, a kind filter and
 * paging, and opens a record when its row is clicked. `history` holds the records loaded so far;
 * filteredHistory() picks positions from it, and the table model formats those of the page
 * `historyPage`. Code that changes the records, the filter, the search text or the page has to
 * call reloadHistory() for the table to follow. Batches come from the account through work(),
 * starting at `offset`, while `more` tells whether another can be fetched. The detail sheet uses
 * some of the JSON readers and formatters too.
 */
#include "ui/WorksPage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QHeaderView>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTimeZone>

#include "account/Account.hpp"
#include "ui/PortalWindow.hpp"

namespace ovra {
namespace {

// The table model, the paging functions and recordClicked() turn pages into positions with this
// number, so they have to share it.
constexpr int rowsPerPage = 10;
constexpr int columnTotal = 5;
// A cell shows two lines at most; laying out a prompt of any length on every paint would stall the table.
constexpr int longestCellText = 300;

struct Column {
    const char* identifier;
    const char* title;
    int width;
};
// The order matters elsewhere: data() gives column 2, the status, the accent colour and
// historyView() stretches column 0. cellText() goes by the identifier.
constexpr std::array<Column, columnTotal> columns{{{"prompt", "作品 / 提示词", 270},
                                                   {"kind", "类型", 80},
                                                   {"status", "状态", 165},
                                                   {"time", "时间", 145},
                                                   {"credits", "积分", 70}}};

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The first `count` user-perceived characters of `text`.
QString leadingCharacters(const QString& text, int count) {
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    // Steps over whole graphemes, so an accent or emoji built from several code units is not split
    // here. Text shorter than `count` comes back unchanged.
    for (int seen = 0; seen < count; ++seen)
        if (boundaries.toNextBoundary() < 0) return text;
    return text.left(boundaries.position());
}

// The text of one cell of the works table.
QString cellText(const Json& record, std::string_view column) {
    const bool psd = text(record, "kind") == "psd";
    if (column == "kind") return psd ? QStringLiteral("PSD作品") : QStringLiteral("图片");
    if (column == "status") return qualityStatus(record);
    if (column == "credits") return chargedCredits(record);
    if (column == "time") return recordDate(text(record, "created"));
    if (psd) return QStringLiteral("可编辑 PSD · ") + qtext(text(record, "id")).left(longestCellText);
    // The first cut, to 600 UTF-16 units, limits the boundary search however long the prompt is;
    // the second keeps at most 300 characters.
    return leadingCharacters(qtext(text(record, "prompt")).left(longestCellText * 2), longestCellText);
}

// The table's header cells: the panel colour with the title in muted 12-point text.
class DarkHeader : public QHeaderView {
  public:
    explicit DarkHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

  protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
        painter->save();
        painter->fillRect(rect, Theme::panel());
        painter->setPen(Theme::muted());
        painter->setFont(Theme::font(12));
        const QString title =
            model() ? model()->headerData(logicalIndex, Qt::Horizontal).toString() : QString();
        painter->drawText(rect.adjusted(10, 5, -10, -5), Qt::AlignLeft | Qt::AlignVCenter, title);
        painter->restore();
    }
};

// The rows of the page on display, read from the controller's records whenever the table is reloaded.
class WorksTableModel : public QAbstractTableModel {
  public:
    WorksTableModel(PortalWindow& portal, QObject* parent) : QAbstractTableModel(parent), portal_(portal) {}

    void reload() {
        beginResetModel();
        rows_.clear();
        const std::vector<size_t> shown = portal_.filteredHistory();
        // Page 2 starts at position 20; with 25 matches it gets the five positions 20 to 24. A
        // page past the end leaves the table empty.
        const auto first = static_cast<size_t>(std::max<std::int64_t>(0, portal_.historyPage) * rowsPerPage);
        for (size_t index = first; index < shown.size() && index < first + rowsPerPage; ++index) {
            const Json record = portal_.history.at(shown[index]);
            std::array<QString, columnTotal> cells;
            // A record is parsed and formatted once per reload; data() then hands out the stored
            // strings, which keeps painting cheap.
            for (int column = 0; column < columnTotal; ++column)
                cells[column] = cellText(record, columns[column].identifier);
            rows_.push_back(std::move(cells));
        }
        endResetModel();
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : columnTotal;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnTotal) return {};
        switch (role) {
            case Qt::DisplayRole:
                return rows_[index.row()][index.column()];
            case Qt::ForegroundRole:
                return index.column() == 2 ? Theme::accent() : Theme::ink();
            case Qt::FontRole:
                return Theme::font(12);
            case Qt::TextAlignmentRole:
                return static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter);
            default:
                return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnTotal)
            return {};
        return QString::fromUtf8(columns[section].title);
    }

  private:
    PortalWindow& portal_;
    std::vector<std::array<QString, columnTotal>> rows_;
};

}  // namespace

const Json& memberOf(const Json& value, std::string_view key) {
    // Shared by the calls that find nothing, so a reference can be returned and lookups can be
    // nested without a test between them. A found member lives as long as `value`, so the result
    // must not be kept after a temporary argument is gone.
    static const Json none;
    if (!value.is_object()) return none;
    const auto found = value.find(std::string(key));
    return found == value.end() ? none : *found;
}

std::int64_t wholeNumber(const Json& value, std::string_view key, std::int64_t lowest, std::int64_t highest) {
    const double figure = std::trunc(number(value, key));
    // The comparison is negated so that NaN, which fails it, ends here too; converting NaN to an
    // integer is undefined. With a range of 0 to 100, 2.9 gives 2 and -5 gives 0.
    if (!(figure >= static_cast<double>(lowest))) return lowest;
    if (!(figure <= static_cast<double>(highest))) return highest;
    return static_cast<std::int64_t>(figure);
}

QString qualityStatus(const Json& record) {
    const std::string status = text(record, "status");
    if (text(record, "kind") == "psd" && status == "succeeded") {
        const Json& quality = memberOf(record, "quality");
        // Open elements take precedence over an unresolved visual check. A PSD with neither falls
        // through to the plain status below.
        const std::int64_t pending = wholeNumber(quality, "pending_count", -1, 1000000000);
        if (pending >= 1) return QStringLiteral("已生成 · 待补 %1 项").arg(pending);
        if (text(quality, "visual_status") == "unresolved") return QStringLiteral("已生成 · 待复核");
    }
    if (status == "succeeded") return QStringLiteral("已完成");
    if (status == "failed") return QStringLiteral("未完成");
    if (status == "unknown" || status == "needs_reconcile") return QStringLiteral("待核查");
    if (status == "cancelled") return QStringLiteral("已取消");
    if (status == "ready_for_review") return QStringLiteral("待确认预览");
    return QStringLiteral("处理中");
}

QString recordDate(const std::string& created) {
    // An internet date-time: a full date, "T", a full time with optional fractional seconds, and a zone.
    if (matching(
            created,
            "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$")) {
        // The pattern has fixed the place of these digits, so the offsets hold and stoi() meets
        // nothing but digits.
        auto digits = [&](size_t at, size_t count) { return std::stoi(created.substr(at, count)); };
        const QDate date(digits(0, 4), digits(5, 2), digits(8, 2));
        int milliseconds = 0;
        size_t zone = 19;
        if (created[19] == '.') {
            const size_t end = created.find_first_not_of("0123456789", 20);
            // Padded before the cut: ".5" gives "500" and ".123456" gives "123", both in
            // milliseconds.
            milliseconds = std::stoi((created.substr(20, std::min<size_t>(3, end - 20)) + "00").substr(0, 3));
            zone = end;
        }
        const QTime time(digits(11, 2), digits(14, 2), digits(17, 2), milliseconds);
        int ahead = 0;
        if (created[zone] != 'Z') {
            // In seconds east of UTC: "+05:30" gives 19800 and "-05:30" gives -19800.
            ahead = digits(zone + 1, 2) * 3600 + digits(zone + 4, 2) * 60;
            if (created[zone] == '-') ahead = -ahead;
        }
        const QDateTime moment(date, time, QTimeZone(ahead));
        // The pattern lets through month 13 or second 60. Such values fail here and the start of
        // the raw text is shown, as in "2024-13-01T10:00".
        if (date.isValid() && time.isValid() && moment.isValid())
            return moment.toLocalTime().toString(QStringLiteral("MM-dd HH:mm"));
    }
    return leadingCharacters(qtext(created.substr(0, 64)), 16);
}

QString formatted(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) return {};
    // vsnprintf() returns the length the whole text would need, so a result of 600 is brought down
    // to the 511 bytes that were written.
    return QString::fromUtf8(buffer, std::min<int>(length, sizeof buffer - 1));
}

QString chargedCredits(const Json& record) {
    // Three significant digits without trailing zeros: 2.50 reads "2.5" and 12.345 reads "12.3".
    return formatted("%.3g", number(record, "charged_credits"));
}

void PortalWindow::historyView() {
    clear(QStringLiteral("生图记录"), QStringLiteral("你的生图与 PSD 作品，单击一条记录查看和下载。"));
    QPointer<PortalWindow> self(this);

    // The search field gives up width below the standard size, so the filter and "刷新" stay whole at the
    // right.
    const int spare = body->width() - 844;
    // On a body 800 wide, spare is -44: the field shrinks from 430 to 386 and the popup moves left
    // from 477 to 433.
    const QRect searchFrame(30, 124, 430 + spare, 32);
    search = makeInput(body, searchFrame, QStringLiteral("搜索提示词或作品编号"));
    place(search, searchFrame, followsWidth);
    QObject::connect(search, &QLineEdit::textChanged, this, [self] {
        if (!self) return;
        self->historyPage = 0;
        self->reloadHistory();
    });

    filter = new RetainedPopup(body);
    filter->setAccessibleName(QStringLiteral("作品类型"));
    filter->addItems({QStringLiteral("全部作品"), QStringLiteral("我的生图"), QStringLiteral("可编辑 PSD")});
    place(filter, QRect(477 + spare, 124, 170, 32), anchoredRight);
    filter->handler = [self] {
        if (!self) return;
        self->historyPage = 0;
        self->reloadHistory();
    };

    const QRect refreshFrame(662 + spare, 124, 140, 32);
    place(button(QStringLiteral("刷新"), refreshFrame, false,
                 [self] {
                     if (self) self->loadHistory(true);
                 }),
          refreshFrame, anchoredRight);

    table = new QTableView(body);
    auto* header = new DarkHeader(table);
    table->setHorizontalHeader(header);
    // The model must be in place before the column calls below, since stretching column 0 needs
    // that section to exist.
    table->setModel(new WorksTableModel(*this, table));
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(47);
    // This sets the mode of the whole header, so it has to come before column 0 is set to stretch.
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setFixedHeight(28);
    for (int column = 0; column < columnTotal; ++column)
        table->setColumnWidth(column, columns[column].width + 8);
    // The prompt takes what the table has left, so the last column is never cut at the minimum width.
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // Reached with Tab; the arrow keys pick a record and Return opens it, as a click does.
    table->setFocusPolicy(Qt::TabFocus);
    // Otherwise Tab would step through the cells instead of leaving the table.
    table->setTabKeyNavigation(false);
    table->setAccessibleName(QStringLiteral("生图记录"));
    table->setShowGrid(false);
    table->setWordWrap(true);
    table->setAlternatingRowColors(false);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setStyleSheet(QStringLiteral("QTableView { background: %1; border: 1px solid %1; border-radius: 8px; }"
                                        "QTableView:focus { border-color: %3; }"
                                        "QTableView::item { padding: 0 4px; border-bottom: 2px solid %2; }")
                             .arg(Theme::panel().name(), Theme::bg().name(), Theme::accent().name()));
    // The table ends 73 above the bottom of the body and the paging buttons start 53 above it,
    // which leaves a gap of 20.
    place(table, QRect(30, 176, body->width() - 60, body->height() - 249), followsWidth | followsHeight);
    for (auto opened : {&QTableView::clicked, &QTableView::activated})
        QObject::connect(table, opened, this, [self](const QModelIndex& index) {
            if (self) self->recordClicked(index.row());
        });

    const QString titles[] = {QStringLiteral("上一页"), QStringLiteral("下一页")};
    for (int i = 0; i < 2; ++i) {
        const QRect frame(30 + 123 * i, body->height() - 53, 110, 34);
        ActionButton* paging = button(titles[i], frame, false, [self, i] {
            if (!self) return;
            if (i == 1) return self->nextHistoryPage();
            self->historyPage = std::max<std::int64_t>(0, self->historyPage - 1);
            self->reloadHistory();
        });
        place(paging, frame, anchoredBottom);
    }
    table->show();
    reloadHistory();
}

std::vector<size_t> PortalWindow::filteredHistory() const {
    // Without the popup and the search field this falls back to both kinds of work and no search
    // text, so it does not depend on the page being built.
    return history.matching(filter ? filter->currentIndex() : 0, search ? search->text() : QString());
}

void PortalWindow::reloadHistory() {
    if (!table) return;
    if (auto* model = dynamic_cast<WorksTableModel*>(table->model())) model->reload();
}

void PortalWindow::nextHistoryPage() {
    // With 25 matches, page 1 moves on because 20 is below 25; from page 2 the test fails, and a
    // further batch is requested if there is one.
    if ((historyPage + 1) * rowsPerPage < static_cast<std::int64_t>(filteredHistory().size())) {
        ++historyPage;
        reloadHistory();
    } else if (more) {
        loadHistory(false);
    }
}

void PortalWindow::loadHistory(bool reset) {
    // The answer is dropped if `epoch` has changed by the time it arrives.
    const std::int64_t started = epoch;
    // Saved now because the handler overwrites `more` before it decides whether to turn the page.
    const bool announced = more;
    if (reset) {
        offset = 0;
        // The table keeps its old rows until the answer reloads it. A click on one of them
        // meanwhile finds no position in the emptied list and is ignored by recordClicked().
        history.clear();
        historyPage = 0;
    }
    QPointer<PortalWindow> self(this);
    Account* client = &account;
    const std::int64_t from = offset;
    work(
        QStringLiteral("正在读取作品记录…"), [client, from] { return client->history(from); },
        [self, started, reset, announced](const Json& answer) {
            if (!self || self->epoch != started) return;
            self->history.append(rows(memberOf(answer, "data")));
            // An answer without a numeric "next_offset" counts as the last one; `offset` then
            // keeps its value.
            self->more = memberOf(answer, "next_offset").is_number();
            if (self->more) self->offset = wholeNumber(answer, "next_offset", 0, 100000);
            // A batch fetched by "下一页" moves on to the page it filled; one that added nothing to the
            // filtered list leaves the user where they were rather than on an empty page.
            const auto shown = static_cast<std::int64_t>(self->filteredHistory().size());
            // With page 1 on display and 20 matches, a batch that brings them to 35 makes 20 < 35
            // true and opens page 2.
            if (!reset && announced && (self->historyPage + 1) * rowsPerPage < shown) ++self->historyPage;
            self->reloadHistory();
            self->say(QStringLiteral("已载入 %1 件作品 · %2")
                          .arg(self->history.size())
                          .arg(qtext(self->accountState.email)));
        });
}

void PortalWindow::recordClicked(int row) {
    if (!table || row < 0) return;
    const std::vector<size_t> shown = filteredHistory();
    // Must mirror the start position used in reload(): row 3 of page 2 is position 23 in the
    // filtered list.
    const std::int64_t index = historyPage * rowsPerPage + row;
    if (index < 0 || index >= static_cast<std::int64_t>(shown.size())) return;
    const Json record = history.at(shown[static_cast<size_t>(index)]);
    // A PSD is shown from the record at hand, while an image is first fetched again by its id and
    // the sheet gets that answer.
    if (text(record, "kind") == "psd") return showRecord(record);
    QPointer<PortalWindow> self(this);
    Account* client = &account;
    const std::string id = text(record, "id");
    work(
        QStringLiteral("正在读取图片详情…"), [client, id] { return client->imageRecord(id); },
        [self](const Json& detail) {
            if (self) self->showRecord(detail);
        });
}

}  // namespace ovra
