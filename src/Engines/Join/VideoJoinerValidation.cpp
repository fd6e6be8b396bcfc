// Validation of a joined file: one ffprobe probe of the streams, decode tests of the video (its
// first ten seconds) and of the whole audio, a check that the video's last second is there (a
// file cut short keeps its header's duration: decoded, or for a stream copy read as packets), and
// a scan for long black or frozen stretches that only warns. A decode test fails on the decoder's
// errors, not only on a failed run: a decoder decodes through damaged data (and ffmpeg exits 0).
// A validation costs about what decoding the video's first ten seconds costs, whatever the
// file's length: that decode and its scan (on the machine's cores), and the reads that need no
// ffmpeg run (a stream copy's last second and the sound around its joins, the sound at each cut,
// the pictures' order) are made in this process, each file opened once, side by side.

#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Shared/EngineError.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/PictureScan.h"
#include "Platform/Media/PresentationOrder.h"
#include "Platform/Media/SoundWindows.h"
#include "Platform/Tools/ProbeSummary.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kivo::VideoJoiner {

namespace {

// Fails the join with `reason` as the error's cause (and in the system log).
[[noreturn]] void fail(const QString& reason) {
    Log::system(lcJoin(), QStringLiteral("Join output validation failed: ") + reason);
    throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, reason);
}

// As fail(), for data that does not decode: no repair of the file may pass it.
[[noreturn]] void failUndecodable(const QString& reason) {
    Log::system(lcJoin(), QStringLiteral("Join output validation failed: ") + reason);
    throw UndecodableOutputError(VideoJoinerErrorCode::exportFailed, reason);
}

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

// The JSON object of the one ffprobe call (streams and format) for `url`, or none for a failed
// run or a non-object result; a text that is not JSON throws when `throwOnParseError` is set.
std::optional<QJsonObject> probeJson(const QString& ffprobe, const QString& url, bool throwOnParseError) {
    const ChildProcess::Output out = runProbe(ffprobe, url);
    if (!out.status.success()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(out.standardOutput, &error);
    if (error.error != QJsonParseError::NoError) {
        if (throwOnParseError) {
            throw EngineError(EngineErrorCode::malformedToolOutput,
                              QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."),
                              QStringLiteral("ffprobe JSON: ") + error.errorString());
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

// The file's picture for "video" (pictureStreamIndex), the first stream of the type for any other.
std::optional<QJsonObject> firstStream(const QJsonArray& streams, const QString& type) {
    if (type == QLatin1String("video")) {
        const int picture = pictureStreamIndex(streams);
        return picture < 0 ? std::nullopt : std::optional<QJsonObject>(streams.at(picture).toObject());
    }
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

namespace {

// A sound track after the first, as ffprobe reports it.
struct ProbedSound {
    double start = 0;
    double duration = 0;
    QString codecName;
};

// What the validation reads from ffprobe's report of the output.
struct ProbedOutput {
    double videoStart = 0;
    double videoDuration = 0;
    bool hasAudio = false;
    double audioStart = 0;
    double audioDuration = 0;
    QString audioCodecName;
    double averageRate = 0;
    double realRate = 0;
    std::int64_t width = 0;  // as shown: turned by the stream's display matrix
    std::int64_t height = 0;
    QString codecName;
    QString codecTag;
    std::vector<ProbedSound> furtherAudio;  // every sound track after the first, in order
    // Where the file's times start (its earliest stream): tools seek from there.
    double fileStart = 0;
};

ProbedOutput probeOutput(const QString& ffprobe, const QString& url) {
    const std::optional<QJsonObject> root = probeJson(ffprobe, url, /*throwOnParseError=*/true);
    if (!root) fail(QStringLiteral("ffprobe could not read the output"));
    const std::optional<QJsonArray> streams = streamsOf(*root);
    if (!streams) fail(QStringLiteral("ffprobe listed no streams"));
    const std::optional<QJsonObject> video = firstStream(*streams, QStringLiteral("video"));
    if (!video) fail(QStringLiteral("the output has no video stream"));
    const std::optional<QJsonObject> audio = firstStream(*streams, QStringLiteral("audio"));

    ProbedOutput probed;
    probed.videoStart = parseDouble(video->value(QStringLiteral("start_time"))).value_or(0);
    probed.videoDuration = parseDouble(video->value(QStringLiteral("duration"))).value_or(0);
    probed.audioDuration = probed.videoDuration;
    if (audio) {
        probed.hasAudio = true;
        probed.audioStart = parseDouble(audio->value(QStringLiteral("start_time"))).value_or(0);
        probed.audioDuration = parseDouble(audio->value(QStringLiteral("duration"))).value_or(probed.videoDuration);
        probed.audioCodecName = audio->value(QStringLiteral("codec_name")).toString();
    }
    bool first = true;
    for (const QJsonValue& entry : *streams) {
        const QJsonObject stream = entry.toObject();
        if (stream.value(QStringLiteral("codec_type")).toString() != QStringLiteral("audio")) continue;
        if (std::exchange(first, false)) continue;
        probed.furtherAudio.push_back(
            {parseDouble(stream.value(QStringLiteral("start_time"))).value_or(0),
             parseDouble(stream.value(QStringLiteral("duration"))).value_or(probed.videoDuration),
             stream.value(QStringLiteral("codec_name")).toString()});
    }
    probed.fileStart = probed.hasAudio ? std::min(probed.videoStart, probed.audioStart) : probed.videoStart;
    for (const ProbedSound& sound : probed.furtherAudio) probed.fileStart = std::min(probed.fileStart, sound.start);
    probed.averageRate = parseFrameRate(video->value(QStringLiteral("avg_frame_rate"))).value_or(0);
    probed.realRate = parseFrameRate(video->value(QStringLiteral("r_frame_rate"))).value_or(probed.averageRate);
    probed.width = parseDimension(video->value(QStringLiteral("width")));
    probed.height = parseDimension(video->value(QStringLiteral("height")));
    // The size as players show it: a copy keeps its clips' display matrix (phone footage stored
    // landscape, shown upright), and the join planned the shown size.
    if (const std::optional<double> turn = displayMatrixRotation(*video);
        turn && std::lround(std::abs(*turn) / 90.0) % 2 == 1) {
        std::swap(probed.width, probed.height);
    }
    probed.codecName = video->value(QStringLiteral("codec_name")).toString();
    probed.codecTag = video->value(QStringLiteral("codec_tag_string")).toString();
    return probed;
}

// Where the sound checks read the file: what they take of the probe.
struct SoundPlaces {
    bool hasAudio = false;
    std::size_t tracks = 0;  // sound tracks
    double videoStart = 0;
    double fileStart = 0;
    bool operator==(const SoundPlaces&) const = default;
};

SoundPlaces soundPlaces(const ProbedOutput& probed) {
    return {probed.hasAudio, probed.hasAudio ? 1 + probed.furtherAudio.size() : 0, probed.videoStart,
            probed.fileStart};
}

// The same read in this process, as ffprobe's report gives them (its times to six decimals, an
// unknown start as zero), while ffprobe runs; none when the file does not open here or has no
// video.
std::optional<SoundPlaces> soundPlacesInProcess(const QString& url) {
    try {
        const libav::InputFile file = libav::InputFile::open(url);
        const auto start = [](const AVStream* stream) {
            if (stream->start_time == AV_NOPTS_VALUE) return 0.0;
            const double seconds = double(stream->start_time) * av_q2d(stream->time_base);
            return QString::asprintf("%f", seconds).toDouble();
        };
        // The picture as the probe's report names it (the same rule).
        const int picture = libav::pictureStream(file.get());
        if (picture < 0) return std::nullopt;
        const double video = start(file->streams[picture]);
        std::vector<double> sounds;
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            if (file->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) sounds.push_back(start(file->streams[i]));
        }
        SoundPlaces places{!sounds.empty(), sounds.size(), video, video};
        for (const double sound : sounds) places.fileStart = std::min(places.fileStart, sound);
        return places;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reports the stage line and fails with it as the cause.
[[noreturn]] void reject(const StageCallback& stage, const QString& line) {
    report(stage, line);
    fail(line);
}

// As reject(), with an error of its own kind that finalize does not repair.
template <typename Failure>
[[noreturn]] void rejectUnrepaired(const StageCallback& stage, const QString& line) {
    report(stage, line);
    Log::system(lcJoin(), QStringLiteral("Join output validation failed: ") + line);
    throw Failure(VideoJoinerErrorCode::exportFailed, line);
}

// How much longer than its timeline a joined video may come out (frame rounding of each route).
constexpr double kExcessAllowance = 0.25;

void checkStreams(const ProbedOutput& p, std::int64_t expectedFrameRate, QSizeF expectedRenderSize,
                  const StageCallback& stage, std::optional<double> expectedVideoSeconds, double shortfallAllowance,
                  const std::vector<double>& soundShortfalls, std::optional<std::size_t> expectedSoundTracks) {
    // A route that lost a sound track (or wrote one too many) wrote a file that is sound in every
    // other way: counted against the join's plan.
    const std::size_t soundTracks = (p.hasAudio ? 1 : 0) + p.furtherAudio.size();
    if (expectedSoundTracks && soundTracks != *expectedSoundTracks) {
        rejectUnrepaired<SoundTrackCountError>(stage, QStringLiteral("Output validate: sound tracks %1 expected %2")
                                                          .arg(soundTracks)
                                                          .arg(*expectedSoundTracks));
    }
    const std::int64_t expectedWidth = evenFloor(expectedRenderSize.width());
    const std::int64_t expectedHeight = evenFloor(expectedRenderSize.height());
    const double reference = double(std::max<std::int64_t>(expectedFrameRate, 1));

    // Every sound track is held to the picture's length and start, the first as the others; a
    // track may end before the picture by as much as its clips' track did.
    const auto lengthMismatch = [&](double soundDuration, std::size_t track) {
        const double allowed = track < soundShortfalls.size() ? std::max(soundShortfalls[track], 0.0) : 0.0;
        if (soundDuration >= p.videoDuration) return soundDuration - p.videoDuration;
        return std::max(p.videoDuration - soundDuration - allowed, 0.0);
    };
    double mismatch = lengthMismatch(p.audioDuration, 0);
    double soundOffset = std::abs(p.videoStart - p.audioStart);
    for (std::size_t k = 0; k < p.furtherAudio.size(); ++k) {
        const ProbedSound& sound = p.furtherAudio[k];
        mismatch = std::max(mismatch, lengthMismatch(sound.duration, k + 1));
        soundOffset = std::max(soundOffset, std::abs(p.videoStart - sound.start));
    }
    if (mismatch > 0.75) {
        reject(stage, QStringLiteral("Output validate: duration mismatch ") + Numbers::fixed(mismatch, 3) + QLatin1Char('s'));
    }
    const double offset = std::max(p.videoStart, soundOffset);
    if (offset > 0.35) {
        reject(stage, QStringLiteral("Output validate: start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
    }
    if (offset > 0.12) {
        report(stage, QStringLiteral("Output warning: minor start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
    }
    if (p.videoDuration <= 0.2) reject(stage, QStringLiteral("Output validate: invalid video duration"));
    // Checked against what was asked for, not against the file itself: a route that dropped a
    // clip, or the tail of one, writes a file that is sound in every other way.
    if (expectedVideoSeconds && *expectedVideoSeconds - p.videoDuration > shortfallAllowance) {
        reject(stage, QStringLiteral("Output validate: video too short ") + Numbers::fixed(p.videoDuration, 3) +
                          QStringLiteral("s of ") + Numbers::fixed(*expectedVideoSeconds, 3) + QLatin1Char('s'));
    }
    // Longer than asked for: footage a clip's edit list hides, or a clip's lead-in put in the
    // wrong place, came out as frames.
    if (expectedVideoSeconds && p.videoDuration - *expectedVideoSeconds > shortfallAllowance + kExcessAllowance) {
        reject(stage, QStringLiteral("Output validate: video too long ") + Numbers::fixed(p.videoDuration, 3) +
                          QStringLiteral("s of ") + Numbers::fixed(*expectedVideoSeconds, 3) + QLatin1Char('s'));
    }
    if (p.width != expectedWidth || p.height != expectedHeight) {
        rejectUnrepaired<WrongSizeError>(stage, QStringLiteral("Output validate: size mismatch %1x%2 expected %3x%4")
                                                    .arg(p.width)
                                                    .arg(p.height)
                                                    .arg(expectedWidth)
                                                    .arg(expectedHeight));
    }
    const double tolerance = std::max(0.75, 0.04 * reference);
    if (p.averageRate <= 0 || std::abs(p.averageRate - reference) > tolerance) {
        reject(stage, QStringLiteral("Output validate: fps mismatch avg=") + Numbers::fixed(p.averageRate, 2) +
                          QStringLiteral(" expected=") + QString::number(expectedFrameRate));
    }
    if (p.realRate > 2.1 * reference || p.realRate < std::max(1.0, 0.45 * reference)) {
        reject(stage, QStringLiteral("Output validate: suspicious stream fps ") + Numbers::fixed(p.realRate, 2));
    }
    if (p.codecName == QStringLiteral("hevc") && p.codecTag != QStringLiteral("hvc1") &&
        p.codecTag != QStringLiteral("hev1")) {
        reject(stage, QStringLiteral("Output validate: bad HEVC tag ") + p.codecTag);
    }
}

// The played sound track against the sound of the clips it carries (`expected` seconds): a
// route that lost some of it (a copy that lined a late picture up with its sound) fails with
// LostSoundError, which no repair answers.
void checkSoundKept(const ProbedOutput& p, std::optional<double> expected, const StageCallback& stage) {
    if (!expected || *expected <= 0) return;
    const double held = p.hasAudio ? p.audioDuration : 0.0;
    if (*expected - held <= kLostSoundAllowance) return;
    const QString line = QStringLiteral("Output validate: sound lost ") + Numbers::fixed(held, 3) + QStringLiteral("s of ") +
                         Numbers::fixed(*expected, 3) + QLatin1Char('s');
    report(stage, line);
    throw LostSoundError(VideoJoinerErrorCode::exportFailed, line);
}

// The decode tests and the visual scan read the finished file. The first ten seconds of video
// are decoded once, in this process, for both the decode test and the scan (the decoder's error
// lines are the test's, the filters' lines the scan's). The sound is decoded whole
// (it decodes fast, and damaged sound can silence everything after it). That decode and the check
// of the last second need nothing from the probe, so they start with it; the sound's decode and
// the reads of the sound at the cuts follow the probe, which gives the sound's codec, length and
// start. Their results are judged afterwards in a fixed order, the probe's checks first.
struct DecodeChecks {
    libav::PictureScan video;  // the video decode test and the visual scan
    // Why the last second of the video is not there; none when it is.
    std::optional<QString> tailMissing;
    // Per sound track, in order: the decoder's errors where its sound does not decode.
    std::vector<std::optional<QString>> audio;
    // Where the pictures' times, in the order they are shown, go back (shownTimesGoBack).
    std::optional<double> timesGoBack;
};

// Where the file's pictures, as shown, go back in time; none when they run forward, or when its
// packets cannot be read here (the decode tests report such a file).
std::optional<double> picturesGoBack(const QString& url) {
    try {
        return shownTimesGoBack(url);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The shortest stretch of AAC sound decoded on its own (each run opens the file anew).
constexpr double kShortestAudioStretch = 120.0;
// Tests cut short files into stretches of this many seconds whatever the machine (0: as above).
std::atomic<double> audioStretchSecondsForTesting{0};

const QString blackAndFreezeFilters = QStringLiteral("blackdetect=d=2:pic_th=0.98,freezedetect=n=0.003:d=4");

// How far into its file the pictures are decoded and scanned.
constexpr double kScannedSeconds = 10.0;

// The scan's length: the first ten seconds, at least one.
double scanLength(double duration) {
    return (std::isnan(duration) || duration <= 1) ? 1.0 : std::min(duration, kScannedSeconds);
}

// The video's first ten seconds decoded and scanned for black and frozen stretches.
libav::PictureScan decodeAndScanVideo(const QString& url) {
    return libav::scanPictures(url, kScannedSeconds, blackAndFreezeFilters.toStdString());
}

std::atomic<std::uint64_t> openingScansTaken{0};
std::atomic<std::uint64_t> earlySoundReadsTaken{0};

// The lines of a level-tagged log that "-v error" would have printed, without their tags.
QString errorLines(const QByteArray& taggedLog) {
    static const QString tags[] = {QStringLiteral("[error] "), QStringLiteral("[fatal] "), QStringLiteral("[panic] ")};
    QStringList kept;
    for (const QString& line : text(taggedLog).split(QLatin1Char('\n'))) {
        for (const QString& tag : tags) {
            // The tag opens the line or follows the "[component @ address] " prefix.
            const qsizetype at = line.indexOf(tag);
            if (at == 0 || (at > 0 && line.at(at - 1) == QLatin1Char(' ') && line.at(at - 2) == QLatin1Char(']'))) {
                kept.append(QString(line).remove(at, tag.size()));
                break;
            }
        }
    }
    return kept.isEmpty() ? QString() : kept.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Decodes the last second of the video (the header's duration is not proof that the data is
// there), counted back from the end the header gives.
ChildProcess::Output decodeTail(const QString& ffmpeg, const QString& url) {
    return runTool(ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-sseof"), QStringLiteral("-1"),
                            QStringLiteral("-i"), url, QStringLiteral("-map"), QStringLiteral("0:v:0"), QStringLiteral("-f"),
                            QStringLiteral("null"), QStringLiteral("-progress"), QStringLiteral("pipe:1"),
                            QStringLiteral("-")});
}

// Why the last second of the video does not decode (decodeTail's run); none when it does.
std::optional<QString> tailDoesNotDecode(const QString& ffmpeg, const QString& url) {
    const ChildProcess::Output run = decodeTail(ffmpeg, url);
    if (!run.status.success()) return text(run.standardError);
    if (decodedFrames(run.standardOutput) == 0) {
        return QStringLiteral("no video frame decodes in the last second (file cut short)");
    }
    return std::nullopt;
}

// Reads the video packets of the last second without decoding them, in this process, as
// "ffmpeg -sseof -1 -i file -map 0:v:0 -c copy" does: from the key frame before the point one
// second before the end the container gives, the packets at or after that point are counted.
// A read that fails ends the count (ffmpeg takes it for the end of the file). Why none is
// there; none when some are.
std::optional<QString> tailPacketsMissing(const QString& url) {
    std::int64_t packets = 0;
    try {
        libav::InputFile file = libav::InputFile::open(url);
        AVFormatContext* format = file.get();
        const int video = libav::firstStream(format, AVMEDIA_TYPE_VIDEO);
        if (video < 0) return QStringLiteral("the file has no video stream");
        libav::readOnlyStream(format, video);
        const AVStream* stream = format->streams[video];
        // Times in AV_TIME_BASE, from where the file's times start (as "-sseof" counts).
        std::int64_t point = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
        if (format->duration > 0) {
            point += format->duration - AV_TIME_BASE;
            // ffmpeg seeks a little early when decode times run before the shown ones.
            const std::int64_t seekTo = stream->codecpar->video_delay > 0 ? point - 3 * AV_TIME_BASE / 23 : point;
            avformat_seek_file(format, -1, INT64_MIN, seekTo, seekTo, 0);
        }
        const std::int64_t from = av_rescale_q(point, AV_TIME_BASE_Q, stream->time_base);
        const libav::PacketPtr packet = libav::makePacket();
        while (av_read_frame(format, packet.get()) >= 0) {
            if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE && packet->pts >= from) ++packets;
            av_packet_unref(packet.get());
            if (file.isCancelled() || Task::isCancelled()) throw CancellationError();
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        return describe(error);
    }
    if (packets == 0) return QStringLiteral("no video packet is there in the last second (file cut short)");
    return std::nullopt;
}

// Decodes the whole sound (the probe found some); its lines tagged with their level, as the
// video's. Sound decodes at a few hundred times its speed, and AAC, whose every frame decodes
// on its own, is cut into stretches of two minutes at least decoded side by side (on up to half
// the machine's cores: the video's decode runs beside them), so that the sound of a 20 minute
// join takes no longer than the video's ten seconds and their scan. Each stretch after the first
// starts at the packet before its time and decodes from there; the last one runs to the end.
std::vector<ChildProcess::Output> decodeAudio(const QString& ffmpeg, const QString& url, const QString& codec,
                                              double duration, int track = 0) {
    std::size_t count = 1;
    if (codec == QStringLiteral("aac") && std::isfinite(duration) && duration > 0) {
        const double asked = audioStretchSecondsForTesting.load();
        const double most = asked > 0 ? 1e6 : double(std::max<std::size_t>(1, Task::machineWidth() / 2));
        const double stretch = asked > 0 ? asked : kShortestAudioStretch;
        count = static_cast<std::size_t>(std::clamp(std::floor(duration / stretch), 1.0, most));
    }
    const double each = count > 1 ? duration / double(count) : 0;
    std::vector<ChildProcess::Output> runs(count);
    Task::concurrentForEach(count, [&](std::size_t k) {
        QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-loglevel"),
                              QStringLiteral("level+error")};
        if (k > 0) arguments << QStringLiteral("-ss") << Numbers::fixed(each * double(k), 3);
        if (k + 1 < count) arguments << QStringLiteral("-t") << Numbers::fixed(each, 3);
        arguments << QStringLiteral("-i") << url << QStringLiteral("-map") << QStringLiteral("0:a:%1").arg(track) << QStringLiteral("-f")
                  << QStringLiteral("null") << QStringLiteral("-");
        runs[k] = runTool(ffmpeg, arguments);
    }, count);
    return runs;
}

// The stretches of a stream copy's sound that are decoded: its first ten seconds, and from two
// seconds before to four after each place where one clip's packets follow another's (`joins`,
// seconds into the file); merged where they meet. Between those places the file holds a clip's
// own packets, which the join's check of its clips has decoded through.
std::vector<std::pair<double, double>> soundAroundJoins(const std::vector<double>& joins) {
    std::vector<std::pair<double, double>> windows{{0.0, 10.0}};
    std::vector<double> sorted = joins;
    std::sort(sorted.begin(), sorted.end());
    for (const double join : sorted) {
        const double from = std::max(0.0, join - 2.0);
        const double to = join + 4.0;
        if (from <= windows.back().second) {
            windows.back().second = std::max(windows.back().second, to);
        } else {
            windows.emplace_back(from, to);
        }
    }
    return windows;
}

// Decodes every sound track over `windows` in this process, the file opened once: per track, in
// order, the lines of the packets that do not decode, or none when all decode. A file that
// cannot be opened here is judged by the probe and the video's decode test.
std::vector<std::optional<QString>> decodeAudioWindows(const QString& url, std::size_t tracks,
                                                       const std::vector<std::pair<double, double>>& windows) {
    std::vector<std::optional<QString>> failures(tracks);
    std::optional<libav::SoundWindows> sound;
    try {
        sound.emplace(url);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failures.assign(tracks, QStringLiteral("the file cannot be read: ") + describe(error));
        return failures;
    }
    for (std::size_t k = 0; k < tracks; ++k) {
        const std::vector<QString> lines = sound->decodeFailures(k, windows);
        if (!lines.empty()) failures[k] = QStringList(lines.begin(), lines.end()).join(QLatin1Char('\n'));
    }
    return failures;
}

// The error lines of a decode run (errorLines) that its decoder gave: the decoder's own ("[aac @
// 0x…] …", `decoder` being the stream's codec name) and ffmpeg's for a packet that did not decode
// ("Error while decoding stream #0:1: …"). The demuxer's lines are not among them: a file cut
// short is judged by its end.
QString decoderErrorLines(const QString& errors, const QString& decoder) {
    QStringList kept;
    const QString own = QLatin1Char('[') + decoder + QStringLiteral(" @ ");
    for (const QString& line : errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if ((!decoder.isEmpty() && line.startsWith(own)) || line.startsWith(QStringLiteral("Error while decoding stream"))) {
            kept.append(line);
        }
    }
    return kept.join(QLatin1Char('\n'));
}

// A decode run that failed or whose decoder reported errors: its error lines (the decoder's
// first); none when it decoded cleanly.
std::optional<QString> decodeFailure(const ChildProcess::Output& run, const QString& decoder) {
    const QString errors = errorLines(run.standardError);
    const QString decoderErrors = decoderErrorLines(errors, decoder);
    if (!decoderErrors.isEmpty()) return decoderErrors;
    if (!run.status.success()) return errors;
    return std::nullopt;
}

// At most this many of a failed decode's error lines go into the error's cause (a damaged file
// gives hundreds); the system log keeps them all.
constexpr qsizetype kCauseLines = 8;

QString firstLines(const QString& text) {
    QStringList lines = text.trimmed().split(QLatin1Char('\n'));
    if (lines.size() > kCauseLines) {
        const qsizetype more = lines.size() - kCauseLines;
        lines.resize(kCauseLines);
        lines.append(QStringLiteral("(%1 more)").arg(more));
    }
    return lines.join(QLatin1Char('\n'));
}

// A file cut short gives the decoder a last packet cut off too: the end is judged before the
// decoder's errors, so such a file reads as cut short.
void checkDecodes(const DecodeChecks& checks, const StageCallback& stage) {
    const auto videoFailed = [&](const QString& errors) {
        report(stage, QStringLiteral("Output validate: decode failed"));
        Log::system(lcJoin(), QStringLiteral("Output validate decode error: %1").arg(errors));
        failUndecodable(QStringLiteral("the video does not decode: ") + firstLines(errors));
    };
    const QString decoderErrors = checks.video.decoderErrors.join(QLatin1Char('\n'));
    if (checks.video.failure) videoFailed(decoderErrors.isEmpty() ? *checks.video.failure : decoderErrors);
    if (checks.tailMissing) {
        const QString& reason = *checks.tailMissing;
        report(stage, QStringLiteral("Output validate: decode failed"));
        Log::system(lcJoin(), QStringLiteral("Output validate decode error: %1").arg(reason));
        fail(QStringLiteral("the end of the video does not decode: ") + reason.trimmed());
    }
    if (!decoderErrors.isEmpty()) videoFailed(decoderErrors);
    for (const std::optional<QString>& errors : checks.audio) {
        if (!errors) continue;
        report(stage, QStringLiteral("Output validate: audio decode failed"));
        Log::system(lcJoin(), QStringLiteral("Output validate audio error: %1").arg(*errors));
        failUndecodable(QStringLiteral("the audio does not decode: ") + firstLines(*errors));
    }
}

// The scan's warnings from its log: the longest black and the longest frozen stretch, each
// against its share of the scanned length.
void reportBlackAndFreeze(const QString& log, double length, const StageCallback& stage) {
    const QStringList lines = log.split(QLatin1Char('\n'));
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

// ---- Sound at the cuts ------------------------------------------------------------------------

// How much of each clip's start is held to the clip's own sound.
constexpr double kCutWindow = 0.25;
// The sound is compared at this rate, in blocks of a millisecond.
constexpr int kCutRate = 16000;
constexpr int kCutBlock = kCutRate / 1000;
// Digital silence (what a gap filled by a route holds) and sound that is plainly heard: a block
// counts against the file only where the joined track is silent and the clip is heard, so that
// the encoder's rounding of a quiet clip never does.
constexpr float kSilentPeak = 1e-5f;
constexpr float kHeardPeak = 1e-3f;

// The peak of each block of a millisecond.
std::vector<float> blockPeaks(const std::vector<float>& samples) {
    std::vector<float> peaks(samples.size() / kCutBlock, 0.0f);
    for (std::size_t i = 0; i < peaks.size() * kCutBlock; ++i) {
        peaks[i / kCutBlock] = std::max(peaks[i / kCutBlock], std::abs(samples[i]));
    }
    return peaks;
}

// The longest stretch (blocks) where the joined track is silent (or has ended) while the clip's
// own track is heard, and the block it starts at.
std::pair<std::size_t, std::size_t> longestUnheldSound(const std::vector<float>& joined, const std::vector<float>& own) {
    std::size_t longest = 0, longestAt = 0, run = 0;
    for (std::size_t b = 0; b < own.size(); ++b) {
        const bool silent = b >= joined.size() || joined[b] <= kSilentPeak;
        run = silent && own[b] >= kHeardPeak ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            longestAt = b + 1 - run;
        }
    }
    return {longest, longestAt};
}

// How late each sound track's samples play at the cuts (seconds at `cutTimes`, file times), per
// joined track: a decoder plays every packet's samples one after the other, wherever the file's
// times put the packet. A stream copy plays each later AAC clip's priming (quiet, not digital
// silence) and the padding before it at its cut, and the clips' sound falls behind their
// pictures by that much more at every cut; the file's times still put each clip at its cut.
// Empty when the file cannot be read here (the decode tests judge it).
std::vector<std::vector<double>> soundLateness(const QString& url, const std::vector<double>& cutTimes) {
    std::vector<std::vector<double>> late;
    try {
        const libav::InputFile file = libav::InputFile::open(url);
        std::vector<int> track(file->nb_streams, -1);
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            // Only the sound's packets are read: the demuxer skips the picture's data.
            if (file->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
                file->streams[i]->discard = AVDISCARD_ALL;
                continue;
            }
            track[i] = int(late.size());
            late.emplace_back(cutTimes.size(), 0.0);
        }
        struct Played {
            double origin = 0;  // the track's first packet's time
            std::int64_t samples = -1;
            std::size_t nextCut = 0;
        };
        std::vector<Played> played(late.size());
        const auto allCutsPassed = [&] {
            return std::all_of(played.begin(), played.end(), [&](const Played& p) { return p.nextCut == cutTimes.size(); });
        };
        // A packet of the k-th sound track: its time, its size and its stated length.
        const auto take = [&](std::size_t k, const AVStream* stream, std::int64_t pts, int size, std::int64_t duration) {
            const double at = double(pts) * av_q2d(stream->time_base);
            Played& p = played[k];
            if (p.samples < 0) {
                p.origin = at;
                p.samples = 0;
            }
            const double rate = stream->codecpar->sample_rate > 0 ? stream->codecpar->sample_rate : 48000;
            const double heard = p.origin + double(p.samples) / rate;
            // The first packet at or after a cut: how far behind its time its samples play.
            for (; p.nextCut < cutTimes.size() && at >= cutTimes[p.nextCut] - 0.001; ++p.nextCut) {
                late[k][p.nextCut] = heard - at;
            }
            const int samples = av_get_audio_frame_duration2(stream->codecpar, size);
            p.samples += samples > 0 ? samples : av_rescale_q(duration, stream->time_base, {1, int(rate)});
        };
        // A movie's tables list every sound packet as a read returns it (its time, its size, the
        // next one's time ending it): they are walked instead of the file's data.
        const auto tabled = [&] {
            if (!tablesInHeaderOnly(url)) return false;
            for (unsigned i = 0; i < file->nb_streams; ++i) {
                if (track[i] >= 0 && avformat_index_get_entries_count(file->streams[i]) <= 0) return false;
            }
            return true;
        };
        if (tabled()) {
            for (unsigned i = 0; i < file->nb_streams; ++i) {
                if (track[i] < 0) continue;
                AVStream* stream = file->streams[i];
                const int count = avformat_index_get_entries_count(stream);
                for (int e = 0; e < count && played[std::size_t(track[i])].nextCut < cutTimes.size(); ++e) {
                    const AVIndexEntry* entry = avformat_index_get_entry(stream, e);
                    if (!entry || entry->timestamp == AV_NOPTS_VALUE) continue;
                    const AVIndexEntry* next = e + 1 < count ? avformat_index_get_entry(stream, e + 1) : nullptr;
                    const std::int64_t end = next ? next->timestamp : stream->duration;
                    take(std::size_t(track[i]), stream, entry->timestamp, entry->size,
                         end != AV_NOPTS_VALUE ? end - entry->timestamp : 0);
                }
            }
            return late;
        }
        const libav::PacketPtr packet = libav::makePacket();
        while (av_read_frame(file.get(), packet.get()) >= 0) {
            const int index = packet->stream_index;
            const int k = index >= 0 && index < int(track.size()) ? track[index] : -1;
            if (k >= 0 && packet->pts != AV_NOPTS_VALUE) {
                take(std::size_t(k), file->streams[index], packet->pts, packet->size, packet->duration);
            }
            av_packet_unref(packet.get());
            // Read no further than the last cut.
            if (allCutsPassed()) break;
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
    return late;
}

// Each clip's sound at its cut on every joined track, against the clip's own: a route that
// started a clip's sound late, or let the sound before it end early, left digital silence there.
// Read while the video is decoded, judged after the decode tests (judgeSoundAtCuts).
struct SoundAtCuts {
    struct Look {
        std::size_t cut;
        std::size_t track;   // joined
        std::size_t source;  // the clip's
        double seconds;
        double from;  // seconds into the clip's kept window
    };
    std::vector<Look> looks;
    // Per look: the longest stretch (ms) of silence where the clip is heard, and where it starts.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // soundLateness of the joined file at the cuts.
    std::vector<std::vector<double>> lateness;
};

SoundAtCuts readSoundAtCuts(const QString& url, const SoundPlaces& places, const std::vector<SoundCut>& cuts) {
    SoundAtCuts read;
    if (!places.hasAudio || cuts.empty()) return read;
    const std::size_t joinedTracks = places.tracks;
    std::vector<SoundAtCuts::Look>& looks = read.looks;
    for (std::size_t c = 0; c < cuts.size(); ++c) {
        const double seconds = std::min(kCutWindow, cuts[c].length);
        if (seconds < 0.01) continue;
        // The clip's first quarter second, and its last before the next clip's cut: a route
        // that ended a clip's sound early left silence there.
        const bool tail = c + 1 < cuts.size();
        for (std::size_t k = 0; k < cuts[c].tracks.size() && k < joinedTracks; ++k) {
            if (!cuts[c].tracks[k]) continue;
            looks.push_back({c, k, *cuts[c].tracks[k], seconds, 0});
            if (tail) looks.push_back({c, k, *cuts[c].tracks[k], seconds, cuts[c].length - seconds});
        }
    }
    // Every window of one file is read through one opening of it: the joined file's, and each
    // clip's. The files are read side by side, with the joined file's packets for the lateness.
    struct Window {
        std::size_t look;
        std::size_t track;
        double from;
        bool joined;  // a window of the joined file, else of the clip's
    };
    std::map<QString, std::vector<Window>> byFile;
    std::vector<std::optional<std::vector<float>>> joined(looks.size()), own(looks.size());
    for (std::size_t i = 0; i < looks.size(); ++i) {
        const SoundAtCuts::Look& look = looks[i];
        const SoundCut& cut = cuts[look.cut];
        byFile[url].push_back({i, look.track, places.videoStart + cut.at + look.from - places.fileStart, true});
        byFile[cut.source].push_back({i, look.source, cut.sourceStart + look.from, false});
    }
    std::vector<std::pair<const QString*, const std::vector<Window>*>> files;
    for (auto& [file, windows] : byFile) {
        // In the file's order: a read never goes back to its start.
        std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.from < b.from; });
        files.emplace_back(&file, &windows);
    }
    std::vector<double> cutTimes;
    for (const SoundCut& cut : cuts) cutTimes.push_back(places.videoStart + cut.at);
    Task::concurrentForEach(files.size() + 1, [&](std::size_t f) {
        if (f == files.size()) {
            read.lateness = soundLateness(url, cutTimes);
            return;
        }
        const QString& file = *files[f].first;
        std::optional<libav::SoundWindows> sound;
        try {
            sound.emplace(file);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            return;  // a window that cannot be read is judged by the decode tests, not here
        }
        for (const Window& window : *files[f].second) {
            (window.joined ? joined : own)[window.look] =
                sound->read(window.track, window.from, looks[window.look].seconds, kCutRate);
        }
    });
    read.found.assign(looks.size(), {0, 0});
    for (std::size_t i = 0; i < looks.size(); ++i) {
        if (joined[i] && own[i]) read.found[i] = longestUnheldSound(blockPeaks(*joined[i]), blockPeaks(*own[i]));
    }
    return read;
}

void judgeSoundAtCuts(const SoundAtCuts& read, const std::vector<SoundCut>& cuts, std::int64_t expectedFrameRate,
                      const StageCallback& stage) {
    // Within a frame of the picture (30 ms at least: an AAC frame at a copied join) is in step.
    const double frame = 1.0 / double(std::max<std::int64_t>(expectedFrameRate, 1));
    const std::size_t allowed = std::size_t(std::lround(std::max(frame, 0.03) * 1000));
    for (std::size_t i = 0; i < read.looks.size(); ++i) {
        const SoundAtCuts::Look& look = read.looks[i];
        QString detail;
        QString said;
        const double late =
            look.from == 0 && look.track < read.lateness.size() ? read.lateness[look.track][look.cut] : 0.0;
        if (late * 1000 > double(allowed)) {
            detail = QStringLiteral("the clip's sound starts ") + Numbers::fixed(late, 3) +
                     QStringLiteral("s after its picture");
            said = QStringLiteral("its sound would play %1 s after its picture").arg(Numbers::fixed(late, 3));
        } else if (read.found[i].first > allowed) {
            const double silence = double(read.found[i].first) / 1000;
            const double from = cuts[look.cut].at + look.from + double(read.found[i].second) / 1000;
            detail = Numbers::fixed(silence, 3) + QStringLiteral("s of silence from ") + Numbers::fixed(from, 3) +
                     QLatin1Char('s');
            said = QStringLiteral("%1 s of silence it does not hold would play at %2 s of the joined file")
                       .arg(Numbers::fixed(silence, 3), Numbers::fixed(from, 3));
        } else {
            continue;
        }
        const QString line = QStringLiteral("Output validate: sound out of step at clip %1, track %2: ")
                                 .arg(look.cut + 1)
                                 .arg(look.track + 1) +
                             detail;
        report(stage, line);
        Log::system(lcJoin(), QStringLiteral("Join output validation failed: ") + line);
        // The window and the join's failure name the clip: no route may be left that writes it.
        const QString sentence =
            QStringLiteral("\u201c%1\u201d cannot be joined with its sound in step: %2 (sound track %3).")
                .arg(QFileInfo(cuts[look.cut].source).fileName(), said)
                .arg(look.track + 1);
        throw withReason(SoundOutOfStepError(VideoJoinerErrorCode::exportFailed, line), sentence);
    }
}

// The sound's decode test for a stream copy whose clips' sound the join decoded, per sound track
// of the file in order: decoded here around its joins.
std::vector<std::optional<QString>> decodeSoundAtJoins(const QString& url, const SoundPlaces& places,
                                                       const std::vector<double>& copiedClipJoins) {
    if (!places.hasAudio) return {};
    return decodeAudioWindows(url, places.tracks, soundAroundJoins(copiedClipJoins));
}

// The sound's decode test of any other file, per sound track in order: decoded whole by ffmpeg,
// each track's stretches judged by its decoder's lines.
std::vector<std::optional<QString>> decodeSound(const QString& ffmpeg, const QString& url, const ProbedOutput& probed) {
    if (!probed.hasAudio) return {};
    const std::size_t tracks = 1 + probed.furtherAudio.size();
    std::vector<std::optional<QString>> failures;
    for (std::size_t k = 0; k < tracks; ++k) {
        const double end = k == 0 ? probed.audioStart + probed.audioDuration
                                  : probed.furtherAudio[k - 1].start + probed.furtherAudio[k - 1].duration;
        const QString& codec = k == 0 ? probed.audioCodecName : probed.furtherAudio[k - 1].codecName;
        std::optional<QString> failure;
        for (const ChildProcess::Output& run : decodeAudio(ffmpeg, url, codec, end, int(k))) {
            if ((failure = decodeFailure(run, codec))) break;
        }
        failures.push_back(failure);
    }
    return failures;
}

}  // namespace

void validateJoinedOutput(const QString& url, std::int64_t expectedFrameRate, QSizeF expectedRenderSize,
                          const StageCallback& stage, std::optional<double> expectedVideoSeconds,
                          double shortfallAllowance, bool streamCopy, const std::vector<double>& copiedClipJoins,
                          const std::vector<double>& soundShortfalls, std::optional<std::size_t> expectedSoundTracks,
                          std::optional<double> expectedSoundSeconds, const std::vector<SoundCut>& cuts,
                          const OpeningScan* opening) {
    const std::optional<QString> ffprobe = ffprobeBinaryPath();
    const std::optional<QString> ffmpeg = ffmpegBinaryPath();
    if (!ffprobe || !ffmpeg) reject(stage, QStringLiteral("Output validate: ffmpeg/ffprobe missing"));

    report(stage, QStringLiteral("Output validate: probing streams"));
    ProbedOutput probed;
    DecodeChecks checks;
    // A stream copy whose clips' sound the join decoded: its sound is decoded around its joins.
    const bool soundAtJoins = streamCopy && !copiedClipJoins.empty();
    // The sound at the cuts (and a copy's sound around its joins), read where `places` put it.
    struct SoundReads {
        SoundAtCuts atCuts;
        std::vector<std::optional<QString>> atJoins;
    };
    const auto readSound = [&](const SoundPlaces& places) {
        SoundReads reads;
        Task::concurrentForEach(soundAtJoins ? 2 : 1, [&](std::size_t part) {
            if (part == 0) {
                reads.atCuts = readSoundAtCuts(url, places, cuts);
            } else {
                reads.atJoins = decodeSoundAtJoins(url, places, copiedClipJoins);
            }
        });
        return reads;
    };
    std::optional<SoundPlaces> placesHere;
    SoundReads early;
    // The video's decodes need nothing from the probe: they start with it, and so do the sound's
    // reads, from where this process finds the streams; they are taken where the probe finds
    // the same.
    // A stream copy holds the clips' own packets: at its end what can be wrong is missing data,
    // so its last second is read, not decoded (a fraction of the time). Its first ten seconds
    // are decoded as every output's are.
    Task::concurrentForEach(5, [&](std::size_t i) {
        switch (i) {
        case 0:
            checks.video = opening ? opening->scanOf(url, [&url] { return decodeAndScanVideo(url); })
                                   : decodeAndScanVideo(url);
            return;
        case 1:
            probed = probeOutput(*ffprobe, url);
            checkSoundKept(probed, expectedSoundSeconds, stage);
            checkStreams(probed, expectedFrameRate, expectedRenderSize, stage, expectedVideoSeconds,
                         shortfallAllowance, soundShortfalls, expectedSoundTracks);
            if (!soundAtJoins) checks.audio = decodeSound(*ffmpeg, url, probed);
            return;
        case 2:
            placesHere = soundPlacesInProcess(url);
            if (placesHere) early = readSound(*placesHere);
            return;
        case 3: checks.tailMissing = streamCopy ? tailPacketsMissing(url) : tailDoesNotDecode(*ffmpeg, url); return;
        default: checks.timesGoBack = picturesGoBack(url); return;
        }
    });
    const SoundPlaces places = soundPlaces(probed);
    const bool earlyTaken = placesHere == places;
    if (earlyTaken) ++earlySoundReadsTaken;
    SoundReads sound = earlyTaken ? std::move(early) : readSound(places);
    if (soundAtJoins) checks.audio = std::move(sound.atJoins);
    const SoundAtCuts& cutSound = sound.atCuts;
    checkDecodes(checks, stage);
    // Pictures shown at times that run backwards (decode times written as the times they are shown
    // at) play out of order or not at all: no repair puts them back, the route falls back.
    if (checks.timesGoBack) {
        const QString line = QStringLiteral("Output validate: picture times go back at ") +
                             Numbers::fixed(*checks.timesGoBack, 3) + QLatin1Char('s');
        report(stage, line);
        Log::system(lcJoin(), QStringLiteral("Join output validation failed: ") + line);
        throw PictureOrderError(VideoJoinerErrorCode::exportFailed, line);
    }
    judgeSoundAtCuts(cutSound, cuts, expectedFrameRate, stage);
    reportBlackAndFreeze(checks.video.filterLines.join(QLatin1Char('\n')), scanLength(probed.videoDuration), stage);
    report(stage, QStringLiteral("Output validate: fps ") + Numbers::fixed(probed.averageRate, 2) +
                      QStringLiteral(", duration ") + Numbers::fixed(probed.videoDuration, 2) + QLatin1Char('s'));
}

void setAudioStretchSecondsForTesting(double seconds) { audioStretchSecondsForTesting = seconds; }

std::uint64_t soundReadsTakenBeforeTheProbe() { return earlySoundReadsTaken.load(); }

struct OpeningScan::State {
    QString clip;  // empty: nothing to scan ahead
    TaskContext context;
    std::mutex mutex;
    std::optional<TaskHandle<libav::PictureScan>> task;
};

namespace {

// A clip longer than the scan by this much (the pictures a decoder holds back) holds its end.
constexpr double kScanEndMargin = 1.0;
// The joined file's packets are held to the clip's this far past the scan's length: as far as
// the packets a decoder on frame threads is given ahead of the pictures it gives back.
constexpr double kComparedPastScan = 2.0;

// Only a movie's stream copy into a movie keeps its picture's parameters and time base.
bool isMovie(const QString& path) {
    try {
        return libav::isMovie(libav::InputFile::open(path).get());
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

OpeningScan::OpeningScan(const VideoItem& first, double seconds) : state_(std::make_unique<State>()) {
    state_->context = TaskContext::current();
    const double needed = kScannedSeconds + kScanEndMargin;
    const bool whole = first.trimStart <= 0 && (!first.trimEnd || *first.trimEnd > needed);
    if (whole && seconds > needed) state_->clip = first.url;
}

OpeningScan::~OpeningScan() {
    std::lock_guard lock(state_->mutex);
    if (!state_->task) return;
    state_->task->cancel();
    state_->task->wait();
}

void OpeningScan::start() const {
    std::lock_guard lock(state_->mutex);
    if (state_->task || state_->clip.isEmpty()) return;
    // In the join's context, not that of the step that starts it.
    const TaskContextScope scope(state_->context);
    state_->task.emplace(Task::run("join opening scan", state_->context.cancellation(), [clip = state_->clip] {
        if (!isMovie(clip)) {
            libav::PictureScan none;
            none.failure = QStringLiteral("not a movie");
            return none;
        }
        // Half the machine: the copy it runs beside reads and writes on the rest.
        return libav::scanPictures(clip, kScannedSeconds, blackAndFreezeFilters.toStdString(), libav::ScanShare::half);
    }));
}

libav::PictureScan OpeningScan::scanOf(const QString& joined, const std::function<libav::PictureScan()>& scanOwn) const {
    std::optional<TaskHandle<libav::PictureScan>> task;
    {
        std::lock_guard lock(state_->mutex);
        task = state_->task;
    }
    if (!task) return scanOwn();
    // How far the joined file opens with the clip's packets, read while the scan may still run:
    // a file that does not at all is scanned at once.
    const std::size_t same = libav::sameOpeningPictures(state_->clip, joined, kScannedSeconds + kComparedPastScan);
    if (same == 0) {
        task->cancel();
        return scanOwn();
    }
    std::optional<libav::PictureScan> ahead;
    try {
        ahead = task->result();
    } catch (const CancellationError&) {
        if (isJoinCancelled()) throw;
    }
    // Only a clean scan that ended inside the clip, from packets the joined file holds as well:
    // what it found then follows from them. Any error is looked for in the joined file itself.
    if (ahead && !ahead->failure && ahead->decoderErrors.isEmpty() && ahead->endedInsideStream &&
        ahead->packetsDecoded <= same) {
        ++openingScansTaken;
        return std::move(*ahead);
    }
    return scanOwn();
}

std::uint64_t OpeningScan::scansTaken() { return openingScansTaken.load(); }

void validateVisualSignals(const QString& url, const QString& ffmpeg, double duration, const StageCallback& stage) {
    const double length = scanLength(duration);
    // A picture counts as black when 98 % of its pixels are (a pixel threshold of 0.98 would
    // call nearly every picture black).
    ChildProcess::Output out;
    try {
        out = runTool(ffmpeg, {QStringLiteral("-hide_banner"), QStringLiteral("-v"), QStringLiteral("info"),
                               QStringLiteral("-i"), url, QStringLiteral("-map"), QStringLiteral("0:v:0"),
                               QStringLiteral("-t"), Numbers::fixed(length, 3), QStringLiteral("-vf"),
                               blackAndFreezeFilters, QStringLiteral("-an"), QStringLiteral("-f"), QStringLiteral("null"),
                               QStringLiteral("-")});
    } catch (const ChildProcessError&) {
        report(stage, QStringLiteral("Output validate: visual scan skipped"));
        return;
    }
    if (!out.status.success()) {
        report(stage, QStringLiteral("Output validate: visual scan warning"));
        return;
    }
    reportBlackAndFreeze(text(out.standardError), length, stage);
}

namespace {

struct StreamDurations {
    std::optional<double> video;
    std::optional<double> audio;
};

StreamDurations firstStreamDurations(const QString& url) {
    // The same ffprobe the output validation uses.
    const std::optional<QString> ffprobe = ffprobeBinaryPath();
    if (!ffprobe) return {};
    std::optional<QJsonObject> root;
    try {
        root = probeJson(*ffprobe, url, /*throwOnParseError=*/false);
    } catch (const ChildProcessError&) {
        return {};
    }
    if (!root) return {};
    const auto streams = streamsOf(*root);
    if (!streams) return {};
    const auto durationOf = [](const std::optional<QJsonObject>& stream) -> std::optional<double> {
        const QJsonValue duration = stream ? stream->value(QStringLiteral("duration")) : QJsonValue();
        return duration.isString() ? Numbers::parseDouble(duration.toString()) : std::nullopt;
    };
    return {durationOf(firstStream(*streams, QStringLiteral("video"))), durationOf(firstStream(*streams, QStringLiteral("audio")))};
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
        root = probeJson(*ffprobe, url, /*throwOnParseError=*/false);
    } catch (const ChildProcessError&) {
        return std::nullopt;
    }
    if (!root) return std::nullopt;
    if (const auto streams = streamsOf(*root)) {
        if (const auto video = firstStream(*streams, QStringLiteral("video"))) {
            if (const auto rate = positiveBitRate(video->value(QStringLiteral("bit_rate")))) return rate;
        }
    }
    const QJsonValue format = root->value(QStringLiteral("format"));
    if (format.isObject()) return positiveBitRate(format.toObject().value(QStringLiteral("bit_rate")));
    return std::nullopt;
}

}  // namespace kivo::VideoJoiner
