/*
 * Checks the texts that a work record is turned into, then the works page that lists the records.
 * The page appends batches from the service to `history` and shows ten rows of it at a time.
 * Paging, search and filter work on what is loaded, and only paging past its end or refreshing
 * asks for more. The tests tell the two apart by counting the requests that reached the service,
 * and they wait for `idle()` after each load before looking at the table. The last tests feed it
 * late, odd and oversized answers.
 */
#include <cstdlib>
#include <ctime>

#include <QAbstractItemModel>
#include <QTableView>

#include "tests/ui/UiTesting.hpp"
#include "ui/WorksPage.hpp"

namespace ovra {
namespace {

// The local time zone is Shanghai (UTC+8, no daylight saving) while the object lives.
class ShanghaiTime {
  public:
    ShanghaiTime() {
        // Copied into a string, because `setenv` may invalidate the pointer that `getenv`
        // returned.
        if (const char* zone = std::getenv("TZ")) previous_ = zone;
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
    // Puts the zone back for the tests that follow, since TZ belongs to the whole process. `tzset`
    // is needed after each change for the C library to take up the new value.
    ~ShanghaiTime() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    // Empty if TZ was not set at all, which differs from set to an empty text: the first is
    // restored by removing the variable.
    std::optional<std::string> previous_;
};

TEST(WorkTexts, StatusDateAndCreditsReadAsTheUserSeesThem) {
    // For a succeeded `psd` the quality object decides: a positive pending count is shown as a
    // number, and a count of 0 with `unresolved` asks for a review. A count of 1e300 is shown as
    // 1000000000. A quality that is no object is passed over, and so is the quality of an image. A
    // status that is missing or no text reads as still in progress.
    const struct {
        Json record;
        const char* status;
    } statuses[] = {
        {{{"kind", "psd"}, {"status", "succeeded"}, {"quality", {{"pending_count", 2}}}},
         "已生成 · 待补 2 项"},
        {{{"kind", "psd"},
          {"status", "succeeded"},
          {"quality", {{"pending_count", 0}, {"visual_status", "unresolved"}}}},
         "已生成 · 待复核"},
        {{{"kind", "psd"}, {"status", "succeeded"}, {"quality", {{"pending_count", 1e300}}}},
         "已生成 · 待补 1000000000 项"},
        {{{"kind", "psd"}, {"status", "succeeded"}, {"quality", "high"}}, "已完成"},
        {{{"kind", "image"}, {"status", "succeeded"}, {"quality", {{"pending_count", 2}}}}, "已完成"},
        {{{"status", "failed"}}, "未完成"},
        {{{"status", "unknown"}}, "待核查"},
        {{{"status", "needs_reconcile"}}, "待核查"},
        {{{"status", "cancelled"}}, "已取消"},
        {{{"status", "ready_for_review"}}, "待确认预览"},
        {{{"status", 7}}, "处理中"},
        {Json::object(), "处理中"},
    };
    for (const auto& [record, status] : statuses)
        EXPECT_EQ(qualityStatus(record), QString::fromUtf8(status)) << record;

    ShanghaiTime zone;
    // Times with an offset are shown in local time: 20:15 at -01:00 is 21:15 UTC, which is 05:15
    // of the next day, and here of the next year, in Shanghai. A time without an offset, or with
    // month 13, is not converted but cut to its first 16 characters. The Chinese example loses its
    // last two of 18 characters, so the cut counts characters and not UTF-8 bytes.
    const std::pair<const char*, const char*> dates[] = {
        {"2024-05-01T08:30:00.123Z", "05-01 16:30"},
        {"2024-05-01T08:30:00Z", "05-01 16:30"},
        {"2024-05-01T08:30:00.123456+02:00", "05-01 14:30"},
        {"2024-12-31T20:15:00-01:00", "01-01 05:15"},
        {"2024-05-01T08:30:00", "2024-05-01T08:30"},
        {"2024-13-01T08:30:00Z", "2024-13-01T08:30"},
        {"yesterday", "yesterday"},
        {"", ""},
        {"二〇二四年五月一日上午八点三十分左右", "二〇二四年五月一日上午八点三十分"},
    };
    for (const auto& [created, shown] : dates)
        EXPECT_EQ(recordDate(created), QString::fromUtf8(shown)) << created;

    // Numbers keep three significant digits, as with `%.3g`: 12.25 becomes 12.2, and 123456
    // becomes 1.23e+05. What is no number counts as 0.
    const std::pair<Json, const char*> credits[] = {{1.5, "1.5"},        {12.25, "12.2"}, {4, "4"},
                                                    {-3, "-3"},          {"abc", "0"},    {nullptr, "0"},
                                                    {123456, "1.23e+05"}};
    for (const auto& [charged, shown] : credits)
        EXPECT_EQ(chargedCredits(Json{{"charged_credits", charged}}), QString::fromUtf8(shown)) << charged;
}

class WorksPage : public test::WindowTest {
  protected:
    void SetUp() override {
        open();
        ASSERT_TRUE(signIn());
        portal->navigate("history");
        // The helpers below go through `table` without a check of their own.
        ASSERT_TRUE(portal->table);
    }

    void load() {
        // `true` starts over from the first batch; `false`, used further down, appends the next
        // one.
        portal->loadHistory(true);
        ASSERT_TRUE(idle());
    }

    // The texts of one column of the rows on display.
    QStringList column(int index) const {
        QStringList texts;
        // Read from the table's model, so this sees the rows of the current page only: at most
        // ten, however many works are loaded.
        const QAbstractItemModel* model = portal->table->model();
        for (int row = 0; row < model->rowCount(); ++row) texts << model->index(row, index).data().toString();
        return texts;
    }

    // Counts from the start of the service, so the tests compare running totals. The 1 after the
    // first `load()` shows that opening the page in `SetUp` asked for nothing.
    size_t historyRequests() const { return service.requestCount("/api/history"); }
};

TEST_F(WorksPage, BatchesAreFetchedOnceEachAsTheUserPagesPastWhatIsLoaded) {
    load();
    EXPECT_EQ(portal->history.size(), 10u);
    EXPECT_EQ(footer(), QStringLiteral("已载入 10 件作品 · demo@ovra.local"));
    EXPECT_EQ(column(1).size(), 10);
    EXPECT_EQ(column(0)[2], QStringLiteral("可编辑 PSD · work-3"));
    EXPECT_EQ(column(1)[2], QStringLiteral("PSD作品"));
    EXPECT_EQ(column(1)[0], QStringLiteral("图片"));
    EXPECT_EQ(column(0)[0], QStringLiteral("演示作品 1：黄昏海边的灯塔，胶片质感"));
    EXPECT_EQ(column(4)[2], QStringLiteral("12.5"));
    EXPECT_EQ(historyRequests(), 1u);

    // Two presses in a row: the second meets the running load and fetches nothing.
    portal->nextHistoryPage();
    portal->nextHistoryPage();
    EXPECT_EQ(footer(), QStringLiteral("当前操作正在进行，请稍候再试。"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(historyRequests(), 2u);
    // The second batch is added to the first. The page index counts from 0, so page 1 holds works
    // 11 to 20 and its first row is work-11.
    EXPECT_EQ(portal->history.size(), 20u);
    EXPECT_EQ(portal->historyPage, 1);
    EXPECT_EQ(column(0)[0], QStringLiteral("可编辑 PSD · work-11"));

    ASSERT_TRUE(click(QStringLiteral("下一页")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(historyRequests(), 3u);
    // The service has 24 works, so the third batch brings the last 4, ends `more` and leaves a
    // page of four rows.
    EXPECT_EQ(portal->history.size(), 24u);
    EXPECT_FALSE(portal->more);
    EXPECT_EQ(column(0).size(), 4);

    // The end: nothing more to fetch, nothing moves.
    ASSERT_TRUE(click(QStringLiteral("下一页")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(historyRequests(), 3u);
    EXPECT_EQ(portal->historyPage, 2);

    ASSERT_TRUE(click(QStringLiteral("上一页")));
    EXPECT_EQ(portal->historyPage, 1);
    EXPECT_EQ(column(0).size(), 10);

    // Paging back and forth within what is loaded never asks the service again.
    ASSERT_TRUE(click(QStringLiteral("下一页")));
    // No `idle()` is needed before this check, because the page turns within the click when its
    // rows are already loaded.
    EXPECT_EQ(portal->historyPage, 2);
    EXPECT_EQ(historyRequests(), 3u);

    // "刷新" starts over from the first batch.
    ASSERT_TRUE(click(QStringLiteral("刷新")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(portal->history.size(), 10u);
    EXPECT_EQ(portal->historyPage, 0);
    EXPECT_EQ(historyRequests(), 4u);
}

TEST_F(WorksPage, SearchAndFilterNarrowTheLoadedWorksWithoutAskingTheService) {
    load();
    // Search and filter see only loaded works, so all batches are fetched first: 10, 20, then 24,
    // where `more` turns false.
    while (portal->more) {
        portal->loadHistory(false);
        ASSERT_TRUE(idle());
    }
    ASSERT_EQ(portal->history.size(), 24u);
    const size_t requests = historyRequests();
    // Starts on the last page, so the first case shows that a new search goes back to page 0. Left
    // on page 2, a result of six rows would look empty.
    portal->historyPage = 2;

    // The 18 images and 6 PSD works make up the 24 loaded. Search and filter apply together: the
    // prompt text matches the 18 images, so with the PSD filter nothing is left.
    const struct {
        const char* search;
        int filter;
        size_t shown;
    } cases[] = {
        {"", 0, 24},            // everything
        {"", 1, 18},            // images only
        {"", 2, 6},             // PSD works only
        {"", 3, 0},             // an index the pop-up does not offer
        {"OVRA-LAYERS", 0, 6},  // the model, in another case
        {"work-13", 0, 1},      // the id
        {"灯塔", 0, 18},        // the prompt
        {"灯塔 ", 0, 0},        // a trailing space is part of the search
        {"灯塔", 2, 0},         // filtered to nothing
        {"作品 13：黄昏", 1, 1},
    };
    for (const auto& [search, filter, shown] : cases) {
        portal->search->setText(QString::fromUtf8(search));
        portal->filter->setCurrentIndex(filter);
        // Called in each round as the user's choice would call it, also where the index is the
        // same as in the case before.
        portal->filter->handler();
        EXPECT_EQ(portal->filteredHistory().size(), shown) << search << " " << filter;
        EXPECT_EQ(portal->historyPage, 0);
        // The table stops at one page: 24 matches show ten rows, 6 matches show six.
        EXPECT_EQ(column(0).size(), static_cast<int>(std::min<size_t>(shown, 10))) << search;
    }
    EXPECT_EQ(historyRequests(), requests);
}

TEST_F(WorksPage, BatchAnsweredAfterThePageWasLeftChangesNothing) {
    // The control: the same held batch lands while the page stays.
    service.holdNext("/api/history");
    portal->loadHistory(true);
    // The request has to be at the service before the test goes on; only then is the batch certain
    // to be under way.
    ASSERT_TRUE(test::waitUntil([&] { return service.holding(); }));
    service.release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(portal->history.size(), 10u);

    service.holdNext("/api/history");
    portal->loadHistory(true);
    ASSERT_TRUE(test::waitUntil([&] { return service.holding(); }));
    // Builds the view anew while its batch is held. The batch belongs to the earlier view, so its
    // rows and its footer text must both be dropped: the footer still says that the works are
    // being read.
    portal->historyView();
    service.release();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(portal->history.empty());
    EXPECT_EQ(column(0).size(), 0);
    EXPECT_EQ(footer(), QStringLiteral("正在读取作品记录…"));
}

TEST_F(WorksPage, HostileBatchesEndListedOrLeftOutWithoutHarm) {
    Json records = Json::array();
    for (int i = 0; i < 10000; ++i)
        records.push_back({{"id", "bulk-" + std::to_string(i)},
                           {"kind", "image"},
                           {"prompt", "bulk"},
                           {"status", "succeeded"}});
    records.push_back({{"kind", "image"}, {"prompt", "没有编号"}, {"created", "not a time at all"}});
    records.push_back({{"id", "no-kind"}, {"prompt", "没有类型"}});
    records.push_back(
        {{"id", "layer-1"}, {"kind", "image"}, {"psd_parent_id", "work-3"}, {"prompt", "图层"}});
    records.push_back({{"id", "twin"}, {"kind", "image"}, {"prompt", "孪生图片"}, {"charged_credits", -3}});
    records.push_back({{"id", "twin"}, {"kind", "image"}, {"prompt", "重复"}});
    records.push_back({{"id", "twin"}, {"kind", "psd"}, {"charged_credits", "abc"}});
    records.push_back({{"id", "long"}, {"kind", "image"}, {"prompt", std::string(100000, 'x')}});
    const Json answer = {{"contract", "ovra-account-history-v1"}, {"data", records}, {"next_offset", 1e300}};
    service.replyNext("/api/history", 200, answer.dump());
    load();

    // The 10,000 bulk records and the seven after them make 10,007, less the one repeat. The
    // record without a kind and the layer with a parent are counted here although the table does
    // not list them.
    EXPECT_EQ(portal->history.size(), 10006u);  // the repeated twin is kept once
    // The service's 1e300 is limited to 100000. Converting such a value to an integer directly
    // would be undefined in C++.
    EXPECT_EQ(portal->offset, 100000);
    EXPECT_TRUE(portal->more);

    portal->search->setText(QString::fromUtf8("没有"));
    ASSERT_EQ(column(0), QStringList{QStringLiteral("没有编号")});  // the record without a kind is left out
    // A creation time that cannot be read is shown as its first 16 characters, as in `recordDate`.
    EXPECT_EQ(column(3)[0], QStringLiteral("not a time at all").left(16));
    portal->search->setText(QString::fromUtf8("图层"));
    // A record with a `psd_parent_id` is a layer of another work and gets no row of its own.
    EXPECT_TRUE(column(0).isEmpty());

    portal->search->setText(QString::fromUtf8("twin"));
    // Kind and id together identify a work: the image and the PSD named twin both stay, while the
    // second image is dropped and the first one's prompt is kept. The PSD has no prompt, so its
    // title is made from its id.
    EXPECT_EQ(column(0), (QStringList{QStringLiteral("孪生图片"), QStringLiteral("可编辑 PSD · twin")}));
    EXPECT_EQ(column(4), (QStringList{QStringLiteral("-3"), QStringLiteral("0")}));

    portal->search->setText(QString::fromUtf8("long"));
    ASSERT_EQ(column(0).size(), 1);
    // The prompt has 100,000 characters and must be shortened before it reaches the table.
    // Grabbing the table then makes it paint that row.
    EXPECT_LE(column(0)[0].size(), 300);
    portal->table->grab();

    // A batch whose rows are not all objects, or that is no works answer at all, adds nothing.
    service.replyNext("/api/history", 200,
                      Json{{"contract", "ovra-account-history-v1"}, {"data", {1, 2}}}.dump());
    load();
    // The reload also drops the 10,006 works from before, so nothing old is left under an unusable
    // answer.
    EXPECT_TRUE(portal->history.empty());
    // An empty list without the `contract` member is not taken for an account without works: the
    // footer reports the service as unavailable.
    service.replyNext("/api/history", 200, R"({"data":[]})");
    load();
    EXPECT_EQ(footer(), QStringLiteral("作品服务暂不可用，请稍后刷新"));
}

}  // namespace
}  // namespace ovra
