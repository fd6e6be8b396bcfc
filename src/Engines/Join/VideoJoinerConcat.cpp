// The concat copy route: ffmpeg's concat demuxer reads the clip files one after the other and
// stream-copies every packet into the output, with no decoding and no encoding.

#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Tools/ConcatList.h"
#include "Engines/Join/VideoJoinerFFmpegRunner.h"

#include <algorithm>

namespace kivo::VideoJoiner {

void refuseOutputOverwritingInput(const std::vector<VideoItem>& clips, const QString& output) {
    const QString target = FileOps::standardizedPath(output);
    for (const VideoItem& clip : clips) {
        if (FileOps::standardizedPath(clip.url) == target) {
            throw VideoJoinerError(VideoJoinerErrorCode::exportFailed);
        }
    }
}

void removeExistingOutput(const QString& output) {
    // A failed removal of a plain file is left to ffmpeg's "-y"; a folder or a symlink is never
    // removed and never written through.
    if (FileOps::removeFile(output) == FileOps::RemoveResult::refused) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed);
    }
}

QStringList concatDemuxerInputArguments(const QString& listPath) {
    return {QStringLiteral("-hide_banner"),
            QStringLiteral("-stats_period"),
            QStringLiteral("0.5"),
            QStringLiteral("-y"),
            QStringLiteral("-fflags"),
            QStringLiteral("+genpts"),
            QStringLiteral("-f"),
            QStringLiteral("concat"),
            QStringLiteral("-safe"),
            QStringLiteral("0"),
            QStringLiteral("-i"),
            listPath};
}

QStringList concatCopyArguments(const QString& listPath, const QString& outputPath) {
    return concatDemuxerInputArguments(listPath) + QStringList{
            QStringLiteral("-c"),
            QStringLiteral("copy"),
            QStringLiteral("-avoid_negative_ts"),
            QStringLiteral("make_zero"),
            QStringLiteral("-movflags"),
            QStringLiteral("+faststart"),
            QStringLiteral("-fps_mode"),
            QStringLiteral("cfr"),
            QStringLiteral("-shortest"),
            QStringLiteral("-progress"),
            QStringLiteral("pipe:1"),
            outputPath};
}

QString concatCopyJoin(const std::vector<VideoItem>& clips, const QString& outputName, const StageCallback& stage,
                       const ProgressCallback& progress) {
    const std::optional<QString> ffmpeg = ffmpegBinaryPath();
    if (!ffmpeg) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed);

    QStringList inputs;
    for (const VideoItem& clip : clips) inputs.append(clip.url);
    // Refused before any folder or list exists.
    if (ConcatList::firstUnlistablePath(inputs)) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed);
    refuseOutputOverwritingInput(clips, outputName);

    FileOps::TemporaryFolder folder(QStringLiteral("kivo-join-concat-"));  // removed on every way out
    const QString listPath = folder.filePath(QString::fromLatin1(ConcatList::fileName));
    ConcatList::write(listPath, inputs);

    removeExistingOutput(outputName);

    double total = 0;
    for (const VideoItem& clip : clips) {
        if (clip.duration && *clip.duration > 0) total += *clip.duration;
    }
    total = std::max(total, 0.001);

    if (stage) stage(QStringLiteral("FFmpeg concat copy: ") + QString::number(clips.size()) + QStringLiteral(" clips"));
    const QStringList arguments = concatCopyArguments(listPath, outputName);
    if (progress) progress(0.02);
    return runFFmpeg(*ffmpeg, arguments, total, progress ? progress : [](double) {});
}

}  // namespace kivo::VideoJoiner
