// Pure rules of the grouped chunk route: the groups, progress windows, filter chains, bit rates
// and the ffmpeg argument lists of the normalize runs and the final concat.

#include "Engines/Join/VideoJoinerGrouped.h"
#include "Engines/Join/VideoJoinerSound.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/AssetReader.h"
#include "Platform/Media/SoundLayout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>

namespace kivo::VideoJoiner {

namespace {

QString whole(double value) { return QString::number(static_cast<qint64>(std::llround(value))); }

// Arguments 1-18 shared by both normalize lists: header, concat demuxer input, maps, filter.
QStringList normalizeHead(const QString& listPath, QSizeF renderSize, VideoItem::Rotation rotation, std::int64_t frameRate,
                          PixelShape pixelAspect) {
    QStringList head = concatDemuxerInputArguments(listPath);
    // The list's timestamps as they are: ffmpeg would otherwise move every stream by the first
    // clip's sound priming, which the list shows as a start before zero; the picture's filter
    // starts it at zero again, and its sound would start that late.
    head.insert(head.indexOf(QStringLiteral("-f")), QStringLiteral("-copyts"));
    return head + QStringList{
            QStringLiteral("-map"),
            QStringLiteral("0:v:0"),
            QStringLiteral("-map"),
            QStringLiteral("0:a?"),
            QStringLiteral("-vf"),
            ffmpegVideoFilter(renderSize, rotation, frameRate, pixelAspect).value_or(QString())};
}

// Constant frame rate, one keyframe per second of frames, no scene-cut keyframes, 8-bit 4:2:0.
QStringList cadenceArgs(std::int64_t frameRate) {
    const QString n = QString::number(frameRate);
    return {QStringLiteral("-fps_mode"), QStringLiteral("cfr"), QStringLiteral("-r"), n,
            QStringLiteral("-g"), n, QStringLiteral("-keyint_min"), n,
            QStringLiteral("-sc_threshold"), QStringLiteral("0"), QStringLiteral("-pix_fmt"),
            QStringLiteral("yuv420p")};
}

QStringList hardwareEncoderArgs(std::int64_t bitRate) {
    return {QStringLiteral("-c:v"),         QStringLiteral("hevc_videotoolbox"),
            QStringLiteral("-allow_sw"),    QStringLiteral("1"),
            QStringLiteral("-prio_speed"),  QStringLiteral("1"),
            QStringLiteral("-realtime"),    QStringLiteral("1"),
            QStringLiteral("-profile:v"),   QStringLiteral("main"),
            QStringLiteral("-tag:v"),       QStringLiteral("hvc1"),
            QStringLiteral("-b:v"),         QString::number(bitRate),
            QStringLiteral("-maxrate"),     QString::number(bitRate),
            QStringLiteral("-bufsize"),     QString::number(2 * bitRate)};
}

// Timestamps from zero, fast start, stop with the shortest stream, progress on stdout.
QStringList outputTail(const QString& negativeTimestamps = QStringLiteral("make_zero")) {
    return {QStringLiteral("-avoid_negative_ts"), negativeTimestamps, QStringLiteral("-movflags"),
            QStringLiteral("+faststart"),         QStringLiteral("-shortest"),  QStringLiteral("-progress"),
            QStringLiteral("pipe:1")};
}

// A chunk must start at time zero: the final concat places each chunk after the previous one's
// full length, so an offset at a chunk's start becomes a gap in the joined file. "make_zero"
// moves the whole file by the encoder's reordering delay (two frames with B-frames); "auto"
// lets the MP4 muxer keep the first picture at zero with an edit list.
const QString chunkNegativeTimestamps = QStringLiteral("auto");

// What two neighbours must share to be read through one concat list and encoded in one run.
// Besides the stream signature, the source's own orientation: the concat demuxer hands the
// first file's display matrix to the whole list, so a clip turned by metadata and one stored
// upright must not share a run even when they display at the same size. And the time base:
// the demuxer reads the later files' timestamps in the first file's terms, so a 30 fps clip
// after a 29.97 fps one (or an MPEG-TS clip after an MP4) loses frames.
struct RunSignature {
    std::uint32_t videoCodec = 0;
    std::int64_t frameRate = 0;
    std::int32_t timescale = 0;
    qint64 width = 0;
    qint64 height = 0;
    std::optional<std::uint32_t> audioCodec;
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> audioSampleRate;
    std::array<int, 4> sourceTurn{};
    // One run's filter makes one pixel shape square.
    PixelShape pixelAspect;
    // The picture's place among the streams (the demuxer reads each file by the first's order).
    PictureStream picture;
    // Where the clips' sound tracks go in the joined file (one run maps them once), and each
    // track's format (the demuxer decodes every file's track with the first file's parameters).
    std::vector<std::optional<std::size_t>> soundPlacement;
    std::vector<std::array<std::int64_t, 3>> soundFormats;
    // An HDR clip's colour (one run is converted or kept as one); empty for SDR, which runs
    // together as it always has.
    QString hdrColour;

    bool operator==(const RunSignature&) const = default;
};

RunSignature runSignature(const JoinAssetProfile& profile, const std::vector<std::optional<std::size_t>>& placement) {
    const QTransform& t = profile.preferredTransform;
    std::vector<std::array<std::int64_t, 3>> formats;
    for (const MediaTrack& track : profile.soundTracks) {
        formats.push_back({track.codecType(), track.audioChannels, std::llround(track.audioSampleRate)});
    }
    return {profile.videoCodec,
            normalizedFrameRate(static_cast<float>(profile.frameRate)),
            profile.videoTimescale,
            static_cast<qint64>(std::llround(profile.normalizedSize.width())),
            static_cast<qint64>(std::llround(profile.normalizedSize.height())),
            profile.audioCodec,
            profile.audioChannels,
            profile.audioSampleRate,
            {int(std::lround(t.m11())), int(std::lround(t.m12())), int(std::lround(t.m21())),
             int(std::lround(t.m22()))},
            profile.pixelAspect,
            profile.picture,
            placement,
            std::move(formats),
            profile.colour.isHdr() ? profile.colour.description() : QString()};
}

}  // namespace

// ---- Groups ------------------------------------------------------------------------------------

std::vector<JoinGroup> buildRotationGroups(const std::vector<JoinAssetProfile>& profiles) {
    std::vector<JoinGroup> groups;
    if (profiles.empty()) return groups;

    const SoundTrackPlan sound = soundTrackPlan(soundTracksOf(profiles));
    // The first profile carrying a clip's id stands for that clip.
    auto indexOf = [&](const QUuid& id) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            if (profiles[i].clip.id == id) return i;
        }
        return std::nullopt;
    };

    JoinGroup open{{profiles.front().clip}, profiles.front().clip.rotation};
    for (std::size_t i = 1; i < profiles.size(); ++i) {
        const JoinAssetProfile& profile = profiles[i];
        const std::optional<std::size_t> last = indexOf(open.clips.back().id);
        // One run's pictures go through one colour conversion: clips a player shows unlike run apart.
        // A transport stream is a run of its own: its sound's packets play past where the run's
        // concat list starts the next clip (the list goes by the lengths it states), which would
        // put every later clip's sound late; each chunk's sound is placed at its cut.
        if (profile.clip.rotation == open.rotation && last && !profile.transportSoundPast &&
            !profiles[*last].transportSoundPast &&
            runSignature(profiles[*last], sound.sources[*last]) == runSignature(profile, sound.sources[i]) &&
            profiles[*last].colour.looksAlike(profile.colour)) {
            open.clips.push_back(profile.clip);
            continue;
        }
        groups.push_back(std::move(open));
        open = JoinGroup{{profile.clip}, profile.clip.rotation};
    }
    groups.push_back(std::move(open));
    return groups;
}

// ---- Progress ----------------------------------------------------------------------------------

double ChunkProgressWindow::map(double fraction) const {
    double p = fraction;
    if (!(p > 0)) p = 0;  // NaN counts as no progress
    if (p > 1) p = 1;
    return std::min(base + span * p, chunkProgressCeiling);
}

std::vector<ChunkProgressWindow> chunkProgressWindows(const std::vector<double>& groupDurations,
                                                      double totalDuration) {
    std::vector<ChunkProgressWindow> windows;
    windows.reserve(groupDurations.size());
    const double total = std::max(totalDuration, 0.001);
    double base = 0.02;
    for (double duration : groupDurations) {
        const double span = std::max(duration, 0.001) / total;
        windows.push_back({base, span});
        base = std::min(base + span, chunkProgressCeiling);
    }
    return windows;
}

ChunkProgress::ChunkProgress(const std::vector<ChunkProgressWindow>& windows, ProgressCallback progress)
    : fractions_(windows.size(), 0), progress_(std::move(progress)) {
    spans_.reserve(windows.size());
    for (const ChunkProgressWindow& window : windows) spans_.push_back(window.span);
}

void ChunkProgress::report(std::size_t group, double fraction) {
    std::lock_guard lock(mutex_);
    if (group >= fractions_.size()) return;
    double p = fraction;
    if (!(p > 0)) p = 0;  // NaN counts as no progress
    // A run's first report (0.02) after later ones: the group starts over (its software
    // retry), and the bar shows it.
    const bool restarted = p <= 0.02 && fractions_[group] > 0.02 && fractions_[group] < 1;
    fractions_[group] = std::min(p, 1.0);
    double value = 0.02;
    for (std::size_t i = 0; i < spans_.size(); ++i) value += spans_[i] * fractions_[i];
    value = std::min(value, chunkProgressCeiling);
    if (value <= last_ && !restarted) return;
    last_ = value;
    if (progress_) progress_(value);
}

namespace {
std::atomic<int> chunkConcurrencyForTesting{0};
}  // namespace

int chunkEncodeConcurrency() {
    if (const int fixed = chunkConcurrencyForTesting.load(); fixed > 0) return fixed;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(cores / 2, 1, 4);
}

void setChunkEncodeConcurrencyForTesting(int count) { chunkConcurrencyForTesting.store(std::max(count, 0)); }

double finalConcatProgress(double fraction) {
    if (!(fraction > 0)) return chunkProgressCeiling;
    return chunkProgressCeiling + 0.03 * std::min(fraction, 1.0);
}

// ---- Normalize encode --------------------------------------------------------------------------

QString squarePixelsFilter() {
    // The height kept, the width stretched or narrowed by the pixel aspect to an even count, as
    // PixelShape::shown gives it.
    return QStringLiteral("scale=trunc(iw*sar/2+0.5)*2:ih,setsar=1");
}

std::optional<QString> ffmpegVideoFilter(QSizeF renderSize, VideoItem::Rotation rotation, std::int64_t frameRate,
                                         PixelShape pixelAspect) {
    const QString w = whole(renderSize.width());
    const QString h = whole(renderSize.height());
    QStringList filters;
    // Fitting below keeps the stored pixels' proportions: pixels that are not square are made
    // square at the picture's shown shape first.
    if (!pixelAspect.isSquare()) filters << squarePixelsFilter();
    switch (rotation) {
    case VideoItem::Rotation::left: filters << QStringLiteral("transpose=cclock"); break;
    case VideoItem::Rotation::right: filters << QStringLiteral("transpose=clock"); break;
    case VideoItem::Rotation::none: break;
    }
    filters << QStringLiteral("scale=%1:%2:force_original_aspect_ratio=decrease").arg(w, h)
            << QStringLiteral("pad=%1:%2:(ow-iw)/2:(oh-ih)/2").arg(w, h)
            << QStringLiteral("fps=") + QString::number(frameRate < 2 ? 1 : frameRate)
            << QStringLiteral("setpts=PTS-STARTPTS")
            // Square pixels: fitting a picture of another shape rounds its width or height, and
            // scale then keeps the display aspect through the pixel aspect ratio, which differs
            // from chunk to chunk; chunks stitched by copy (or by the concat filter) need one.
            << QStringLiteral("setsar=1");
    return filters.join(QLatin1Char(','));
}

std::int64_t bitrate(QSizeF renderSize, std::optional<std::int64_t> sourceBitRate) {
    const double width = renderSize.width();
    const double height = renderSize.height();
    const double longSide = std::max(width, height);
    const double area = std::max(width * height, 1.0);

    std::int64_t base;
    if (sourceBitRate) {
        base = static_cast<std::int64_t>(std::trunc(0.45 * static_cast<double>(*sourceBitRate)));
    } else if (longSide <= 720) {
        base = 2'000'000;
    } else if (longSide <= 1080) {
        base = 3'400'000;
    } else {
        base = 4'400'000;
    }

    if (longSide <= 720) return std::clamp<std::int64_t>(base, 1'200'000, 3'000'000);
    const std::int64_t cap = area >= 3'000'000 ? 4'200'000 : 3'400'000;
    if (longSide <= 1080) return std::min(std::max<std::int64_t>(base, 1'800'000), cap);
    return std::max<std::int64_t>(std::min(base, cap), 2'200'000);
}

QStringList normalizeAudioArguments(std::optional<std::uint32_t> sourceAudioCodec) {
    if (sourceAudioCodec == Codec::aac) return {QStringLiteral("-c:a"), QStringLiteral("copy")};
    return {QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k")};
}

ChunkAudio chunkAudio(const std::vector<JoinAssetProfile>& profiles) {
    for (const JoinAssetProfile& profile : profiles) {
        // Audio that ends before its video is padded with silence: "-shortest" would otherwise
        // end the chunk, video and all, where the audio ends.
        if (audioFallsShort(profile)) return ChunkAudio::uniform;
        const JoinAssetProfile& first = profiles.front();
        if (profile.audioCodec != first.audioCodec || profile.audioChannels != first.audioChannels ||
            profile.audioSampleRate != first.audioSampleRate) {
            return ChunkAudio::uniform;
        }
    }
    return ChunkAudio::asSource;
}

QStringList withUniformAudio(QStringList arguments, bool groupHasAudio, double seconds) {
    // The audio arguments sit between "pipe:1" and the output path.
    const qsizetype audioFrom = arguments.lastIndexOf(QStringLiteral("pipe:1")) + 1;
    if (audioFrom <= 0 || audioFrom >= arguments.size()) return arguments;
    const QString output = arguments.last();
    arguments.resize(audioFrom);
    if (groupHasAudio) {
        // Gaps (a clip whose audio ends early) are filled with silence and the end is padded,
        // so "-shortest" ends the chunk with its video, never before it.
        arguments << QStringLiteral("-af") << QStringLiteral("aresample=async=1:first_pts=0,apad");
    }
    arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("128k")
              << QStringLiteral("-ar") << QStringLiteral("48000") << QStringLiteral("-ac") << QStringLiteral("2")
              << output;
    if (!groupHasAudio) {
        // A silent second input stands in for the missing audio. It runs a second past the
        // group's length; "-shortest" ends the chunk with its video.
        const qsizetype input = arguments.indexOf(QStringLiteral("-i"));
        const qsizetype audioMap = arguments.indexOf(QStringLiteral("0:a?"));
        if (input < 0 || audioMap < 0) return arguments;
        arguments[audioMap] = QStringLiteral("1:a:0");
        arguments.insert(input + 2, QStringLiteral("-f"));
        arguments.insert(input + 3, QStringLiteral("lavfi"));
        arguments.insert(input + 4, QStringLiteral("-t"));
        arguments.insert(input + 5, Numbers::fixed(std::max(seconds, 0.0) + 1.0, 3));
        arguments.insert(input + 6, QStringLiteral("-i"));
        arguments.insert(input + 7, QStringLiteral("anullsrc=r=48000:cl=stereo"));
    }
    return arguments;
}

namespace {

// Whether the file's track gives its channels no positions (a field recorder's microphones);
// false when it cannot be read (the routes' own reads say what is wrong).
bool hasNoChannelPositions(const QString& path, const MediaTrack& track) {
    if (track.audioChannels <= 2) return false;
    try {
        const std::shared_ptr<const SampleFormat> format = AssetReader::formatOf(MediaAsset(path), track);
        return format && format->parameters->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

bool isAacSampleRate(double rate) {
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    return std::any_of(std::begin(rates), std::end(rates), [&](int r) { return r == rate; });
}

}  // namespace

ChunkSound chunkSound(const SoundTrackPlan& plan, std::size_t clip, const std::vector<JoinAssetProfile>& profiles) {
    if (plan.tracks.size() < 2 || clip >= plan.sources.size()) return {};
    ChunkSound sound;
    for (std::size_t k = 0; k < plan.tracks.size(); ++k) {
        // The channel count and rate every clip's track on this joined track has, when they agree,
        // and whether any of them gives its channels no positions.
        std::optional<int> shared;
        std::optional<double> sharedRate;
        bool agree = true;
        bool rateAgrees = true;
        bool unpositioned = false;
        for (std::size_t c = 0; c < profiles.size() && c < plan.sources.size(); ++c) {
            const std::optional<std::size_t> source = plan.sources[c][k];
            if (!source || *source >= profiles[c].soundTracks.size()) continue;
            const MediaTrack& track = profiles[c].soundTracks[*source];
            const int channels = track.audioChannels;
            if (shared && *shared != channels) agree = false;
            shared = channels;
            if (sharedRate && *sharedRate != track.audioSampleRate) rateAgrees = false;
            sharedRate = track.audioSampleRate;
            unpositioned = unpositioned || hasNoChannelPositions(profiles[c].clip.url, track);
        }
        ChunkSoundTrack written{plan.sources[clip][k], 2, plan.tracks[k]};
        if (agree && shared && unpositioned) {
            // Channels without positions: named without a low-frequency channel where AAC carries
            // such a layout (ffmpeg would take six for 5.1 and lose the fourth), else stereo.
            const ::kivo::SoundLayout::Written aac = ::kivo::SoundLayout::forAac(*shared);
            if (!aac.downmixed) {
                written.channels = *shared;
                written.unpositioned = aac.written;
            }
        } else if (agree && shared && (*shared == 1 || *shared == 2 || *shared == 6 || *shared == 8 || *shared == 16)) {
            // AAC's own layouts; 16 channels as AAC decodes them (hexadecagonal).
            written.channels = *shared;
        }
        if (rateAgrees && sharedRate && isAacSampleRate(*sharedRate)) written.sampleRate = static_cast<int>(*sharedRate);
        sound.push_back(written);
    }
    return sound;
}

QStringList withChunkSound(QStringList arguments, const ChunkSound& sound, double seconds) {
    if (sound.empty()) return arguments;
    // The audio arguments sit between "pipe:1" and the output path.
    const qsizetype audioFrom = arguments.lastIndexOf(QStringLiteral("pipe:1")) + 1;
    const qsizetype audioMap = arguments.indexOf(QStringLiteral("0:a?"));
    const qsizetype input = arguments.indexOf(QStringLiteral("-i"));
    if (audioFrom <= 0 || audioFrom >= arguments.size() || audioMap < 1 || input < 0 || input > audioMap) {
        return arguments;
    }
    const QString output = arguments.last();
    arguments.resize(audioFrom);
    // Gaps (a clip whose track ends early) are filled with silence and the end is padded, so
    // "-shortest" ends the chunk with its video, never before it.
    arguments << QStringLiteral("-af") << QStringLiteral("aresample=async=1:first_pts=0,apad") << QStringLiteral("-c:a")
              << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("128k") << QStringLiteral("-ar")
              << QStringLiteral("48000");
    std::vector<MediaTrack> labels;
    for (std::size_t k = 0; k < sound.size(); ++k) {
        const ChunkSoundTrack& track = sound[k];
        if (track.unpositioned.isEmpty()) arguments << QStringLiteral("-ac:a:%1").arg(k) << QString::number(track.channels);
        if (track.sampleRate != 48000) arguments << QStringLiteral("-ar:a:%1").arg(k) << QString::number(track.sampleRate);
        if (track.channels > 2) {
            // A rate that follows the channel count, so no channel is starved.
            arguments << QStringLiteral("-b:a:%1").arg(k) << ::kivo::SoundLayout::aacBitRateText(track.channels, 128000);
        }
        if (!track.unpositioned.isEmpty()) {
            // Channels without positions are named in their order, none mixed: ffmpeg would take
            // them for their usual layout (six for 5.1) and mix that into this one. Its AAC encoder
            // refuses them as they are.
            if (track.source) {
                arguments << QStringLiteral("-filter:a:%1").arg(k)
                          << QStringLiteral("channelmap=channel_layout=") + track.unpositioned +
                                 QStringLiteral(",aresample=async=1:first_pts=0,apad");
            }
            arguments << QStringLiteral("-ch_layout:a:%1").arg(k) << track.unpositioned;
        } else if (track.channels == 16) {
            // Channels without positions get their usual layout: ffmpeg's AAC encoder refuses them as they are.
            arguments << QStringLiteral("-ch_layout:a:%1").arg(k) << QStringLiteral("hexadecagonal");
        }
        labels.push_back(track.label);
    }
    arguments << soundLanguageArguments(labels) << soundDispositionArguments(labels) << output;

    QStringList maps;
    bool silence = false;
    for (const ChunkSoundTrack& track : sound) {
        maps << QStringLiteral("-map")
             << (track.source ? QStringLiteral("0:a:%1").arg(*track.source) : QStringLiteral("1:a:0"));
        silence = silence || !track.source;
    }
    arguments.remove(audioMap - 1, 2);
    for (qsizetype i = 0; i < maps.size(); ++i) arguments.insert(audioMap - 1 + i, maps[i]);
    if (silence) {
        // A silent second input stands in for the tracks the group lacks. It runs a second past
        // the group's length; "-shortest" ends the chunk with its video.
        const QStringList silent{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-t"),
                                 Numbers::fixed(std::max(seconds, 0.0) + 1.0, 3), QStringLiteral("-i"),
                                 QStringLiteral("anullsrc=r=48000:cl=stereo")};
        for (qsizetype i = 0; i < silent.size(); ++i) arguments.insert(input + 2 + i, silent[i]);
    }
    return arguments;
}

QStringList withPictureMap(QStringList arguments, const PictureStream& picture) {
    const qsizetype map = arguments.indexOf(QStringLiteral("0:v:0"));
    if (map > 0 && arguments[map - 1] == QLatin1String("-map")) arguments[map] = picture.specifier(0);
    return arguments;
}

QStringList withHeldLastPicture(QStringList arguments, double seconds) {
    const qsizetype filter = arguments.indexOf(QStringLiteral("-vf")) + 1;
    if (!(seconds > 0) || filter <= 0 || filter >= arguments.size()) return arguments;
    arguments[filter] += QStringLiteral(",tpad=stop_mode=clone:stop_duration=") + Numbers::fixed(seconds, 3);
    return arguments;
}

QStringList hardwareNormalizeArgs(const QString& listPath, const QString& outputPath, QSizeF renderSize,
                                  VideoItem::Rotation rotation, std::int64_t frameRate, std::int64_t bitRate,
                                  std::optional<std::uint32_t> sourceAudioCodec, PixelShape pixelAspect) {
    QStringList args = normalizeHead(listPath, renderSize, rotation, frameRate, pixelAspect);
    args << hardwareEncoderArgs(bitRate) << cadenceArgs(frameRate) << outputTail(chunkNegativeTimestamps)
         << normalizeAudioArguments(sourceAudioCodec) << outputPath;
    return args;
}

QStringList fallbackNormalizeArgs(const QString& listPath, const QString& outputPath, QSizeF renderSize,
                                  VideoItem::Rotation rotation, std::int64_t frameRate,
                                  std::optional<std::uint32_t> sourceAudioCodec, PixelShape pixelAspect) {
    QStringList args = normalizeHead(listPath, renderSize, rotation, frameRate, pixelAspect);
    args << QStringLiteral("-c:v") << QStringLiteral("libx265") << QStringLiteral("-preset")
         << QStringLiteral("veryfast") << QStringLiteral("-crf") << QStringLiteral("22")
         << QStringLiteral("-profile:v") << QStringLiteral("main") << QStringLiteral("-tag:v")
         << QStringLiteral("hvc1") << cadenceArgs(frameRate) << outputTail(chunkNegativeTimestamps)
         << normalizeAudioArguments(sourceAudioCodec) << outputPath;
    return args;
}

// ---- Final concat ------------------------------------------------------------------------------

QString chunkSoundFilter(double seconds) {
    // The chunk's sound from its picture's start (its first sample at zero, as its own file
    // presents it), padded with silence or cut to its picture's length: the next chunk's sound
    // then starts exactly with its picture.
    const QString length = Numbers::fixed(std::max(seconds, 0.001), 6);
    return QStringLiteral("aresample=async=1:first_pts=0,apad=whole_dur=") + length + QStringLiteral(",atrim=end=") +
           length;
}

namespace {

QString soundLabel(int track, int tracks) {
    return tracks == 1 ? QStringLiteral("[a]") : QStringLiteral("[a%1]").arg(track);
}

// Each chunk's sound track k, read from input firstInput + i, cut to its chunk's picture:
// "[1:a:0]<chunkSoundFilter>[s0_0];..." (empty without lengths).
QString chunkSoundPieces(const std::vector<double>& seconds, int tracks, int firstInput) {
    QStringList pieces;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        for (int k = 0; k < tracks; ++k) {
            pieces << QStringLiteral("[%1:a:%2]").arg(firstInput + int(i)).arg(k) + chunkSoundFilter(seconds[i]) +
                          QStringLiteral("[s%1_%2]").arg(i).arg(k);
        }
    }
    return pieces.join(QLatin1Char(';'));
}

}  // namespace

QString stitchedSoundGraph(const std::vector<double>& chunkSeconds, int soundTrackCount) {
    const int tracks = std::max(soundTrackCount, 1);
    QString graph = chunkSoundPieces(chunkSeconds, tracks, 1);
    for (int k = 0; k < tracks; ++k) {
        graph += QLatin1Char(';');
        for (std::size_t i = 0; i < chunkSeconds.size(); ++i) graph += QStringLiteral("[s%1_%2]").arg(i).arg(k);
        graph += QStringLiteral("concat=n=") + QString::number(chunkSeconds.size()) + QStringLiteral(":v=0:a=1") +
                 soundLabel(k, tracks);
    }
    return graph;
}

QStringList finalConcatCopyArgs(const QString& listPath, const QString& outputPath,
                                const std::vector<ConcatList::Entry>& stitched, const std::vector<MediaTrack>& soundTracks) {
    const auto copyTail = [&](const QString& negativeTimestamps) {
        return soundLanguageArguments(soundTracks) + soundDispositionArguments(soundTracks) +
               QStringList{QStringLiteral("-avoid_negative_ts"), negativeTimestamps, QStringLiteral("-movflags"),
                           QStringLiteral("+faststart"), QStringLiteral("-progress"), QStringLiteral("pipe:1"),
                           outputPath};
    };
    std::vector<double> seconds;
    for (const ConcatList::Entry& entry : stitched) {
        if (!entry.duration) break;
        seconds.push_back(*entry.duration);
    }
    if (stitched.size() < 2 || seconds.size() != stitched.size()) {
        return concatDemuxerInputArguments(listPath) +
               QStringList{QStringLiteral("-map"), QStringLiteral("0:v:0"), QStringLiteral("-map"), QStringLiteral("0:a?"),
                           QStringLiteral("-c"), QStringLiteral("copy")} +
               copyTail(QStringLiteral("make_zero"));
    }
    // The pictures are copied through the list; each chunk's sound is read from its own file,
    // where its first sample starts with its first picture, cut to that picture's length and
    // laid after the previous chunk's: one continuous AAC track (separately encoded AAC pieces
    // cannot be copied end to end without a priming frame and a partly used last frame at every
    // stitch). The list's timestamps are taken as they are ("-copyts"): ffmpeg would otherwise
    // move the pictures by the first chunk's sound priming, which the list shows as a start
    // before zero. The MP4 muxer keeps both starts at zero with edit lists.
    const int tracks = static_cast<int>(std::max<std::size_t>(soundTracks.size(), 1));
    QStringList args = concatDemuxerInputArguments(listPath);
    args.insert(args.indexOf(QStringLiteral("-f")), QStringLiteral("-copyts"));
    for (const ConcatList::Entry& entry : stitched) args << QStringLiteral("-i") << entry.path;
    args << QStringLiteral("-filter_complex") << stitchedSoundGraph(seconds, tracks) << QStringLiteral("-map")
         << QStringLiteral("0:v:0");
    for (int k = 0; k < tracks; ++k) args << QStringLiteral("-map") << soundLabel(k, tracks);
    args << QStringLiteral("-c:v") << QStringLiteral("copy") << QStringLiteral("-c:a") << QStringLiteral("aac")
         << QStringLiteral("-b:a") << QStringLiteral("128k");
    return args + copyTail(QStringLiteral("auto"));
}

QString finalConcatFilterGraph(int chunkCount, int soundTrackCount, const std::vector<double>& chunkSeconds) {
    const int tracks = std::max(soundTrackCount, 1);
    // With every chunk's picture length: each chunk's sound cut or padded to it, so that no
    // chunk's sound runs on into the next chunk's picture (the filter would hold the picture
    // for it, or start the next chunk's sound late).
    const bool cut = chunkSeconds.size() == std::size_t(chunkCount) && chunkCount > 0;
    QString graph;
    if (cut) graph = chunkSoundPieces(chunkSeconds, tracks, 0) + QLatin1Char(';');
    for (int j = 0; j < chunkCount; ++j) {
        const QString n = QString::number(j);
        graph += QLatin1Char('[') + n + QStringLiteral(":v:0]");
        for (int k = 0; k < tracks; ++k) {
            graph += cut ? QStringLiteral("[s%1_%2]").arg(j).arg(k) : QLatin1Char('[') + n + QStringLiteral(":a:%1]").arg(k);
        }
    }
    graph += QStringLiteral("concat=n=") + QString::number(chunkCount) + QStringLiteral(":v=1:a=") +
             QString::number(tracks) + QStringLiteral("[v]");
    if (tracks == 1) return graph + QStringLiteral("[a]");
    for (int k = 0; k < tracks; ++k) graph += QStringLiteral("[a%1]").arg(k);
    return graph;
}

QStringList finalConcatEncodeArgs(const QStringList& chunkPaths, const QString& outputPath, std::int64_t frameRate,
                                  std::int64_t bitRate, const std::vector<MediaTrack>& soundTracks,
                                  const std::vector<double>& chunkSeconds) {
    const int tracks = static_cast<int>(std::max<std::size_t>(soundTracks.size(), 1));
    QStringList args = {QStringLiteral("-hide_banner"), QStringLiteral("-stats_period"), QStringLiteral("0.5"),
                        QStringLiteral("-y")};
    for (const QString& chunk : chunkPaths) args << QStringLiteral("-i") << chunk;
    args << QStringLiteral("-filter_complex")
         << finalConcatFilterGraph(static_cast<int>(chunkPaths.size()), tracks, chunkSeconds)
         << QStringLiteral("-map") << QStringLiteral("[v]");
    for (int k = 0; k < tracks; ++k) args << QStringLiteral("-map") << soundLabel(k, tracks);
    args << hardwareEncoderArgs(bitRate) << cadenceArgs(frameRate);
    args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("128k");
    args << soundLanguageArguments(soundTracks) << soundDispositionArguments(soundTracks);
    args << outputTail() << outputPath;
    return args;
}

}  // namespace kivo::VideoJoiner
