#include "Engines/Join/VideoJoinerSound.h"

#include "Engines/Shared/SoundTracks.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace kivo::VideoJoiner {

namespace {

// A language a track is matched by: a stored tag other than "und" (undetermined).
bool hasLanguage(const MediaTrack& track) {
    return !track.languageCode.isEmpty() && track.languageCode.compare(QLatin1String("und"), Qt::CaseInsensitive) != 0;
}

// ISO 639-2 gives twenty languages two codes, a bibliographic (B) and a terminology (T) form,
// and muxers differ in which they write (a MOV's "fre" beside another tool's "fra"): a track is
// matched by its language, whichever form its clip states. Pairs of B and T form, in lower case.
constexpr std::pair<const char*, const char*> kTwoFormLanguages[] = {
    {"alb", "sqi"}, {"arm", "hye"}, {"baq", "eus"}, {"bur", "mya"}, {"chi", "zho"}, {"cze", "ces"}, {"dut", "nld"},
    {"fre", "fra"}, {"geo", "kat"}, {"ger", "deu"}, {"gre", "ell"}, {"ice", "isl"}, {"mac", "mkd"}, {"mao", "mri"},
    {"may", "msa"}, {"per", "fas"}, {"rum", "ron"}, {"slo", "slk"}, {"tib", "bod"}, {"wel", "cym"},
};

// The code a language is compared by: its B form where it has two, else the code in lower case.
QString comparedLanguage(const QString& code) {
    const QString lower = code.toLower();
    for (const auto& [bibliographic, terminology] : kTwoFormLanguages) {
        if (lower == QLatin1String(terminology)) return QString::fromLatin1(bibliographic);
    }
    return lower;
}

bool sameLanguage(const MediaTrack& a, const MediaTrack& b) {
    return comparedLanguage(a.languageCode) == comparedLanguage(b.languageCode);
}

// "deu, default", "eng", "" for a track with neither.
QString traits(const MediaTrack& track) {
    QStringList facts;
    if (!track.languageCode.isEmpty()) facts << track.languageCode;
    if (track.isDefault) facts << QStringLiteral("default");
    return facts.join(QStringLiteral(", "));
}

QString withTraits(const QString& text, const MediaTrack& track) {
    const QString facts = traits(track);
    return facts.isEmpty() ? text : text + QStringLiteral(" (") + facts + QLatin1Char(')');
}

// The joined track a further track of a clip goes to; none when no free track takes it.
std::optional<std::size_t> placeFor(const MediaTrack& track, const std::vector<MediaTrack>& joined,
                                    const std::vector<bool>& taken) {
    if (hasLanguage(track)) {
        for (std::size_t k = 0; k < joined.size(); ++k) {
            if (!taken[k] && hasLanguage(joined[k]) && sameLanguage(joined[k], track)) return k;
        }
    }
    // By order: the next free track, one of another language only for a track without one.
    for (std::size_t k = 0; k < joined.size(); ++k) {
        if (!taken[k] && (!hasLanguage(track) || !hasLanguage(joined[k]))) return k;
    }
    return std::nullopt;
}

}  // namespace

std::size_t playedSoundTrack(const std::vector<MediaTrack>& tracks) {
    const auto flagged = std::find_if(tracks.begin(), tracks.end(), [](const MediaTrack& t) { return t.isDefault; });
    return flagged == tracks.end() ? 0 : static_cast<std::size_t>(flagged - tracks.begin());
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

QStringList soundLanguageArguments(const std::vector<MediaTrack>& tracks) {
    if (tracks.size() < 2) return {};
    QStringList arguments;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].languageCode.isEmpty()) continue;
        arguments << QStringLiteral("-metadata:s:a:%1").arg(i) << QStringLiteral("language=") + tracks[i].languageCode;
    }
    return arguments;
}

bool SoundTrackPlan::inPlace(std::size_t clip) const {
    if (tracks.size() < 2) return true;
    if (clip >= sources.size()) return false;
    const std::vector<std::optional<std::size_t>>& placed = sources[clip];
    for (std::size_t k = 0; k < placed.size(); ++k) {
        if (placed[k] != k) return false;
    }
    return placed.size() == tracks.size();
}

SoundTrackPlan soundTrackPlan(const std::vector<std::vector<MediaTrack>>& clipTracks) {
    SoundTrackPlan plan;
    std::size_t most = 0;
    const std::vector<MediaTrack>* richest = nullptr;
    for (const std::vector<MediaTrack>& tracks : clipTracks) {
        if (tracks.size() > most) {
            most = tracks.size();
            richest = &tracks;
        }
    }
    if (richest) {
        plan.tracks = *richest;
        plan.played = playedSoundTrack(*richest);
        const bool flagged = std::any_of(richest->begin(), richest->end(), [](const MediaTrack& t) { return t.isDefault; });
        for (std::size_t k = 0; k < plan.tracks.size(); ++k) plan.tracks[k].isDefault = flagged && k == plan.played;
    }
    for (const std::vector<MediaTrack>& tracks : clipTracks) {
        std::vector<std::optional<std::size_t>> placed(plan.tracks.size());
        if (!tracks.empty()) {
            const std::size_t played = playedSoundTrack(tracks);
            std::vector<bool> taken(plan.tracks.size(), false);
            placed[plan.played] = played;
            taken[plan.played] = true;
            for (std::size_t s = 0; s < tracks.size(); ++s) {
                if (s == played) continue;
                std::optional<std::size_t> k = placeFor(tracks[s], plan.tracks, taken);
                if (!k) {
                    // A track no joined track takes: a new one, silent under the other clips.
                    MediaTrack added = tracks[s];
                    added.isDefault = false;
                    plan.tracks.push_back(added);
                    taken.push_back(false);
                    placed.emplace_back();
                    for (std::vector<std::optional<std::size_t>>& earlier : plan.sources) earlier.emplace_back();
                    k = plan.tracks.size() - 1;
                }
                placed[*k] = s;
                taken[*k] = true;
            }
        }
        plan.sources.push_back(std::move(placed));
    }
    return plan;
}

QString soundPlacementLine(const QString& clipName, const SoundTrackPlan& plan, std::size_t clip,
                           const std::vector<MediaTrack>& tracks) {
    const auto joinedTrack = [&](std::size_t k) {
        return withTraits(QStringLiteral("track %1").arg(k + 1), plan.tracks[k]);
    };
    if (tracks.empty() || clip >= plan.sources.size() || plan.tracks.empty()) {
        return QStringLiteral("Join sound: %1 has no sound track, silence on every track").arg(clipName);
    }
    const std::vector<std::optional<std::size_t>>& placed = plan.sources[clip];
    const std::size_t played = placed[plan.played].value_or(0);
    QStringList parts;
    parts << QStringLiteral("Join sound: %1 plays its %2 on %3")
                 .arg(clipName,
                      withTraits(QStringLiteral("track %1 of %2").arg(played + 1).arg(tracks.size()), tracks[played]),
                      joinedTrack(plan.played));
    for (std::size_t k = 0; k < placed.size(); ++k) {
        if (k == plan.played) continue;
        if (const std::optional<std::size_t> s = placed[k]) {
            parts << withTraits(QStringLiteral("its track %1").arg(*s + 1), tracks[*s]) + QStringLiteral(" on ") +
                         joinedTrack(k);
        } else {
            parts << QStringLiteral("silence on ") + joinedTrack(k);
        }
    }
    return parts.join(QStringLiteral("; "));
}

}  // namespace kivo::VideoJoiner

namespace kivo::VideoJoiner {

namespace {

// Where the next packet plays when `placement`'s packets are written back to back, and how far
// each clip's first written packet is from where it belongs.
PacketPlacement measured(const std::vector<CopiedSoundPackets>& clips,
                         std::vector<std::pair<std::size_t, std::size_t>> kept) {
    PacketPlacement placement;
    std::optional<double> playing;
    for (std::size_t c = 0; c < clips.size() && c < kept.size(); ++c) {
        const CopiedSoundPackets& clip = clips[c];
        const auto [first, end] = kept[c];
        if (first >= end) continue;
        if (!playing) playing = clip.at[first];
        const double off = *playing - clip.at[first];
        if (std::abs(off) > std::abs(placement.worst)) placement.worst = off;
        for (std::size_t i = first; i < end; ++i) *playing += clip.length[i];
    }
    placement.kept = std::move(kept);
    return placement;
}

}  // namespace

PacketPlacement everyPacket(const std::vector<CopiedSoundPackets>& clips) {
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    for (const CopiedSoundPackets& clip : clips) kept.emplace_back(0, std::min(clip.at.size(), clip.length.size()));
    return measured(clips, std::move(kept));
}

PacketPlacement placedPackets(const std::vector<CopiedSoundPackets>& clips, const std::vector<double>& pictures) {
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    std::optional<double> playing;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const CopiedSoundPackets& clip = clips[c];
        const std::size_t count = std::min(clip.at.size(), clip.length.size());
        std::size_t i = 0;
        if (playing) {
            while (i < count && clip.at[i] < *playing - clip.length[i] / 2) ++i;
        }
        const std::size_t first = i;
        if (i < count && !playing) playing = clip.at[i];
        const std::optional<double> next = c + 1 < pictures.size() ? std::optional<double>(pictures[c + 1]) : std::nullopt;
        // The last clip's sound covers its picture to its end (the copy ends with the picture).
        const bool last = c + 1 == clips.size();
        while (i < count && (!next || (last ? *playing < *next : *playing + clip.length[i] / 2 <= *next))) {
            *playing += clip.length[i];
            ++i;
        }
        kept.emplace_back(first, i);
    }
    return measured(clips, std::move(kept));
}

}  // namespace kivo::VideoJoiner
