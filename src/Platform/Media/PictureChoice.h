#pragma once

// Which of a file's video streams is its picture: the one players play. Every probe, plan, check,
// frame grab and stream map asks this one rule, through libav (libav::pictureStream, MediaAsset's
// video track) or through ffprobe's report (pictureStream in ProbeSummary).

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo {

// What the rule reads of one stream of a file.
struct PictureCandidate {
    bool video = false;            // a video stream
    bool attachedPicture = false;  // an attached picture (cover art): never the picture
    bool isDefault = false;        // flagged as the track players choose
    // The frames the container counts for the stream, when it counts them.
    std::optional<std::int64_t> frameCount;
};

// The index into `streams` (the file's streams in order) of the file's picture: the
// default-flagged video stream, else the first; never an attached picture, nor a cover track of
// one frame while a moving picture is there (a one-frame stream is the picture only of a file
// that has nothing else). -1 when the file has no video stream but attached pictures.
int pictureIndex(const std::vector<PictureCandidate>& streams);

// Where the picture is among the file's streams, for ffmpeg's stream specifiers.
struct PictureStream {
    int index = -1;          // the stream's index in the file; -1 without a picture
    bool firstVideo = true;  // the file's first video stream (ffmpeg's "v" counts cover pictures)
    bool alone = true;       // the file's only video stream (cover pictures count)
    // The picture of input `input` as ffmpeg names it: "N:v:0" when it is the first video stream
    // (every file with one video track), else "N:<index>".
    QString specifier(int input = 0) const;
    friend bool operator==(const PictureStream&, const PictureStream&) = default;
};
// The file's picture (pictureIndex) with whether it is its first and its only video stream.
PictureStream pictureStreamOf(const std::vector<PictureCandidate>& streams);

}  // namespace kivo
