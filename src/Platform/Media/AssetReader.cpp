/*
 * Reads tracks of a media file as a pull stream of samples, either decoded into pictures or as the
 * packets stored in the file. Outputs and the time range are set up first, startReading() then
 * opens them all, and the caller asks each output for samples until it gets none. Every output
 * demuxes the file through its own context, so one can run ahead of another without buffering. An
 * empty result alone does not tell the end from a failure or a cancellation: outputs report the
 * first two to the reader, whose status and error are kept under its mutex. The cancellation state
 * is shared by the reader, the demuxers and the surrounding task.
 */
#include "Platform/Media/AssetReader.h"

#include "Platform/Media/LibavInput.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/PresentationOrder.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <thread>

namespace kivo {

namespace {

// One demuxing context reading the packets of one stream (the others are discarded).
class StreamDemuxer {
public:
    void open(const QString& path, int streamIndex, const std::shared_ptr<CancellationState>& cancellation,
              const std::optional<MediaTimeRange>& range) {
        input_ = std::make_unique<libav::InputFile>(libav::InputFile::open(path));
        input_->watch(cancellation);
        AVFormatContext* context = input_->get();
        // The index comes from an earlier look at the file, so it is checked against the context
        // just opened before it is used to index the streams.
        if (streamIndex < 0 || streamIndex >= static_cast<int>(context->nb_streams)) {
            throw LibavError(AVERROR_STREAM_NOT_FOUND, QStringLiteral("Reading track"));
        }
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (static_cast<int>(i) != streamIndex) context->streams[i]->discard = AVDISCARD_ALL;
        }
        stream_ = context->streams[streamIndex];
        // A window from the file's start (a transport stream's is 1.4 s or later) reads from the
        // start: a seek there may land past the stream's first key frame.
        const MediaTime fileStart = context->start_time != AV_NOPTS_VALUE && context->start_time > 0
                                        ? MediaTime(context->start_time, AV_TIME_BASE)
                                        : MediaTime::zero();
        if (range && range->start.isNumeric() && range->start > fileStart) {
            // The seek works in ticks of the stream's time base: with a base of 1/90000, a start
            // of 2 s is tick 180000. The nested open() gets no range, so it skips this branch and
            // cannot recurse again; it also sets stream_ anew, as the old pointer belonged to the
            // closed context.
            const std::int64_t target = streamTimeFromMedia(range->start, stream_->time_base);
            // A failed seek reads from the start, the file opened anew (a failed seek may leave
            // the demuxer anywhere); the range filter still applies. The pictures from the key
            // frame before the window's start are decoded and dropped.
            if (libav::seekToKeyFrame(context, streamIndex, target) < 0) open(path, streamIndex, cancellation, std::nullopt);
        }
    }

    AVStream* stream() const { return stream_; }
    const libav::InputFile& input() const { return *input_; }

    // The next packet of the stream; false at the end of the file. A file whose index lists
    // packets of the stream past its end (before the end of `range`) has lost its data there: that
    // read fails as any other failed read does.
    bool read(AVPacket* packet, const std::optional<MediaTimeRange>& range) {
        // On true the packet holds a reference the caller must move away or release before the
        // next read.
        for (;;) {
            const int result = av_read_frame(input_->get(), packet);
            if (result == AVERROR_EOF) {
                const auto stops = libav::indexedDataEnd(input_->get(), stream_->index, 0.0);
                // A missing or open-ended range needs all the data. Otherwise only a stop before
                // the range's end matters: for a window from 2 s to 5 s, data stopping at 4.2 s is
                // an error, while data stopping at 6 s is an ordinary end.
                const bool needed = stops && (!range || !range->start.isNumeric() || !range->duration.isNumeric() ||
                                              MediaTime::fromSeconds(*stops) < range->end());
                if (needed) {
                    const QByteArray context =
                        QStringLiteral("Reading media data: the data stops at %1 s").arg(*stops, 0, 'f', 1).toUtf8();
                    input_->check(AVERROR_INVALIDDATA, context.constData());
                }
                return false;
            }
            input_->check(result, "Reading media data");
            if (packet->stream_index == stream_->index) return true;
            av_packet_unref(packet);
        }
    }

private:
    std::unique_ptr<libav::InputFile> input_;
    // Owned by the context inside input_, so it is valid only until open() replaces that.
    AVStream* stream_ = nullptr;
};

// The range's end is exclusive: for 2 s to 5 s, a sample at exactly 5 s is already after it. An
// unknown time or an open-ended range never counts as after, so reading goes on.
bool startsAfterRange(const MediaTime& pts, const std::optional<MediaTimeRange>& range) {
    if (!range || !range->duration.isNumeric() || !pts.isNumeric()) return false;
    return pts >= range->end();
}

// A sample that overlaps the start is kept. With a start of 2 s, one at 1.96 s lasting 0.04 s ends
// at 2.00 s and is dropped, while one at 1.98 s ends at 2.02 s and stays. Without a duration only
// the start time can decide.
bool endsBeforeRange(const MediaTime& pts, const MediaTime& duration, const std::optional<MediaTimeRange>& range) {
    if (!range || !range->start.isNumeric() || !pts.isNumeric()) return false;
    if (duration.isNumeric() && duration > MediaTime::zero()) return pts + duration <= range->start;
    return pts < range->start;
}

// The colour filter's chain for pictures like `frame`. zimg converts 4:2:0 pictures of even
// sides only: one of an odd side is converted in 4:4:4 (and then handed out as BGRA).
std::string colourChain(QString chain, const AVFrame* frame) {
    while (chain.endsWith(QLatin1Char(','))) chain.chop(1);
    // For a 1921x1080 yuv420p picture, "X,format=yuv420p" becomes
    // "format=yuv444p,X,format=yuv444p". RGB pictures and those with full chroma already get only
    // the changed ending, as there is no chroma to spread.
    if (frame->width % 2 == 0 && frame->height % 2 == 0) return chain.toStdString();
    const QString planar = QStringLiteral("format=yuv420p");
    if (chain.endsWith(planar)) chain = chain.left(chain.size() - planar.size()) + QStringLiteral("format=yuv444p");
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB) || (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0)) {
        return chain.toStdString();
    }
    // Its chroma spread first, in its own range (a JPEG-style picture stays full range).
    const bool jpeg = QLatin1String(desc->name).startsWith(QLatin1String("yuvj"));
    return ((jpeg ? QStringLiteral("format=yuvj444p,") : QStringLiteral("format=yuv444p,")) + chain).toStdString();
}

// Feeds packets to the decoder only as far as needed to get the next picture. Once done_ is set,
// by the end, a failure or a cancellation, neither the decoder nor the demuxer is touched again.
class DecodingOutput final : public AssetReader::TrackOutput {
public:
    DecodingOutput(AssetReader& reader, MediaTrack track, AssetReader::PixelFormat format)
        : TrackOutput(std::move(track)), reader_(reader), pixelFormat_(format) {}

    bool decodes() const override { return true; }

    void open() override {
        demuxer_.open(reader_.asset().path(), track_.streamIndex, reader_.cancellation(), reader_.timeRange());
        const AVCodecParameters* parameters = demuxer_.stream()->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
        if (!decoder) throw LibavError(AVERROR_DECODER_NOT_FOUND, QStringLiteral("Opening the video decoder"));
        codec_.reset(avcodec_alloc_context3(decoder));
        if (!codec_) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_alloc_context3"));
        libav::check(avcodec_parameters_to_context(codec_.get(), parameters), "Opening the video decoder");
        // Lets the decoder interpret packet timestamps, which are in the stream's ticks. This and
        // the thread settings must be in place before avcodec_open2().
        codec_->pkt_timebase = demuxer_.stream()->time_base;
        codec_->thread_count = 0;  // as many as the machine has
        codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        libav::check(avcodec_open2(codec_.get(), decoder, nullptr), "Opening the video decoder");
        frame_ = libav::makeFrame();
        packet_ = libav::makePacket();
    }

    std::optional<MediaSample> nextSample() override {
        if (done_) return std::nullopt;
        if (reader_.isCancelled()) return stop();
        try {
            for (;;) {
                // Finished pictures are taken before more input is sent. One packet need not yield
                // one picture: the decoder may hold several back for reordering or threading, and
                // EAGAIN only means that it wants another packet.
                const int received = avcodec_receive_frame(codec_.get(), frame_.get());
                if (received == 0) {
                    // Must come before takeFrame(), which reads the frame's timestamp and may then
                    // empty the frame.
                    times_.received(*frame_);
                    MediaSample sample = takeFrame();
                    // Ends the output without draining the decoder: pictures come out in display
                    // order, so the ones still inside are later yet.
                    if (startsAfterRange(sample.presentationTime, reader_.timeRange())) return finish();
                    if (endsBeforeRange(sample.presentationTime, sample.duration, reader_.timeRange())) continue;
                    return sample;
                }
                if (received == AVERROR_EOF) return finish();
                if (received != AVERROR(EAGAIN)) libav::check(received, "Decoding video");
                const bool more = demuxer_.read(packet_.get(), reader_.timeRange());
                if (more) times_.sent(*packet_);
                // A null packet at the end of the file starts draining: the next receives return
                // the pictures still held back, then AVERROR_EOF. EAGAIN no longer occurs after
                // that, so the demuxer is not read past its end.
                const int sent = avcodec_send_packet(codec_.get(), more ? packet_.get() : nullptr);
                // The decoder keeps its own reference to the data, so the packet can be cleared
                // for the next read whether or not the send succeeded.
                av_packet_unref(packet_.get());
                // Damaged data ends the reading as any other error does, whichever call the
                // decoder reports it from (on frame threads a later one than on a single thread),
                // so a clip's damage never passes on a machine with fewer cores.
                if (sent < 0) libav::check(sent, "Decoding video");
            }
        } catch (const CancellationError&) {
            return stop();
        } catch (...) {
            // An error that surfaces once reading is cancelled is taken as part of the
            // cancellation and not reported as a failure.
            if (reader_.isCancelled()) return stop();
            done_ = true;
            reader_.reportFailure(std::current_exception());
            return std::nullopt;
        }
    }

private:
    // Unlike finish(), reports nothing, so a cancelled output never counts towards the completed
    // status.
    std::optional<MediaSample> stop() {
        done_ = true;
        return std::nullopt;
    }
    std::optional<MediaSample> finish() {
        done_ = true;
        reader_.reportFinished();
        return std::nullopt;
    }

    // Times and the key flag are copied from the decoded frame first, since the colour filter
    // replaces the frame's contents below.
    MediaSample takeFrame() {
        const AVRational base = demuxer_.stream()->time_base;
        MediaSample sample;
        sample.presentationTime = mediaTimeFromStream(frame_->best_effort_timestamp, base);
        // An unknown length leaves the duration unset, and endsBeforeRange() then judges by the
        // start time alone.
        if (frame_->pkt_duration > 0) sample.duration = mediaTimeFromStream(frame_->pkt_duration, base);
        sample.isKeyFrame = frame_->key_frame != 0;
        if (!colourFilter.isEmpty()) {
            // Converted to the output's colour as decoded: a limited-range 4:2:0 picture in the
            // output's matrix, which the round trip below and in the encoder keeps.
            if (!colour_ || !colour_->accepts(frame_.get())) {
                colour_ = std::make_unique<libav::PictureFilter>(frame_.get(), demuxer_.stream()->time_base,
                                                                 colourChain(colourFilter, frame_.get()));
            }
            // The decoded picture is released before the move, because av_frame_move_ref()
            // overwrites its destination without freeing what that holds.
            libav::FramePtr converted = colour_->run(frame_.get());
            av_frame_unref(frame_.get());
            av_frame_move_ref(frame_.get(), converted.get());
        }

        // The planar format is a preference: a picture that PlanarFrame cannot hold still comes
        // out as BGRA. Consumers must therefore check which of the two buffers a sample carries.
        if (pixelFormat_ == AssetReader::PixelFormat::planarWhenPossible && PlanarFrame::canHold(frame_.get())) {
            sample.planarBuffer = PlanarFrame::takeFrom(frame_.get());
            return sample;
        }
        // Read with the matrix of the colour the output holds, the one the encoder writes them
        // back with: a picture the output shows alike keeps its values (the output states the
        // source's colour, or none as the source), any other was converted to the output's
        // matrix, range and primaries (colourFilter) first.
        Frame picture(frame_->width, frame_->height);
        convertToBGRA(frame_.get(), picture, rgbColour, scaler_, planar_);
        av_frame_unref(frame_.get());
        sample.imageBuffer = std::move(picture);
        return sample;
    }

private:
    // Stays valid because the reader owns its outputs.
    AssetReader& reader_;
    StreamDemuxer demuxer_;
    libav::CodecContextPtr codec_;
    libav::FramePtr frame_;
    libav::PacketPtr packet_;
    libav::SwsPtr scaler_;
    cv::Mat planar_;
    std::unique_ptr<libav::PictureFilter> colour_;
    DecodedPictureTimes times_;
    AssetReader::PixelFormat pixelFormat_;
    bool done_ = false;
};

// Hands out packets without decoding them, in the order the file stores them, which can differ
// from display order. Ends and failures reach the reader as they do from the decoding output.
class PassthroughOutput final : public AssetReader::TrackOutput {
public:
    PassthroughOutput(AssetReader& reader, MediaTrack track) : TrackOutput(std::move(track)), reader_(reader) {}

    bool decodes() const override { return false; }

    void open() override {
        demuxer_.open(reader_.asset().path(), track_.streamIndex, reader_.cancellation(), reader_.timeRange());
        // Made once here and shared by all samples of the track.
        format_ = SampleFormat::make(demuxer_.stream()->codecpar, demuxer_.stream()->time_base);
        packet_ = libav::makePacket();
    }

    std::optional<MediaSample> nextSample() override {
        if (done_) return std::nullopt;
        if (reader_.isCancelled()) {
            done_ = true;
            return std::nullopt;
        }
        try {
            for (;;) {
                if (!demuxer_.read(packet_.get(), reader_.timeRange())) {
                    done_ = true;
                    reader_.reportFinished();
                    return std::nullopt;
                }
                const AVRational base = demuxer_.stream()->time_base;
                MediaSample sample;
                sample.presentationTime = mediaTimeFromStream(packet_->pts, base);
                sample.decodeTime = mediaTimeFromStream(packet_->dts, base);
                if (packet_->duration > 0) sample.duration = mediaTimeFromStream(packet_->duration, base);
                sample.isKeyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
                // A packet without a presentation time uses its decode time, so the range checks
                // below have something to compare.
                if (!sample.presentationTime.isNumeric()) sample.presentationTime = sample.decodeTime;
                if (startsAfterRange(sample.presentationTime, reader_.timeRange())) {
                    av_packet_unref(packet_.get());
                    done_ = true;
                    reader_.reportFinished();
                    return std::nullopt;
                }
                if (endsBeforeRange(sample.presentationTime, sample.duration, reader_.timeRange())) {
                    av_packet_unref(packet_.get());
                    continue;
                }
                libav::PacketPtr owned = libav::makePacket();
                // Moves the data without copying and leaves packet_ blank for the next read. The
                // sample's shared pointer then owns the packet, so it outlives later reads and
                // this output.
                av_packet_move_ref(owned.get(), packet_.get());
                sample.packet = std::shared_ptr<const AVPacket>(owned.release(), libav::releaseConstPacket);
                sample.format = format_;
                return sample;
            }
        } catch (...) {
            // Set before reporting, so a later call returns nothing instead of reading on after
            // the error.
            done_ = true;
            if (!reader_.isCancelled()) reader_.reportFailure(std::current_exception());
            return std::nullopt;
        }
    }

private:
    AssetReader& reader_;
    StreamDemuxer demuxer_;
    std::shared_ptr<const SampleFormat> format_;
    libav::PacketPtr packet_;
    bool done_ = false;
};

// The media type must match along with the stream index, so a track taken from another file is
// refused when its index is missing here or names a stream of another kind.
bool belongsTo(const MediaAsset& asset, const MediaTrack& track) {
    for (const MediaTrack& t : asset.tracks()) {
        if (t.streamIndex == track.streamIndex) return t.mediaType == track.mediaType;
    }
    return false;
}

}  // namespace

// Opens the file just for this call and needs no reader that has started.
std::shared_ptr<const SampleFormat> AssetReader::formatOf(const MediaAsset& asset, const MediaTrack& track) {
    libav::InputFile input = libav::InputFile::open(asset.path());
    if (track.streamIndex < 0 || track.streamIndex >= static_cast<int>(input->nb_streams)) {
        throw LibavError(AVERROR_STREAM_NOT_FOUND, QStringLiteral("Reading track"));
    }
    const AVStream* stream = input->streams[track.streamIndex];
    return SampleFormat::make(stream->codecpar, stream->time_base);
}

// Loaded here because the checks for adding an output look through the asset's tracks.
AssetReader::AssetReader(MediaAsset asset) : asset_(std::move(asset)) { asset_.load(); }

AssetReader::~AssetReader() {
    // The task's hook goes first; cancelling then stops whatever still watches the shared state.
    taskRegistration_.reset();
    cancellation_->cancel();
}

bool AssetReader::canAddDecodingOutput(const MediaTrack& track) const {
    std::lock_guard lock(mutex_);
    // Outputs can be added only before reading starts, since startReading() opens them all once.
    return status_ == Status::unknown && track.mediaType == MediaType::video && track.hasFormatDescription() &&
           belongsTo(asset_, track);
}

bool AssetReader::canAddPassthroughOutput(const MediaTrack& track) const {
    std::lock_guard lock(mutex_);
    return status_ == Status::unknown && track.hasFormatDescription() && belongsTo(asset_, track);
}

// Returns null for a track that cannot be added. The reader keeps ownership, and the pointer stays
// valid as more outputs are added because each is allocated separately. The check takes mutex_
// itself, so it must not be called with the lock held.
AssetReader::TrackOutput* AssetReader::addDecodingOutput(const MediaTrack& track, PixelFormat format) {
    if (!canAddDecodingOutput(track)) return nullptr;
    outputs_.push_back(std::make_unique<DecodingOutput>(*this, track, format));
    return outputs_.back().get();
}

// Unlike the decoding output, takes tracks of any media type.
AssetReader::TrackOutput* AssetReader::addPassthroughOutput(const MediaTrack& track) {
    if (!canAddPassthroughOutput(track)) return nullptr;
    outputs_.push_back(std::make_unique<PassthroughOutput>(*this, track));
    return outputs_.back().get();
}

void AssetReader::setTimeRange(const MediaTimeRange& range) {
    std::lock_guard lock(mutex_);
    // Ignored once reading has started: outputs consult the range both when opening and for each
    // sample, so it must not change between the two.
    if (status_ == Status::unknown) timeRange_ = range;
}

bool AssetReader::startReading() {
    {
        std::lock_guard lock(mutex_);
        if (status_ != Status::unknown) return false;
    }
    if (auto task = Task::currentCancellation()) {
        // Captures the shared state and not the reader, so the handler never depends on the
        // reader's lifetime.
        taskRegistration_ = CancellationRegistration(task, [state = cancellation_] { state->cancel(); });
    }
    try {
        // Runs without the lock, so status() can answer while files are being opened. One output
        // that fails to open fails the whole reader, and its exception is kept for error().
        for (auto& output : outputs_) output->open();
    } catch (...) {
        std::lock_guard lock(mutex_);
        status_ = Status::failed;
        error_ = std::current_exception();
        return false;
    }
    std::lock_guard lock(mutex_);
    status_ = Status::reading;
    return true;
}

void AssetReader::cancelReading() {
    cancellation_->cancel();
    std::lock_guard lock(mutex_);
    // A reader that has already completed or failed keeps that status.
    if (status_ == Status::reading || status_ == Status::unknown) status_ = Status::cancelled;
}

AssetReader::Status AssetReader::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::exception_ptr AssetReader::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void AssetReader::reportFailure(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // Only the first failure is kept: it moves the status away from reading, so a second output's
    // error is dropped.
    if (status_ == Status::reading) {
        status_ = Status::failed;
        error_ = std::move(error);
    }
}

void AssetReader::reportFinished() {
    std::lock_guard lock(mutex_);
    // Each output reports its end at most once, as done_ stops it afterwards. With two outputs the
    // first report leaves the status at reading and the second completes it; if one fails, the
    // status is already failed and stays so.
    if (++finishedOutputs_ >= static_cast<int>(outputs_.size()) && status_ == Status::reading) {
        status_ = Status::completed;
    }
}

bool AssetReader::isCancelled() const { return cancellation_->isCancelled(); }

}  // namespace kivo
