/*
 * Lists an asset's sound tracks, picks and describes one, and builds the per-track ffmpeg
 * arguments that keep or mix their channels. Everything that numbers tracks starts from the same
 * filtered list, so a track's place in it is both the number in log lines (from 1) and the k in
 * ffmpeg's options (from 0). The two argument builders read each track's sample format, let the
 * shared layout code decide, and emit options only where ffmpeg's own handling would differ.
 * Nothing is kept between calls.
 */
#include "Engines/Shared/SoundTracks.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Media/AssetReader.h"

#include <QFileInfo>
#include <QStringList>

namespace kivo::SoundTracks {

// The order must stay the asset's own: the argument builders use the index in this list as
// ffmpeg's audio stream number, so sorting or dropping a track here would aim filters at the wrong
// one.
std::vector<MediaTrack> all(const MediaAsset& asset) {
    std::vector<MediaTrack> tracks;
    for (const MediaTrack& track : asset.tracks()) {
        if (track.mediaType == MediaType::audio) tracks.push_back(track);
    }
    return tracks;
}

std::optional<MediaTrack> played(const MediaAsset& asset) {
    const std::vector<MediaTrack> tracks = all(asset);
    if (tracks.empty()) return std::nullopt;
    for (const MediaTrack& track : tracks) {
        // With several default-flagged tracks the earliest wins.
        if (track.isDefault) return track;
    }
    return tracks.front();
}

// Only the first format description counts; a track without one, or whose description has no audio
// part, is reported as not AAC.
bool isAac(const MediaTrack& track) {
    if (track.formatDescriptions.empty()) return false;
    const auto& description = track.formatDescriptions.front().audioStreamDescription;
    return description && description->formatID == Codec::aac;
}

QString describe(const MediaAsset& asset, const MediaTrack& track) {
    const std::vector<MediaTrack> tracks = all(asset);
    // Tracks are matched by stream index and counted from 1, so the second of three gives "2 of
    // 3". The number stays 0 if the track is not one of this asset's.
    qsizetype number = 0;
    for (qsizetype i = 0; i < static_cast<qsizetype>(tracks.size()); ++i) {
        if (tracks[static_cast<size_t>(i)].streamIndex == track.streamIndex) number = i + 1;
    }
    QStringList traits;
    if (!track.languageCode.isEmpty()) traits << track.languageCode;
    if (track.isDefault) traits << QStringLiteral("default");
    QString text = QStringLiteral("sound track %1 of %2").arg(number).arg(tracks.size());
    if (!traits.isEmpty()) text += QStringLiteral(" (") + traits.join(QStringLiteral(", ")) + QLatin1Char(')');
    return text;
}

std::optional<QString> downmixNote(const MediaAsset& asset, const MediaTrack& track,
                                   const std::optional<SoundLayout::Written>& layout) {
    if (!layout || !layout->downmixed) return std::nullopt;
    return QFileInfo(asset.path()).fileName() + QStringLiteral(": ") + describe(asset, track) + QStringLiteral(": ") +
           layout->downmixLine();
}

FfmpegSoundLayouts ffmpegSoundLayouts(const MediaAsset& asset, std::int64_t stereoRate, const QString& chain) {
    FfmpegSoundLayouts layouts;
    // A per-track filter overrides the route's common one for that track, so the route's chain is
    // appended here or it would be lost. The layout filter goes first, and the comma between them
    // is added here.
    const auto filter = [&](size_t k, const QString& first) {
        layouts.arguments << QStringLiteral("-filter:a:%1").arg(k)
                          << (chain.isEmpty() ? first : first + QLatin1Char(',') + chain);
    };
    try {
        const std::vector<MediaTrack> tracks = all(asset);
        for (size_t k = 0; k < tracks.size(); ++k) {
            const std::shared_ptr<const SampleFormat> format = AssetReader::formatOf(asset, tracks[k]);
            // Skipping a track still advances k, so the later tracks keep their own numbers.
            if (!format) continue;
            const AVChannelLayout& source = format->parameters->ch_layout;
            const SoundLayout::Written written = SoundLayout::forAac(source);
            // The written count decides, not the source's: 12 channels downmixed to stereo count
            // as 2 and keep the route's own rate.
            if (written.channels() > 2) {
                layouts.arguments << QStringLiteral("-b:a:%1").arg(k)
                                  << SoundLayout::aacBitRateText(written.channels(), stereoRate);
            }
            if (!written.downmixed) {
                if (source.order != AV_CHANNEL_ORDER_NATIVE && source.nb_channels > 0) {
                    // ffmpeg guesses the usual layout for channels without positions (5.1 for six)
                    // and would mix that into the one named here, losing its low-frequency
                    // channel: the channels are renamed in their order instead, none mixed.
                    filter(k, QStringLiteral("channelmap=channel_layout=") + written.written);
                    layouts.arguments << QStringLiteral("-ch_layout:a:%1").arg(k) << written.written;
                } else if (source.order == AV_CHANNEL_ORDER_NATIVE && source.u.mask != written.mask) {
                    // Positions AAC writes in its own layout (5.1 with side surrounds as 5.1):
                    // ffmpeg moves each channel to its place there.
                    layouts.arguments << QStringLiteral("-ch_layout:a:%1").arg(k) << written.written;
                }
                continue;
            }
            // The pan text is built before the named layout is released, since an AVChannelLayout
            // can own allocated memory.
            AVChannelLayout named = SoundLayout::named(source);
            const std::optional<QString> pan = SoundLayout::panFilter(named, written.layout());
            av_channel_layout_uninit(&named);
            // Without a pan there is no note either, so the log reports only mixes that were
            // really asked for.
            if (!pan) continue;
            filter(k, *pan);
            if (const std::optional<QString> note = downmixNote(asset, tracks[k], written)) layouts.notes << *note;
        }
    } catch (const CancellationError&) {
        // Caught ahead of the general handler so that a cancelled task stops instead of looking
        // like an unreadable file.
        throw;
    } catch (const std::exception&) {
        // Arguments already gathered for earlier tracks are dropped too, so the caller gets all of
        // them or none.
        return {};  // the routes' own reads say what is wrong with the file
    }
    return layouts;
}

QStringList ffmpegStereoMix(const MediaAsset& asset, const QString& chain) {
    QStringList arguments;
    try {
        const std::vector<MediaTrack> tracks = all(asset);
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        for (size_t k = 0; k < tracks.size(); ++k) {
            const std::shared_ptr<const SampleFormat> format = AssetReader::formatOf(asset, tracks[k]);
            if (!format) continue;
            const AVChannelLayout& source = format->parameters->ch_layout;
            AVChannelLayout named = SoundLayout::named(source);
            // ffmpeg's own mix of channels without positions takes them for their usual layout,
            // low-frequency channel and all (six as 5.1): they are always mixed here.
            const bool ownMixHearsAll = source.order == AV_CHANNEL_ORDER_NATIVE &&
                                        !SoundLayout::mixMatrix(named, stereo).has_value();
            // A missing mix matrix for a track with native positions means ffmpeg's plain stereo
            // mix is enough, and the track gets no filter.
            const std::optional<QString> pan = ownMixHearsAll ? std::nullopt : SoundLayout::panFilter(named, stereo);
            av_channel_layout_uninit(&named);
            if (!pan) continue;
            arguments << QStringLiteral("-filter:a:%1").arg(k)
                      << (chain.isEmpty() ? *pan : *pan + QLatin1Char(',') + chain);
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return {};  // the routes' own reads say what is wrong with the file
    }
    return arguments;
}

}  // namespace kivo::SoundTracks
