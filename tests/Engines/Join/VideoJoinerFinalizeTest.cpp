// test-label: media
#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <gtest/gtest.h>


using namespace kivo;
using namespace kivo::VideoJoiner;
using kivo::test::ClipSpec;
using kivo::test::Fixture;
using kivo::test::StageLog;
using kivo::test::validates;

namespace {

// A private copy of a clip, so a repair can replace it.
QString copyOf(const QString& source) { return test::copyToNewFolder(source, QStringLiteral("Joined.mp4")); }

// What is beside the output in its folder, hidden entries included: a repair's work files never
// outlive it.
QStringList besideOutput(const QString& output) {
    return QDir(QFileInfo(output).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

TEST(VideoJoinerFinalize, RemuxArgumentTable) {
    const QString head = QStringLiteral("-hide_banner -y -fflags +genpts -i /o/Joined.mp4 -map 0:v:0 ");
    const QString tail = QStringLiteral(" -map 0:a? -c:v copy -c:a copy -avoid_negative_ts make_zero -movflags +faststart "
                                        "-progress pipe:1 /o/Joined.normalized.mp4");
    const struct {
        std::optional<double> d;
        QString length;
    } cases[] = {{12.3456, QStringLiteral("-t 12.346")}, {std::nullopt, QStringLiteral("-shortest")},
                 {0.0, QStringLiteral("-shortest")}};
    for (const auto& c : cases) {
        EXPECT_EQ(remuxArguments(QStringLiteral("/o/Joined.mp4"), QStringLiteral("/o/Joined.normalized.mp4"), c.d)
                      .join(QLatin1Char(' ')),
                  head + c.length + tail);
    }
    // A hidden work name beside the output, new each time, written as MP4 whatever the output's
    // extension.
    for (const QString& output : {QStringLiteral("/o/Joined.mp4"), QStringLiteral("/o/a.b.mov")}) {
        const QString candidate = repairCandidateURL(output);
        const QString name = QFileInfo(output).fileName();
        EXPECT_EQ(QFileInfo(candidate).path(), QStringLiteral("/o"));
        EXPECT_TRUE(QFileInfo(candidate).fileName().startsWith(QLatin1Char('.') + name + QLatin1Char('.')))
            << candidate.toStdString();
        EXPECT_TRUE(candidate.endsWith(QStringLiteral(".normalized.mp4"))) << candidate.toStdString();
        EXPECT_NE(candidate, repairCandidateURL(output));
    }
}

TEST(VideoJoinerFinalize, RepairArgumentTableUsesTheMappedEncoder) {
    HardwareEncoders::setHardwareProbeForTesting([](HardwareEncoders::VideoCodec) { return false; });
    const QString mapped = HardwareEncoders::mapArguments(
                               {QStringLiteral("-c:v"), QStringLiteral("hevc_videotoolbox"), QStringLiteral("-prio_speed"),
                                QStringLiteral("1")})
                               .join(QLatin1Char(' '));
    const struct {
        std::int64_t fps;
        QSizeF size;
        std::optional<double> trim;
        std::optional<std::int64_t> bitRate;
        QString expected;
    } cases[] = {
        {30, {1080, 1920}, 12.3456, 800'000,
         QStringLiteral("-hide_banner -stats_period 0.5 -y -fflags +genpts -t 12.346 -i /o/in.mp4 -map 0:v:0 -map 0:a? "
                        "-vf scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,"
                        "fps=30,setsar=1,format=yuv420p %1 -profile:v main -tag:v hvc1 -b:v 1200000 "
                        "-maxrate 1200000 -bufsize 2400000 -fps_mode cfr -r 30 -g 30 -keyint_min 30 -sc_threshold 0 "
                        "-c:a aac -b:a 128k -af aresample=async=1:first_pts=0,apad -avoid_negative_ts "
                        "make_zero -movflags +faststart -shortest -progress pipe:1 /o/out.mp4")
             .arg(mapped.section(QLatin1Char(' '), 0, 3))},
        {0, {1279.5, 719.5}, std::nullopt, 9'000'000,
         QStringLiteral("-hide_banner -stats_period 0.5 -y -fflags +genpts -i /o/in.mp4 -map 0:v:0 -map 0:a? "
                        "-vf scale=1278:718:force_original_aspect_ratio=decrease,pad=1278:718:(ow-iw)/2:(oh-ih)/2,"
                        "fps=1,setsar=1,format=yuv420p %1 -profile:v main -tag:v hvc1 -b:v 5000000 "
                        "-maxrate 5000000 -bufsize 10000000 -fps_mode cfr -r 1 -g 1 -keyint_min 1 -sc_threshold 0 "
                        "-c:a aac -b:a 128k -af aresample=async=1:first_pts=0,apad -avoid_negative_ts "
                        "make_zero -movflags +faststart -shortest -progress pipe:1 /o/out.mp4")
             .arg(mapped.section(QLatin1Char(' '), 0, 3))},
        {25, {640, 360}, std::nullopt, std::nullopt,
         QStringLiteral("-b:v 3000000 -maxrate 3000000 -bufsize 6000000")},
    };
    for (const auto& c : cases) {
        const QString args = cfrRepairArguments(QStringLiteral("/o/in.mp4"), QStringLiteral("/o/out.mp4"), c.fps, c.size,
                                                c.trim, c.bitRate)
                                 .join(QLatin1Char(' '));
        EXPECT_TRUE(args == c.expected || args.contains(c.expected)) << args.toStdString();
        EXPECT_TRUE(args.contains(QStringLiteral("-c:v libx265 -preset "))) << args.toStdString();
        for (const char* platformOnly : {"videotoolbox", "-allow_sw", "-prio_speed", "-realtime"}) {
            EXPECT_FALSE(args.contains(QLatin1String(platformOnly))) << platformOnly;
        }
    }
    HardwareEncoders::setHardwareProbeForTesting({});
}

// A file of anamorphic pictures keeps their pixel aspect when it holds them at the planned size
// (a copy of the clips), else its pixels are made square at the shown shape before the fit.
TEST(VideoJoinerFinalize, RepairKeepsOrSquaresPixelsThatAreNotSquare) {
    const auto filter = [](RepairPixels pixels) {
        const QStringList args = cfrRepairArguments(QStringLiteral("/o/in.mp4"), QStringLiteral("/o/out.mp4"), 25,
                                                    {720, 576}, std::nullopt, std::nullopt, pixels);
        return args.value(args.indexOf(QStringLiteral("-vf")) + 1);
    };
    const QString fit = QStringLiteral("scale=720:576:force_original_aspect_ratio=decrease,pad=720:576:(ow-iw)/2:(oh-ih)/2,"
                                       "fps=25,setsar=%1,format=yuv420p");
    EXPECT_EQ(filter({}), fit.arg(1));
    EXPECT_EQ(filter({PixelShape(64, 45), /*keep=*/true}), fit.arg(QStringLiteral("64/45")));
    EXPECT_EQ(filter({PixelShape(64, 45), /*keep=*/false}), QStringLiteral("scale=trunc(iw*sar/2+0.5)*2:ih,setsar=1,") + fit.arg(1));
    EXPECT_EQ(filter({PixelShape(1, 1), /*keep=*/true}), fit.arg(1));
}

TEST(VideoJoinerFinalize, ValidOutputIsReturnedUntouched) {
    const QString output = copyOf(test::fixture(Fixture::landscape25));
    const QByteArray before = test::fileChecksum(output);
    StageLog log;
    EXPECT_EQ(finalizeJoinedOutputIfNeeded(output, 25, {640, 360}, log.callback()), output);
    EXPECT_EQ(log.lines.first(), QStringLiteral("Output validate: direct"));
    EXPECT_EQ(log.lines.last(), QStringLiteral("Output validate: direct ok"));
    EXPECT_FALSE(log.contains(QStringLiteral("Output validate: repair required")));
    EXPECT_EQ(test::fileChecksum(output), before);
    EXPECT_EQ(besideOutput(output), QStringList{QStringLiteral("Joined.mp4")});
}

TEST(VideoJoinerFinalize, VariableFrameRateIsRepairedToConstant) {
    const QString output = copyOf(test::fixture(Fixture::variableFrameRate));
    StageLog log;
    EXPECT_EQ(finalizeJoinedOutputIfNeeded(output, 30, {640, 360}, log.callback()), output);
    const QString last = log.lines.last();
    EXPECT_TRUE(last == QStringLiteral("Output validate: ok") || last == QStringLiteral("Output validate: ok after CFR repair") ||
                last == QStringLiteral("Output validate: direct ok"))
        << log.joined().toStdString();
    EXPECT_EQ(besideOutput(output), QStringList{QStringLiteral("Joined.mp4")});
    StageLog fresh;
    EXPECT_TRUE(validates(output, 30, {640, 360}, fresh)) << fresh.joined().toStdString();
}

// A picture of another size than the join planned is a failure, never fitted by a repair: the
// fit would set the route's picture, bars and all, inside the canvas (a clip drawn letterboxed
// on a narrower canvas came out with bars on all four sides). The file is left as it was and the
// route falls back.
TEST(VideoJoinerFinalize, AWrongSizeFailsWithoutARepair) {
    // 640x360 where 1280x720 was planned.
    const QString output = copyOf(test::fixture(Fixture::landscape25));
    const QByteArray original = test::fileChecksum(output);
    StageLog log;
    EXPECT_THROW(finalizeJoinedOutputIfNeeded(output, 25, {1280, 720}, log.callback()), WrongSizeError);
    const std::string trace = log.joined().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Output validate: size mismatch 640x360 expected 1280x720"))) << trace;
    EXPECT_EQ(log.lines.last(), QStringLiteral("Output validate: a wrong picture size is not repaired")) << trace;
    EXPECT_FALSE(log.contains(QStringLiteral("Output validate: repair required"))) << trace;
    EXPECT_EQ(test::fileChecksum(output), original);
    EXPECT_EQ(besideOutput(output), QStringList{QStringLiteral("Joined.mp4")});
}

TEST(VideoJoinerFinalize, RepairReencodesAndFailedReplaceKeepsTheOriginal) {
    // 25 fps where 30 was planned: the remux cannot fix it, the re-encode can.
    const QString output = copyOf(test::fixture(Fixture::landscape25));
    const QByteArray original = test::fileChecksum(output);

    // Every rename fails: the original stays byte for byte and no candidate is left.
    FileOps::setBeforeRenameHookForTesting([] { throw Error(QStringLiteral("test"), 1, QStringLiteral("rename refused")); });
    StageLog failing;
    EXPECT_ANY_THROW(finalizeJoinedOutputIfNeeded(output, 30, {640, 360}, failing.callback()));
    FileOps::setBeforeRenameHookForTesting({});
    EXPECT_EQ(test::fileChecksum(output), original);
    EXPECT_EQ(besideOutput(output), QStringList{QStringLiteral("Joined.mp4")});
    EXPECT_TRUE(failing.contains(QStringLiteral("Output normalize: CFR repair @ 30fps"))) << failing.joined().toStdString();

    // Each pass writes under a hidden work name beside the output; the output's name is taken by
    // the rename of a checked file only.
    QStringList seenBeforeRename;
    FileOps::setBeforeRenameHookForTesting([&] { seenBeforeRename = besideOutput(output); });
    StageLog log;
    EXPECT_EQ(finalizeJoinedOutputIfNeeded(output, 30, {640, 360}, log.callback()), output);
    FileOps::setBeforeRenameHookForTesting({});
    EXPECT_EQ(log.lines.last(), QStringLiteral("Output validate: ok after CFR repair")) << log.joined().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Output normalize: remux timestamps")));
    ASSERT_EQ(seenBeforeRename.size(), 2) << seenBeforeRename.join(' ').toStdString();
    EXPECT_TRUE(seenBeforeRename.front().startsWith(QStringLiteral(".Joined.mp4.")) &&
                seenBeforeRename.front().endsWith(QStringLiteral(".normalized.mp4")))
        << seenBeforeRename.join(' ').toStdString();
    EXPECT_EQ(besideOutput(output), QStringList{QStringLiteral("Joined.mp4")});
    StageLog fresh;
    EXPECT_TRUE(validates(output, 30, {640, 360}, fresh)) << fresh.joined().toStdString();
    EXPECT_TRUE(test::ffprobeJson(output).contains("\"hvc1\""));
}

TEST(VideoJoinerFinalize, MissingToolsFailWithTheirStageLines) {
    const QString output = copyOf(test::fixture(Fixture::landscape25));
    const QByteArray before = test::fileChecksum(output);
    ToolLookup::ScopedSearchFoldersForTesting noTools({test::makeTempFolder(QStringLiteral("empty"))});
    StageLog finalize;
    EXPECT_THROW(finalizeJoinedOutputIfNeeded(output, 25, {640, 360}, finalize.callback()), VideoJoinerError);
    EXPECT_EQ(finalize.lines, QStringList{QStringLiteral("Output validate: ffmpeg missing")});
    StageLog validate;
    EXPECT_THROW(validateJoinedOutput(output, 25, {640, 360}, validate.callback()), VideoJoinerError);
    EXPECT_EQ(validate.lines, QStringList{QStringLiteral("Output validate: ffmpeg/ffprobe missing")});
    EXPECT_EQ(test::fileChecksum(output), before);
}

// An output short of what its clips present, where a clip's data stops before its header's end:
// no repair fills the gap with a held picture over silence; the clip is named, the file is left
// as it was and no repair is started.
TEST(VideoJoinerFinalize, AClipCutShortIsNamedInsteadOfRepaired) {
    const QString output = copyOf(test::fixture(Fixture::landscape25));
    const QByteArray before = test::fileChecksum(output);
    const QString cut = test::cutShortClip(test::CutShort::matroska);
    ASSERT_FALSE(cut.isEmpty());
    const QFileInfo info(cut);
    const VideoItem clip(cut, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0);
    StageLog log;
    QString failure;
    try {
        finalizeJoinedOutputIfNeeded(output, 25, {640, 360}, log.callback(), 6.0, 0.1, false, {clip});
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    EXPECT_TRUE(failure.startsWith(QStringLiteral("\u201ccut.mkv\u201d is cut short: its data stops at "))) << failure.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Output validate: repair required"))) << log.joined().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Output normalize: remux timestamps"))) << log.joined().toStdString();
    EXPECT_EQ(test::fileChecksum(output), before);
    EXPECT_EQ(besideOutput(output), QStringList{QStringLiteral("Joined.mp4")});
}

// A joined file whose sound does not decode is not repaired: a re-encode of it would hide the
// damage behind silence and pass. The failure goes on (the route falls back), the file is left
// as it was and no repair is started.
TEST(VideoJoinerFinalize, DataThatDoesNotDecodeIsNotRepaired) {
    const QString damaged = test::damagedClip(test::Damaged::sound, 12, 11.0, 11.5);
    ASSERT_FALSE(damaged.isEmpty());
    const QString output = copyOf(damaged);
    const QByteArray before = test::fileChecksum(output);
    StageLog log;
    QString detail;
    try {
        finalizeJoinedOutputIfNeeded(output, 25, {160, 120}, log.callback(), 12.0, 0.1, /*streamCopy=*/true);
        ADD_FAILURE() << "finalize passed";
    } catch (const UndecodableOutputError& error) {
        detail = describeDetail(error);
    }
    EXPECT_TRUE(detail.startsWith(QStringLiteral("the audio does not decode: "))) << detail.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Output validate: undecodable data is not repaired"))) << log.joined().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Output validate: repair required"))) << log.joined().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Output normalize"))) << log.joined().toStdString();
    EXPECT_EQ(test::fileChecksum(output), before);
    EXPECT_EQ(besideOutput(output), QStringList{QStringLiteral("Joined.mp4")});
}
