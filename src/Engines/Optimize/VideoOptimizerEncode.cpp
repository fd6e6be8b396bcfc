// The encode step of Smart Optimize and the seam tests replace it through.
//
// Until the optimize encoder is part of the build, the step runs one ffmpeg encode: a stream
// copy when the planner says the source already fits, else HEVC (libx265, tagged hvc1) at the
// planned rate or at the rate a quality retry asks for. It writes a hidden temporary file beside
// the output and renames it into place, so a failed encode leaves nothing behind.

#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Engines/Encode/OptimizePlanner.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace kivo::VideoOptimizer {

namespace {

// The optimize output beside the input: "<base> <suffix>.mp4", "<base> copy.mp4" without a suffix.
QString optimizeOutputPath(const QString& input) {
    const QFileInfo info(input);
    QString base = info.completeBaseName();
    base.replace(QLatin1Char('/'), QLatin1Char('-')).replace(QLatin1Char(':'), QLatin1Char('-'));
    base = base.trimmed();
    const QString tag = UserDefaults::standard().string(QStringLiteral("kivoVideo.optimize.exportSuffix")).trimmed();
    const QString name = base + (tag.isEmpty() ? QStringLiteral(" copy") : QLatin1Char(' ') + tag) + QStringLiteral(".mp4");
    return QDir(info.absolutePath()).filePath(name);
}

QStringList encodeArguments(const QString& input, const OptimizePlanner::Plan& plan, const std::optional<EncodeRates>& rates,
                            bool passthrough, const QString& output) {
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-y"),
                     QStringLiteral("-loglevel"),    QStringLiteral("error"),    QStringLiteral("-i"),
                     input,                          QStringLiteral("-map"),     QStringLiteral("0:v:0"),
                     QStringLiteral("-map"),         QStringLiteral("0:a:0?")};
    if (passthrough) {
        args << QStringLiteral("-c") << QStringLiteral("copy");
    } else {
        const std::int64_t rate = rates ? rates->videoBitRate : plan.videoBitRate;
        args << QStringLiteral("-vf") << QStringLiteral("scale=trunc(iw/2)*2:trunc(ih/2)*2") << QStringLiteral("-c:v")
             << QStringLiteral("libx265") << QStringLiteral("-preset") << QStringLiteral("fast") << QStringLiteral("-x265-params")
             << QStringLiteral("log-level=error") << QStringLiteral("-b:v") << QString::number(rate)
             << QStringLiteral("-maxrate") << QString::number(rate * 3 / 2) << QStringLiteral("-bufsize")
             << QString::number(rate * 2) << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p")
             << QStringLiteral("-tag:v") << QStringLiteral("hvc1");
        if (plan.supportsNativeAudioCopy) {
            args << QStringLiteral("-c:a") << QStringLiteral("copy");
        } else {
            args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("160k");
        }
    }
    args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-f") << QStringLiteral("mp4")
         << QStringLiteral("-progress") << QStringLiteral("pipe:1") << QStringLiteral("-nostats") << output;
    return args;
}

QString ffmpegEncode(const QString& input, const std::optional<EncodeRates>& rates, const EncodeCallbacks& callbacks) {
    if (callbacks.stageUpdate) callbacks.stageUpdate(QStringLiteral("Inspecting source"));
    const MediaAsset asset(input);
    const OptimizePlanner::Plan plan = OptimizePlanner::decide(asset, input);
    // A retry asks for a rate: it always encodes.
    const bool passthrough = plan.shouldSkip && !rates;
    if (callbacks.routeUpdate) callbacks.routeUpdate(passthrough ? QStringLiteral("Passthrough") : QStringLiteral("Re-encode"));

    const QString output = optimizeOutputPath(input);
    if (FileOps::standardizedPath(output) == FileOps::standardizedPath(input)) {
        throw Error(QStringLiteral("KivoVideo.VideoOptimizer"), 12, QStringLiteral("The output would replace the source."));
    }
    const QString partial = QDir(QFileInfo(output).absolutePath())
                                .filePath(QLatin1Char('.') + QFileInfo(output).fileName() + QStringLiteral(".") +
                                          FileOps::newUuidString() + QStringLiteral(".partial"));
    try {
        FFmpegRunner::run(ffmpegBinaryPath(), encodeArguments(input, plan, rates, passthrough, partial),
                          asset.duration().seconds(), callbacks.stageUpdate, {}, callbacks.progress,
                          passthrough ? QStringLiteral("Passthrough export") : QStringLiteral("ffmpeg transcode"));
        FileOps::replaceAtomically(partial, output);
    } catch (...) {
        FileOps::removeFile(partial);
        throw;
    }
    if (callbacks.progress) callbacks.progress(1.0);
    return output;
}

std::mutex encodeMutex;
EncodeFunction& installedEncode() {
    static EncodeFunction encode = ffmpegEncode;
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
