// Validation of a joined file: one ffprobe probe of the streams, decode tests of the video and
// the audio, a check that the video still decodes at its end (a file cut short keeps its
// header's duration), and a scan for long black or frozen stretches that only warns.

#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/SystemLog.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::VideoJoiner {

namespace {

[[noreturn]] void fail() { throw VideoJoinerError(VideoJoinerErrorCode::exportFailed); }

void report(const StageCallback& stage, const QString& line) {
    if (stage) stage(line);
}

QString text(const QByteArray& bytes) { return QString::fromUtf8(bytes); }  // invalid bytes replaced

std::optional<double> parseDouble(const QJsonValue& value) {
    if (value.isDouble()) return value.toDouble();
    if (value.isString()) return Numbers::parseDouble(value.toString());
    return std::nullopt;
}

std::optional<double> parseFrameRate(const QJsonValue& value) {
    if (value.isString()) {
        const QString s = value.toString();
        if (!s.isEmpty() && s != QStringLiteral("0/0")) {
            const QStringList pieces = s.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (pieces.isEmpty()) return std::nullopt;
            if (pieces.size() == 1) return Numbers::parseDouble(pieces.front());
            const auto numerator = Numbers::parseDouble(pieces[0]);
            const auto denominator = Numbers::parseDouble(pieces[1]);
            if (numerator && denominator && *denominator > 0) return *numerator / *denominator;
            return std::nullopt;
        }
    }
    return parseDouble(value);
}

std::int64_t parseDimension(const QJsonValue& value) {
    std::optional<double> v;
    if (value.isDouble()) {
        v = value.toDouble();
    } else {
        v = parseDouble(value);
    }
    if (!v || !std::isfinite(*v)) return 0;
    const double t = std::trunc(*v);
    if (t > double(std::numeric_limits<std::int32_t>::max()) || t < double(std::numeric_limits<std::int32_t>::min())) {
        return 0;
    }
    return static_cast<std::int64_t>(t);
}

std::int64_t evenFloor(double value) {
    const std::int64_t whole = std::isfinite(value) ? static_cast<std::int64_t>(std::floor(std::clamp(value, -1.0e12, 1.0e12))) : 0;
    return std::max<std::int64_t>((whole / 2) * 2, 2);
}

// Runs a tool to its exit with both streams read whole (neither can block the tool).
ChildProcess::Output runTool(const QString& program, const QStringList& arguments) {
    return ChildProcess::run(program, arguments);
}

// The JSON object ffprobe printed, or none for a failed run or a non-object result; a text
// that is not JSON throws when `throwOnParseError` is set.
std::optional<QJsonObject> probeJson(const QString& ffprobe, const QStringList& arguments, bool throwOnParseError) {
    const ChildProcess::Output out = runTool(ffprobe, arguments);
    if (!out.status.success()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(out.standardOutput, &error);
    if (error.error != QJsonParseError::NoError) {
        if (throwOnParseError) {
            throw Error(QStringLiteral("NSCocoaErrorDomain"), 3840,
                        QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
        }
        return std::nullopt;
    }
    if (!document.isObject()) return std::nullopt;
    return document.object();
}

// The "streams" list when it is a list of objects.
std::optional<QJsonArray> streamsOf(const QJsonObject& root) {
    const QJsonValue streams = root.value(QStringLiteral("streams"));
    if (!streams.isArray()) return std::nullopt;
    const QJsonArray list = streams.toArray();
    for (const QJsonValue& entry : list) {
        if (!entry.isObject()) return std::nullopt;
    }
    return list;
}

std::optional<QJsonObject> firstStream(const QJsonArray& streams, const QString& type) {
    for (const QJsonValue& entry : streams) {
        const QJsonValue codecType = entry.toObject().value(QStringLiteral("codec_type"));
        if (codecType.isString() && codecType.toString() == type) return entry.toObject();
    }
    return std::nullopt;
}

std::optional<std::int64_t> positiveBitRate(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const auto v = Numbers::parseInt(value.toString());
    if (v && *v > 0) return v;
    return std::nullopt;
}

// Frames the decoder produced, from ffmpeg's last "frame=" progress line.
std::int64_t decodedFrames(const QByteArray& progressOutput) {
    std::int64_t frames = 0;
    for (const QByteArray& raw : progressOutput.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("frame=")) {
            if (const auto v = Numbers::parseInt(QString::fromLatin1(line.mid(6)))) frames = *v;
        }
    }
    return frames;
}

}  // namespace

void validateJoinedOutput(const QString& url, std::int64_t expectedFrameRate, QSizeF expectedRenderSize,
                          const StageCallback& stage, std::optional<double> expectedVideoSeconds,
                          double shortfallAllowance) {
    const std::optional<QString> ffprobe = ffprobeBinaryPath();
    const std::optional<QString> ffmpeg = ffmpegBinaryPath();
    if (!ffprobe || !ffmpeg) {
        report(stage, QStringLiteral("Output validate: ffmpeg/ffprobe missing"));
        fail();
    }

    report(stage, QStringLiteral("Output validate: probing streams"));
    const std::optional<QJsonObject> root = probeJson(
        *ffprobe,
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
         QStringLiteral("stream=index,codec_type,codec_name,codec_tag_string,start_time,duration,avg_frame_rate,"
                        "r_frame_rate,width,height,pix_fmt"),
         QStringLiteral("-show_format"), QStringLiteral("-of"), QStringLiteral("json"), url},
        /*throwOnParseError=*/true);
    if (!root) fail();
    const std::optional<QJsonArray> streams = streamsOf(*root);
    if (!streams) fail();
    const std::optional<QJsonObject> video = firstStream(*streams, QStringLiteral("video"));
    if (!video) fail();
    const std::optional<QJsonObject> audio = firstStream(*streams, QStringLiteral("audio"));

    const double videoStart = parseDouble(video->value(QStringLiteral("start_time"))).value_or(0);
    const double videoDuration = parseDouble(video->value(QStringLiteral("duration"))).value_or(0);
    double audioStart = 0;
    double audioDuration = videoDuration;
    if (audio) {
        audioStart = parseDouble(audio->value(QStringLiteral("start_time"))).value_or(0);
        audioDuration = parseDouble(audio->value(QStringLiteral("duration"))).value_or(videoDuration);
    }
    const double averageRate = parseFrameRate(video->value(QStringLiteral("avg_frame_rate"))).value_or(0);
    const double realRate = parseFrameRate(video->value(QStringLiteral("r_frame_rate"))).value_or(averageRate);
    const std::int64_t width = parseDimension(video->value(QStringLiteral("width")));
    const std::int64_t height = parseDimension(video->value(QStringLiteral("height")));
    const QString codecName = video->value(QStringLiteral("codec_name")).toString();
    const QString codecTag = video->value(QStringLiteral("codec_tag_string")).toString();

    const std::int64_t expectedWidth = evenFloor(expectedRenderSize.width());
    const std::int64_t expectedHeight = evenFloor(expectedRenderSize.height());
    const double reference = double(std::max<std::int64_t>(expectedFrameRate, 1));

    const double mismatch = std::abs(videoDuration - audioDuration);
    if (mismatch > 0.75) {
        report(stage, QStringLiteral("Output validate: duration mismatch ") + Numbers::fixed(mismatch, 3) + QLatin1Char('s'));
        fail();
    }
    const double offset = std::max(videoStart, std::abs(videoStart - audioStart));
    if (offset > 0.35) {
        report(stage, QStringLiteral("Output validate: start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
        fail();
    }
    if (offset > 0.12) {
        report(stage, QStringLiteral("Output warning: minor start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
    }
    if (videoDuration <= 0.2) {
        report(stage, QStringLiteral("Output validate: invalid video duration"));
        fail();
    }
    // Checked against what was asked for, not against the file itself: a route that dropped a
    // clip, or the tail of one, writes a file that is sound in every other way.
    if (expectedVideoSeconds && *expectedVideoSeconds - videoDuration > shortfallAllowance) {
        report(stage, QStringLiteral("Output validate: video too short ") + Numbers::fixed(videoDuration, 3) +
                          QStringLiteral("s of ") + Numbers::fixed(*expectedVideoSeconds, 3) + QLatin1Char('s'));
        fail();
    }
    if (width != expectedWidth || height != expectedHeight) {
        report(stage, QStringLiteral("Output validate: size mismatch %1x%2 expected %3x%4")
                          .arg(width)
                          .arg(height)
                          .arg(expectedWidth)
                          .arg(expectedHeight));
        fail();
    }
    const double tolerance = std::max(0.75, 0.04 * reference);
    if (averageRate <= 0 || std::abs(averageRate - reference) > tolerance) {
        report(stage, QStringLiteral("Output validate: fps mismatch avg=") + Numbers::fixed(averageRate, 2) +
                          QStringLiteral(" expected=") + QString::number(expectedFrameRate));
        fail();
    }
    if (realRate > 2.1 * reference || realRate < std::max(1.0, 0.45 * reference)) {
        report(stage, QStringLiteral("Output validate: suspicious stream fps ") + Numbers::fixed(realRate, 2));
        fail();
    }
    if (codecName == QStringLiteral("hevc") && codecTag != QStringLiteral("hvc1") && codecTag != QStringLiteral("hev1")) {
        report(stage, QStringLiteral("Output validate: bad HEVC tag ") + codecTag);
        fail();
    }

    const ChildProcess::Output videoTest =
        runTool(*ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), url, QStringLiteral("-map"),
                          QStringLiteral("0:v:0"), QStringLiteral("-t"), QStringLiteral("10"), QStringLiteral("-f"),
                          QStringLiteral("null"), QStringLiteral("-")});
    if (!videoTest.status.success()) {
        report(stage, QStringLiteral("Output validate: decode failed"));
        SystemLog::write(QStringLiteral("Output validate decode error: %1").arg(text(videoTest.standardError)));
        fail();
    }
    // The header's duration is not proof that the data is there: decode the last second too.
    const double tailStart = std::max(0.0, videoDuration - 1.0);
    const ChildProcess::Output tailTest = runTool(
        *ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), Numbers::fixed(tailStart, 3),
                  QStringLiteral("-i"), url, QStringLiteral("-map"), QStringLiteral("0:v:0"), QStringLiteral("-f"),
                  QStringLiteral("null"), QStringLiteral("-progress"), QStringLiteral("pipe:1"), QStringLiteral("-")});
    if (!tailTest.status.success() || decodedFrames(tailTest.standardOutput) == 0) {
        report(stage, QStringLiteral("Output validate: decode failed"));
        SystemLog::write(QStringLiteral("Output validate decode error: %1")
                             .arg(tailTest.status.success()
                                      ? QStringLiteral("no video frame decodes in the last second (file cut short)")
                                      : text(tailTest.standardError)));
        fail();
    }
    if (audio) {
        const ChildProcess::Output audioTest = runTool(
            *ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), url, QStringLiteral("-map"),
                      QStringLiteral("0:a:0"), QStringLiteral("-t"), QStringLiteral("10"), QStringLiteral("-f"),
                      QStringLiteral("null"), QStringLiteral("-")});
        if (!audioTest.status.success()) {
            report(stage, QStringLiteral("Output validate: audio decode failed"));
            SystemLog::write(QStringLiteral("Output validate audio error: %1").arg(text(audioTest.standardError)));
            fail();
        }
    }

    validateVisualSignals(url, *ffmpeg, videoDuration, stage);
    report(stage, QStringLiteral("Output validate: fps ") + Numbers::fixed(averageRate, 2) + QStringLiteral(", duration ") +
                      Numbers::fixed(videoDuration, 2) + QLatin1Char('s'));
}

void validateVisualSignals(const QString& url, const QString& ffmpeg, double duration, const StageCallback& stage) {
    const double length = (std::isnan(duration) || duration <= 1) ? 1.0 : std::min(duration, 10.0);
    // A picture counts as black when 98 % of its pixels are (a pixel threshold of 0.98 would
    // call nearly every picture black).
    ChildProcess::Output out;
    try {
        out = runTool(ffmpeg, {QStringLiteral("-hide_banner"), QStringLiteral("-v"), QStringLiteral("info"),
                               QStringLiteral("-i"), url, QStringLiteral("-map"), QStringLiteral("0:v:0"),
                               QStringLiteral("-t"), Numbers::fixed(length, 3), QStringLiteral("-vf"),
                               QStringLiteral("blackdetect=d=2:pic_th=0.98,freezedetect=n=0.003:d=4"),
                               QStringLiteral("-an"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    } catch (const ChildProcessError&) {
        report(stage, QStringLiteral("Output validate: visual scan skipped"));
        return;
    }
    if (!out.status.success()) {
        report(stage, QStringLiteral("Output validate: visual scan warning"));
        return;
    }
    const QStringList lines = text(out.standardError).split(QLatin1Char('\n'));
    auto largest = [&lines](const QString& key) {
        std::optional<double> best;
        for (const QString& line : lines) {
            const qsizetype at = line.indexOf(key);
            if (at < 0) continue;
            const QStringList pieces = line.mid(at + key.size()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (const auto v = Numbers::parseDouble(pieces.isEmpty() ? QString() : pieces.front())) {
                best = best ? std::max(*best, *v) : *v;
            }
        }
        return best;
    };
    if (const auto black = largest(QStringLiteral("black_duration:")); black && *black > 0.8 * length) {
        report(stage, QStringLiteral("Output warning: dark/black segment ") + Numbers::fixed(*black, 2) + QLatin1Char('s'));
    }
    if (const auto freeze = largest(QStringLiteral("freeze_duration:")); freeze && *freeze > 0.65 * length) {
        report(stage, QStringLiteral("Output warning: possible freeze ") + Numbers::fixed(*freeze, 2) + QLatin1Char('s'));
    }
}

namespace {

struct StreamDurations {
    std::optional<double> video;
    std::optional<double> audio;
};

StreamDurations firstStreamDurations(const QString& url) {
    // ffprobe beside the located ffmpeg (only the file name is changed, so a folder whose name
    // holds "ffmpeg" is kept as it is).
    QString ffprobe = QStringLiteral("/usr/bin/ffprobe");
    if (const auto ffmpeg = ffmpegBinaryPath()) {
        const QFileInfo info(*ffmpeg);
        ffprobe = info.dir().filePath(info.fileName().replace(QStringLiteral("ffmpeg"), QStringLiteral("ffprobe")));
    }
    std::optional<QJsonObject> root;
    try {
        root = probeJson(ffprobe,
                         {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                          QStringLiteral("stream=codec_type,duration"), QStringLiteral("-of"), QStringLiteral("json"), url},
                         /*throwOnParseError=*/false);
    } catch (const ChildProcessError&) {
        return {};
    }
    if (!root) return {};
    const auto streams = streamsOf(*root);
    if (!streams) return {};
    std::optional<double> videoDuration;
    std::optional<double> audioDuration;
    for (const QJsonValue& entry : *streams) {
        const QJsonObject stream = entry.toObject();
        const QJsonValue type = stream.value(QStringLiteral("codec_type"));
        const QJsonValue duration = stream.value(QStringLiteral("duration"));
        if (!type.isString() || !duration.isString()) continue;
        const auto seconds = Numbers::parseDouble(duration.toString());
        if (!seconds) continue;
        if (type.toString() == QStringLiteral("video") && !videoDuration) videoDuration = seconds;
        if (type.toString() == QStringLiteral("audio") && !audioDuration) audioDuration = seconds;
    }
    return {videoDuration, audioDuration};
}

}  // namespace

std::optional<double> minStreamDuration(const QString& url) {
    const StreamDurations d = firstStreamDurations(url);
    if (d.video && d.audio) return std::min(*d.video, *d.audio);
    return d.video ? d.video : d.audio;
}

std::optional<double> videoStreamDuration(const QString& url) {
    const StreamDurations d = firstStreamDurations(url);
    return d.video ? d.video : d.audio;
}

std::optional<std::int64_t> outputBitRate(const QString& url) {
    const auto ffprobe = ffprobeBinaryPath();
    if (!ffprobe) return std::nullopt;
    std::optional<QJsonObject> root;
    try {
        root = probeJson(*ffprobe,
                         {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                          QStringLiteral("v:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=bit_rate"),
                          QStringLiteral("-show_entries"), QStringLiteral("format=bit_rate"), QStringLiteral("-of"),
                          QStringLiteral("json"), url},
                         /*throwOnParseError=*/false);
    } catch (const ChildProcessError&) {
        return std::nullopt;
    }
    if (!root) return std::nullopt;
    if (const auto streams = streamsOf(*root); streams && !streams->isEmpty()) {
        if (const auto rate = positiveBitRate(streams->first().toObject().value(QStringLiteral("bit_rate")))) return rate;
    }
    const QJsonValue format = root->value(QStringLiteral("format"));
    if (format.isObject()) return positiveBitRate(format.toObject().value(QStringLiteral("bit_rate")));
    return std::nullopt;
}

}  // namespace kivo::VideoJoiner
