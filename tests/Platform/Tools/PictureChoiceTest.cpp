// Which video stream is a file's picture: the one players play, by one rule read from libav's
// streams (pictureIndex) and from ffprobe's report (pictureStreamIndex), with the stream
// specifier ffmpeg's arguments name it by.

#include "Platform/Media/PictureChoice.h"
#include "Platform/Tools/ProbeSummary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// Builds a picture candidate for the table. The aggregate takes its fields in the order video,
// attachedPicture, isDefault, frameCount, so the flag given first here lands third.
PictureCandidate video(bool isDefault, std::optional<std::int64_t> frames = std::nullopt, bool attached = false) {
    return {true, attached, isDefault, frames};
}
// Carries the default flag, so a choice that looked at that flag before asking for video would
// wrongly land on the sound.
PictureCandidate sound() { return {false, false, true, std::nullopt}; }

// ffprobe's "streams" for the same candidates, as it writes them.
QJsonArray probeStreams(const std::vector<PictureCandidate>& streams) {
    QJsonArray list;
    for (const PictureCandidate& s : streams) {
        QJsonObject stream{{"codec_type", s.video ? "video" : "audio"},
                           {"disposition", QJsonObject{{"default", s.isDefault ? 1 : 0},
                                                       {"attached_pic", s.attachedPicture ? 1 : 0}}}};
        // A known count goes out as text, 50 as "50", and an unknown one as "N/A", which has to be
        // read back as no count at all.
        stream.insert("nb_frames", s.frameCount ? QString::number(*s.frameCount) : QStringLiteral("N/A"));
        list.append(stream);
    }
    return list;
}

}  // namespace

// Each row goes through both readings: the candidates directly, then the same list as ffprobe's
// JSON. A change to the rule on one side alone fails here.
TEST(PictureChoiceTest, ThePictureIsTheTrackPlayersPlayByEitherReading) {
    const struct {
        const char* name;
        std::vector<PictureCandidate> streams;
        // Counts streams of every kind, sound included; -1 means that no stream qualifies.
        int picture;
        // "1:v:0" is expected when the picture is the first video stream, and also when there is
        // none. "1:1", the absolute index, is needed once another video stream comes before it.
        const char* specifier;  // of input 1
        // False as soon as another video stream, even an attached picture, sits beside the
        // picture, and for a lone attached picture; a file without video counts as true.
        bool alone;
    } cases[] = {
        {"one video track", {video(true, 50), sound()}, 0, "1:v:0", true},
        {"a one-frame cover before the default picture", {video(false, 1), video(true, 50), sound()}, 1, "1:1", false},
        {"a one-frame cover flagged default beside a moving picture", {video(true, 1), video(false, 50), sound()}, 1, "1:1",
         false},
        {"an attached picture first", {video(false, std::nullopt, true), video(true, 50), sound()}, 1, "1:1", false},
        {"an attached picture after the picture", {video(true, 50), sound(), video(false, std::nullopt, true)}, 0, "1:v:0",
         false},
        {"two moving tracks, the second default", {video(false, 50), video(true, 50)}, 1, "1:1", false},
        {"two moving tracks, none default", {video(false, 50), video(false, 50)}, 0, "1:v:0", false},
        {"two moving tracks, both default (Matroska's way)", {video(true), video(true)}, 0, "1:v:0", false},
        {"sound, then the picture", {sound(), video(true, 50)}, 1, "1:v:0", true},
        {"a one-frame track alone (a still image)", {video(true, 1), sound()}, 0, "1:v:0", true},
        {"an attached picture alone (a song with its cover)", {sound(), video(false, std::nullopt, true)}, -1, "1:v:0",
         false},
        {"no video", {sound()}, -1, "1:v:0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pictureIndex(c.streams), c.picture);
        const PictureStream picture = pictureStreamOf(c.streams);
        EXPECT_EQ(picture.index, c.picture);
        EXPECT_EQ(picture.specifier(1), QString::fromLatin1(c.specifier));
        EXPECT_EQ(picture.alone, c.alone);

        const QJsonArray json = probeStreams(c.streams);
        EXPECT_EQ(pictureStreamIndex(json), c.picture);
        const ProbeResult probed = ProbeResult::decode(QJsonDocument(QJsonObject{{"streams", json}}).toJson());
        EXPECT_EQ(pictureStreamOf(probed), picture);
        // Compares addresses, so the result must point into probed.streams itself. The negative
        // index is sorted out first, because -1 cast to std::size_t would be a huge index.
        EXPECT_EQ(pictureStream(probed), c.picture < 0 ? nullptr : &probed.streams[std::size_t(c.picture)]);
        // The digest the engines act on reads that stream.
        EXPECT_EQ(ProbeSummary(probed).picture, picture);
    }
}
