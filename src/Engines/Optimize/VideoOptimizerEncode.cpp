// The encode step of Smart Optimize and the seam tests replace it through.
//
// The first encode of a file is the optimize encoder's: it plans its own rate and route. A
// quality retry asks for a higher bit rate, which the optimize encoder takes no input for, so a
// retry encodes with ffmpeg (HEVC through libx265, tagged hvc1) at exactly that rate into the same
// work file. Both write into the driver's work file, never under the final name.

#include "Engines/Optimize/VideoOptimizerInternal.h"
#include "Engines/Shared/EngineError.h"
#include "Engines/Shared/SoundTracks.h"

#include "Engines/Encode/OptimizePlanner.h"
#include "Engines/Encode/VideoEncoder.h"
#include "Engines/Encode/VideoEncoderRoutes.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <mutex>
#include <vector>

namespace kivo::VideoOptimizer {

namespace {

// Every sound track is kept (a source with one maps it as "0:a:0?"), copied when each is AAC the
// plan lets through.
QStringList encodeArguments(const QString& input, const OptimizePlanner::Plan& plan, const EncodeRates& rates,
                            const std::vector<MediaTrack>& soundTracks, const QStringList& downmix,
                            const PictureStream& picture, const QString& conversion, const QString& output) {
    const bool severalSoundTracks = soundTracks.size() > 1;
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-y"),
                     QStringLiteral("-loglevel"),    QStringLiteral("error"),    QStringLiteral("-i"),
                     input,                          QStringLiteral("-map"),     picture.specifier(0),
                     QStringLiteral("-map"),         severalSoundTracks ? QStringLiteral("0:a?") : QStringLiteral("0:a:0?")};
    // The planned size and frame-rate cap, the retry's rate.
    const std::int64_t rate = rates.videoBitRate;
    // The picture converted to the colour written first (`conversion`, ending in a comma), if any.
    args << QStringLiteral("-vf") << conversion + QStringLiteral("scale=trunc(iw/2)*2:trunc(ih/2)*2")
         << QStringLiteral("-fpsmax")
         << Numbers::shortest(plan.frameRate) << QStringLiteral("-c:v") << QStringLiteral("libx265") << QStringLiteral("-preset")
         << QStringLiteral("fast") << QStringLiteral("-x265-params") << QStringLiteral("log-level=error")
         << QStringLiteral("-b:v") << QString::number(rate) << QStringLiteral("-maxrate") << QString::number(rate * 3 / 2)
         << QStringLiteral("-bufsize") << QString::number(rate * 2) << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p")
         << QStringLiteral("-tag:v") << QStringLiteral("hvc1");
    const bool copySound = plan.supportsNativeAudioCopy &&
                           (!severalSoundTracks || std::all_of(soundTracks.begin(), soundTracks.end(), SoundTracks::isAac));
    if (copySound) {
        args << QStringLiteral("-c:a") << QStringLiteral("copy");
    } else {
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("160k") << downmix;
    }
    args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-f") << QStringLiteral("mp4")
         << QStringLiteral("-progress") << QStringLiteral("pipe:1") << QStringLiteral("-nostats") << output;
    return args;
}

// An encode at the rate a retry asks for, into `output`.
void ratedEncode(const QString& input, const QString& output, const EncodeRates& rates, const EncodeCallbacks& callbacks) {
    if (callbacks.stageUpdate) callbacks.stageUpdate(QStringLiteral("Inspecting source"));
    const MediaAsset asset(input);
    const OptimizePlanner::Plan plan = OptimizePlanner::decide(asset, input);
    if (callbacks.routeUpdate) callbacks.routeUpdate(VideoEncoder::rawValue(VideoEncoder::OptimizationRoute::reencode));

    if (FileOps::standardizedPath(output) == FileOps::standardizedPath(input)) {
        throw EngineError(EngineErrorCode::outputIsSource, QStringLiteral("The output would replace the source."),
                          output);
    }
    // ffmpeg writes under a work name of its own (removed on every way out, and at the next start
    // after a kill), renamed to `output` once it is complete.
    const FileOps::PartialOutput work(output);
    const SoundTracks::FfmpegSoundLayouts downmix = SoundTracks::ffmpegSoundLayouts(asset, 160000);
    for (const QString& note : downmix.notes) {
        if (callbacks.stageUpdate) callbacks.stageUpdate(note);
    }
    // Written in the source's colour, stated (a picture shown otherwise at its height converted).
    const VideoColour sourceColour = VideoEncoder::transcodeSourceColour(asset);
    const OutputColour colour = VideoEncoder::transcodeColour(asset, sourceColour);
    FFmpegRunner::run(ffmpegBinaryPath(),
                      colour.encoderArguments(encodeArguments(input, plan, rates, SoundTracks::all(asset),
                                                              downmix.arguments, asset.pictureStream(),
                                                              colour.inputFilter(sourceColour), work.path())),
                      asset.duration().seconds(),
                      RunEvents{.stage = callbacks.stageUpdate, .progress = callbacks.progress},
                      FFmpegRunner::standalone(QStringLiteral("Encoding with ffmpeg")));
    FileOps::placeOutput({work.path(), input, output});
    if (callbacks.progress) callbacks.progress(1.0);
}

void defaultEncode(const QString& input, const QString& output, const std::optional<EncodeRates>& rates,
                   const EncodeCallbacks& callbacks) {
    if (rates) return ratedEncode(input, output, *rates, callbacks);
    const VideoEncoder::RouteUpdate route = [&](VideoEncoder::OptimizationRoute value) {
        if (callbacks.routeUpdate) callbacks.routeUpdate(VideoEncoder::rawValue(value));
    };
    VideoEncoder::optimizeInto(input, output, route, callbacks.stageUpdate, callbacks.progress);
}

std::mutex encodeMutex;
EncodeFunction& installedEncode() {
    static EncodeFunction encode = defaultEncode;
    return encode;
}

}  // namespace

EncodeFunction encodeFunction() {
    std::lock_guard lock(encodeMutex);
    return installedEncode();
}

ScopedEncodeFunctionForTesting::ScopedEncodeFunctionForTesting(EncodeFunction encode) {
    std::lock_guard lock(encodeMutex);
    previous_ = std::exchange(installedEncode(), std::move(encode));
}

ScopedEncodeFunctionForTesting::~ScopedEncodeFunctionForTesting() {
    std::lock_guard lock(encodeMutex);
    installedEncode() = std::move(previous_);
}

}  // namespace kivo::VideoOptimizer
