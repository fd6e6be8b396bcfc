// test-label: media
#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Foundation/Task.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>


using namespace kivo;
using namespace kivo::VideoJoiner;
using kivo::test::ClipSpec;
using kivo::test::Fixture;
using kivo::test::StageLog;
using kivo::test::validates;

namespace {

// A copy of a 2 s clip in `folder` whose index is sound but whose picture data is noise.
QString garbledPictures(const QString& folder) {
    QFile source(test::clip(ClipSpec{}));
    if (!source.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = source.readAll();
    const qsizetype box = bytes.indexOf("mdat");
    if (box <= 4) return {};
    const auto size = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(bytes.constData() + box - 4));
    const qsizetype end = std::min<qsizetype>(bytes.size(), box - 4 + qsizetype(size));
    std::mt19937 noise(7);
    for (qsizetype i = box + 4 + 64; i < end; ++i) bytes[i] = char(noise() & 0xff);
    const QString garbled = QDir(folder).filePath(QStringLiteral("garbled.mp4"));
    QFile out(garbled);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return {};
    return garbled;
}

}  // namespace

TEST(VideoJoinerValidation, OutputsJudgedByTheirStreams) {
    ClipSpec base;  // 640x360, 25 fps, 2 s, AAC
    ClipSpec lateMinor = base;
    lateMinor.audioDelay = 0.2;
    ClipSpec lateMajor = base;
    lateMajor.audioDelay = 0.5;
    ClipSpec shortAudio = base;
    shortAudio.audioSeconds = 0.5;
    ClipSpec black = base;
    black.seconds = 4;
    black.blackFrom = 0.2;
    black.blackTo = 3.8;
    const QString blackClip = test::clip(black);
    ClipSpec longer = base;  // long enough for a black stretch to count
    longer.seconds = 4;

    const struct {
        const char* name;
        QString file;
        std::int64_t fps;
        QSizeF size;
        bool passes;
        QString expectedLine;
    } cases[] = {
        {"valid", test::clip(base), 25, {640, 360}, true, QStringLiteral("Output validate: fps 25.00, duration 2.00s")},
        {"4 s picture", test::clip(longer), 25, {640, 360}, true,
         QStringLiteral("Output validate: fps 25.00, duration 4.00s")},
        {"audio 0.2 s late", test::clip(lateMinor), 25, {640, 360}, true,
         QStringLiteral("Output warning: minor start offset 0.")},
        {"audio 0.5 s late", test::clip(lateMajor), 25, {640, 360}, false,
         QStringLiteral("Output validate: start offset 0.4")},
        {"short audio", test::clip(shortAudio), 25, {640, 360}, false,
         QStringLiteral("Output validate: duration mismatch 1.5")},
        {"black stretch", blackClip, 25, {640, 360}, true,
         QStringLiteral("Output warning: dark/black segment 3.")},
        {"size", test::clip(base), 25, {1280, 720}, false,
         QStringLiteral("Output validate: size mismatch 640x360 expected 1280x720")},
        {"odd size rounds down to even", test::clip(base), 25, {641.9, 361.5}, true,
         QStringLiteral("Output validate: fps 25.00")},
        {"fps", test::clip(base), 30, {640, 360}, false,
         QStringLiteral("Output validate: fps mismatch avg=25.00 expected=30")},
        {"hevc hev1", test::fixture(Fixture::hevcHev1), 25, {640, 360}, true, QStringLiteral("Output validate: fps 25.00")},
        {"no audio", test::fixture(Fixture::noAudio), 25, {640, 360}, true, QStringLiteral("Output validate: fps 25.00")},
    };
    for (const auto& c : cases) {
        StageLog log;
        EXPECT_EQ(validates(c.file, c.fps, c.size, log), c.passes) << c.name << ": " << log.joined().toStdString();
        EXPECT_TRUE(log.contains(c.expectedLine)) << c.name << ": " << log.joined().toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("Output validate: probing streams"))) << c.name;
        // Only the clip that is mostly black is called dark.
        EXPECT_EQ(log.contains(QStringLiteral("Output warning: dark/black segment")), c.file == blackClip) << c.name;
    }
    // A wrong size is a failure of its own kind, which no repair answers.
    EXPECT_THROW(validateJoinedOutput(test::clip(base), 25, {1280, 720}, {}), WrongSizeError);
}

// The scan's stretches are measured as ffmpeg measures them: a black stretch that lasts past the
// ten seconds scanned to the picture at ten seconds or one or two after it (as far as "-t 10" lets
// pictures through the filters), one that lasts to the clip's end to its last picture, and a
// frozen stretch from its first picture to the first that moves (black as well, but too short
// for the clip to be called dark).
TEST(VideoJoinerValidation, BlackAndFrozenStretchesAreMeasuredToTheirEnds) {
    struct Row {
        const char* name;
        double seconds;
        double blackFrom;
        double blackTo;
        QString black;   // the warning's start; empty: none
        QString freeze;  // the same
    };
    const Row rows[] = {
        // From 1 s to the picture at 10.00, 10.04 or 10.08 s.
        {"black past the scan", 12, 1.0, 99, QStringLiteral("Output warning: dark/black segment 9.0"), {}},
        // From 0.2 s to the last picture, at 3.96 s.
        {"black to the clip's end", 4, 0.2, 99, QStringLiteral("Output warning: dark/black segment 3.76s"), {}},
        // 6 s of 8: frozen (over 65 %), not dark (80 %).
        {"frozen in the middle", 8, 1.0, 7.0, {}, QStringLiteral("Output warning: possible freeze 6.00s")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClipSpec spec;
        spec.width = 160;
        spec.height = 120;
        spec.audio = false;
        spec.seconds = row.seconds;
        spec.blackFrom = row.blackFrom;
        spec.blackTo = row.blackTo;
        const QString file = test::clip(spec);
        ASSERT_FALSE(file.isEmpty());
        StageLog log;
        EXPECT_TRUE(validates(file, 25, {160, 120}, log)) << log.joined().toStdString();
        const QString black = QStringLiteral("Output warning: dark/black segment");
        const QString freeze = QStringLiteral("Output warning: possible freeze");
        EXPECT_TRUE(log.contains(row.black.isEmpty() ? QStringLiteral("Output validate: fps") : row.black))
            << log.joined().toStdString();
        EXPECT_EQ(log.contains(black), !row.black.isEmpty()) << log.joined().toStdString();
        if (!row.freeze.isEmpty()) {
            EXPECT_TRUE(log.contains(row.freeze)) << log.joined().toStdString();
        }
    }
}

// A validation cancelled as it starts ends with the cancellation, not with a verdict on the file.
TEST(VideoJoinerValidation, ACancelledValidationStops) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 12;
    const QString file = test::clip(spec);
    ASSERT_FALSE(file.isEmpty());
    const auto cancellation = std::make_shared<CancellationState>();
    const TaskContextScope scope(TaskContext(cancellation, nullptr));
    const StageCallback cancelAtStart = [&](const QString& line) {
        if (line == QStringLiteral("Output validate: probing streams")) cancellation->cancel();
    };
    EXPECT_THROW(validateJoinedOutput(file, 25, {160, 120}, cancelAtStart), CancellationError);
}

TEST(VideoJoinerValidation, TruncatedFileFailsDespiteItsHeader) {
    QStringList systemLog;
    SystemLog::setCaptureForTesting([&systemLog](const QString& line) { systemLog.append(line); });
    StageLog log;
    EXPECT_FALSE(validates(test::fixture(Fixture::truncated), 25, {640, 360}, log)) << log.joined().toStdString();
    SystemLog::setCaptureForTesting({});
    EXPECT_TRUE(log.contains(QStringLiteral("Output validate: decode failed"))) << log.joined().toStdString();
    EXPECT_FALSE(systemLog.filter(QStringLiteral("Output validate decode error: ")).isEmpty());
}

// A stream copy's end is read as packets, not decoded: a sound file passes (its last second's
// packets are counted past the ones from the key frame before it) and one cut short fails. Its
// first seconds are decoded from the copy itself: a copy whose pictures do not decode fails.
TEST(VideoJoinerValidation, AStreamCopysLastSecondIsReadNotDecoded) {
    // One key frame for the whole clip, index first: the packets from that key frame come before
    // the last second's.
    ClipSpec longGop;
    longGop.seconds = 4;
    longGop.gop = 1000;
    longGop.fastStart = true;
    const QString sound = test::clip(longGop);
    ASSERT_FALSE(sound.isEmpty());
    // Cut at 70 %: the key frame and the seconds after it are there, the last second is not.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString cut = folder.filePath(QStringLiteral("cut.mp4"));
    {
        QFile in(sound);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray head = in.read(in.size() * 7 / 10);
        QFile out(cut);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(head), head.size());
    }
    struct Case {
        const char* name;
        QString file;
        QString reason;  // empty: passes
    };
    const Case cases[] = {
        {"sound copy", sound, {}},
        {"copy cut inside its last group of pictures", cut,
         QStringLiteral("the end of the video does not decode: no video packet")},
        {"copy cut in half", test::fixture(Fixture::truncated),
         QStringLiteral("the end of the video does not decode: no video packet")},
        {"copy whose pictures are noise", garbledPictures(folder.path()), QStringLiteral("the video does not decode: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.isEmpty());
        StageLog log;
        QString detail;
        try {
            validateJoinedOutput(c.file, 25, {640, 360}, log.callback(), std::nullopt, 0, /*streamCopy=*/true);
        } catch (const VideoJoinerError& error) {
            detail = describeDetail(error);
        }
        EXPECT_EQ(detail.isEmpty(), c.reason.isEmpty()) << detail.toStdString() << "\n" << log.joined().toStdString();
        EXPECT_TRUE(detail.startsWith(c.reason)) << detail.toStdString();
    }
}

// The user sees the join's plain error; the reason goes to its detail text and the system log.
TEST(VideoJoinerValidation, AFailureCarriesItsReason) {
    struct Case {
        const char* name;
        QString file;
        std::int64_t fps;
        QString reason;
    };
    const Case cases[] = {
        {"fps", test::clip(ClipSpec{}), 30, QStringLiteral("Output validate: fps mismatch avg=25.00 expected=30")},
        {"cut short", test::fixture(Fixture::truncated), 25, QStringLiteral("the end of the video does not decode")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList systemLog;
        SystemLog::setCaptureForTesting([&systemLog](const QString& line) { systemLog.append(line); });
        StageLog log;
        try {
            validateJoinedOutput(c.file, c.fps, {640, 360}, log.callback());
            ADD_FAILURE() << "validation passed";
        } catch (const VideoJoinerError& error) {
            EXPECT_EQ(error.value(), VideoJoinerErrorCode::exportFailed);
            EXPECT_EQ(describe(error), QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 1.)"));
            EXPECT_TRUE(describeDetail(error).startsWith(c.reason)) << describeDetail(error).toStdString();
        }
        SystemLog::setCaptureForTesting({});
        EXPECT_FALSE(systemLog.filter(c.reason).isEmpty()) << systemLog.join('\n').toStdString();
    }
}

TEST(VideoJoinerValidation, NotAVideoFails) {
    for (const Fixture which : {Fixture::notAVideo, Fixture::zeroByte, Fixture::audioOnly}) {
        StageLog log;
        EXPECT_ANY_THROW(validateJoinedOutput(test::fixture(which), 25, {640, 360}, log.callback()));
        EXPECT_FALSE(log.contains(QStringLiteral("Output validate: fps")));
    }
}

TEST(VideoJoinerValidation, StreamProbes) {
    ClipSpec shortAudio;
    shortAudio.audioSeconds = 1.0;
    const auto shortest = minStreamDuration(test::clip(shortAudio));
    ASSERT_TRUE(shortest.has_value());
    EXPECT_NEAR(*shortest, 1.0, 0.05);
    const auto noAudio = minStreamDuration(test::fixture(Fixture::noAudio));
    ASSERT_TRUE(noAudio.has_value());
    EXPECT_NEAR(*noAudio, 2.0, 0.05);
    EXPECT_FALSE(minStreamDuration(test::fixture(Fixture::notAVideo)).has_value());

    const auto rate = outputBitRate(test::fixture(Fixture::landscape25));
    ASSERT_TRUE(rate.has_value());
    EXPECT_GT(*rate, 0);
    EXPECT_FALSE(outputBitRate(test::fixture(Fixture::notAVideo)).has_value());
}

// A file whose index is sound but whose picture data is noise: the first ten seconds do not
// decode. The reason and the system log hold the decoder's error lines as "-v error" prints them
// (no level tags, none of the scan's info lines).
TEST(VideoJoinerValidation, UndecodablePicturesFailWithTheDecodersErrors) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString garbled = garbledPictures(folder.path());
    ASSERT_FALSE(garbled.isEmpty());

    QStringList systemLog;
    SystemLog::setCaptureForTesting([&systemLog](const QString& line) { systemLog.append(line); });
    StageLog log;
    QString detail;
    try {
        validateJoinedOutput(garbled, 25, {640, 360}, log.callback());
        ADD_FAILURE() << "validation passed";
    } catch (const VideoJoinerError& error) {
        detail = describeDetail(error);
    }
    SystemLog::setCaptureForTesting({});
    EXPECT_TRUE(log.contains(QStringLiteral("Output validate: decode failed"))) << log.joined().toStdString();
    EXPECT_TRUE(detail.startsWith(QStringLiteral("the video does not decode: "))) << detail.toStdString();
    const QStringList decodeErrors = systemLog.filter(QStringLiteral("Output validate decode error: "));
    ASSERT_EQ(decodeErrors.size(), 1) << systemLog.join('\n').toStdString();
    for (const QString& text : {decodeErrors.front(), detail}) {
        EXPECT_GT(text.size(), 40) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("[error]")) || text.contains(QStringLiteral("[fatal]"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Input #0")) || text.contains(QStringLiteral("Stream mapping")))
            << text.toStdString();
    }
}

// A joined file whose data does not decode never passes, though ffmpeg decodes through it and
// exits 0: sound damaged past the tenth second (the sound is decoded whole) and pictures damaged
// within the first ten seconds fail with the decoder's errors, for a stream copy as for an
// encode. The same clip whole passes. A long join's sound is decoded in stretches side by side
// (here cut into stretches of 4 s): damage in the middle or the last stretch fails as well, and
// the whole file, whose later stretches start mid-stream, passes. A stream copy whose clips' sound
// the join has decoded is decoded over its first ten seconds and around each join (here one at
// 11 s: from 9 s, mid-stream, to the end): damage there fails, the whole file passes.
TEST(VideoJoinerValidation, DataThatDoesNotDecodeFailsThoughTheDecoderGoesOn) {
    struct Case {
        const char* name;
        QString file;
        QString reason;  // empty: passes
        QString stage;
    };
    ClipSpec whole;
    whole.width = 160;
    whole.height = 120;
    whole.seconds = 12;
    whole.gop = 25;
    whole.fastStart = true;
    const Case cases[] = {
        {"whole", test::clip(whole), {}, {}},
        {"sound damaged at 6 s", test::damagedClip(test::Damaged::sound, 12, 6.0, 6.5),
         QStringLiteral("the audio does not decode: "), QStringLiteral("Output validate: audio decode failed")},
        {"sound damaged at 11 s", test::damagedClip(test::Damaged::sound, 12, 11.0, 11.5),
         QStringLiteral("the audio does not decode: "), QStringLiteral("Output validate: audio decode failed")},
        {"picture damaged at 1.5 s", test::damagedClip(test::Damaged::picture),
         QStringLiteral("the video does not decode: "), QStringLiteral("Output validate: decode failed")},
    };
    struct Restore {
        ~Restore() { setAudioStretchSecondsForTesting(0); }
    } restore;
    for (const Case& c : cases) {
        // Stretches of 4 s: the damage at 6 s lies in the middle one, at 11 s in the last.
        struct Check {
            bool streamCopy;
            double stretch;
            std::vector<double> joins;
        };
        for (const auto& [streamCopy, stretch, joins] :
             {Check{true, 0.0, {}}, Check{false, 0.0, {}}, Check{true, 4.0, {}}, Check{true, 0.0, {11.0}}}) {
            SCOPED_TRACE(std::string(c.name) + (streamCopy ? ", stream copy" : ", encode") +
                         (stretch > 0 ? ", sound in stretches of 4 s" : "") + (joins.empty() ? "" : ", a join at 11 s"));
            setAudioStretchSecondsForTesting(stretch);
            ASSERT_FALSE(c.file.isEmpty());
            StageLog log;
            QString detail;
            bool undecodable = false;
            try {
                validateJoinedOutput(c.file, 25, {160, 120}, log.callback(), std::nullopt, 0, streamCopy, joins);
            } catch (const VideoJoinerError& error) {
                detail = describeDetail(error);
                undecodable = dynamic_cast<const UndecodableOutputError*>(&error) != nullptr;
            }
            EXPECT_EQ(detail.isEmpty(), c.reason.isEmpty()) << detail.toStdString() << "\n" << log.joined().toStdString();
            if (c.reason.isEmpty()) continue;
            EXPECT_TRUE(undecodable);
            EXPECT_TRUE(detail.startsWith(c.reason)) << detail.toStdString();
            EXPECT_TRUE(log.contains(c.stage)) << log.joined().toStdString();
            // The decoder's own lines, a few of them.
            EXPECT_LE(detail.count(QLatin1Char('\n')), 9) << detail.toStdString();
            EXPECT_FALSE(detail.contains(QStringLiteral("[error]"))) << detail.toStdString();
        }
    }
}

// A copy's first clip scanned ahead stands for the joined file's opening only where the file
// opens with that clip's packets and the clip's scan ended clean inside it; everywhere else the
// file's own pictures are scanned, and what the validation says is the same either way.
TEST(VideoJoinerValidation, AClipScannedAheadStandsOnlyForAFileThatOpensWithIt) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 12;
    spec.blackFrom = 1.0;
    spec.blackTo = 99;
    const QString black = test::clip(spec);
    ClipSpec tailSpec;
    tailSpec.width = 160;
    tailSpec.height = 120;
    const QString tail = test::clip(tailSpec);
    const QString damaged = test::damagedClip(test::Damaged::picture, 12, 1.5, 2.0);
    ASSERT_FALSE(black.isEmpty());
    ASSERT_FALSE(tail.isEmpty());
    ASSERT_FALSE(damaged.isEmpty());
    const QDir folder(test::makeTempFolder());
    const auto copy = [&](const QString& first, const QString& name) {
        const QString output = folder.filePath(name);
        return concatCopyJoin({test::joinClip(first, 0), test::joinClip(tail, 1)}, output, {}, {}) == output ? output
                                                                                                            : QString();
    };
    const QString blackJoined = copy(black, QStringLiteral("black.mp4"));
    const QString blackStream = test::transportStreamCopy(black, folder.path(), QStringLiteral("black.ts"));
    ASSERT_FALSE(blackJoined.isEmpty());
    ASSERT_FALSE(blackStream.isEmpty());

    struct Row {
        const char* name;
        VideoItem first;
        double seconds;
        QString joined;
        bool taken;
        bool passes;  // else: fails on the decoder's errors
    };
    const Row rows[] = {
        {"the copy of the clip", test::joinClip(black, 0), 12, blackJoined, true, true},
        {"the clip trimmed at its start", test::joinClip(black, 0, 0.5), 12, blackJoined, false, true},
        {"a clip too short for the scan to end in it", test::joinClip(black, 0), 10.5, blackJoined, false, true},
        {"another clip's copy", test::joinClip(tail, 0), 12, blackJoined, false, true},
        // Its pictures, in a container a copy into a movie writes anew.
        {"the clip as a transport stream", test::joinClip(blackStream, 0), 12, blackJoined, false, true},
        // Its packets are the file's own, but a scan that met errors is never taken.
        {"a clip whose pictures do not decode", test::joinClip(damaged, 0), 12, damaged, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint64_t taken = OpeningScan::scansTaken();
        StageLog log;
        bool passed = true;
        {
            const OpeningScan opening(row.first, row.seconds);
            opening.start();
            try {
                validateJoinedOutput(row.joined, 25, {160, 120}, log.callback(), std::nullopt, 0, false, {}, {},
                                     std::nullopt, std::nullopt, {}, &opening);
            } catch (const UndecodableOutputError&) {
                passed = false;
            }
        }
        EXPECT_EQ(OpeningScan::scansTaken() - taken, row.taken ? 1u : 0u);
        EXPECT_EQ(passed, row.passes) << log.joined().toStdString();
        if (row.passes) {
            EXPECT_TRUE(log.contains(QStringLiteral("Output warning: dark/black segment 9.0")))
                << log.joined().toStdString();
        }
    }
    // Not started: the file's own.
    const std::uint64_t taken = OpeningScan::scansTaken();
    StageLog log;
    const OpeningScan idle(test::joinClip(black, 0), 12);
    EXPECT_TRUE(validates(blackJoined, 25, {160, 120}, log)) << log.joined().toStdString();
    EXPECT_EQ(OpeningScan::scansTaken(), taken);

    // A copy join scans its first clip beside the copy and takes that scan.
    StageLog joinLog;
    const QString joined =
        join({test::joinClip(black, 0), test::joinClip(tail, 1)}, LayoutMode::automatic, std::nullopt,
             folder.filePath(QStringLiteral("Joined.mp4")), std::make_shared<JoinCancellationToken>(),
             joinLog.callback(), {});
    EXPECT_TRUE(QFileInfo::exists(joined));
    EXPECT_TRUE(joinLog.contains(QStringLiteral("FFmpeg concat copy: 2 clips"))) << joinLog.joined().toStdString();
    EXPECT_TRUE(joinLog.contains(QStringLiteral("Output warning: dark/black segment 9.0"))) << joinLog.joined().toStdString();
    EXPECT_EQ(OpeningScan::scansTaken(), taken + 1);
}

// The sound's reads start beside the probe, from where this process finds the streams, and are
// taken because the probe's report finds them in the same places: a movie, a copy whose picture
// starts after its sound's priming, sound that starts after the picture, two sound tracks, no
// sound.
TEST(VideoJoinerValidation, SoundIsReadBesideTheProbeWhereTheProbeFindsIt) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    const QString movie = test::clip(spec);
    ClipSpec twoSpec = spec;
    twoSpec.twoSoundTracks = true;
    ClipSpec silentSpec = spec;
    silentSpec.audio = false;
    ClipSpec lateSpec = spec;
    lateSpec.audioDelay = 0.2;
    const QDir folder(test::makeTempFolder());
    const QString copied = folder.filePath(QStringLiteral("copied.mp4"));
    ASSERT_EQ(concatCopyJoin({test::joinClip(movie, 0), test::joinClip(movie, 1)}, copied, {}, {}), copied);
    const struct {
        const char* name;
        QString file;
    } rows[] = {
        {"a movie", movie},
        {"a copy", copied},
        {"sound that starts 0.2 s after the picture", test::clip(lateSpec)},
        {"two sound tracks", test::clip(twoSpec)},
        {"no sound", test::clip(silentSpec)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.file.isEmpty());
        const std::uint64_t taken = soundReadsTakenBeforeTheProbe();
        StageLog log;
        EXPECT_TRUE(validates(row.file, 25, {160, 120}, log)) << log.joined().toStdString();
        EXPECT_EQ(soundReadsTakenBeforeTheProbe(), taken + 1);
    }
}
