// test-label: media
#include "Engines/Join/VideoJoinerFFmpegRunner.h"

#include "Platform/Tools/ConcatList.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <mutex>

using namespace kivo;

TEST(VideoJoinerFFmpegRunnerMediaTest, ConcatCopyOfTwoClipsReportsRisingProgress) {
    const QString clip = test::fixture(test::Fixture::landscape25);
    ASSERT_FALSE(clip.isEmpty());
    const QString folder = test::makeTempFolder();
    const QString list = folder + QStringLiteral("/concat.txt");
    ConcatList::write(list, {clip, clip});
    const QString output = folder + QStringLiteral("/joined.mp4");

    std::mutex mutex;
    std::vector<double> values;
    const QStringList arguments = {
        QStringLiteral("-hide_banner"), QStringLiteral("-stats_period"), QStringLiteral("0.5"), QStringLiteral("-y"),
        QStringLiteral("-f"),           QStringLiteral("concat"),        QStringLiteral("-safe"), QStringLiteral("0"),
        // Read at twice the clips' pace so the copy lasts long enough to report on its way.
        QStringLiteral("-readrate"), QStringLiteral("2"),
        QStringLiteral("-i"),           list,                            QStringLiteral("-c"),    QStringLiteral("copy"),
        QStringLiteral("-progress"),    QStringLiteral("pipe:1"),        output};
    const QString result = VideoJoiner::runFFmpeg(test::ffmpegPath(), arguments, 4.0, [&](double value) {
        std::lock_guard lock(mutex);
        values.push_back(value);
    });
    EXPECT_EQ(result, output);
    EXPECT_GT(QFileInfo(output).size(), 0);

    ASSERT_GE(values.size(), 2u);
    EXPECT_DOUBLE_EQ(values.front(), 0.02);
    // Two sources (stdout's out_time, stderr's time=) interleave and may differ by a frame or an
    // audio packet, so a report may sit a little below the one before; the run as a whole rises.
    double highest = 0;
    int inBetween = 0;
    for (double value : values) {
        EXPECT_GE(value, 0.02);
        EXPECT_LE(value, 0.98);
        EXPECT_GE(value, highest - 0.05) << ::testing::PrintToString(values);
        highest = std::max(highest, value);
        if (value > 0.1 && value < 0.9) ++inBetween;
    }
    EXPECT_GE(inBetween, 2) << "progress on the way: " << ::testing::PrintToString(values);
    EXPECT_DOUBLE_EQ(highest, 0.98) << "progress=end gives 0.98; the runner never reports 1";
    EXPECT_GE(values.back(), 0.93);

    const QJsonObject format = QJsonDocument::fromJson(test::ffprobeJson(output)).object()[QStringLiteral("format")].toObject();
    EXPECT_NEAR(format[QStringLiteral("duration")].toString().toDouble(), 4.0, 0.2);
}
