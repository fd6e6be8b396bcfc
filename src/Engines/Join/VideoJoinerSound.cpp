#include "Engines/Join/VideoJoinerSound.h"

#include "Engines/Shared/SoundTracks.h"

#include <algorithm>

namespace kivo::VideoJoiner {

namespace {

std::size_t keptIndex(const std::vector<MediaTrack>& sound) {
    const auto flagged = std::find_if(sound.begin(), sound.end(), [](const MediaTrack& t) { return t.isDefault; });
    return flagged == sound.end() ? 0 : static_cast<std::size_t>(flagged - sound.begin());
}

}  // namespace

std::optional<QString> keptSoundTrackLine(const QString& clipName, const MediaAsset& asset) {
    const std::vector<MediaTrack> sound = SoundTracks::all(asset);
    if (sound.size() < 2) return std::nullopt;
    const std::size_t kept = keptIndex(sound);
    QStringList facts;
    if (!sound[kept].languageCode.isEmpty()) facts << sound[kept].languageCode;
    facts << (sound[kept].isDefault ? QStringLiteral("default") : QStringLiteral("first"));
    return QStringLiteral("Join sound: %1 has %2 sound tracks, kept track %3 (%4)")
        .arg(clipName)
        .arg(sound.size())
        .arg(kept + 1)
        .arg(facts.join(QStringLiteral(", ")));
}

QStringList soundDispositionArguments(const std::vector<MediaTrack>& tracks) {
    if (tracks.size() < 2) return {};
    if (std::none_of(tracks.begin(), tracks.end(), [](const MediaTrack& t) { return t.isDefault; })) return {};
    QStringList arguments;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        arguments << QStringLiteral("-disposition:a:%1").arg(i)
                  << (tracks[i].isDefault ? QStringLiteral("default") : QStringLiteral("0"));
    }
    return arguments;
}

}  // namespace kivo::VideoJoiner
