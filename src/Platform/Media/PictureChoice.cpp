/*
 * Picks a file's picture in two passes, the first finding out whether a moving picture exists, the
 * second choosing among the streams that remain. The result is then placed among all video
 * streams, from which the ffmpeg specifier follows.
 */
#include "Platform/Media/PictureChoice.h"

namespace kivo {

int pictureIndex(const std::vector<PictureCandidate>& streams) {
    // A stream whose frames the container does not count is taken as moving.
    const auto still = [](const PictureCandidate& s) { return s.frameCount && *s.frameCount == 1; };
    bool moving = false;
    for (const PictureCandidate& s : streams) moving = moving || (s.video && !s.attachedPicture && !still(s));
    int first = -1;
    for (int i = 0; i < static_cast<int>(streams.size()); ++i) {
        const PictureCandidate& s = streams[static_cast<std::size_t>(i)];
        if (!s.video || s.attachedPicture || (moving && still(s))) continue;
        if (s.isDefault) return i;
        if (first < 0) first = i;
    }
    return first;
}

QString PictureStream::specifier(int input) const {
    return firstVideo || index < 0 ? QStringLiteral("%1:v:0").arg(input) : QStringLiteral("%1:%2").arg(input).arg(index);
}

PictureStream pictureStreamOf(const std::vector<PictureCandidate>& streams) {
    PictureStream picture;
    picture.index = pictureIndex(streams);
    bool first = true;
    for (int i = 0; i < static_cast<int>(streams.size()); ++i) {
        // Cover pictures count here: with one at 0 and the picture at 1, both flags turn false and
        // the specifier is "0:1".
        if (!streams[static_cast<std::size_t>(i)].video) continue;
        if (first) picture.firstVideo = i == picture.index;
        if (i != picture.index) picture.alone = false;
        first = false;
    }
    return picture;
}

}  // namespace kivo
