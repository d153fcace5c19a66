// The works page and the work detail sheet under load, on the offscreen platform:
//   - one keystroke in the search field over 5,000 loaded works (filter and table reload), median;
//   - the heap that 5,000 records take in the controller against the size of their JSON text;
//   - opening an image work whose picture is a 4000 × 3000 PNG: the longest time the main thread does not
//     get back to its event loop, and the peak resident memory the decode adds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include <malloc.h>

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include "DemoImages.hpp"
#include "account/Account.hpp"
#include "bench/support/Measure.hpp"
#include "bridge/Companion.hpp"
#include "ui/PortalWindow.hpp"
#include "ui/Theme.hpp"

using namespace ovra;

namespace {

constexpr int recordCount = 5000;

// A record as the service sends it, with a prompt of a realistic length.
Json workRecord(int index, std::mt19937& random) {
    static const char* const words[] = {"黄昏",     "海边",      "灯塔", "胶片质感",  "城市夜景", "霓虹",
                                        "少女",     "猫",        "水彩", "电影感",    "逆光",     "雪山",
                                        "portrait", "cinematic", "35mm", "soft light"};
    std::string prompt;
    const int length = 8 + static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) prompt += std::string(words[random() % std::size(words)]) + "，";
    const bool psd = index % 4 == 2;
    return {{"id", "work-" + std::to_string(index + 1)},
            {"kind", psd ? "psd" : "image"},
            {"psd_parent_id", nullptr},
            {"prompt", prompt},
            {"model", psd ? "ovra-layers-1" : "ovra-image-2"},
            {"status", "succeeded"},
            {"quality", {{"pending_count", 0}, {"visual_status", "resolved"}}},
            {"charged_credits", psd ? 12.5 : 4},
            {"created", "2026-01-01T08:30:00.000Z"}};
}

size_t heapInUse() {
    return mallinfo2().uordblks;
}

// A 4000 × 3000 photograph-like PNG: smooth colour with noise, so that it neither compresses to nothing nor
// decodes faster than a real picture would.
std::string largePhotoPNG() {
    QImage picture(4000, 3000, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < picture.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            const int noise = static_cast<int>(random() % 24);
            line[x] = qRgb((x / 16 + noise) % 256, (y / 12 + noise) % 256, ((x + y) / 28 + noise) % 256);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes.toStdString();
}

void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    Theme::applyTheme(application);
    bench::Scratch scratch("window");

    AccountSetup accountSetup;
    accountSetup.privateRoot = scratch.path().string();
    accountSetup.endpoint = "http://127.0.0.1:9";
    Account account(std::move(accountSetup));
    account.user = Json{{"id", "bench"}, {"email", "bench@ovra.test"}};
    Companion companion("1.0.0");
    QWidget window;
    window.resize(1040, 720);
    PortalSetup setup;
    setup.testing = true;
    PortalWindow portal(window, account, companion, std::move(setup));
    window.show();
    portal.navigate("history");

    // Memory: the records as the controller keeps them, against their JSON text.
    std::mt19937 random(1);
    Json batch = Json::array();
    for (int i = 0; i < recordCount; ++i) batch.push_back(workRecord(i, random));
    const std::string answer = Json{{"contract", "ovra-account-history-v1"}, {"data", batch}}.dump();
    batch = Json();
    const size_t before = heapInUse();
    portal.history.append(parseJson(answer)["data"]);
    const double held = static_cast<double>(heapInUse() - before);
    bench::report("works: heap of 5,000 records", held / 1024, "their JSON text",
                  static_cast<double>(answer.size()) / 1024, "KiB");
    portal.reloadHistory();

    // One keystroke: the search text grows by a character, the list is filtered and the table reloaded.
    const QString typed[] = {QStringLiteral("灯"), QStringLiteral("灯塔"), QStringLiteral("灯塔，"),
                             QStringLiteral("c"),  QStringLiteral("ci"),   QStringLiteral("cin")};
    std::vector<double> keystrokes;
    for (int round = 0; round < 20; ++round)
        for (const QString& text : typed)
            keystrokes.push_back(bench::secondsOf([&] {
                portal.search->setText(text);
                QApplication::processEvents();
            }));
    bench::reportValue("works: one keystroke over 5,000 records (median)", bench::median(keystrokes) * 1000,
                       "ms");
    bench::reportValue("works: one keystroke over 5,000 records (slowest)",
                       *std::max_element(keystrokes.begin(), keystrokes.end()) * 1000, "ms");

    // The detail sheet of an image work whose picture is 4000 × 3000.
    const std::string png = largePhotoPNG();
    const Json record = {{"id", "work-1"},
                         {"kind", "image"},
                         {"prompt", "大图"},
                         {"status", "succeeded"},
                         {"result", {{"data", {{{"b64_json", demo::base64(png)}}}}}}};
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    const double residentBefore = residentMiB();
    resetPeakResident();
    clock.start();
    ticker.start();
    QTimer::singleShot(0, [&] { portal.showRecord(record); });
    const bool shown = QTest::qWaitFor(
        [&] {
            for (QLabel* label : window.findChildren<QLabel*>())
                if (label->text().startsWith(QStringLiteral("原图 4000 × 3000"))) return true;
            return false;
        },
        120000);
    ticker.stop();
    const double peak = bench::peakResidentMiB();
    if (!shown) {
        std::fprintf(stderr, "the preview did not appear\n");
        return 1;
    }
    bench::reportValue("detail sheet, 4000 x 3000 PNG: longest main-thread stall",
                       static_cast<double>(longest) / 1e6, "ms");
    bench::reportValue("detail sheet, 4000 x 3000 PNG: peak resident memory added by the decode",
                       peak - residentBefore, "MiB");
    bench::reportValue("detail sheet, 4000 x 3000 PNG: the file itself",
                       static_cast<double>(png.size()) / 1048576, "MiB");
    return 0;
}
