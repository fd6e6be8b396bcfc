// test-label: media
#include "Engines/Encode/VideoEncoder.h"

#include "Platform/Foundation/UserDefaults.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

using namespace kivo;
using namespace kivo::test;

// Each preset must survive the trip to its raw string and back, and the collected strings also pin
// the order in which the presets are listed. The lookup is case-sensitive: "Fast" finds nothing
// although "fast" is a preset.
TEST(VideoEncoderPresetTest, PresetTable) {
    std::vector<QString> raws;
    for (VideoEncodePreset preset : allVideoEncodePresets()) {
        raws.push_back(rawValue(preset));
        EXPECT_EQ(videoEncodePresetFromRawValue(rawValue(preset)), preset);
    }
    EXPECT_EQ(raws, (std::vector<QString>{"fast", "balanced", "high"}));
    EXPECT_EQ(title(VideoEncodePreset::high), QStringLiteral("High"));
    EXPECT_EQ(title(VideoEncodePreset::balanced), QStringLiteral("Balanced"));
    EXPECT_EQ(videoEncodePresetFromRawValue(u"Fast"), std::nullopt);
}

TEST(VideoEncoderPresetTest, EachPresetWritesItsCodecAndSize) {
    // The suffix lives in the shared defaults, so it is set before the first encode and removed
    // after the last one, or later tests in this process would get other output names.
    UserDefaults::standard().setValue(QString::fromLatin1(VideoEncoder::encodeSuffixKey), QStringLiteral("enc"));
    // Fitting 2002x1002 to a width of 1920 gives a height of 1002 * 1920 / 2002 = 960.96, and the
    // expected 960 is the even number below it.
    ClipSpec large;
    large.width = 2002;
    large.height = 1002;
    large.seconds = 0.4;
    large.audio = false;
    struct Case {
        VideoEncodePreset preset;
        QString source;
        QString codec;
        QString tag;
        QSize size;
        QString encoder;  // what the engine logs and the inspector shows
    };
    const QString landscape = fixture(Fixture::landscape25);
    const Case cases[] = {
        {VideoEncodePreset::fast, landscape, "h264", "avc1", {640, 360}, "libx264"},
        {VideoEncodePreset::balanced, landscape, "h264", "avc1", {640, 360}, "libx264"},
        {VideoEncodePreset::high, landscape, "hevc", "hvc1", {640, 360}, "libx265"},      // never scaled up
        {VideoEncodePreset::high, clip(large), "hevc", "hvc1", {1920, 960}, "libx265"},  // fitted, even
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.preset).toStdString() + " " + std::to_string(c.size.width()));
        // The private copy gives every run the same base name in a folder of its own, so the
        // output is "movie enc.mp4" each time: the source's folder and base name, the suffix, and
        // an mp4 extension in place of mkv.
        const QString input = copyIntoPrivateFolder(c.source, QStringLiteral("movie.mkv"));
        QStringList logs;
        RunEvents events;
        events.log = [&logs](const QString& line) { logs << line; };
        const QString output = VideoEncoder::encode(input, {c.preset}, events);
        EXPECT_EQ(encoderName(c.preset), c.encoder);
        // value(0) yields an empty string when nothing was logged, so a missing line fails the
        // comparison instead of reading past the list.
        EXPECT_EQ(logs.value(0), QStringLiteral("encode movie.mkv: preset %1, encoder %2").arg(title(c.preset), c.encoder));
        EXPECT_EQ(output, QFileInfo(input).dir().filePath(QStringLiteral("movie enc.mp4")));
        const StreamFacts facts = streamFacts(output);
        EXPECT_EQ(facts.videoCodec, c.codec);
        EXPECT_EQ(facts.videoTag, c.tag);
        EXPECT_EQ(QSize(facts.width, facts.height), c.size);
        const StreamFacts source = streamFacts(input);
        // The source is the reference here: no frame may be dropped or added, and the audio codec
        // must match, which for the silent large clip means that no audio track appears.
        EXPECT_EQ(facts.frameCount, source.frameCount);
        EXPECT_EQ(facts.audioCodec, source.audioCodec);
        EXPECT_FALSE(displayedFrame(output, facts.frameCount - 1).isNull());  // plays to its end
    }
    UserDefaults::standard().remove(QString::fromLatin1(VideoEncoder::encodeSuffixKey));
}

// The private folder starts with the source alone, so listing it after the throw shows both that
// no partial output stayed behind and that the source was not removed.
TEST(VideoEncoderPresetTest, UnreadableSourceThrowsAndLeavesNothing) {
    for (Fixture broken : {Fixture::notAVideo, Fixture::zeroByte}) {
        const QString input = copyIntoPrivateFolder(fixture(broken), QStringLiteral("broken.mp4"));
        EXPECT_THROW(VideoEncoder::encode(input, {VideoEncodePreset::fast}), std::exception);
        EXPECT_EQ(QDir(QFileInfo(input).path()).entryList(QDir::Files), QStringList{QStringLiteral("broken.mp4")});
    }
}
