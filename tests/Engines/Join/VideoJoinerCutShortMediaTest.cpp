// test-label: media
// A clip whose data stops before the end its header gives (a download broken off) is refused
// before any encoding (a concat copy runs beside the check and is stopped), whatever route the
// join would take, naming the clip and where its data stops;
// nothing is written. A clip whose header tells its real length joins as it always did.

#include "Engines/Join/VideoJoiner.h"

#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::VideoJoiner;
using test::CutShort;

namespace {

VideoItem item(const QString& path) {
    const QFileInfo info(path);
    return VideoItem(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0);
}

// A 4 s clip like the cut ones (160x120, 25 fps, sound at `sampleRate`).
QString wholeClip(int sampleRate = 48000) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 4;
    spec.sampleRate = sampleRate;
    return test::clip(spec);
}

// Every file in a folder, hidden ones included.
double movieLength(const QString& file) {
    const QJsonObject root = QJsonDocument::fromJson(test::ffprobeJson(file)).object();
    return root.value("format").toObject().value("duration").toString().toDouble();
}

}  // namespace

TEST(VideoJoinerCutShortMediaTest, AClipCutShortIsRefusedOnEveryRouteNamingIt) {
    for (const CutShort which : {CutShort::mp4IndexFirst, CutShort::mp4IndexLast, CutShort::matroska}) {
        const QString cutFixture = test::cutShortClip(which);
        ASSERT_FALSE(cutFixture.isEmpty());
        const QString cutName = QFileInfo(cutFixture).fileName();
        // Where ffmpeg's decode of the clip stops (none: it cannot read the file at all).
        const std::optional<double> decoded = test::decodedVideoSeconds(cutFixture);
        for (const test::RefusalRoute& route : test::refusalRoutes()) {
            for (const bool cutFirst : {true, false}) {
                SCOPED_TRACE(cutName.toStdString() + ", " + route.name + (cutFirst ? ", first" : ", second"));
                const QString folder = test::makeTempFolder(QStringLiteral("cut-short-join"));
                const QString cutPath = QDir(folder).filePath(cutName);
                const QString wholePath = QDir(folder).filePath(QStringLiteral("whole.mp4"));
                ASSERT_TRUE(QFile::copy(cutFixture, cutPath));
                ASSERT_TRUE(QFile::copy(wholeClip(route.wholeSampleRate), wholePath));
                VideoItem cut = item(cutPath);
                VideoItem whole = item(wholePath);
                whole.duration = 4;
                whole.trimStart = route.wholeTrimStart;
                const std::vector<VideoItem> clips = cutFirst ? std::vector{cut, whole} : std::vector{whole, cut};

                const std::exception_ptr refused = test::joinRefusedBeforeAnyEncoding(clips, route, folder);
                ASSERT_TRUE(refused);
                QString failure;
                try {
                    std::rethrow_exception(refused);
                } catch (const std::exception& error) {
                    failure = describe(error);
                }
                EXPECT_TRUE(failure.contains(cutName)) << failure.toStdString();
                if (!decoded) {
                    EXPECT_TRUE(failure.startsWith(QStringLiteral("Cannot open media file \u201c") + cutName)) << failure.toStdString();
                    continue;
                }
                const QRegularExpressionMatch figure =
                    QRegularExpression(QStringLiteral("is cut short: its data stops at ([0-9.]+) s of the 4.0 s"))
                        .match(failure);
                ASSERT_TRUE(figure.hasMatch()) << failure.toStdString();
                EXPECT_NEAR(figure.captured(1).toDouble(), *decoded, 0.5) << failure.toStdString();
            }
        }
    }
}

// A clip broken off less than a second before its end, where its file says its data stops (a
// Matroska or WebM segment stating more bytes than the file has, a fragmented MP4 whose sound
// stops inside its last fragment while its picture is whole), is refused on every route too,
// naming it and the second its data stops at: the join never holds its picture over silence.
TEST(VideoJoinerCutShortMediaTest, AClipBrokenOffNearItsEndIsRefusedOnEveryRoute) {
    const struct {
        test::BrokenOff which;
        const char* name;  // as the user dropped it
        double stops;
    } cases[] = {
        {test::BrokenOff::matroska, "recording.mkv", 1.5},
        {test::BrokenOff::webm, "recording.webm", 1.5},
        {test::BrokenOff::fragmented, "recording.mp4", 2.0},
    };
    for (const auto& c : cases) {
        const QString broken = test::brokenOffClip(c.which);
        ASSERT_FALSE(broken.isEmpty());
        const QString name = QString::fromUtf8(c.name);
        for (const test::RefusalRoute& route : test::refusalRoutes()) {
            SCOPED_TRACE(std::string(c.name) + ", " + route.name);
            const QString folder = test::makeTempFolder(QStringLiteral("broken-off-join"));
            const QString brokenPath = QDir(folder).filePath(name);
            const QString wholePath = QDir(folder).filePath(QStringLiteral("whole.mp4"));
            ASSERT_TRUE(QFile::copy(broken, brokenPath));
            ASSERT_TRUE(QFile::copy(wholeClip(route.wholeSampleRate), wholePath));
            VideoItem whole = item(wholePath);
            whole.duration = 4;
            whole.trimStart = route.wholeTrimStart;

            const std::exception_ptr refused = test::joinRefusedBeforeAnyEncoding({whole, item(brokenPath)}, route, folder);
            ASSERT_TRUE(refused);
            QString failure;
            try {
                std::rethrow_exception(refused);
            } catch (const std::exception& error) {
                failure = describe(error);
            }
            const QRegularExpressionMatch figure =
                QRegularExpression(QStringLiteral("^\u201c") + QRegularExpression::escape(name) +
                                   QStringLiteral("\u201d is cut short: its data stops at ([0-9.]+) s of the "))
                    .match(failure);
            ASSERT_TRUE(figure.hasMatch()) << failure.toStdString();
            EXPECT_NEAR(figure.captured(1).toDouble(), c.stops, 0.1) << failure.toStdString();
        }
    }
}

// The same clips broken off inside their last packet, as a recording stopped while writing it
// leaves them, join whole on every route (the grouped chunks' and the composition export's reads
// of the fragmented MP4, whose index lists the cut packet, included): every second of picture
// but that packet's, and sound.
TEST(VideoJoinerCutShortMediaTest, AClipStoppedInsideItsLastPacketJoinsWholeOnEveryRoute) {
    const struct {
        test::BrokenOff which;
        const char* name;
        double seconds;  // of picture
    } cases[] = {
        {test::BrokenOff::matroska, "recording.mkv", 2},
        {test::BrokenOff::webm, "recording.webm", 2},
        {test::BrokenOff::fragmented, "recording.mp4", 4},
    };
    for (const auto& c : cases) {
        const QString stopped = test::brokenOffClip(c.which, true);
        ASSERT_FALSE(stopped.isEmpty());
        for (const test::RefusalRoute& route : test::refusalRoutes()) {
            SCOPED_TRACE(std::string(c.name) + ", " + route.name);
            const QString folder = test::makeTempFolder(QStringLiteral("stopped-join"));
            const QString stoppedPath = QDir(folder).filePath(QString::fromUtf8(c.name));
            const QString wholePath = QDir(folder).filePath(QStringLiteral("whole.mp4"));
            ASSERT_TRUE(QFile::copy(stopped, stoppedPath));
            ASSERT_TRUE(QFile::copy(wholeClip(route.wholeSampleRate), wholePath));
            VideoItem whole = item(wholePath);
            whole.duration = 4;
            whole.trimStart = route.wholeTrimStart;

            test::ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", route.native ? "1" : nullptr);
            bool copyStopped = false;
            VideoJoiner::setRouteHookForTesting([&](VideoJoiner::JoinRoute started, bool) {
                if (route.failCopy && started == VideoJoiner::JoinRoute::concatCopy && !copyStopped) {
                    copyStopped = true;
                    throw std::runtime_error("route stopped by test");
                }
            });
            test::StageLog log;
            QString output;
            try {
                output = join({whole, item(stoppedPath)}, LayoutMode::automatic, std::nullopt, std::nullopt,
                              std::make_shared<JoinCancellationToken>(), log.callback(), {});
            } catch (const std::exception& error) {
                ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
            }
            VideoJoiner::setRouteHookForTesting({});
            if (output.isEmpty()) continue;
            EXPECT_NEAR(test::streamDuration(output, QStringLiteral("video")), 4 - route.wholeTrimStart + c.seconds, 0.15)
                << log.joined().toStdString();
            EXPECT_FALSE(test::decodeAudio(output).samples.empty()) << log.joined().toStdString();
        }
    }
}

// A transport stream states no length of its own: cut short it joins as the seconds it holds.
// A short clip whose header gives its real length joins whole, and so does a clip cut short whose
// kept window ends before its data does.
TEST(VideoJoinerCutShortMediaTest, ClipsWhoseKeptSecondsAreAllThereJoinWhole) {
    test::ClipSpec shortSpec;
    shortSpec.width = 160;
    shortSpec.height = 120;
    shortSpec.seconds = 1.5;
    const QString transport = test::cutShortClip(CutShort::transport);
    ASSERT_FALSE(transport.isEmpty());
    const std::optional<double> held = test::decodedVideoSeconds(transport);
    ASSERT_TRUE(held.has_value());
    const struct {
        QString first;
        double firstSeconds;
        std::optional<double> trimEnd;
    } cases[] = {{transport, *held, std::nullopt},
                 {test::clip(shortSpec), 1.5, std::nullopt},
                 {test::cutShortClip(CutShort::mp4IndexFirst), 0.5, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QFileInfo(c.first).fileName().toStdString());
        const QString folder = test::makeTempFolder(QStringLiteral("whole-join"));
        const QString first = QDir(folder).filePath(QStringLiteral("first.") + QFileInfo(c.first).suffix());
        const QString second = QDir(folder).filePath(QStringLiteral("second.mp4"));
        ASSERT_TRUE(QFile::copy(c.first, first));
        ASSERT_TRUE(QFile::copy(wholeClip(), second));
        VideoItem firstItem = item(first);
        if (c.trimEnd) {
            firstItem.duration = 4;
            firstItem.trimEnd = c.trimEnd;
        }
        test::StageLog log;
        QString output;
        try {
            output = join({firstItem, item(second)}, LayoutMode::automatic, std::nullopt, std::nullopt,
                          std::make_shared<JoinCancellationToken>(), log.callback(), {});
        } catch (const std::exception& error) {
            ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
            continue;
        }
        EXPECT_NEAR(movieLength(output), c.firstSeconds + 4, 0.3) << log.joined().toStdString();
    }
}
