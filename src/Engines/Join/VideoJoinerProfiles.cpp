// Clip profiles and the output-format rules of the join engine: canvas summary, frame-rate
// normalisation and choice, stream compatibility, render size and size sanitising.

#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Join/VideoJoinerSound.h"
#include "Engines/Shared/SourceCompleteness.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/PacketIndex.h"
#include "Platform/Media/PresentationOrder.h"

#include <QRectF>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace kivo::VideoJoiner {

namespace {

// Truncated toward zero to an even number.
std::int64_t evenTowardZero(std::int64_t n) { return (n / 2) * 2; }

// Floor of a size component, kept inside a sane integer range (NaN gives 0).
std::int64_t floorToInt(double value) {
    if (!std::isfinite(value)) return 0;
    const double clamped = std::clamp(std::floor(value), -1.0e12, 1.0e12);
    return static_cast<std::int64_t>(clamped);
}

// Nearest whole number, halves away from zero.
std::int64_t roundHalfAway(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int64_t>(std::round(std::clamp(value, -1.0e12, 1.0e12)));
}

QSizeF displayedSize(QSizeF natural, const QTransform& transform) {
    const QRectF r = transform.mapRect(QRectF(QPointF(0, 0), natural));
    return {std::abs(r.width()), std::abs(r.height())};
}

// Frame rates that stream copy can join: equal to a hundredth of a frame per second (29.97 and
// 30 are not).
std::int64_t exactFrameRate(double rate) { return std::isfinite(rate) ? std::llround(rate * 100) : 0; }

struct StreamSignature {
    std::uint32_t videoCodec;
    std::int64_t width;
    std::int64_t height;
    std::int64_t frameRate;
    // What stream copy must also share: the exact rate and time base (a copy keeps every
    // clip's timestamps), and the display matrix (the joined file has the first clip's only).
    std::int64_t exactRate;
    std::int32_t timescale;
    std::array<int, 4> turn;
    std::optional<std::uint32_t> audioCodec;
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> audioSampleRate;
    // The sound tracks after the first: a copy keeps them all, so they must match too.
    std::vector<std::array<std::int64_t, 3>> furtherSound;
    // A copy keeps each clip's pixel shape under the first clip's: pictures stored alike but
    // shown at different shapes are not joined by copy.
    PixelShape pixelAspect;
    // The concat demuxer reads every file's streams by the first file's order: the picture must
    // be the same stream of each (a cover track before it in one clip and not in another would
    // join a clip's cover, or no picture).
    PictureStream picture;
    // What a decoder is set up from: the joined track describes the first clip's.
    PictureCoding coding;
    bool operator==(const StreamSignature&) const = default;
};

std::vector<std::array<std::int64_t, 3>> furtherSound(const JoinAssetProfile& p) {
    std::vector<std::array<std::int64_t, 3>> further;
    for (std::size_t i = 1; i < p.soundTracks.size(); ++i) {
        const MediaTrack& track = p.soundTracks[i];
        further.push_back({track.codecType(), track.audioChannels, roundHalfAway(track.audioSampleRate)});
    }
    return further;
}

StreamSignature signature(const JoinAssetProfile& p) {
    // The stored pixels as displayed: what a copy carries.
    const QSizeF stored = displayedSize(p.naturalSize, p.preferredTransform);
    return {p.videoCodec,
            roundHalfAway(stored.width()),
            roundHalfAway(stored.height()),
            normalizedFrameRate(static_cast<float>(p.frameRate)),
            exactFrameRate(p.frameRate),
            p.videoTimescale,
            {int(std::lround(p.preferredTransform.m11())), int(std::lround(p.preferredTransform.m12())),
             int(std::lround(p.preferredTransform.m21())), int(std::lround(p.preferredTransform.m22()))},
            p.audioCodec,
            p.audioChannels,
            p.audioSampleRate,
            furtherSound(p),
            p.pixelAspect,
            p.picture,
            p.coding};
}

// Picks the most common size among (w, h) pairs keyed by their rounded text; ties by area.
struct SizeTally {
    struct Entry {
        QSizeF size;
        int count;
    };
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, Entry>> entries;  // insertion order

    void add(QSizeF size) {
        const auto key = std::make_pair(roundHalfAway(size.width()), roundHalfAway(size.height()));
        for (auto& [k, e] : entries) {
            if (k == key) {
                ++e.count;
                return;
            }
        }
        entries.push_back({key, Entry{size, 1}});
    }

    // The most common size; among equal counts the larger area, the first entry on a tie of both.
    std::optional<QSizeF> pick() const {
        const Entry* best = nullptr;
        for (const auto& [k, e] : entries) {
            if (!best || e.count > best->count) {
                best = &e;
                continue;
            }
            if (e.count == best->count) {
                const double area = e.size.width() * e.size.height();
                const double bestArea = best->size.width() * best->size.height();
                if (area > bestArea) best = &e;
            }
        }
        if (!best) return std::nullopt;
        return best->size;
    }
};

QSizeF defaultRenderSize(CanvasOrientation orientation) {
    return orientation == CanvasOrientation::portrait ? QSizeF(1080, 1920) : QSizeF(1920, 1080);
}

}  // namespace

// ---- records --------------------------------------------------------------------------------

std::optional<CanvasOrientation> LayoutSummary::uniformSourceOrientation() const {
    if (landscapeCount > 0 && portraitCount == 0) return CanvasOrientation::landscape;
    if (landscapeCount == 0 && portraitCount > 0) return CanvasOrientation::portrait;
    return std::nullopt;
}

double JoinGroup::totalDuration() const {
    double total = 0;
    for (const VideoItem& clip : clips) {
        if (clip.duration && *clip.duration > 0) total += *clip.duration;
    }
    return total;
}

bool JoinGroup::canAttemptFastCopy(CanvasOrientation finalOrientation,
                                   std::optional<CanvasOrientation> sourceOrientation) const {
    return rotation == VideoItem::Rotation::none && sourceOrientation && *sourceOrientation == finalOrientation;
}

QTransform rotationTransform(VideoItem::Rotation rotation) { return transform(rotation); }

// ---- rules ----------------------------------------------------------------------------------

LayoutSummary layoutSummary(const std::vector<JoinAssetProfile>& profiles, LayoutMode) {
    LayoutSummary summary;
    for (const JoinAssetProfile& p : profiles) {
        if (p.normalizedSize.width() >= p.normalizedSize.height()) {
            ++summary.landscapeCount;
        } else {
            ++summary.portraitCount;
        }
    }
    summary.orientation = summary.landscapeCount < summary.portraitCount ? CanvasOrientation::portrait
                                                                         : CanvasOrientation::landscape;
    return summary;
}

std::int64_t normalizedFrameRate(float frameRate) {
    const double x = frameRate;
    double held = 20;
    for (const double candidate : {24.0, 25.0, 30.0, 50.0, 60.0}) {
        if (std::abs(candidate - x) < std::abs(held - x)) held = candidate;
    }
    if (std::abs(held - x) <= 1) return static_cast<std::int64_t>(held);
    if (x >= 55) return 60;
    if (x >= 45) return 50;
    if (x >= 27) return 30;
    if (x >= 23) return 24;
    if (x >= 18) return 20;
    return 30;  // NaN lands here too
}

FrameRateProfile selectedFrameRateProfile(const std::vector<JoinAssetProfile>& profiles) {
    std::map<std::int64_t, double> totals;
    for (const JoinAssetProfile& p : profiles) {
        totals[normalizedFrameRate(static_cast<float>(p.frameRate))] += std::max(p.duration, 0.001);
    }
    std::vector<std::int64_t> retained;
    for (const auto& [rate, seconds] : totals) {
        if (seconds > 0.01) retained.push_back(rate);  // std::map keeps them ascending
    }
    FrameRateProfile profile;
    profile.selectedRate = retained.empty() ? 30 : retained.front();
    profile.isMixed = retained.size() > 1;
    QStringList labels;
    for (const std::int64_t rate : retained) labels.append(QString::number(rate));
    profile.ratesLabel = labels.join(QLatin1Char('/'));
    return profile;
}

JoinCompatibilityPlan compatibilityPlan(const std::vector<JoinAssetProfile>& profiles) {
    if (profiles.empty()) return {false, QStringLiteral("no clips")};
    const StreamSignature first = signature(profiles.front());
    for (const JoinAssetProfile& p : profiles) {
        if (!(signature(p) == first)) return {false, QStringLiteral("codec/size/fps/audio mismatch")};
    }
    // A copy would write clips of unlike colour under the first clip's tags (an HDR picture shown
    // as SDR, or SDR as HDR; a clip tagged BT.601 beside an untagged HD one read as BT.709).
    for (const JoinAssetProfile& p : profiles) {
        if (OutputColour::forSources({profiles.front().colour, p.colour}).kind() == OutputColour::Kind::toneMapped ||
            !profiles.front().colour.looksAlike(p.colour)) {
            return {false, QStringLiteral("codec/size/fps/audio mismatch")};
        }
    }
    // A copy would cut the video at the audio's end or leave the audio out of step after it.
    for (const JoinAssetProfile& p : profiles) {
        if (audioFallsShort(p)) return {false, QStringLiteral("codec/size/fps/audio mismatch")};
    }
    // A copy writes each clip's sound tracks where they are in its file: clips whose tracks
    // differ in language or order (the played one elsewhere) would play one language under
    // another's label.
    const SoundTrackPlan sound = soundTrackPlan(soundTracksOf(profiles));
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (!sound.inPlace(i)) return {false, QStringLiteral("codec/size/fps/audio mismatch")};
    }
    return {true, QStringLiteral("all stream signatures match")};
}

std::size_t joinedSoundTrackCount(const std::vector<JoinAssetProfile>& profiles) {
    return soundTrackPlan(soundTracksOf(profiles)).tracks.size();
}

OutputColour joinColour(const std::vector<JoinAssetProfile>& profiles, int outputHeight) {
    std::vector<VideoColour> colours;
    colours.reserve(profiles.size());
    for (const JoinAssetProfile& p : profiles) colours.push_back(p.colour);
    return colours.empty() ? OutputColour() : OutputColour::forSources(colours, outputHeight);
}

std::vector<std::vector<MediaTrack>> soundTracksOf(const std::vector<JoinAssetProfile>& profiles) {
    std::vector<std::vector<MediaTrack>> tracks;
    tracks.reserve(profiles.size());
    for (const JoinAssetProfile& p : profiles) tracks.push_back(p.soundTracks);
    return tracks;
}

namespace {

// How long a transport stream's sound track `stream` plays: from its first packet to where its
// packets end (the length it states is the start of its last packet group); none for any other
// file or stream.
std::optional<double> transportSoundSeconds(const QString& file, int stream) {
    try {
        const libav::InputFile input = libav::InputFile::open(file);
        if (!libav::isTransportStream(input.get()) || stream < 0 || unsigned(stream) >= input->nb_streams) return std::nullopt;
        const AVStream* sound = input->streams[stream];
        if (sound->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return std::nullopt;
        const double start = sound->start_time == AV_NOPTS_VALUE
                                 ? 0.0
                                 : libav::seconds(sound->start_time, sound->time_base) - libav::presentationOrigin(input.get());
        const double end = libav::playedEnd(input.get(), stream);
        if (end > start) return end - start;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The length a sound track states: its own duration, else (a Matroska file) its DURATION tag;
// none when it states neither (the file's length says nothing of one track). A transport stream's
// sound plays to where its packets end.
std::optional<double> statedSoundSeconds(const QString& file, const MediaTrack& track) {
    if (const auto played = transportSoundSeconds(file, track.streamIndex)) return played;
    const MediaTime length = track.timeRange.duration;
    if (length.isNumeric()) return length.seconds();
    try {
        const libav::InputFile input = libav::InputFile::open(file);
        if (track.streamIndex < 0 || unsigned(track.streamIndex) >= input->nb_streams) return std::nullopt;
        const double whole = input->duration != AV_NOPTS_VALUE && input->duration > 0
                                 ? static_cast<double>(input->duration) / AV_TIME_BASE
                                 : 0.0;
        const double end = libav::streamEnd(input.get(), track.streamIndex);
        // streamEnd falls back to the file's length: that is no length of the track's own.
        if (end > 0 && std::abs(end - whole) > 0.001) return end;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::vector<double> soundShortfalls(const std::vector<JoinAssetProfile>& profiles, bool playedOnly) {
    if (profiles.empty()) return {};
    const SoundTrackPlan plan = soundTrackPlan(soundTracksOf(profiles));
    if (plan.tracks.empty()) return {};
    // The joined file ends with the last clip: its tracks' own ends are the file's.
    const JoinAssetProfile& last = profiles.back();
    const std::vector<std::optional<std::size_t>>& placed = plan.sources.back();
    const auto shortBy = [&](std::size_t k) {
        if (k >= placed.size() || !placed[k] || *placed[k] >= last.soundTracks.size()) return 0.0;
        const std::optional<double> length = statedSoundSeconds(last.clip.url, last.soundTracks[*placed[k]]);
        if (!length || !(*length > 0)) return 0.0;
        return std::max(last.presentedVideoDuration() - *length, 0.0);
    };
    if (playedOnly) return {shortBy(plan.played)};
    std::vector<double> shortfalls;
    for (std::size_t k = 0; k < plan.tracks.size(); ++k) shortfalls.push_back(shortBy(k));
    return shortfalls;
}

bool audioFallsShort(const JoinAssetProfile& profile) {
    // Two AAC frames at 44.1 kHz, so encoder rounding at the end never counts.
    return profile.audioDuration && profile.videoDuration - *profile.audioDuration > 0.05;
}

namespace {

// The stretch of a clip's presented time the join keeps: its trims clamped to what it presents.
// Every route starts the next clip where this one's sound ends when that runs on after its
// picture (the picture waits); the last clip's picture ends the video.
std::pair<double, double> keptWindow(const JoinAssetProfile& p, bool last) {
    const double d = std::max(last ? p.presentedVideoDuration() : p.presentedDuration(), 0.0);
    const VideoItem& clip = p.clip;
    const double start = std::min(std::max(d - 0.001, 0.0), std::max(clip.trimStart, 0.0));
    const double requestedEnd = clip.trimEnd ? *clip.trimEnd : (clip.duration ? *clip.duration : d);
    const double end = std::max(std::isfinite(requestedEnd) ? requestedEnd : d, start + 0.001);
    return {start, std::min(d, end)};
}

}  // namespace

double expectedTimelineSeconds(const std::vector<JoinAssetProfile>& profiles) {
    double total = 0;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const auto [start, end] = keptWindow(profiles[i], i + 1 == profiles.size());
        total += std::max(end - start, 0.001);
    }
    return total;
}

std::optional<double> expectedSoundSeconds(const std::vector<JoinAssetProfile>& profiles) {
    double total = 0;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const JoinAssetProfile& p = profiles[i];
        if (!p.audioCodec) continue;  // no sound: the routes put silence there, or nothing
        if (!p.soundSpan) return std::nullopt;
        const auto [start, end] = keptWindow(p, i + 1 == profiles.size());
        total += std::max(std::min(end, p.soundSpan->second) - std::max(start, p.soundSpan->first), 0.0);
    }
    return total;
}

std::vector<SoundCut> soundCuts(const std::vector<JoinAssetProfile>& profiles) {
    std::vector<SoundCut> cuts;
    if (profiles.empty()) return cuts;
    const SoundTrackPlan plan = soundTrackPlan(soundTracksOf(profiles));
    double at = 0;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const JoinAssetProfile& p = profiles[i];
        const auto [start, end] = keptWindow(p, i + 1 == profiles.size());
        const double length = std::max(end - start, 0.001);
        if (p.leadIn <= 0.001 && i < plan.sources.size()) {
            cuts.push_back({at, p.clip.url, start, length, plan.sources[i]});
        }
        at += length;
    }
    return cuts;
}

double timelineShortfallAllowance(std::size_t clipCount, std::int64_t frameRate) {
    return double(clipCount) / double(std::max<std::int64_t>(frameRate, 1)) + 0.1;
}

namespace {

std::optional<QSizeF> pickedSize(const std::vector<JoinAssetProfile>& profiles, bool shown) {
    SizeTally tally;
    for (const JoinAssetProfile& p : profiles) {
        const QSizeF size = shown ? p.pixelAspect.shown(p.naturalSize) : p.naturalSize;
        tally.add(displayedSize(size, p.preferredTransform * rotationTransform(p.clip.rotation)));
    }
    return tally.pick();
}

}  // namespace

QSizeF renderSize(const std::vector<JoinAssetProfile>& profiles, CanvasOrientation orientation) {
    return sanitizedRenderSize(pickedSize(profiles, /*shown=*/true).value_or(defaultRenderSize(orientation)), orientation);
}

QSizeF storedRenderSize(const std::vector<JoinAssetProfile>& profiles, CanvasOrientation orientation) {
    const std::optional<QSizeF> picked = pickedSize(profiles, /*shown=*/false);
    if (!picked) return sanitizedRenderSize(defaultRenderSize(orientation), orientation);
    // A copy holds the clips' pictures as they are: at their own size, never one snapped to 16:9.
    const auto even = [](double side) { return double(std::max<std::int64_t>(evenTowardZero(floorToInt(side)), 2)); };
    return QSizeF(even(picked->width()), even(picked->height()));
}

QSizeF sanitizedRenderSize(QSizeF size, CanvasOrientation orientation) {
    const std::int64_t w = floorToInt(size.width());
    const std::int64_t h = floorToInt(size.height());
    const std::int64_t wa = std::max<std::int64_t>(evenTowardZero(w), 2);
    std::int64_t longSide = wa;
    std::int64_t shortSide = 2;
    if (h > 1) {
        longSide = std::max(wa, evenTowardZero(h));
        shortSide = std::min(wa, evenTowardZero(h));
    }
    auto nearTarget = [](std::int64_t side, std::int64_t target) {
        return std::abs(double(side - target)) / double(std::max(target, side)) <= 0.04;
    };
    if (orientation == CanvasOrientation::landscape) {
        const std::int64_t t = std::max<std::int64_t>(evenTowardZero(roundHalfAway(double(longSide) * 9.0 / 16.0)), 2);
        return QSizeF(double(longSide), double(nearTarget(shortSide, t) ? t : shortSide));
    }
    const std::int64_t t = std::max<std::int64_t>(evenTowardZero(roundHalfAway(double(shortSide) * 16.0 / 9.0)), 2);
    return QSizeF(double(shortSide), double(nearTarget(longSide, t) ? t : longSide));
}

}  // namespace kivo::VideoJoiner

// ---- loading from the clips' files -----------------------------------------------------------
namespace kivo::VideoJoiner {

namespace {

// An audio encoder's priming (an AAC frame or two) hidden by the edit list is copied right; more
// hidden sound is the pre-roll of a stream-copied trim.
constexpr double kPrimingSeconds = 0.05;

// From the clip's opening packets (`head`): where its video is shown from and what an edit list
// hides.
void profileCopyExactness(JoinAssetProfile& profile, const PacketIndex& head) {
    if (!head.video) return;
    const double frame = profile.frameRate > 0 ? 1.0 / profile.frameRate : 0.04;
    // Only a movie whose timeline starts at zero has a lead-in (other containers start where
    // their first timestamp is, and a copy keeps that).
    const std::optional<std::int64_t> first = head.video->firstShownPts();
    if (head.timelineStartsAtZero && first && head.video->seconds(*first) > frame / 2) {
        profile.leadIn = head.video->seconds(*first);
        profile.copyMismatch = QStringLiteral("lead-in of ") + Numbers::fixed(profile.leadIn, 3) + QLatin1Char('s');
    }
    // A picture that starts after its sound, or sound after its picture, by more than a frame (a
    // camera that starts its sound first): a copy lines the streams up by the container's
    // timestamps at each join and loses the sound of the gap.
    if (head.audio && !profile.copyMismatch) {
        const std::optional<std::int64_t> picture = head.video->firstShownPts();
        const std::optional<std::int64_t> sound = head.audio->firstShownPts();
        if (picture && sound) {
            const double gap = head.video->seconds(*picture) - head.audio->seconds(*sound);
            if (gap > frame) {
                profile.copyMismatch = QStringLiteral("picture starts ") + Numbers::fixed(gap, 3) +
                                       QStringLiteral("s after its sound");
            } else if (-gap > frame) {
                profile.copyMismatch = QStringLiteral("sound starts ") + Numbers::fixed(-gap, 3) +
                                       QStringLiteral("s after its picture");
            }
        }
    }
    const double hiddenVideo = PacketIndex::hiddenLeadSeconds(*head.video);
    if (hiddenVideo > 0 && !profile.copyMismatch) {
        profile.copyMismatch = QStringLiteral("edit list hides ") + Numbers::fixed(hiddenVideo, 3) +
                               QStringLiteral("s of video");
    }
    if (head.audio) {
        const double hiddenAudio = PacketIndex::hiddenLeadSeconds(*head.audio);
        if (hiddenAudio > kPrimingSeconds && !profile.copyMismatch) {
            profile.copyMismatch = QStringLiteral("edit list hides ") + Numbers::fixed(hiddenAudio, 3) +
                                   QStringLiteral("s of sound");
        }
    }
}

// Where the clip's sound track `audio` (a stream index) is heard in its presented time: from its
// own start to the end it states (its duration, or its Matroska DURATION tag); none without one.
std::optional<std::pair<double, double>> presentedSoundSpan(const QString& url, int audio) {
    libav::InputFile file = libav::InputFile::open(url);
    AVFormatContext* format = file.get();
    if (audio < 0 || audio >= static_cast<int>(format->nb_streams)) return std::nullopt;
    // A transport stream's sound is heard to where its packets end.
    const std::optional<double> end =
        libav::isTransportStream(format) ? libav::playedEnd(format, audio) : libav::statedEnd(format, audio);
    if (!end) return std::nullopt;
    const AVStream* stream = format->streams[audio];
    const double start = stream->start_time == AV_NOPTS_VALUE
                             ? 0.0
                             : std::max(libav::seconds(stream->start_time, stream->time_base) -
                                            libav::presentationOrigin(format),
                                        0.0);
    return std::pair{start, std::max(*end, start)};
}

// What the clip's tracks say of it, and where its played sound is heard.
JoinAssetProfile assetProfile(const VideoItem& clip) {
    const MediaAsset asset(clip.url);
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    if (!video) {
        throw withReason(VideoJoinerError(VideoJoinerErrorCode::missingTrack, clip.url + QStringLiteral(": no video track")),
                         noVideoTrackReason(clip.url));
    }
    const MediaTime duration = asset.duration();
    if (!video->hasFormatDescription()) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               clip.url + QStringLiteral(": the video track has no known format"));
    }
    // A clip of unknown length would be counted as none and left out of the join.
    if (!duration.isNumeric() || !(duration.seconds() > 0)) {
        throw withReason(VideoJoinerError(VideoJoinerErrorCode::missingTrack, clip.url + QStringLiteral(": no length")),
                         SourceCompleteness::noLengthReason(clip.url));
    }

    JoinAssetProfile profile{clip};
    profile.duration = duration.seconds();
    profile.naturalSize = video->naturalSize;
    profile.preferredTransform = video->preferredTransform;
    profile.pixelAspect = video->pixelAspect;
    profile.normalizedSize = video->shownSize();
    profile.videoCodec = video->codecType();
    profile.picture = asset.pictureStream();
    profile.frameRate = video->nominalFrameRate;
    profile.videoTimescale = video->timeRange.duration.timescale;
    const MediaTime videoLength = video->timeRange.duration;
    profile.videoDuration =
        videoLength.isNumeric() && videoLength.seconds() > 0 ? videoLength.seconds() : profile.duration;
    if (const std::optional<MediaTrack> audio = asset.firstTrack(MediaType::audio);
        audio && audio->hasFormatDescription() && audio->formatDescriptions.front().audioStreamDescription) {
        const AudioStreamDescription& description = *audio->formatDescriptions.front().audioStreamDescription;
        profile.audioCodec = description.formatID;
        profile.audioChannels = description.channelsPerFrame;
        profile.audioSampleRate = roundHalfAway(description.sampleRate);
        if (audio->timeRange.duration.isNumeric() && audio->timeRange.duration.seconds() > 0) {
            profile.audioDuration = audio->timeRange.duration.seconds();
        }
    }
    profile.soundTracks = SoundTracks::all(asset);
    if (const std::optional<MediaTrack> played = SoundTracks::played(asset); played && profile.audioCodec) {
        profile.soundSpan = presentedSoundSpan(clip.url, played->streamIndex);
        if (profile.soundSpan && asset.formatName() == QLatin1String("mpegts") && video->timeRange.start.isNumeric()) {
            const double pictureEnd = video->timeRange.start.seconds() - asset.startTime().seconds() + profile.videoDuration;
            profile.transportSoundPast = profile.soundSpan->second - pictureEnd;
        }
    }
    return profile;
}

// The shown size of a clip's first video track (its pixel aspect applied, turned by its display
// matrix), none without a video track.
std::optional<QSizeF> displayedTrackSize(const VideoItem& clip) {
    const MediaAsset asset(clip.url);
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    if (!video) return std::nullopt;
    return displayedSize(video->pixelAspect.shown(video->naturalSize), video->preferredTransform);
}

}  // namespace

PictureCoding readPictureCoding(const QString& path) {
    PictureCoding coding;
    try {
        const libav::InputFile file = libav::InputFile::open(path);
        const int stream = libav::pictureStream(file.get());
        if (stream < 0) return coding;
        const AVCodecParameters* parameters = file->streams[stream]->codecpar;
        coding.profile = parameters->profile;
        if (const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters->format))) {
            coding.bitDepth = pixels->comp[0].depth;
            coding.chromaWidthShift = pixels->log2_chroma_w;
            coding.chromaHeightShift = pixels->log2_chroma_h;
            coding.components = pixels->nb_components >= 3 ? 3 : 1;
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Not readable here: the clip's other reads report it.
    }
    return coding;
}

std::vector<JoinAssetProfile> loadAssetProfiles(const std::vector<VideoItem>& clips) {
    // Each clip's file is read for its tracks, its colour, its picture coding, whether its
    // pictures have decode times only, and its opening packets: reads that do not wait on one
    // another, each on a handle of its own. All of them side by side, at most as many as the
    // machine has cores; each carries the join's context (task cancellation, the join token).
    // The first clip that cannot be profiled stops the rest; any other read's failure is the
    // one of the first clip in order.
    constexpr std::size_t kReads = 5;  // the profile, then the four reads beside it
    struct Reads {
        std::optional<JoinAssetProfile> profile;
        VideoColour colour;
        PictureCoding coding;
        bool decodeTimesOnly = false;
        std::optional<PacketIndex> head;
        std::array<std::exception_ptr, kReads - 1> failed;
    };
    std::vector<Reads> reads(clips.size());
    // Every clip's profile first, then every clip's next read, and so on: a file's first read
    // searches its stream information, which its other reads wait for, so the searches of all
    // clips run side by side.
    Task::concurrentForEach(clips.size() * kReads, [&](std::size_t job) {
        const VideoItem& clip = clips[job % clips.size()];
        Reads& read = reads[job % clips.size()];
        const std::size_t kind = job / clips.size();
        if (kind == 0) {
            read.profile = assetProfile(clip);
            return;
        }
        try {
            switch (kind) {
            case 1: read.colour = readVideoColour(clip.url); break;
            case 2: read.coding = readPictureCoding(clip.url); break;
            case 3: read.decodeTimesOnly = PresentationOrder::decodeTimesOnly(clip.url); break;
            default: read.head = PacketIndex::readHead(clip.url); break;
            }
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            read.failed[kind - 1] = std::current_exception();
        }
    });
    std::vector<JoinAssetProfile> profiles;
    profiles.reserve(clips.size());
    for (Reads& read : reads) {
        for (const std::exception_ptr& failure : read.failed) {
            if (failure) std::rethrow_exception(failure);
        }
        JoinAssetProfile& profile = *read.profile;
        profile.colour = read.colour;
        profile.coding = read.coding;
        profile.decodeTimesOnly = read.decodeTimesOnly;
        profileCopyExactness(profile, *read.head);
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

LayoutSummary layoutSummary(const std::vector<VideoItem>& clips, LayoutMode layoutMode) {
    LayoutSummary summary;
    for (const VideoItem& clip : clips) {
        const std::optional<QSizeF> size = displayedTrackSize(clip);
        if (!size) continue;
        if (size->width() >= size->height()) {
            ++summary.landscapeCount;
        } else {
            ++summary.portraitCount;
        }
    }
    switch (layoutMode) {
    case LayoutMode::landscape: summary.orientation = CanvasOrientation::landscape; break;
    case LayoutMode::portrait: summary.orientation = CanvasOrientation::portrait; break;
    case LayoutMode::automatic:
        summary.orientation = summary.landscapeCount < summary.portraitCount ? CanvasOrientation::portrait
                                                                             : CanvasOrientation::landscape;
        break;
    }
    return summary;
}

}  // namespace kivo::VideoJoiner

// The tool lookups (ffmpegBinaryPath, ffprobeBinaryPath) live with every engine's lookup in
// Services/ToolPaths.cpp.
