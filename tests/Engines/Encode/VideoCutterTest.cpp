// test-label: media
#include "Engines/Encode/VideoCutter.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/WrittenOutputs.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"

#include <thread>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <limits>

using namespace kivo;
using namespace kivo::test;

namespace {

// Cuts the first seconds of real clips and checks the file that appears beside the source: its
// name, streams, length and orientation, and what happens to things already at its path. The name
// is the source's base name plus a suffix kept in the user defaults under this key. That setting
// is shared by the whole process, so tests that expect the default " copy" remove it first, and
// the test that sets it removes it at its end.
const QString kSuffixKey = QString::fromLatin1(VideoCutter::exportSuffixKey);

QString beside(const QString& input, const QString& name) { return QFileInfo(input).dir().filePath(name); }

// Passes no event handlers, for the tests that only look at the file or the error.
QString cutQuietly(const QString& input, double duration) { return VideoCutter::cut(input, {duration}); }

}  // namespace

TEST(VideoCutterTest, CutsTheFirstSecondsBesideTheSourceWithItsStreams) {
    UserDefaults::standard().remove(kSuffixKey);
    ClipSpec longer;
    longer.width = 320;
    longer.height = 180;
    longer.seconds = 6;
    const QString withAudio = clip(longer);
    const QString withoutAudio = fixture(Fixture::noAudio);
    ASSERT_FALSE(withAudio.isEmpty());
    ASSERT_FALSE(withoutAudio.isEmpty());

    struct Case {
        const char* name;
        QString source;
        double duration;
        double expectedSeconds;
        bool expectAudio;
    };
    // Durations that are not positive numbers fall back to one second. The last row asks for 5 s
    // of a 2 s source and gets 2 s, since a cut does not pad.
    const Case cases[] = {
        {"five seconds", withAudio, 5, 5, true},
        {"zero cuts one second", withAudio, 0, 1, true},
        {"negative cuts one second", withAudio, -1, 1, true},
        {"NaN cuts one second", withAudio, std::numeric_limits<double>::quiet_NaN(), 1, true},
        {"longer than the source ends with it", withoutAudio, 5, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is named .mov to show that the cut is an .mp4 whatever extension the source
        // has.
        const QString input = copyIntoPrivateFolder(c.source, QStringLiteral("holiday.mov"));
        const QString output = cutQuietly(input, c.duration);
        EXPECT_EQ(output, beside(input, QStringLiteral("holiday copy.mp4")));
        const StreamFacts facts = streamFacts(output);
        EXPECT_EQ(facts.videoCodec, QStringLiteral("h264"));
        EXPECT_EQ(facts.audioCodec, c.expectAudio ? QStringLiteral("aac") : QString());
        // A tenth of a second is two and a half frames at 25 fps, which leaves room for a cut that
        // does not end exactly on the second asked for.
        EXPECT_NEAR(facts.duration, c.expectedSeconds, 0.1);
        EXPECT_TRUE(QFileInfo::exists(input));
    }
}

TEST(VideoCutterTest, SuffixFromSettingsIsTrimmedAndCleaned) {
    const QString input = copyIntoPrivateFolder(fixture(Fixture::noAudio), QStringLiteral("clip.mp4"));
    struct Case {
        QString stored;
        QString expectedName;
    };
    // The second value loses its trailing tab and newline to the trimming, and its slash becomes a
    // dash: "../x" gives "..-x". With the slash kept, the suffix would lead the output out of the
    // source's folder.
    const Case cases[] = {
        {QStringLiteral("  web "), QStringLiteral("clip web.mp4")},
        {QStringLiteral("../x\t\n"), QStringLiteral("clip ..-x.mp4")},
    };
    for (const Case& c : cases) {
        UserDefaults::standard().setValue(kSuffixKey, c.stored);
        EXPECT_EQ(cutQuietly(input, 1), beside(input, c.expectedName));
        EXPECT_TRUE(QFileInfo(beside(input, c.expectedName)).isFile());
    }
    UserDefaults::standard().remove(kSuffixKey);
}

TEST(VideoCutterTest, SidewaysPhoneClipDisplaysAsTheSourceDoes) {
    UserDefaults::standard().remove(kSuffixKey);
    const QString input = copyIntoPrivateFolder(fixture(Fixture::rotated90));
    const QImage source = displayedFrame(input);
    // The clip is stored as 640x360 and turned for display, so this size shows that the turn was
    // applied before the cut is compared with it.
    ASSERT_EQ(source.size(), QSize(360, 640));

    const QImage cut = displayedFrame(cutQuietly(input, 1));
    EXPECT_EQ(cut.size(), QSize(360, 640));
    // Without this, a source whose mark was not found would match a cut without one, and the
    // comparison below would prove nothing.
    EXPECT_NE(markedCorner(source), QStringLiteral("none"));
    EXPECT_EQ(markedCorner(cut), markedCorner(source));
}

TEST(VideoCutterTest, RefusedSourcesAndOutputsLeaveTheDiskAsItWas) {
    UserDefaults::standard().remove(kSuffixKey);
    // An audio-only file has nothing to cut.
    const QString audioOnly = copyIntoPrivateFolder(fixture(Fixture::audioOnly), QStringLiteral("song.mp4"));
    try {
        cutQuietly(audioOnly, 5);
        ADD_FAILURE() << "cut of an audio-only file succeeded";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::missingInput);
    }
    EXPECT_FALSE(QFileInfo::exists(beside(audioOnly, QStringLiteral("song copy.mp4"))));

    // A folder at the output path is never removed; a symlink there is never written through.
    const QString input = copyIntoPrivateFolder(fixture(Fixture::noAudio), QStringLiteral("clip.mp4"));
    const QString output = beside(input, QStringLiteral("clip copy.mp4"));
    ASSERT_TRUE(QDir().mkpath(output));
    EXPECT_THROW(cutQuietly(input, 1), VideoProcessingError);
    EXPECT_TRUE(QFileInfo(output).isDir());
    // Frees the output's path for the symlink that the next step puts there.
    ASSERT_TRUE(QDir(output).removeRecursively());

    const QString target = beside(input, QStringLiteral("precious.txt"));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me");
    file.close();
    ASSERT_TRUE(QFile::link(target, output));
    EXPECT_THROW(cutQuietly(input, 1), VideoProcessingError);
    // The file is read again from the disk after the refused cut, so a write through the link
    // would show as changed text.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep me"));
    ASSERT_TRUE(QFile::remove(output));

    // An old cut of the app's own is replaced by the new cut.
    QFile old(output);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    // Marks the file as the app's own output, which is what allows the cut to replace it. The old
    // text holds no video stream, so the h264 check below passes only if the new cut took this
    // very path.
    WrittenOutputs::record(output);
    cutQuietly(input, 1);
    EXPECT_EQ(streamFacts(output).videoCodec, QStringLiteral("h264"));
}

TEST(VideoCutterTest, ProgressRisesOnTheCallingThread) {
    UserDefaults::standard().remove(kSuffixKey);
    ClipSpec spec;
    spec.seconds = 4;
    const QString input = copyIntoPrivateFolder(clip(spec));
    std::vector<double> values;
    bool allOnCallingThread = true;
    const auto caller = std::this_thread::get_id();
    // The handler fills the vector without a lock, which relies on the calls coming on this
    // thread, the very thing checked below.
    VideoCutter::cut(input, {4}, RunEvents::progressOnly([&](double value) {
                         allOnCallingThread = allOnCallingThread && std::this_thread::get_id() == caller;
                         values.push_back(value);
                     }));
    ASSERT_FALSE(values.empty());
    EXPECT_TRUE(allOnCallingThread);
    // Each value must be strictly higher than the one before, so a repeated value fails too. With
    // the order proved, checking the first against 0 and the last against 1 bounds them all.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]);
    EXPECT_GE(values.front(), 0.0);
    EXPECT_LE(values.back(), 1.0);
}
