/*
 * Writes an MP4 file through libavformat from several inputs, each of which copies compressed
 * packets or first encodes pictures or sound. Inputs are added while the status is unknown;
 * startWriting() gives each a stream and writes the header, startSession() sets the source time
 * that becomes zero, samples are appended, and finishWriting() flushes the inputs and writes the
 * trailer. Packets of all inputs meet in writePacket(), where the writer's mutex serialises the
 * muxer. An input's own mutex guards its codec state and is taken before the writer's, not while
 * that one is held. A failure or a cancellation closes and removes the partial file, and later
 * appends return false.
 */
#include "Platform/Media/AssetWriter.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/Composition.h"
#include "Platform/Media/CompressionSession.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/SoundConverter.h"
#include "Platform/Media/SoundLayout.h"

#include <atomic>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace kivo {

using HardwareEncoders::VideoCodec;

namespace {

// A libav failure while writing `path`, named in the error's cause.
std::exception_ptr makeError(int averror, const char* context, const QString& path) {
    // Wrapped rather than thrown, so a caller that holds the writer's mutex can store it in error_
    // and go on with its cleanup.
    return std::make_exception_ptr(LibavError::aboutFile(averror, QString::fromUtf8(context), path));
}

}  // namespace

// What one input keeps between appends. The kind decides which fields are filled: a session for
// encoded video, the codec chain for encoded sound, and just the format and the stream for copies.
struct AssetWriter::Input::State {
    enum class Kind { videoEncode, videoCopy, audioCopy, audioEncode };
    Kind kind = Kind::videoCopy;
    std::mutex mutex;
    // Set under `mutex`; also read under the writer's mutex by readiness checks and waits.
    std::atomic<bool> finished{false};
    // Separate from finished because finish() and finishWriting() can both reach flushInput(),
    // while a codec may be told of its end only once.
    bool flushed = false;
    // Null until startWriting(); owned by the muxer's format context.
    AVStream* stream = nullptr;
    std::shared_ptr<const SampleFormat> format;  // copy inputs: what the samples are coded in

    // Video encoding.
    std::unique_ptr<CompressionSession> session;

    // Audio encoding: source decoder -> resampler -> FIFO -> AAC encoder.
    AudioSettings audio;
    // Opened when the input is added, because the stream takes its codec parameters from it.
    libav::CodecContextPtr encoder;
    // Opened with the first sample, as the source format may not be known before.
    libav::CodecContextPtr decoder;
    std::shared_ptr<const SampleFormat> decoderFormat;
    // Follows the decoder's layout and rate frame by frame.
    std::unique_ptr<libav::SoundConverter> converter;
    // Evens out frame sizes: an MP3 frame holds 1152 samples where AAC takes 1024, so the other
    // 128 wait here for the next packet.
    libav::AudioFifoPtr fifo;
    libav::FramePtr decoded;
    libav::PacketPtr packet;
    // Start of the next AAC frame, in samples at the encoder's rate. It is set once and then
    // advanced by sample counts alone, so frames adjoin without gaps or overlaps.
    std::int64_t nextPts = AV_NOPTS_VALUE;
    std::optional<SoundLayout::Written> layout;  // the AAC input's layout
};

// ---- Input ---------------------------------------------------------------------------------

bool AssetWriter::Input::isReady() const {
    std::lock_guard lock(writer_.mutex_);
    return writer_.isReadyLocked(*state_);
}

// Waits without the input's mutex, so that finish() on another thread can get through and end the
// wait.
bool AssetWriter::Input::waitForReadiness(std::chrono::nanoseconds timeout) {
    return writer_.waitForReadiness(*state_, timeout);
}

// Empty unless the input encodes sound. It is set while the input is being added and not changed
// afterwards, so no lock is taken.
std::optional<SoundLayout::Written> AssetWriter::Input::soundLayout() const { return state_->layout; }

// Empty for inputs that copy, which have neither a session nor an encoder.
QString AssetWriter::Input::encoderName() const {
    if (state_->session) return state_->session->encoderName();
    if (state_->encoder) return QString::fromUtf8(state_->encoder->codec->name);
    return {};
}

bool AssetWriter::Input::appendFrame(const Frame& frame, const MediaTime& presentationTime) {
    return appendPicture(frame, presentationTime);
}

bool AssetWriter::Input::appendFrame(const PlanarFrame& frame, const MediaTime& presentationTime) {
    return appendPicture(frame, presentationTime);
}

// Shared by both kinds of picture; the type picks the encodeFrame() overload. The encoder sees
// times relative to the session start: a frame at 12.5 s in a session that starts at 10 s goes in
// at 2.5 s.
template <typename Picture>
bool AssetWriter::Input::appendPicture(const Picture& frame, const MediaTime& presentationTime) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.kind != State::Kind::videoEncode || s.finished || writer_.status() != Status::writing) return false;
    try {
        s.session->encodeFrame(frame, presentationTime - writer_.sessionStart());
    } catch (...) {
        return writer_.fail(std::current_exception());
    }
    // Asked again because a packet write during the encode, another input or a cancellation may
    // have ended the writing meanwhile.
    return writer_.status() == Status::writing;
}

// Takes compressed samples only: a video input that encodes is fed through appendFrame() and
// refuses them. False means the sample was not taken or the writer has stopped.
bool AssetWriter::Input::appendSample(const MediaSample& sample) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.finished || writer_.status() != Status::writing || !sample.packet) return false;
    if (s.kind == State::Kind::videoEncode) return false;
    try {
        if (s.kind == State::Kind::audioEncode) {
            // Decode, resample, and encode whole AAC frames.
            if (!s.decoder) {
                // The hint given with the input wins over the sample's own format; with neither
                // there are no parameters to open a decoder with.
                s.decoderFormat = s.format ? s.format : sample.format;
                if (!s.decoderFormat) throw LibavError(AVERROR(EINVAL), QStringLiteral("Audio sample without a format"));
                const AVCodec* codec = avcodec_find_decoder(s.decoderFormat->parameters->codec_id);
                if (!codec) throw LibavError(AVERROR_DECODER_NOT_FOUND, QStringLiteral("Opening the audio decoder"));
                s.decoder.reset(avcodec_alloc_context3(codec));
                if (!s.decoder) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_alloc_context3"));
                libav::check(avcodec_parameters_to_context(s.decoder.get(), s.decoderFormat->parameters.get()),
                             "Opening the audio decoder");
                // Codec parameters carry no time base, so the decoder has to be told the unit of
                // the packet times.
                s.decoder->pkt_timebase = s.decoderFormat->timeBase;
                libav::check(avcodec_open2(s.decoder.get(), codec, nullptr), "Opening the audio decoder");
            }
            if (s.nextPts == AV_NOPTS_VALUE && sample.presentationTime.isNumeric()) {
                // Only the first sample with a time sets the start. At 48000 Hz, a packet at 10.5
                // s in a session from 10 s gives 24000; one from before the session start is
                // clamped to 0.
                s.nextPts = std::max<std::int64_t>(
                    0, streamTimeFromMedia(sample.presentationTime - writer_.sessionStart(),
                                           AVRational{1, s.encoder->sample_rate}));
            }
            AVPacket* copy = av_packet_clone(sample.packet.get());
            if (!copy) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_packet_clone"));
            libav::PacketPtr owned(copy);
            const int sent = avcodec_send_packet(s.decoder.get(), owned.get());
            // A damaged packet costs its own sound only; any other error ends the writing.
            if (sent < 0 && !libav::isDamagedPacket(sent)) libav::check(sent, "Decoding audio");
            // Emptying the decoder after each packet keeps the next send from being refused with
            // EAGAIN. Less than one AAC frame may stay in the FIFO.
            writer_.drainAudio(s, false);
        } else {
            // The times and the stream index are overwritten below, so this works on a clone and
            // leaves the caller's packet as it was.
            AVPacket* copy = av_packet_clone(sample.packet.get());
            if (!copy) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_packet_clone"));
            libav::PacketPtr packet(copy);
            // Read from the stream and not from the sample's format, since avformat_write_header()
            // may replace the time base that startWriting() proposed.
            const AVRational base = s.stream->time_base;
            const MediaTime pts = sample.presentationTime - writer_.sessionStart();
            // Without a decode time the presentation time serves, which fits streams whose two
            // orders agree.
            const MediaTime dts =
                sample.decodeTime.isNumeric() ? sample.decodeTime - writer_.sessionStart() : pts;
            packet->pts = streamTimeFromMedia(pts, base);
            packet->dts = streamTimeFromMedia(dts, base);
            if (sample.duration.isNumeric()) {
                packet->duration = streamTimeFromMedia(sample.duration, base);
            } else if (sample.format && packet->duration > 0) {
                // The packet's own duration counts in the source's time base: 1024 at 1/44100
                // becomes 2090 at 1/90000.
                packet->duration = av_rescale_q(packet->duration, sample.format->timeBase, base);
            }
            // No fail() is needed here: writePacket() has recorded its error, or the writer had
            // already stopped.
            if (!writer_.writePacket(packet.get(), s.stream)) return false;
        }
    } catch (...) {
        return writer_.fail(std::current_exception());
    }
    return writer_.status() == Status::writing;
}

// Waiters are told before the flush, so they need not sit through the encoder's last output. An
// input finished before startWriting() has no stream yet; its flush is left to finishWriting().
void AssetWriter::Input::finish() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.finished) return;
    s.finished = true;
    writer_.notifyReadinessChanged();
    if (writer_.status() != Status::writing) return;
    try {
        writer_.flushInput(s);
    } catch (...) {
        writer_.fail(std::current_exception());
    }
}

// ---- Writer --------------------------------------------------------------------------------

AssetWriter::AssetWriter(QString outputPath) : path_(std::move(outputPath)) {}

// A writer dropped before finishWriting() leaves no partial file behind. A completed file is kept,
// and after a failure the file is already gone.
AssetWriter::~AssetWriter() {
    const Status status = this->status();
    if (status == Status::writing || status == Status::unknown) cancelWriting();
}

// The encoder is opened here and not in startWriting(), because the stream needs the session's
// format before the header is written.
AssetWriter::Input* AssetWriter::addVideoInput(const VideoSettings& settings) {
    if (status() != Status::unknown) return nullptr;
    auto input = std::unique_ptr<Input>(new Input(*this, AVMEDIA_TYPE_VIDEO));
    input->state_ = std::make_shared<Input::State>();
    input->state_->kind = Input::State::Kind::videoEncode;
    CompressionSession::Settings session;
    session.codec = settings.codec;
    session.width = settings.width;
    session.height = settings.height;
    session.expectedFrameRate = settings.expectedFrameRate;
    session.averageBitRate = settings.averageBitRate;
    session.maxKeyFrameInterval = settings.maxKeyFrameInterval;
    session.profile = settings.profile;
    session.prioritizeSpeed = settings.prioritizeSpeed;
    session.pixelAspect = settings.pixelAspect;
    session.colour = settings.colour;
    // Captured as a plain pointer: the state owns the session that holds the callback, so a shared
    // pointer would keep both alive in a cycle.
    Input::State* state = input->state_.get();
    try {
        state->session = CompressionSession::create(
            session,
            settings.preferHardware ? CompressionSession::Hardware::prefer : CompressionSession::Hardware::never,
            [this, state](MediaSample sample) {
                AVPacket* copy = av_packet_clone(sample.packet.get());
                if (!copy) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_packet_clone"));
                libav::PacketPtr packet(copy);
                // The stream is set by now, since appendPicture() refuses frames until the status
                // is writing.
                av_packet_rescale_ts(packet.get(), sample.format->timeBase, state->stream->time_base);
                if (!writePacket(packet.get(), state->stream)) {
                    throw LibavError(AVERROR_EXTERNAL, QStringLiteral("Writing video"));
                }
            });
    } catch (...) {
        // The status stays unknown, so the caller can still add another input, for instance with
        // other settings; error() tells why this one failed.
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        return nullptr;
    }
    state->format = state->session->format();
    inputs_.push_back(std::move(input));
    return inputs_.back().get();
}

// The format is required because the stream's codec parameters and proposed time base are copied
// from it.
AssetWriter::Input* AssetWriter::addVideoPassthroughInput(std::shared_ptr<const SampleFormat> format) {
    if (status() != Status::unknown || !format || format->mediaType() != AVMEDIA_TYPE_VIDEO) return nullptr;
    auto input = std::unique_ptr<Input>(new Input(*this, AVMEDIA_TYPE_VIDEO));
    input->state_ = std::make_shared<Input::State>();
    input->state_->kind = Input::State::Kind::videoCopy;
    input->state_->format = std::move(format);
    inputs_.push_back(std::move(input));
    return inputs_.back().get();
}

// Without settings the packets are copied and the format is mandatory. With settings the sound is
// encoded again and the format is only a hint, which the first sample's own format can replace.
AssetWriter::Input* AssetWriter::addAudioInput(const std::optional<AudioSettings>& settings,
                                               std::shared_ptr<const SampleFormat> sourceFormatHint) {
    if (status() != Status::unknown) return nullptr;
    if (sourceFormatHint && sourceFormatHint->mediaType() != AVMEDIA_TYPE_AUDIO) return nullptr;
    auto input = std::unique_ptr<Input>(new Input(*this, AVMEDIA_TYPE_AUDIO));
    input->state_ = std::make_shared<Input::State>();
    Input::State& s = *input->state_;
    s.format = std::move(sourceFormatHint);
    if (!settings) {
        if (!s.format) return nullptr;  // a copy needs to know what it copies
        s.kind = Input::State::Kind::audioCopy;
    } else {
        s.kind = Input::State::Kind::audioEncode;
        s.audio = *settings;
        try {
            const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
            if (!aac) throw LibavError(AVERROR_ENCODER_NOT_FOUND, QStringLiteral("Opening the AAC encoder"));
            s.encoder.reset(avcodec_alloc_context3(aac));
            if (!s.encoder) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_alloc_context3"));
            s.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
            s.encoder->sample_rate = std::max(settings->sampleRate, 1);
            // The source's own layout where AAC carries it, else a downmix (SoundLayout).
            const bool hintCounts = s.format && s.format->parameters->ch_layout.nb_channels == settings->channels;
            // The source's layout counts only if its channel number is the one asked for: a
            // six-channel source keeps its layout for six channels, but for two the layout is
            // chosen by the count alone.
            s.layout = hintCounts ? SoundLayout::forAac(s.format->parameters->ch_layout)
                                  : SoundLayout::forAac(std::max(settings->channels, 1));
            av_channel_layout_uninit(&s.encoder->ch_layout);
            s.encoder->ch_layout = s.layout->layout();
            // The rate given is for two channels; a track of more gets more, so none is starved.
            s.encoder->bit_rate = SoundLayout::aacBitRate(s.encoder->ch_layout.nb_channels, settings->bitRate);
            // One tick per sample, which is what lets nextPts advance by plain sample counts.
            s.encoder->time_base = AVRational{1, s.encoder->sample_rate};
            // MP4 stores the codec configuration once in the track's header instead of in the
            // packets; the flag has to be set before the encoder is opened.
            s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            libav::check(avcodec_open2(s.encoder.get(), aac, nullptr), "Opening the AAC encoder");
            // Room for four frames to begin with, 4096 samples at a frame size of 1024;
            // av_audio_fifo_write() enlarges it when more arrives.
            s.fifo.reset(av_audio_fifo_alloc(s.encoder->sample_fmt, s.encoder->ch_layout.nb_channels,
                                             std::max(s.encoder->frame_size, 1024) * 4));
            if (!s.fifo) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_audio_fifo_alloc"));
            s.converter = std::make_unique<libav::SoundConverter>(s.encoder->ch_layout, s.encoder->sample_fmt,
                                                                  s.encoder->sample_rate);
            s.decoded = libav::makeFrame();
            s.packet = libav::makePacket();
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            return nullptr;
        }
    }
    inputs_.push_back(std::move(input));
    return inputs_.back().get();
}

// Works once, from the unknown status. The writer's mutex is held throughout, so no packet can be
// written before the header is complete.
bool AssetWriter::startWriting() {
    std::unique_lock lock(mutex_);
    if (status_ != Status::unknown) return false;
    try {
        const QByteArray url = libav::fileUrl(path_);
        AVFormatContext* raw = nullptr;
        // The container is named outright, so the extension of the path plays no part.
        libav::check(avformat_alloc_output_context2(&raw, nullptr, "mp4", url.constData()), "Creating the MP4 writer");
        muxer_.reset(raw);
        // The faststart pass opens the output again through this context, so the list must allow
        // local files.
        raw->protocol_whitelist = av_strdup("file");
        for (auto& input : inputs_) {
            Input::State& s = *input->state_;
            AVStream* stream = avformat_new_stream(raw, nullptr);
            if (!stream) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avformat_new_stream"));
            if (s.kind == Input::State::Kind::audioEncode) {
                libav::check(avcodec_parameters_from_context(stream->codecpar, s.encoder.get()), "Adding audio");
                stream->time_base = s.encoder->time_base;
            } else {
                libav::check(avcodec_parameters_copy(stream->codecpar, s.format->parameters.get()), "Adding a track");
                stream->time_base = s.format->timeBase;
            }
            // A tag taken over from another container may not be valid in MP4; zero lets the muxer
            // choose. HEVC is set to hvc1, which declares that the parameter sets stand in the
            // track's header.
            stream->codecpar->codec_tag = 0;
            if (stream->codecpar->codec_id == AV_CODEC_ID_HEVC) stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
            if (input->mediaType() == AVMEDIA_TYPE_VIDEO && !input->transform.isIdentity()) {
                // Nine 32-bit values stored with the track; the player applies them, so the
                // pictures themselves are not turned.
                uint8_t* matrix = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
                if (!matrix) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_stream_new_side_data"));
                displayMatrixFromTransform(input->transform, matrix);
            }
            if (input->mediaType() == AVMEDIA_TYPE_AUDIO) {
                if (!input->languageCode.isEmpty()) {
                    av_dict_set(&stream->metadata, "language", input->languageCode.toUtf8().constData(), 0);
                }
                if (input->isDefault) stream->disposition |= AV_DISPOSITION_DEFAULT;
            }
            s.stream = stream;
        }
        libav::DictionaryPtr ioOptions;
        av_dict_set(libav::inout(ioOptions), "protocol_whitelist", "file", 0);
        libav::check(avio_open2(&raw->pb, url.constData(), AVIO_FLAG_WRITE, nullptr, libav::inout(ioOptions)),
                     "Creating the output file", path_);
        // Cleanup deletes the path only from here on: a failure before this leaves a file that
        // already stood there alone.
        fileCreated_ = true;
        libav::DictionaryPtr options;
        // Moves the index to the front of the file, so that playback can begin before all of it
        // has loaded. The price is a second pass over the data when the trailer is written.
        av_dict_set(libav::inout(options), "movflags", "+faststart", 0);
        libav::check(avformat_write_header(raw, libav::inout(options)), "Writing the MP4 header", path_);
    } catch (...) {
        // Set directly because fail() acts only on a writer that is writing, and here the status
        // is still unknown.
        error_ = std::current_exception();
        setStatusLocked(Status::failed);
        closeAndRemoveLocked();
        return false;
    }
    setStatusLocked(Status::writing);
    return true;
}

// A time that is not numeric leaves the earlier start in place. Appends subtract the start as they
// happen, so set it before the first sample: with a start of 10 s, a packet at 12 s lands at 2 s.
void AssetWriter::startSession(const MediaTime& sourceTime) {
    std::lock_guard lock(mutex_);
    if (sourceTime.isNumeric()) sessionStart_ = sourceTime;
}

MediaTime AssetWriter::sessionStart() const {
    std::lock_guard lock(mutex_);
    return sessionStart_;
}

// Flushes the inputs one after another, each under its own mutex so that an append in progress
// ends first. If one fails the loop still goes on, and fail() keeps the first error.
bool AssetWriter::finishWriting() {
    if (status() != Status::writing) return false;
    for (auto& input : inputs_) {
        std::lock_guard lock(input->state_->mutex);
        input->state_->finished = true;
        notifyReadinessChanged();
        try {
            flushInput(*input->state_);
        } catch (...) {
            fail(std::current_exception());
        }
    }
    std::lock_guard lock(mutex_);
    // A flush may have failed, or another thread may have cancelled, since the check at the top.
    if (status_ != Status::writing) return false;
    const int trailer = av_write_trailer(muxer_.get());
    // Closed even when the trailer failed. Closing writes out buffered data, so a full disk may
    // show up only here; the trailer's error takes precedence as the earlier one.
    const int closed = avio_closep(&muxer_->pb);
    if (trailer < 0 || closed < 0) {
        error_ = makeError(trailer < 0 ? trailer : closed, "Completing the MP4 file", path_);
        setStatusLocked(Status::failed);
        closeAndRemoveLocked();
        return false;
    }
    setStatusLocked(Status::completed);
    return true;
}

// Leaves a completed file alone. A failed writer becomes cancelled but keeps its error.
void AssetWriter::cancelWriting() {
    std::lock_guard lock(mutex_);
    if (status_ == Status::completed || status_ == Status::cancelled) return;
    setStatusLocked(Status::cancelled);
    closeAndRemoveLocked();
}

// The answer can be out of date once the lock is released, which is why writePacket() checks the
// status again under its own lock.
AssetWriter::Status AssetWriter::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::exception_ptr AssetWriter::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

QString AssetWriter::errorDescription() const {
    const std::exception_ptr error = this->error();
    if (!error) return QStringLiteral("nil");
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return describeCurrentException();
    }
}

// The caller holds the writer's mutex. Readiness does not depend on any queue length: an
// unfinished input is ready for as long as the writer is writing.
bool AssetWriter::isReadyLocked(const Input::State& state) const {
    return !state.finished && status_ == Status::writing;
}

bool AssetWriter::waitForReadiness(const Input::State& state, std::chrono::nanoseconds timeout) {
    // Fixed once, so that wake-ups for other inputs do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::shared_ptr<CancellationState> cancellation = Task::currentCancellation();
    // Registered before the lock is taken: on a task already cancelled the handler runs here and
    // takes the lock itself. The registration ends after the lock was released.
    CancellationRegistration wakeOnCancel(cancellation, [this] { notifyReadinessChanged(); });
    std::unique_lock lock(mutex_);
    // Only an input of a writer that has not started yet is not ready but may become so.
    readinessChanged_.wait_until(lock, deadline, [&] {
        const bool mayBecomeReady = !state.finished && status_ == Status::unknown;
        return !mayBecomeReady || (cancellation && cancellation->isCancelled());
    });
    // Worked out afresh, as the wait also ends on a timeout, a cancellation, a finished input or a
    // failed writer, and these give false.
    return isReadyLocked(state);
}

// The caller holds the writer's mutex. Status changes go through here so that waiting inputs
// notice them.
void AssetWriter::setStatusLocked(Status status) {
    status_ = status;
    readinessChanged_.notify_all();
}

void AssetWriter::notifyReadinessChanged() {
    // Taking the lock orders this after a waiter's check of the predicate: no wake-up is lost.
    std::lock_guard lock(mutex_);
    readinessChanged_.notify_all();
}

// Keeps the first error only: once the writer has failed or been cancelled, errors that follow
// from the closed file are dropped. Returns false so that an append can return the call directly.
bool AssetWriter::fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (status_ == Status::writing) {
        setStatusLocked(Status::failed);
        error_ = std::move(error);
        closeAndRemoveLocked();
    }
    return false;
}

// Called with the mutex held and after the status has left writing, which keeps writePacket() away
// from the closed file. A second call does nothing: avio_closep() clears the pointer and
// fileCreated_ is reset.
void AssetWriter::closeAndRemoveLocked() {
    // The format context stays: an input's thread may still read its stream (see the header).
    if (muxer_ && muxer_->pb) avio_closep(&muxer_->pb);
    if (fileCreated_) {
        FileOps::removeFileIfPresent(path_);
        fileCreated_ = false;
    }
}

// The packet's times must already be in the stream's time base. The muxer holds packets back to
// interleave the tracks by decode time.
bool AssetWriter::writePacket(AVPacket* packet, AVStream* stream) {
    std::lock_guard lock(mutex_);
    if (status_ != Status::writing) return false;
    packet->stream_index = stream->index;
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
    // Takes over the packet's data and leaves the packet blank, even on failure, so the callers
    // only free or reuse the empty shell.
    const int written = av_interleaved_write_frame(muxer_.get(), packet);
    if (written < 0) {
        setStatusLocked(Status::failed);
        error_ = makeError(written, "Writing media data", path_);
        closeAndRemoveLocked();
        return false;
    }
    return true;
}

// Runs with the input's mutex held. It empties the decoder into the FIFO and then encodes what the
// FIFO can fill; flushing also sends out the remainder and ends the encoder.
void AssetWriter::drainAudio(Input::State& s, bool flushing) {
    // Decoded frames -> resampled into the FIFO.
    for (;;) {
        const int received = avcodec_receive_frame(s.decoder.get(), s.decoded.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
        // A damaged packet is skipped whichever call the decoder reports it from.
        if (libav::isDamagedPacket(received)) continue;
        libav::check(received, "Decoding audio");
        resampleInto(s, s.decoded.get());
        av_frame_unref(s.decoded.get());
    }
    // No frame means the end of the sound: samples the converter still holds back are fetched
    // before the FIFO is emptied.
    if (flushing) resampleInto(s, nullptr);
    // Whole frames (and, when flushing, the rest) -> AAC packets.
    const int frameSize = s.encoder->frame_size > 0 ? s.encoder->frame_size : 1024;
    // With 2500 samples and a frame size of 1024, two frames go out and 452 samples stay; when
    // flushing, these form a shorter last frame.
    while (av_audio_fifo_size(s.fifo.get()) >= frameSize || (flushing && av_audio_fifo_size(s.fifo.get()) > 0)) {
        const int count = std::min(frameSize, av_audio_fifo_size(s.fifo.get()));
        auto frame = libav::makeFrame();
        frame->nb_samples = count;
        frame->format = s.encoder->sample_fmt;
        frame->sample_rate = s.encoder->sample_rate;
        libav::check(av_channel_layout_copy(&frame->ch_layout, &s.encoder->ch_layout), "Encoding audio");
        // Allocates by the sample count, format and layout, so all three have to be set before.
        libav::check(av_frame_get_buffer(frame.get(), 0), "Encoding audio");
        // Every plane: a frame keeps those beyond the eighth in extended_data only.
        if (av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(frame->extended_data), count) < count) {
            throw LibavError(AVERROR_BUG, QStringLiteral("Encoding audio: the sound buffer ran short"));
        }
        // No sample has carried a time so far, so the sound starts at the session start.
        if (s.nextPts == AV_NOPTS_VALUE) s.nextPts = 0;
        frame->pts = s.nextPts;
        s.nextPts += count;
        libav::check(avcodec_send_frame(s.encoder.get(), frame.get()), "Encoding audio");
        // Collecting the packets after each frame keeps the encoder ready to accept the next one.
        writeEncodedAudio(s);
    }
    if (flushing) {
        // A null frame ends the encoder's stream and releases its delayed packets; it accepts no
        // frames after that.
        libav::check(avcodec_send_frame(s.encoder.get(), nullptr), "Encoding audio");
        writeEncodedAudio(s);
    }
}

// A conversion may yield nothing, in which case the FIFO stays as it is.
void AssetWriter::resampleInto(Input::State& s, const AVFrame* frame) {
    const libav::FramePtr out = s.converter->convert(frame);
    if (!out) return;
    libav::check(av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(out->extended_data), out->nb_samples),
                 "Resampling audio");
}

void AssetWriter::writeEncodedAudio(Input::State& s) {
    for (;;) {
        const int received = avcodec_receive_packet(s.encoder.get(), s.packet.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
        libav::check(received, "Encoding audio");
        av_packet_rescale_ts(s.packet.get(), s.encoder->time_base, s.stream->time_base);
        const bool written = writePacket(s.packet.get(), s.stream);
        // If writePacket() refused the packet before it reached the muxer, its data is still here,
        // so it is released before the throw and the packet can be reused.
        av_packet_unref(s.packet.get());
        // Ends the surrounding loops. The fail() that receives this changes nothing, because the
        // writer has already left the writing status and holds the real cause.
        if (!written) throw LibavError(AVERROR_EXTERNAL, QStringLiteral("Writing audio"));
    }
}

void AssetWriter::flushInput(Input::State& s) {
    if (s.flushed) return;
    // Set before the work, so a flush that throws is not tried again on a codec already told to
    // end.
    s.flushed = true;
    if (s.kind == Input::State::Kind::videoEncode) {
        s.session->completeFrames();
    } else if (s.kind == Input::State::Kind::audioEncode) {
        if (s.decoder) {
            // A null packet marks the end of the stream and makes the decoder give out the frames
            // it still holds.
            const int sent = avcodec_send_packet(s.decoder.get(), nullptr);
            if (sent < 0 && !libav::isDamagedPacket(sent)) libav::check(sent, "Decoding audio");
        }
        if (s.decoder) {
            drainAudio(s, true);
        } else {
            // No sample ever came, so there is neither decoded sound nor anything in the FIFO;
            // only the encoder has to be ended.
            libav::check(avcodec_send_frame(s.encoder.get(), nullptr), "Encoding audio");
            writeEncodedAudio(s);
        }
    }
}

}  // namespace kivo
