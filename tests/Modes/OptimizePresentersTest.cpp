// test-label: unit
#include "Modes/Optimize/OptimizePresenters.h"

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::OptimizePresenters;

// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the global
// namespace, where QString is declared. It makes a failed comparison print readable text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

TEST(OptimizePresenters, SizesSavingsTimesAndRates) {
    // Units step by 1024: 1572864 bytes are 1.5 MB and show as "2 MB" in whole numbers. From 1024
    // MB on the text changes to GB with two decimals, so 1610612736 gives "1.50 GB". A negative
    // size keeps its sign.
    const std::pair<std::int64_t, const char*> sizes[] = {
        {0, "0 MB"},           {1572864, "2 MB"},          {1048576LL * 1023, "1023 MB"},
        {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"}, {-1048576, "-1 MB"},
    };
    for (const auto& [bytes, shown] : sizes) EXPECT_EQ(formatBytes(bytes), QString::fromUtf8(shown)) << bytes;

    // The argument is already a percentage, unlike that of percentText, which takes a fraction
    // such as 0.455.
    EXPECT_EQ(savedText(37.4), QStringLiteral("37% saved"));
    EXPECT_EQ(savedText(0), QStringLiteral("0% saved"));
    EXPECT_EQ(savedText(100), QStringLiteral("100% saved"));

    // Seconds are rounded before they are split, so 59.5 becomes 60 and carries into "01:00".
    // Negative times count as zero. Minutes do not roll over into hours: 3725 is 62 * 60 + 5,
    // shown as "62:05".
    const std::pair<double, const char*> times[] = {
        {75.4, "01:15"}, {0.4, "00:00"}, {0.5, "00:01"}, {-3, "00:00"}, {3725, "62:05"}, {59.5, "01:00"},
    };
    for (const auto& [seconds, shown] : times) EXPECT_EQ(durationText(seconds), QString::fromUtf8(shown)) << seconds;

    EXPECT_EQ(bitRateText(2500000), QStringLiteral("2.5 Mbps"));
    VideoOptimizer::Result result;
    result.originalBitRate = 8000000;
    result.optimizedBitRate = 2500000;
    // No codec has been set yet, so a dash stands in for each name while the bit rates still show.
    EXPECT_EQ(codecLine(result), QStringLiteral("Codec - → -  |  8.0 Mbps → 2.5 Mbps"));
    result.originalCodec = QStringLiteral("h264");
    result.newCodec = QStringLiteral("hevc");
    EXPECT_EQ(codecLine(result), QStringLiteral("Codec h264 → hevc  |  8.0 Mbps → 2.5 Mbps"));
}

TEST(OptimizePresenters, DropCardAndPanelTexts) {
    // An empty queue also reads "1 file", and dropCardChips shows the same text for a count of 0.
    EXPECT_EQ(queueChipLabel(0), QStringLiteral("1 file"));
    EXPECT_EQ(queueChipLabel(1), QStringLiteral("1 file"));
    EXPECT_EQ(queueChipLabel(2), QStringLiteral("2 files"));
    VideoOptimizer::Settings settings;
    // Untouched settings are used here, so this also pins their defaults: the Smart mode, 97%
    // quality and the copy policy.
    EXPECT_EQ(dropCardChips(settings, 3), (QStringList{"Smart", "97%", "Create Optimized Copy", "3 files"}));
    settings.mode = VideoOptimizer::Mode::force;
    settings.minimumVisualQuality = 0.9;
    settings.outputPolicy = VideoOptimizer::OutputPolicy::overwrite;
    EXPECT_EQ(dropCardChips(settings, 0), (QStringList{"Maximum Compression", "90%", "Overwrite Original", "1 file"}));
    EXPECT_EQ(dropCardDetail({}), std::nullopt);
    // Only the first file is named, without its folder. An empty list gives no detail at all.
    EXPECT_EQ(dropCardDetail({"/a/first.mp4", "/a/second.mp4"}), QStringLiteral("first.mp4"));
    EXPECT_EQ(dropCardTitle(true), QStringLiteral("Drop to optimize"));
    EXPECT_EQ(dropCardTitle(false), QStringLiteral("Video Optimizer"));

    EXPECT_EQ(finishedItemsText(4), QStringLiteral("4 finished item(s)"));
    EXPECT_EQ(logCountText(12), QStringLiteral("12 log"));
    EXPECT_EQ(compactStageLine(true, std::nullopt), QStringLiteral("Processing"));
    EXPECT_EQ(compactStageLine(true, QStringLiteral("Encoding")), QStringLiteral("Encoding"));
    // The stage counts only while processing. Once idle, a stage left over from a run must give
    // way to the hint text.
    EXPECT_EQ(compactStageLine(false, QStringLiteral("Encoding")), QStringLiteral("Settings live in the center card."));
    // The fraction is scaled and rounded to a whole number: 0.455 is 45.5 and shows 46%, while
    // 0.004 is 0.4 and shows 0%.
    EXPECT_EQ(percentText(0.455), QStringLiteral("46%"));
    EXPECT_EQ(percentText(0.004), QStringLiteral("0%"));
    EXPECT_EQ(percentText(1), QStringLiteral("100%"));

    QStringList forty;
    for (int i = 1; i <= 40; ++i) forty << QString::number(i);
    // Dropping the first 30 of 40 entries leaves "31" to "40", so the limit is the newest ten
    // lines, oldest first. A shorter list comes back whole.
    EXPECT_EQ(lastLogLines(forty), forty.mid(30));
    EXPECT_EQ(lastLogLines(forty.mid(0, 3)), forty.mid(0, 3));
}

TEST(OptimizePresenters, CurrentIndexAndFile) {
    const QStringList five{"/q/1.mp4", "/q/2.mp4", "/q/3.mp4", "/q/4.mp4", "/q/5.mp4"};
    // The item's number wins when it can be read, and is clamped to the queue: "7/9" with 5 queued
    // gives 5, "0/3" gives 1. Without one, a running batch uses finished + 1, also clamped, and an
    // idle one the queue size.
    struct Case {
        std::optional<QString> item;
        int queued;
        int finished;
        bool processing;
        int index;
    };
    // The row "/3" expects 3 even when idle, so an empty part before the slash is passed over.
    // "x/5" cannot be read and falls back to finished + 1 = 2. An empty queue gives 0 whatever the
    // item says.
    const Case cases[] = {
        {QStringLiteral("2/5"), 5, 0, true, 2},
        {QStringLiteral("7/9"), 5, 0, true, 5},
        {QStringLiteral("0/3"), 5, 0, true, 1},
        {std::nullopt, 5, 0, false, 5},
        {std::nullopt, 5, 2, true, 3},
        {std::nullopt, 5, 9, true, 5},
        {QStringLiteral("x/5"), 5, 1, true, 2},
        {QStringLiteral("/3"), 5, 0, false, 3},
        {QStringLiteral("2/5"), 0, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item.value_or("none").toStdString());
        EXPECT_EQ(currentIndex(c.item, c.queued, c.finished, c.processing), c.index);
    }
    // The index counts from 1 and is clamped to the list, so 0 gives the first file and 9 the last
    // of five. Only an empty list has no current file.
    EXPECT_EQ(currentFile(2, five), QStringLiteral("2.mp4"));
    EXPECT_EQ(currentFile(5, five), QStringLiteral("5.mp4"));
    EXPECT_EQ(currentFile(0, five), QStringLiteral("1.mp4"));
    EXPECT_EQ(currentFile(9, five), QStringLiteral("5.mp4"));
    EXPECT_EQ(currentFile(0, {}), std::nullopt);
}

// The tone is chosen by the display label, not the engine's raw route value. Other labels, like a
// missing route, fall back to standard.
TEST(OptimizePresenters, BadgeToneFollowsTheRoute) {
    EXPECT_EQ(routeTone(QStringLiteral("Maximum Compression")), RouteTone::maximumCompression);
    EXPECT_EQ(routeTone(QStringLiteral("Off")), RouteTone::off);
    EXPECT_EQ(routeTone(QStringLiteral("Balanced motion")), RouteTone::standard);
    EXPECT_EQ(routeTone(std::nullopt), RouteTone::standard);
}

// The overloads are picked by enum type. The text for Mode::force is also the label routeTone
// matches, so changing that title means changing both.
TEST(OptimizePresenters, SettingsDescribeThemselvesByTitle) {
    using namespace VideoOptimizer;
    EXPECT_EQ(description(Mode::disabled), QStringLiteral("Off"));
    EXPECT_EQ(description(Mode::automatic), QStringLiteral("Smart"));
    EXPECT_EQ(description(Mode::force), QStringLiteral("Maximum Compression"));
    EXPECT_EQ(description(QualityPreset::fast), QStringLiteral("Fast"));
    EXPECT_EQ(description(QualityPreset::balanced), QStringLiteral("Balanced"));
    EXPECT_EQ(description(QualityPreset::maximum), QStringLiteral("Maximum"));
    EXPECT_EQ(description(OutputPolicy::overwrite), QStringLiteral("Overwrite Original"));
    EXPECT_EQ(description(OutputPolicy::copy), QStringLiteral("Create Optimized Copy"));
    EXPECT_EQ(description(OutputPolicy::backup), QStringLiteral("Move Original to Backup"));
}
