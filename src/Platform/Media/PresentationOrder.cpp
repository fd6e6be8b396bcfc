#include "Platform/Media/PresentationOrder.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Media/LibavStreams.h"

#include <algorithm>
#include <numeric>

namespace kivo {

namespace {

using ParserPtr = libav::Owned<AVCodecParserContext, av_parser_close>;

// One picture's packet as stored.
struct StoredPicture {
    std::int64_t pts = AV_NOPTS_VALUE;
    std::int64_t dts = AV_NOPTS_VALUE;
    int count = 0;         // picture order count (H.264, HEVC)
    bool restart = false;  // the count starts anew here, or nothing shown later comes before it
    bool hidden = false;   // decoded but not shown (before an edit list's start)
    bool counted = false;  // `count` and `restart` were read from the picture's slice headers
};

bool statesOrder(AVCodecID codec) { return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC; }

// Whether a packet carries a presentation time of its own: one the container stored, not one
// libavformat filled in from its decode time (as it does for an AVI's MPEG-4 B-frames).
bool statesTime(const AVPacket& packet) { return packet.pts != AV_NOPTS_VALUE && packet.pts != packet.dts; }

// Reads a picture's order count and whether it is a key picture from its slice headers, through
// libavcodec's parser (which keeps the counting state from one picture to the next).
class OrderReader {
public:
    explicit OrderReader(const AVCodecParameters* parameters) {
        if (!statesOrder(parameters->codec_id)) return;
        parser_.reset(av_parser_init(parameters->codec_id));
        context_.reset(avcodec_alloc_context3(nullptr));
        if (!parser_ || !context_ || avcodec_parameters_to_context(context_.get(), parameters) < 0) {
            parser_.reset();
            return;
        }
        // Each packet holds whole pictures (a demuxer's packets), so nothing is held back.
        parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }

    bool active() const { return parser_ != nullptr; }

    void read(const AVPacket& packet, StoredPicture& picture) {
        std::uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser_.get(), context_.get(), &out, &outSize, packet.data, packet.size, AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, -1);
        picture.counted = true;
        picture.count = parser_->output_picture_number;
        // An IDR (or HEVC random-access) picture, or a recovery point: where the parser cannot
        // tell, the container's key flag.
        picture.restart = parser_->key_frame > 0 || (parser_->key_frame < 0 && (packet.flags & AV_PKT_FLAG_KEY));
    }

private:
    ParserPtr parser_;
    libav::CodecContextPtr context_;
};

// The pictures' indices in the order they are shown: by picture order count within each run from
// one key picture to the next (the count starts anew at an IDR picture; open-GOP pictures before a
// random-access point come after everything stored before it), stored order among equal counts.
std::vector<std::size_t> shownByCount(const std::vector<StoredPicture>& pictures) {
    std::vector<std::size_t> order(pictures.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::size_t start = 0;
    for (std::size_t i = 1; i <= pictures.size(); ++i) {
        if (i < pictures.size() && !pictures[i].restart) continue;
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(start), order.begin() + static_cast<std::ptrdiff_t>(i),
                         [&](std::size_t a, std::size_t b) { return pictures[a].count < pictures[b].count; });
        start = i;
    }
    return order;
}

// Whether the pictures' order counts were read (an H.264 or HEVC stream the parser reads).
bool counted(const std::vector<StoredPicture>& pictures) { return !pictures.empty() && pictures.front().counted; }

bool inStoredOrder(const std::vector<std::size_t>& order) {
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k] != k) return false;
    }
    return true;
}

// The pictures of `stream` in stored order (the other streams are not read), up to `limit`; none
// as soon as one of them states its own presentation time when `untimedOnly`.
// Pictures whose decode time lies before `startAt` are passed over, and the read ends at the
// first picture whose decode time is at or after `stopAt`.
std::optional<std::vector<StoredPicture>> readPictures(libav::InputFile& file, const QString& path, int stream,
                                                       bool untimedOnly, std::size_t limit = SIZE_MAX,
                                                       std::int64_t startAt = INT64_MIN,
                                                       std::int64_t stopAt = INT64_MAX) {
    AVFormatContext* format = file.get();
    libav::readOnlyStream(format, stream);
    OrderReader reader(format->streams[stream]->codecpar);
    std::vector<StoredPicture> pictures;
    const libav::PacketPtr packet = libav::makePacket();
    while (pictures.size() < limit) {
        const int result = av_read_frame(format, packet.get());
        if (result == AVERROR_EOF) break;
        file.check(result, "Cannot read the media file's packets", path);
        const bool ours = packet->stream_index == stream;
        if (ours && packet->dts != AV_NOPTS_VALUE && packet->dts >= stopAt) break;
        if (ours && packet->size > 0 && (startAt == INT64_MIN || (packet->dts != AV_NOPTS_VALUE && packet->dts >= startAt))) {
            if (untimedOnly && statesTime(*packet)) return std::nullopt;
            StoredPicture picture;
            picture.pts = packet->pts;
            picture.dts = packet->dts;
            picture.hidden = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
            if (reader.active()) reader.read(*packet, picture);
            pictures.push_back(picture);
        }
        av_packet_unref(packet.get());
    }
    return pictures;
}

PlatformError untimed(const QString& path) {
    return PlatformError(PlatformErrorCode::exportMixedStreams,
                         QStringLiteral("\u201c%1\u201d cannot be passed through: its pictures are shown in another "
                                        "order than they are stored, and the file states neither")
                             .arg(path.section(QLatin1Char('/'), -1)),
                         path + QStringLiteral(": decode times only, pictures reordered"));
}

}  // namespace

bool PresentationOrder::decodeTimesOnly(const QString& path) {
    try {
        libav::InputFile file = libav::InputFile::open(path);
        const int stream = libav::pictureStream(file.get());
        if (stream < 0) return false;
        const AVCodecParameters* parameters = file->streams[stream]->codecpar;
        // The opening pictures: reordering shows within the first few (a file whose first picture
        // states its time ends the read there).
        const std::optional<std::vector<StoredPicture>> pictures = readPictures(file, path, stream, true, 64);
        if (!pictures || pictures->empty()) return false;
        if (parameters->video_delay > 0) return true;
        return counted(*pictures) && !inStoredOrder(shownByCount(*pictures));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return false;  // not readable here: the route that reads it reports the file
    }
}

std::optional<PresentationOrder> PresentationOrder::read(const QString& path, int stream,
                                                         const std::shared_ptr<CancellationState>& cancellation) {
    libav::InputFile file = libav::openWatched(path, cancellation);
    if (stream < 0 || stream >= static_cast<int>(file->nb_streams)) return std::nullopt;
    const AVCodecParameters* parameters = file->streams[stream]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO) return std::nullopt;
    const std::optional<std::vector<StoredPicture>> read = readPictures(file, path, stream, true);
    if (!read || read->empty()) return std::nullopt;
    const std::vector<StoredPicture>& pictures = *read;
    if (!counted(pictures)) {
        if (parameters->video_delay > 0) throw untimed(path);
        return std::nullopt;
    }
    const std::vector<std::size_t> shown = shownByCount(pictures);
    if (inStoredOrder(shown)) return std::nullopt;
    // Each packet is found again by its decode time: they must run strictly forward.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (pictures[i].dts == AV_NOPTS_VALUE || (i > 0 && pictures[i].dts <= pictures[i - 1].dts)) throw untimed(path);
    }
    PresentationOrder order;
    order.storedDts_.reserve(pictures.size());
    for (const StoredPicture& picture : pictures) order.storedDts_.push_back(picture.dts);
    // The k-th picture shown takes the k-th time: the stream's times stay where they were, only
    // the pictures move to their places.
    order.shownPts_.assign(pictures.size(), 0);
    for (std::size_t k = 0; k < shown.size(); ++k) order.shownPts_[shown[k]] = order.storedDts_[k];
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        order.delay_ = std::max(order.delay_, order.storedDts_[i] - order.shownPts_[i]);
    }
    return order;
}

bool PresentationOrder::place(AVPacket& packet) const {
    if (packet.dts == AV_NOPTS_VALUE) return false;
    const auto found = std::lower_bound(storedDts_.begin(), storedDts_.end(), packet.dts);
    if (found == storedDts_.end() || *found != packet.dts) return false;
    const std::size_t i = static_cast<std::size_t>(found - storedDts_.begin());
    packet.pts = shownPts_[i];
    packet.dts = storedDts_[i] - delay_;
    return true;
}

void DecodedPictureTimes::sent(const AVPacket& packet) {
    if (ownTimes_ || packet.size <= 0 || (packet.flags & AV_PKT_FLAG_DISCARD)) return;
    // A packet that states its own time, or one without any time: the decoder's times stand.
    if (statesTime(packet) || packet.dts == AV_NOPTS_VALUE) {
        ownTimes_ = true;
        pending_ = {};
        return;
    }
    if (packet.pts == AV_NOPTS_VALUE) untimed_ = true;
    pending_.push(packet.dts);
}

std::int64_t DecodedPictureTimes::received(AVFrame& frame) {
    if (!ownTimes_ && !pending_.empty()) {
        if (untimed_) frame.best_effort_timestamp = pending_.top();
        pending_.pop();
    }
    return frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
}

void DecodedPictureTimes::flushed() { pending_ = {}; }

namespace {

// The pictures of one stretch of a file in the order they are shown: the time of the first that
// does not run forward from the one shown before it, and the first and last times shown.
struct ShownStretch {
    std::optional<std::int64_t> goesBack;
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
};

ShownStretch shownStretch(const std::vector<StoredPicture>& pictures) {
    std::vector<std::size_t> shown;
    if (counted(pictures)) {
        shown = shownByCount(pictures);
    } else {
        // No order stated: the times themselves are the order; only a repeat shows.
        shown.resize(pictures.size());
        std::iota(shown.begin(), shown.end(), std::size_t{0});
        std::stable_sort(shown.begin(), shown.end(),
                         [&](std::size_t a, std::size_t b) { return pictures[a].pts < pictures[b].pts; });
    }
    ShownStretch stretch;
    for (const std::size_t i : shown) {
        const StoredPicture& picture = pictures[i];
        if (picture.hidden || picture.pts == AV_NOPTS_VALUE) continue;
        if (!stretch.first) stretch.first = picture.pts;
        if (stretch.last && picture.pts <= *stretch.last) {
            stretch.goesBack = picture.pts;
            return stretch;
        }
        stretch.last = picture.pts;
    }
    return stretch;
}

// Where the stretches of a long movie file start: key pictures spread evenly over its index
// (their decode times), the first stretch from the file's start. Empty when the file is not read
// in stretches (another container, too few pictures, no key pictures to start from).
std::vector<std::int64_t> stretchStarts(AVFormatContext* format, int stream, std::size_t parts) {
    AVStream* video = format->streams[stream];
    // H.264 and HEVC only: other codecs' pictures are ordered by their times over the whole file.
    if (!libav::timelineStartsAtZero(format) || !statesOrder(video->codecpar->codec_id)) return {};
    const int entries = avformat_index_get_entries_count(video);
    if (parts == 0) {
        // A stretch of at least a minute of 25 fps pictures: shorter files are read whole.
        constexpr int kPicturesPerStretch = 1500;
        parts = std::min<std::size_t>({Task::machineWidth(), 8, static_cast<std::size_t>(entries / kPicturesPerStretch)});
    }
    std::vector<std::int64_t> starts;
    for (std::size_t k = 1; k < parts; ++k) {
        for (int i = static_cast<int>(static_cast<std::int64_t>(entries) * static_cast<std::int64_t>(k) /
                                      static_cast<std::int64_t>(parts));
             i < entries; ++i) {
            const AVIndexEntry* entry = avformat_index_get_entry(video, i);
            if (!entry || !(entry->flags & AVINDEX_KEYFRAME) || (entry->flags & AVINDEX_DISCARD_FRAME)) continue;
            if (starts.empty() || entry->timestamp > starts.back()) starts.push_back(entry->timestamp);
            break;
        }
    }
    return starts;
}

}  // namespace

std::optional<double> shownTimesGoBack(const QString& path, std::size_t parts) {
    libav::InputFile file = libav::InputFile::open(path);
    const int stream = libav::pictureStream(file.get());
    if (stream < 0) return std::nullopt;
    const AVRational timeBase = file->streams[stream]->time_base;
    // A long file is read in stretches side by side, each from a key picture on, where the order
    // of what is shown starts anew: each stretch's pictures are shown in their order, one
    // stretch after the other.
    const std::vector<std::int64_t> starts = parts == 1 ? std::vector<std::int64_t>{} : stretchStarts(file.get(), stream, parts);
    std::vector<std::optional<ShownStretch>> stretches(starts.size() + 1);
    Task::concurrentForEach(stretches.size(), [&](std::size_t k) {
        const std::int64_t stopAt = k < starts.size() ? starts[k] : INT64_MAX;
        if (k == 0) {
            stretches[0] = shownStretch(*readPictures(file, path, stream, false, SIZE_MAX, INT64_MIN, stopAt));
            return;
        }
        libav::InputFile part = libav::InputFile::open(path);
        libav::readOnlyStream(part.get(), stream);
        // The seek may land on a key picture before the stretch's: the pictures up to it are passed over.
        if (av_seek_frame(part.get(), stream, starts[k - 1], AVSEEK_FLAG_BACKWARD) < 0) return;
        const std::vector<StoredPicture> pictures =
            *readPictures(part, path, stream, false, SIZE_MAX, starts[k - 1], stopAt);
        // It must start where asked, with a picture where the order starts anew; else the file
        // is read whole.
        if (pictures.empty() || pictures.front().dts != starts[k - 1] || !counted(pictures) || !pictures.front().restart) {
            return;
        }
        stretches[k] = shownStretch(pictures);
    });
    if (std::any_of(stretches.begin(), stretches.end(), [](const auto& stretch) { return !stretch.has_value(); })) {
        return shownTimesGoBack(path, 1);
    }
    std::optional<std::int64_t> before;
    for (const std::optional<ShownStretch>& stretch : stretches) {
        if (before && stretch->first && *stretch->first <= *before) return libav::seconds(*stretch->first, timeBase);
        if (stretch->goesBack) return libav::seconds(*stretch->goesBack, timeBase);
        if (stretch->last) before = stretch->last;
    }
    return std::nullopt;
}

}  // namespace kivo
