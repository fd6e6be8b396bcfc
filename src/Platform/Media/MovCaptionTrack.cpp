#include "Platform/Media/MovCaptionTrack.h"

#include <QFile>

#include <cstdint>
#include <cstring>
#include <limits>

namespace kivo::MovCaptionTrack {

namespace {

// Bounds of what is read of a file: its index, the samples of one track, one sample.
constexpr std::uint64_t kMaxIndexBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxSamples = 1'000'000;
constexpr std::uint64_t kMaxSampleBytes = 64 * 1024;
// How many boxes the file's top level may hold before the index is found.
constexpr int kMaxTopLevelBoxes = 100'000;

// A range of bytes; every read is checked against it by the caller with has().
struct Bytes {
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;

    bool has(std::uint64_t offset, std::uint64_t count) const { return offset <= size && count <= size - offset; }
    std::uint32_t u32(std::uint64_t at) const {
        return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8 |
               std::uint32_t(data[at + 3]);
    }
    std::uint64_t u64(std::uint64_t at) const { return std::uint64_t(u32(at)) << 32 | u32(at + 4); }
    Bytes sub(std::uint64_t at, std::uint64_t count) const { return {data + at, count}; }
};

bool isType(const unsigned char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// A box's header read from its first bytes: its whole size (from its start) and header length.
// None when the header does not fit `available` bytes or states a size outside them.
struct BoxHeader {
    std::uint64_t size = 0;
    std::uint64_t header = 8;
};
std::optional<BoxHeader> boxHeader(const unsigned char* bytes, std::uint64_t headerBytes, std::uint64_t available) {
    if (headerBytes < 8 || available < 8) return std::nullopt;
    const Bytes b{bytes, headerBytes};
    BoxHeader box;
    box.size = b.u32(0);
    if (box.size == 1) {
        if (!b.has(8, 8) || available < 16) return std::nullopt;
        box.size = b.u64(8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = available;  // to the end of what holds it
    }
    if (box.size < box.header || box.size > available) return std::nullopt;
    return box;
}

// The body of the first child box of `parent` of type `name`; none when there is none or a child
// before it is out of bounds. Fewer than eight bytes left at the end are padding.
std::optional<Bytes> child(Bytes parent, const char* name) {
    std::uint64_t at = 0;
    while (parent.size - at >= 8) {
        const std::optional<BoxHeader> box = boxHeader(parent.data + at, parent.size - at, parent.size - at);
        if (!box) return std::nullopt;
        if (isType(parent.data + at + 4, name)) return parent.sub(at + box->header, box->size - box->header);
        at += box->size;
    }
    return std::nullopt;
}

// Every child box of `parent` of type `name`, in order (none after a child out of bounds).
std::vector<Bytes> children(Bytes parent, const char* name) {
    std::vector<Bytes> found;
    std::uint64_t at = 0;
    while (parent.size - at >= 8) {
        const std::optional<BoxHeader> box = boxHeader(parent.data + at, parent.size - at, parent.size - at);
        if (!box) break;
        if (isType(parent.data + at + 4, name)) found.push_back(parent.sub(at + box->header, box->size - box->header));
        at += box->size;
    }
    return found;
}

std::optional<Bytes> path(Bytes from, std::initializer_list<const char*> names) {
    std::optional<Bytes> at = from;
    for (const char* name : names) {
        at = child(*at, name);
        if (!at) return std::nullopt;
    }
    return at;
}

// The time scale of an "mvhd" or "mdhd" body (0 when it does not fit).
std::uint32_t timeScale(Bytes header) {
    if (!header.has(0, 4)) return 0;
    const std::uint64_t at = header.data[0] == 1 ? 20 : 12;
    return header.has(at, 4) ? header.u32(at) : 0;
}

// The track ID of a "tkhd" body (none when it does not fit).
std::optional<std::uint32_t> trackIdOf(Bytes header) {
    if (!header.has(0, 4)) return std::nullopt;
    const std::uint64_t at = header.data[0] == 1 ? 20 : 12;
    if (!header.has(at, 4)) return std::nullopt;
    return header.u32(at);
}

// A full box's entry count and where its table starts, the table checked to fit: `entry` bytes
// an entry, from `start`.
std::optional<std::uint64_t> tableCount(Bytes box, std::uint64_t countAt, std::uint64_t start, std::uint64_t entry) {
    if (!box.has(countAt, 4)) return std::nullopt;
    const std::uint64_t count = box.u32(countAt);
    if (!box.has(start, 0) || count > (box.size - start) / entry) return std::nullopt;
    return count;
}

struct Edit {
    double duration = 0;   // on the movie's timeline (seconds); negative: to the end of the media
    double mediaTime = 0;  // where it starts in the media (seconds); negative: an empty edit
};

// The track's edits; none when an edit plays the media at another rate than its own.
std::optional<std::vector<Edit>> editsOf(Bytes trak, std::uint32_t movieScale, std::uint32_t mediaScale) {
    const std::optional<Bytes> elst = path(trak, {"edts", "elst"});
    if (!elst) return std::vector<Edit>{};
    if (!elst->has(0, 4) || movieScale == 0) return std::nullopt;
    const bool wide = elst->data[0] == 1;
    const std::uint64_t entry = wide ? 20 : 12;
    const std::optional<std::uint64_t> count = tableCount(*elst, 4, 8, entry);
    if (!count) return std::nullopt;
    std::vector<Edit> edits;
    for (std::uint64_t k = 0; k < *count; ++k) {
        const std::uint64_t at = 8 + k * entry;
        const std::uint64_t duration = wide ? elst->u64(at) : elst->u32(at);
        const std::int64_t mediaTime =
            wide ? std::int64_t(elst->u64(at + 8)) : std::int64_t(std::int32_t(elst->u32(at + 4)));
        const std::uint32_t rate = elst->u32(at + (wide ? 16 : 8));
        Edit edit;
        edit.duration = duration == 0 ? -1 : double(duration) / movieScale;
        if (mediaTime < 0) {
            edit.mediaTime = -1;
            if (duration == 0) continue;  // an empty edit of no length
        } else {
            if (rate != 0x10000) return std::nullopt;
            edit.mediaTime = double(mediaTime) / mediaScale;
        }
        edits.push_back(edit);
    }
    return edits;
}

// Where each sample is stored in the file: per sample its offset and size.
struct Stored {
    std::vector<std::uint64_t> offset;
    std::vector<std::uint32_t> size;
};

std::optional<Stored> storedSamples(Bytes stbl, std::uint64_t fileSize) {
    const std::optional<Bytes> stsz = child(stbl, "stsz");
    const std::optional<Bytes> stsc = child(stbl, "stsc");
    if (!stsz || !stsc || !stsz->has(4, 8)) return std::nullopt;
    const std::uint32_t fixedSize = stsz->u32(4);
    const std::uint64_t count = stsz->u32(8);
    if (count > kMaxSamples) return std::nullopt;
    if (fixedSize == 0 && !tableCount(*stsz, 8, 12, 4)) return std::nullopt;

    std::vector<std::uint64_t> chunks;
    if (const std::optional<Bytes> stco = child(stbl, "stco")) {
        const std::optional<std::uint64_t> n = tableCount(*stco, 4, 8, 4);
        if (!n) return std::nullopt;
        for (std::uint64_t k = 0; k < *n; ++k) chunks.push_back(stco->u32(8 + 4 * k));
    } else if (const std::optional<Bytes> co64 = child(stbl, "co64")) {
        const std::optional<std::uint64_t> n = tableCount(*co64, 4, 8, 8);
        if (!n) return std::nullopt;
        for (std::uint64_t k = 0; k < *n; ++k) chunks.push_back(co64->u64(8 + 8 * k));
    } else {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> runs = tableCount(*stsc, 4, 8, 12);
    if (!runs) return std::nullopt;

    Stored stored;
    stored.offset.reserve(count);
    stored.size.reserve(count);
    for (std::uint64_t r = 0; r < *runs && stored.offset.size() < count; ++r) {
        const std::uint64_t first = stsc->u32(8 + 12 * r);
        const std::uint64_t perChunk = stsc->u32(8 + 12 * r + 4);
        const std::uint64_t next = r + 1 < *runs ? stsc->u32(8 + 12 * (r + 1)) : chunks.size() + 1;
        if (first < 1 || next <= first || next > chunks.size() + 1 || perChunk > count) return std::nullopt;
        for (std::uint64_t chunk = first; chunk < next && stored.offset.size() < count; ++chunk) {
            std::uint64_t at = chunks[chunk - 1];
            for (std::uint64_t s = 0; s < perChunk && stored.offset.size() < count; ++s) {
                const std::uint64_t i = stored.offset.size();
                const std::uint32_t size = fixedSize != 0 ? fixedSize : stsz->u32(12 + 4 * i);
                if (size > kMaxSampleBytes || at > fileSize || size > fileSize - at) return std::nullopt;
                stored.offset.push_back(at);
                stored.size.push_back(size);
                at += size;
            }
        }
    }
    if (stored.offset.size() != count) return std::nullopt;
    return stored;
}

// Per sample its decode time and length in the media's ticks.
std::optional<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> sampleTimes(Bytes stbl, std::uint64_t count) {
    const std::optional<Bytes> stts = child(stbl, "stts");
    if (!stts) return std::nullopt;
    const std::optional<std::uint64_t> runs = tableCount(*stts, 4, 8, 8);
    if (!runs) return std::nullopt;
    std::vector<std::int64_t> at, length;
    at.reserve(count);
    length.reserve(count);
    std::int64_t t = 0;
    for (std::uint64_t r = 0; r < *runs && at.size() < count; ++r) {
        const std::uint64_t samples = stts->u32(8 + 8 * r);
        const std::int64_t delta = stts->u32(8 + 8 * r + 4);
        for (std::uint64_t s = 0; s < samples && at.size() < count; ++s) {
            at.push_back(t);
            length.push_back(delta);
            t += delta;  // at most 2^20 samples of 2^32 ticks: no overflow
        }
    }
    if (at.size() != count) return std::nullopt;
    return std::make_pair(std::move(at), std::move(length));
}

// A sample's byte pairs, from its "cdat" (first field) and "cdt2" (second field) boxes; a box out
// of bounds ends the sample.
QByteArray pairsOf(const QByteArray& sample, bool& secondField) {
    QByteArray pairs;
    const Bytes bytes{reinterpret_cast<const unsigned char*>(sample.constData()), std::uint64_t(sample.size())};
    std::uint64_t at = 0;
    while (bytes.size - at >= 8) {
        const std::uint64_t size = bytes.u32(at);
        if (size < 8 || size > bytes.size - at) break;
        const bool first = isType(bytes.data + at + 4, "cdat");
        const bool second = isType(bytes.data + at + 4, "cdt2");
        for (std::uint64_t p = at + 8; (first || second) && p + 2 <= at + size; p += 2) {
            pairs.append(char(first ? 0xFC : 0xFD));
            pairs.append(char(bytes.data[p]));
            pairs.append(char(bytes.data[p + 1]));
        }
        secondField = secondField || (second && size > 8);
        at += size;
    }
    return pairs;
}

// The file's index: the body of its one top-level "moov" box. None for a fragmented file, an
// index larger than the bound, or a top level out of bounds.
std::optional<QByteArray> readIndex(QFile& file) {
    const std::uint64_t fileSize = std::uint64_t(file.size());
    std::optional<QByteArray> index;
    std::uint64_t at = 0;
    for (int boxes = 0; fileSize - at >= 8; ++boxes) {
        if (boxes >= kMaxTopLevelBoxes || !file.seek(qint64(at))) return std::nullopt;
        const QByteArray head = file.read(16);
        const auto* bytes = reinterpret_cast<const unsigned char*>(head.constData());
        const std::optional<BoxHeader> box = boxHeader(bytes, std::uint64_t(head.size()), fileSize - at);
        if (!box) return std::nullopt;
        if (isType(bytes + 4, "moof") || isType(bytes + 4, "mvex")) return std::nullopt;
        if (isType(bytes + 4, "moov")) {
            const std::uint64_t body = box->size - box->header;
            if (index || body > kMaxIndexBytes || !file.seek(qint64(at + box->header))) return std::nullopt;
            index = file.read(qint64(body));
            if (std::uint64_t(index->size()) != body) return std::nullopt;
            if (child(Bytes{reinterpret_cast<const unsigned char*>(index->constData()), body}, "mvex")) return std::nullopt;
        }
        at += box->size;
    }
    return index;
}

}  // namespace

std::optional<Track> read(const QString& filePath, int trackId) {
    QFile file(filePath);
    if (trackId < 0 || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    const std::uint64_t fileSize = std::uint64_t(file.size());
    const std::optional<QByteArray> index = readIndex(file);
    if (!index) return std::nullopt;
    const Bytes moov{reinterpret_cast<const unsigned char*>(index->constData()), std::uint64_t(index->size())};
    const std::optional<Bytes> mvhd = child(moov, "mvhd");
    if (!mvhd) return std::nullopt;
    const std::uint32_t movieScale = timeScale(*mvhd);

    for (const Bytes& trak : children(moov, "trak")) {
        const std::optional<Bytes> tkhd = child(trak, "tkhd");
        if (!tkhd || trackIdOf(*tkhd) != std::uint32_t(trackId)) continue;
        const std::optional<Bytes> mdhd = path(trak, {"mdia", "mdhd"});
        const std::optional<Bytes> stbl = path(trak, {"mdia", "minf", "stbl"});
        if (!mdhd || !stbl) return std::nullopt;
        const std::uint32_t mediaScale = timeScale(*mdhd);
        const std::optional<Bytes> stsd = child(*stbl, "stsd");
        if (mediaScale == 0 || !stsd || !stsd->has(8, 8) || stsd->u32(4) < 1 || !isType(stsd->data + 12, "c608")) {
            return std::nullopt;
        }
        const std::optional<std::vector<Edit>> edits = editsOf(trak, movieScale, mediaScale);
        const std::optional<Stored> stored = storedSamples(*stbl, fileSize);
        if (!edits || !stored) return std::nullopt;
        const auto times = sampleTimes(*stbl, stored->offset.size());
        if (!times) return std::nullopt;
        const std::vector<std::int64_t>& decode = times->first;
        const std::vector<std::int64_t>& lengths = times->second;

        // Each sample's bytes, read once.
        std::vector<QByteArray> pairs(decode.size());
        Track track;
        for (std::size_t i = 0; i < decode.size(); ++i) {
            if (!file.seek(qint64(stored->offset[i]))) return std::nullopt;
            const QByteArray sample = file.read(stored->size[i]);
            if (sample.size() != qint64(stored->size[i])) return std::nullopt;
            pairs[i] = pairsOf(sample, track.secondField);
        }

        const double mediaEnd =
            decode.empty() ? 0 : double(decode.back() + lengths.back()) / mediaScale;
        // No edit list: the media as it is, from the timeline's start.
        const std::vector<Edit> played = edits->empty() ? std::vector<Edit>{{mediaEnd, 0}} : *edits;
        // The last edit that plays media: a sample of no length at its end is the track's last.
        std::size_t lastPlaying = 0;
        for (std::size_t e = 0; e < played.size(); ++e) {
            if (played[e].mediaTime >= 0) lastPlaying = e;
        }
        double shown = 0;  // where the next edit starts on the movie's timeline
        for (std::size_t e = 0; e < played.size(); ++e) {
            const Edit& edit = played[e];
            if (edit.mediaTime < 0) {
                shown += std::max(edit.duration, 0.0);
                continue;
            }
            const double from = edit.mediaTime;
            const double to = edit.duration < 0 ? std::max(mediaEnd, from) : from + edit.duration;
            for (std::size_t i = 0; i < decode.size(); ++i) {
                const double start = double(decode[i]) / mediaScale;
                const double end = double(decode[i] + lengths[i]) / mediaScale;
                // A sample the edit reaches; one of no length at the very end of the last edit
                // is the track's last (a clear stored there).
                const bool reached = lengths[i] > 0 ? end > from && start < to
                                                    : start >= from && (start < to || (start == to && e == lastPlaying));
                if (!reached) continue;
                const double in = std::max(start, from);
                track.samples.push_back({shown + in - from, std::max(std::min(end, to) - in, 0.0), pairs[i]});
            }
            shown += to - from;
        }
        track.end = shown;
        return track;
    }
    return std::nullopt;
}

}  // namespace kivo::MovCaptionTrack
