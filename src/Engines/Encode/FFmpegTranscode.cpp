#include "Engines/Encode/VideoEncoderRoutes.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/HardwareEncoders.h"

#include <cmath>
#include <memory>

namespace kivo::VideoEncoder {

namespace {

// What is kept of ffmpeg's diagnostics for the system log when it fails.
constexpr qsizetype kStderrTail = 8 * 1024;

QString number(std::int64_t value) { return QString::number(value); }

// Runs ffmpeg with `arguments` to its end; true when it exited with 0.
bool runFFmpeg(const QString& ffmpegPath, const QStringList& arguments, double duration, const Progress& progress) {
    ChildProcess process(ChildProcess::Options{ffmpegPath, arguments, QString(), std::chrono::milliseconds(1500)});
    // Progress goes to the GUI thread in the order ffmpeg reported it.
    auto shared = progress ? std::make_shared<const Progress>(progress) : nullptr;
    FFmpegProgressParser parser(duration, [shared](double value) {
        if (shared) MainThread::post([shared, value] { (*shared)(value); });
    });
    QByteArray stderrTail;
    process.setStdoutHandler([&parser](const QByteArray& chunk) { parser.feed(chunk); });
    process.setStderrHandler([&stderrTail](const QByteArray& chunk) {
        stderrTail += chunk;
        if (stderrTail.size() > kStderrTail) stderrTail = stderrTail.right(kStderrTail);
    });
    process.start();
    const ChildExitStatus status = process.waitForExit();
    if (status.success()) return true;
    const QString text = QString::fromUtf8(stderrTail).trimmed();
    if (!text.isEmpty()) SystemLog::write(QStringLiteral("ffmpeg failed: ") + text);
    return false;
}

}  // namespace

std::optional<FourCC> sourceAudioCodec(const MediaAsset& asset) {
    const std::optional<MediaTrack> track = asset.firstTrack(MediaType::audio);
    if (!track || track->formatDescriptions.empty()) return std::nullopt;
    const auto& description = track->formatDescriptions.front().audioStreamDescription;
    if (!description) return std::nullopt;
    return description->formatID;
}

FFmpegEncodeValues ffmpegEncodeValues(const MediaAsset& asset, const OptimizationPlan& plan) {
    std::optional<float> nominalFrameRate;
    if (const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video)) {
        nominalFrameRate = video->nominalFrameRate;
    }
    return ffmpegEncodeValues(asset.duration().seconds(), nominalFrameRate, sourceAudioCodec(asset), plan);
}

FFmpegEncodeValues ffmpegEncodeValues(double durationSeconds, std::optional<float> nominalFrameRate,
                                      std::optional<FourCC> audioFormat, const OptimizationPlan& plan) {
    FFmpegEncodeValues values;
    values.duration = std::isfinite(durationSeconds) && durationSeconds > 0.001 ? durationSeconds : 0.001;
    double rate = plan.frameRate;
    if (nominalFrameRate && *nominalFrameRate > 0) rate = std::min(static_cast<double>(*nominalFrameRate), 30.0);
    values.bitRate = std::max<std::int64_t>(plan.videoBitRate, 800000);
    values.rate = std::isfinite(rate) ? static_cast<int>(std::lround(rate)) : 30;
    values.keyInterval = std::max(values.rate, 30);
    values.audioFormat = audioFormat;
    return values;
}

QStringList ffmpegTranscodeArguments(const QString& input, const QString& output, const FFmpegEncodeValues& values) {
    QStringList arguments{"-hide_banner", "-nostats", "-y", "-i", input, "-map", "0:v:0", "-map", "0:a?"};
    arguments << "-c:v" << "hevc_videotoolbox" << "-allow_sw" << "1" << "-realtime" << "1" << "-prio_speed" << "1"
              << "-profile:v" << "main" << "-tag:v" << "hvc1" << "-b:v" << number(values.bitRate) << "-maxrate"
              << number(values.bitRate) << "-bufsize" << number(2 * values.bitRate) << "-fps_mode" << "cfr" << "-r"
              << number(values.rate) << "-g" << number(values.keyInterval) << "-keyint_min"
              << number(values.keyInterval) << "-sc_threshold" << "0" << "-pix_fmt" << "yuv420p";
    if (values.audioFormat == Codec::aac) {
        arguments << "-c:a" << "copy";
    } else {
        arguments << "-c:a" << "aac" << "-b:a" << "128k";
    }
    arguments << "-movflags" << "+faststart" << "-progress" << "pipe:1" << output;
    return arguments;
}

FFmpegProgressParser::FFmpegProgressParser(double duration, Progress report)
    : duration_(duration), report_(std::move(report)) {}

void FFmpegProgressParser::feed(const QByteArray& chunk) {
    if (chunk.isEmpty()) return;
    buffer_ += chunk;
    qsizetype start = 0;
    for (;;) {
        const qsizetype newline = buffer_.indexOf('\n', start);
        if (newline < 0) break;
        parseLine(buffer_.mid(start, newline - start));
        start = newline + 1;
    }
    buffer_.remove(0, start);
}

void FFmpegProgressParser::parseLine(const QByteArray& raw) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || !report_) return;
    if (line == QLatin1String("progress=end")) {
        report_(0.9);
        return;
    }
    if (!line.startsWith(QLatin1String("out_time_ms=")) && !line.startsWith(QLatin1String("out_time_us="))) return;
    const std::optional<double> micros = Numbers::parseDouble(QStringView(line).mid(line.indexOf(u'=') + 1));
    if (!micros || !std::isfinite(*micros)) return;
    const double ratio = *micros / 1000000.0 / duration_;
    report_(ratio <= 0 ? 0.04 : 0.04 + 0.86 * std::min(ratio, 1.0));
}

QString ffmpegTranscode(const QString& ffmpegPath, const QString& input, const QString& outputURL,
                        const OptimizationPlan& plan, const StageUpdate& stageUpdate, const Progress& progress) {
    prepareOutputPath(input, outputURL);
    const MediaAsset asset(input);
    const FFmpegEncodeValues values = ffmpegEncodeValues(asset, plan);
    const QStringList requested = ffmpegTranscodeArguments(input, outputURL, values);
    if (stageUpdate) stageUpdate(QStringLiteral("Encoding with ffmpeg"));

    // The hardware encoder first; when it fails, the software encoder.
    const QStringList hardwareFirst = HardwareEncoders::mapArguments(requested, true);
    const QStringList softwareOnly = HardwareEncoders::mapArguments(requested, false);
    try {
        if (runFFmpeg(ffmpegPath, hardwareFirst, values.duration, progress)) return outputURL;
        if (hardwareFirst != softwareOnly) {
            FileOps::removeFileIfPresent(outputURL);
            if (runFFmpeg(ffmpegPath, softwareOnly, values.duration, progress)) return outputURL;
        }
    } catch (...) {
        FileOps::removeFileIfPresent(outputURL);
        throw;
    }
    FileOps::removeFileIfPresent(outputURL);
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
}

}  // namespace kivo::VideoEncoder
