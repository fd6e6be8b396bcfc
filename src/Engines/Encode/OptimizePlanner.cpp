/*
 * Decides whether a source can be kept as it is or must be re-encoded, and with what size, frame
 * rate and bit rate. decide reads the facts from the asset and the file, then hands them to plan,
 * which only calculates and touches no file. Afterwards decide can still withdraw a pass-through
 * for reasons the facts don't carry: sound that changes mid-stream, or more than one sound track.
 * It never turns a re-encode into a pass-through.
 */
#include "Engines/Encode/OptimizePlanner.h"

#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceSoundLayout.h"
#include "Engines/Shared/EngineError.h"

#include "Platform/Foundation/VideoErrors.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <sys/stat.h>

namespace kivo::OptimizePlanner {

// Rounds down to an even number of at least 2: 1081.9 becomes 1080. NaN passes through std::max
// unchanged and infinity stays infinite, so the finite test catches both and gives 2. The cap
// keeps the cast within 64 bits.
std::int64_t evenDimension(double x) {
    const double whole = std::max(std::floor(x), 2.0);
    if (!std::isfinite(whole)) return 2;
    const auto value = static_cast<std::int64_t>(std::min(whole, 9.0e18));
    return value - (value % 2);
}

// The long side picks the bits per pixel, the area picks the limits. 1920x1080 at 30 fps gives
// 62,208,000 pixels a second x 0.075 = 4,665,600, which is raised to the floor of 5,500,000;
// 3840x2160 at 30 gives 18,662,400 and is cut to 18,000,000.
std::int64_t targetVideoBitRate(std::int64_t width, std::int64_t height, double frameRate) {
    const std::int64_t longSide = std::max(width, height);
    const double k = longSide <= 720 ? 0.06 : (longSide <= 1080 ? 0.07 : 0.075);
    const double raw = std::max(frameRate * static_cast<double>(width) * static_cast<double>(height), 1.0) * k;
    const auto rate = static_cast<std::int64_t>(std::min(raw, 9.0e18));
    const std::int64_t pixels = width * height;
    if (pixels >= 1'500'000) return std::clamp<std::int64_t>(rate, 5'500'000, 18'000'000);
    if (pixels >= 900'000) return std::clamp<std::int64_t>(rate, 3'500'000, 12'000'000);
    return std::clamp<std::int64_t>(rate, 1'800'000, 6'000'000);
}

// The average over the whole file, sound and container included: 10,000,000 bytes in 16 s give
// 5,000,000 b/s. An unknown duration gives the largest value, which is above any threshold in
// plan, so such a source is re-encoded.
std::int64_t estimatedSourceBitRate(std::int64_t fileSize, double durationSeconds) {
    if (!std::isfinite(durationSeconds)) return std::numeric_limits<std::int64_t>::max();
    const double bits = static_cast<double>(std::max<std::int64_t>(fileSize, 1)) * 8.0;
    const double rate = std::round(bits / std::max(durationSeconds, 0.001));  // halves away from zero
    return rate >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(rate);
}

// Other codes give no name. The route doesn't depend on this, as plan compares the codes
// themselves.
std::optional<QString> videoCodecName(FourCC code) {
    if (code == Codec::avc1) return QStringLiteral("h264");
    if (code == Codec::hvc1) return QStringLiteral("hevc");
    if (code == Codec::mp2v) return QStringLiteral("mpeg2");
    if (code == Codec::mp4v) return QStringLiteral("mpeg4");
    return std::nullopt;
}

std::optional<QString> audioCodecName(FourCC code) {
    if (code == Codec::aac) return QStringLiteral("aac");
    if (code == Codec::alac) return QStringLiteral("alac");
    if (code == Codec::lpcm) return QStringLiteral("pcm");
    if (code == Codec::opus) return QStringLiteral("opus");
    return std::nullopt;
}

Plan plan(const SourceFacts& facts) {
    const std::int64_t width = evenDimension(facts.naturalSize.width());
    const std::int64_t height = evenDimension(facts.naturalSize.height());
    const double nominal = static_cast<double>(facts.nominalFrameRate);
    const double frameRate = nominal > 0 ? std::min(nominal, 30.0) : 30.0;  // NaN is not above 0
    const std::int64_t videoBitRate = targetVideoBitRate(width, height, frameRate);

    // A source without sound counts as acceptable, so supportsNativeAudioCopy is also true when
    // there is nothing to copy.
    const bool audioAcceptable = !facts.audioCodec || *facts.audioCodec == Codec::aac;
    const bool videoCopyable = facts.videoCodec == Codec::avc1 || facts.videoCodec == Codec::hvc1;
    // Five percent of slack over the target: for 5,500,000 a source up to about 5,775,000 still
    // passes, sparing it a re-encode that would save little.
    const auto threshold = static_cast<std::int64_t>(static_cast<double>(videoBitRate) * 1.05);
    const bool passThrough = videoCopyable && facts.estimatedSourceBitRate <= threshold && audioAcceptable;

    Plan result;
    result.targetSize = QSizeF(static_cast<double>(width), static_cast<double>(height));
    result.videoBitRate = videoBitRate;
    result.frameRate = frameRate;
    // The transform is carried along and not applied to targetSize, which stays the stored size;
    // the transcode sets it on the writer's video input.
    result.sourceTransform = facts.preferredTransform;
    result.routeTitle = passThrough ? QStringLiteral("Passthrough") : QStringLiteral("Re-encode");
    if (passThrough) result.skipReason = QStringLiteral("source already fits target");
    result.shouldSkip = passThrough;
    result.targetCQ = 21;
    result.sourceVideoCodecName = videoCodecName(facts.videoCodec);
    if (facts.audioCodec) result.sourceAudioCodecName = audioCodecName(*facts.audioCodec);
    result.supportsNativeAudioCopy = audioAcceptable;
    result.pixelAspect = facts.pixelAspect;
    return result;
}

namespace {

// Throws instead of returning 0, because the estimate would take 0 as one byte and the tiny rate
// would make the source look as if it fits.
std::int64_t fileSizeOf(const QString& input) {
    struct stat info {};
    if (::stat(QFile::encodeName(input).constData(), &info) != 0) {
        throw EngineError(EngineErrorCode::unreadableSource,
                          QStringLiteral("The file \u201c%1\u201d couldn\u2019t be read.").arg(QFileInfo(input).fileName()),
                          input + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
    }
    return static_cast<std::int64_t>(info.st_size);
}

// Looks at the first sound track only. Nothing is returned both for a missing track and for one
// without a stream description, and plan treats the two alike.
std::optional<FourCC> sourceAudioCodec(const MediaAsset& asset) {
    const std::optional<MediaTrack> audio = asset.firstTrack(MediaType::audio);
    if (!audio || audio->formatDescriptions.empty()) return std::nullopt;
    const auto& description = audio->formatDescriptions.front().audioStreamDescription;
    if (!description) return std::nullopt;
    return description->formatID;
}

}  // namespace

Plan decide(const MediaAsset& asset, const QString& input) {
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    if (!video) {
        throw withReason(VideoProcessingError(VideoProcessingErrorCode::missingInput, input + QStringLiteral(": no video track")),
                         noVideoTrackReason(input));
    }

    SourceFacts facts;
    facts.naturalSize = video->naturalSize;
    facts.pixelAspect = video->pixelAspect;
    facts.preferredTransform = video->preferredTransform;
    facts.nominalFrameRate = video->nominalFrameRate;
    facts.estimatedSourceBitRate = estimatedSourceBitRate(fileSizeOf(input), asset.duration().seconds());
    if (video->formatDescriptions.empty()) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   input + QStringLiteral(": the video track has no known format"));
    }
    facts.videoCodec = video->formatDescriptions.front().mediaSubType;
    facts.audioCodec = sourceAudioCodec(asset);
    Plan result = plan(facts);
    // AAC whose layout or rate changes mid-stream (ADTS in MPEG-TS) cannot be copied into a
    // track that declares one: it is re-encoded, and the file is not passed through.
    if (result.supportsNativeAudioCopy && facts.audioCodec && SourceSoundLayout::find(input)) {
        // This also stops the transcode from copying any sound track, since it requires this flag
        // for the first and the later ones.
        result.supportsNativeAudioCopy = false;
        result.shouldSkip = false;
        result.skipReason.reset();
        result.routeTitle = QStringLiteral("Re-encode");
    }
    // The pass-through export writes one sound track; the transcodes keep every one.
    if (result.shouldSkip && SoundTracks::all(asset).size() > 1) {
        // The copy flag stays as it is, so the re-encode can still copy sound. The skip flag, its
        // reason and the title change together so that the plan doesn't contradict itself.
        result.shouldSkip = false;
        result.skipReason.reset();
        result.routeTitle = QStringLiteral("Re-encode");
    }
    return result;
}

}  // namespace kivo::OptimizePlanner
