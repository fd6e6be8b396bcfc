// test-label: media
// The check the cut, encode and optimize pass-through exports make of what they wrote: a file
// with fewer sound tracks than were asked for is no success.

#include "Engines/Encode/ExportSteps.h"

#include "Platform/Foundation/VideoErrors.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

namespace {

QString twoTrackClip() {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 1;
    spec.twoSoundTracks = true;
    return clip(spec);
}

// The check's verdict on `file` asked for `expected` tracks: empty when it passes, else the
// error's text.
QString verdict(const QString& file, qsizetype expected) {
    try {
        ExportSteps::checkSoundTracks(file, expected, QStringLiteral("out.mp4"));
        return {};
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
        return describeWithCause(error);
    }
}

}  // namespace

TEST(ExportStepsTest, SoundTrackCheckCountsTheTracksWritten) {
    struct Case {
        const char* name;
        QString file;
        qsizetype expected;
        const char* failure;  // null: passes
    };
    const std::vector<Case> cases{
        {"both tracks of two", twoTrackClip(), 2, nullptr},
        {"one track of two", fixture(Fixture::landscape25), 2, "out.mp4: 1 sound track of 2"},
        {"no track of one", fixture(Fixture::noAudio), 1, "out.mp4: 0 sound tracks of 1"},
        {"no track asked for", fixture(Fixture::noAudio), 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.isEmpty());
        const QString result = verdict(c.file, c.expected);
        if (!c.failure) {
            EXPECT_TRUE(result.isEmpty()) << result.toStdString();
        } else {
            EXPECT_TRUE(result.contains(QString::fromLatin1(c.failure))) << result.toStdString();
        }
    }
}

// A copy of a window in which a sound track has no packets (its sound starts after it) writes no
// such track: the export fails, leaves an earlier file under the output's name as it was and no
// work file.
TEST(ExportStepsTest, ACopyThatLostItsSoundTrackFailsAndKeepsTheEarlierFile) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 2;
    spec.gop = 25;
    spec.audioDelay = 1.5;
    spec.audioSeconds = 0.5;
    const QString source = clip(spec);
    ASSERT_FALSE(source.isEmpty());
    const QString input = copyToNewFolder(source, QStringLiteral("late sound.mp4"));
    const QString output = QFileInfo(input).dir().filePath(QStringLiteral("late sound copy.mp4"));
    writeFile(output, "earlier");

    Composition composition;
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::video, input, 0, 1, 0));
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::audio, input, 0, 1, 0));
    ASSERT_EQ(composition.audioTrack().segments.size(), 1u);
    QString failure;
    try {
        ExportSteps::run(std::move(composition), ExportPreset::passthrough, input, output, {});
    } catch (const VideoProcessingError& error) {
        failure = describeWithCause(error);
    }
    EXPECT_TRUE(failure.contains(QStringLiteral("0 sound tracks of 1"))) << failure.toStdString();
    EXPECT_EQ(fileChecksum(output), QCryptographicHash::hash("earlier", QCryptographicHash::Sha256));
    EXPECT_EQ(QDir(QFileInfo(input).dir()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}
