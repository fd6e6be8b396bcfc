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

// Only `stream`'s packets are read; the demuxer skips the data of the others.
void readOnly(AVFormatContext* format, int stream) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        format->streams[i]->discard = static_cast<int>(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

// The pictures of `stream` in stored order (the other streams are not read), up to `limit`; none
// as soon as one of them states its own presentation time when `untimedOnly`.
std::optional<std::vector<StoredPicture>> readPictures(libav::InputFile& file, const QString& path, int stream,
                                                       bool untimedOnly, std::size_t limit = SIZE_MAX) {
    AVFormatContext* format = file.get();
    readOnly(format, stream);
    OrderReader reader(format->streams[stream]->codecpar);
    std::vector<StoredPicture> pictures;
    const libav::PacketPtr packet = libav::makePacket();
    while (pictures.size() < limit) {
        const int result = av_read_frame(format, packet.get());
        if (result == AVERROR_EOF) break;
        file.check(result, "Cannot read the media file's packets", path);
        if (packet->stream_index == stream && packet->size > 0) {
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

std::optional<double> shownTimesGoBack(const QString& path) {
    libav::InputFile file = libav::InputFile::open(path);
    const int stream = libav::pictureStream(file.get());
    if (stream < 0) return std::nullopt;
    const AVStream* video = file->streams[stream];
    const std::vector<StoredPicture> pictures = *readPictures(file, path, stream, false);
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
    std::optional<std::int64_t> before;
    for (const std::size_t i : shown) {
        const StoredPicture& picture = pictures[i];
        if (picture.hidden || picture.pts == AV_NOPTS_VALUE) continue;
        if (before && picture.pts <= *before) return libav::seconds(picture.pts, video->time_base);
        before = picture.pts;
    }
    return std::nullopt;
}

}  // namespace kivo
