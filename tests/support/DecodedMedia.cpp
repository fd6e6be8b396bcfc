/*
 * Reads media files back so that tests can check what was written. Pictures and sound come either
 * from libav inside the process, from the project's own AssetReader and MediaAsset, or from ffmpeg
 * and ffprobe run as child processes. The libav decoders share one loop that hands frames to a
 * callback, and the ffprobe facts all start from the JSON of the first stream of a type. The join
 * check sits on top and combines decoded pictures, decoded sound and the ffprobe duration. Nothing
 * is kept between calls, so each helper that takes a path reads the file afresh.
 */
#include "support/DecodedMedia.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/AssetReader.h"
#include "Platform/Media/LibavStreams.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>

namespace kivo::test {

namespace {

// Decodes every frame of the file's first stream of that type, in order, handing each to
// `onFrame`. False when the file has no such stream.
bool decodeStream(const QString& path, AVMediaType type,
                  const std::function<void(const AVFrame* frame, const AVStream* stream)>& onFrame) {
    auto format = libav::InputFile::open(path);
    const int index = libav::firstStream(format.get(), type);
    if (index < 0) return false;
    AVStream* stream = format->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    libav::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    // avcodec_parameters_to_context does not carry the time base over, so the decoder is told here
    // which unit the packet timestamps are in.
    decoder->pkt_timebase = stream->time_base;
    libav::check(avcodec_open2(decoder.get(), codec, nullptr), "open decoder");
    auto packet = libav::makePacket();
    auto frame = libav::makeFrame();
    // One packet may yield no frame, one or several, so this receives until the decoder has no
    // more to give. The same AVFrame is reused for each of them, so a callback must copy whatever
    // it wants to keep.
    const auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) onFrame(frame.get(), stream);
    };
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        // Packets of the other streams are read too, and must be skipped rather than sent to this
        // decoder.
        if (packet->stream_index == index) {
            // Draining after each send leaves the decoder room for the next packet; a full decoder
            // would refuse it and frames would be lost.
            avcodec_send_packet(decoder.get(), packet.get());
            drain();
        }
        // av_read_frame hands over a reference with each packet, so it is released for skipped
        // packets as well as decoded ones.
        av_packet_unref(packet.get());
    }
    // A null packet marks the end of input. Decoders hold frames back for reordering, and without
    // this flush the last pictures of a file would be missing.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    return true;
}

}  // namespace

DecodedVideo decodeVideo(const QString& path, int maxFrames) {
    DecodedVideo result;
    libav::SwsPtr sws;
    decodeStream(path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame* frame, const AVStream* stream) {
        // Only the conversion and storage stop at the limit. The callback cannot end the loop in
        // decodeStream, so the rest of the file is still decoded.
        if (static_cast<int>(result.frames.size()) >= maxFrames) return;
        // swscale may write past the end of a line: convert into a roomier image.
        QImage image(frame->width + 64, frame->height + 2, QImage::Format_RGB32);
        // sws_getCachedContext either returns the context it was given or frees it and makes a new
        // one. Ownership is therefore released first and taken back from the result, or the old
        // context could be freed twice. A change of size or pixel format in mid-stream gets a
        // fitting context this way.
        sws.reset(sws_getCachedContext(sws.release(), frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                       AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
        // AV_PIX_FMT_BGRA matches the byte order of Format_RGB32 on little-endian machines, so
        // swscale can write straight into the image's memory.
        uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
        int lines[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
        sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, lines);
        // The copy cuts off the extra columns and rows and leaves an image of exactly the frame's
        // size. It is stored together with its time, so frames[i] and times[i] belong to each
        // other.
        result.frames.push_back(image.copy(0, 0, frame->width, frame->height));
        result.times.push_back(libav::seconds(frame->best_effort_timestamp, stream->time_base));
    });
    return result;
}

DecodedAudio decodeAudio(const QString& path) {
    DecodedAudio result;
    bool first = true;
    decodeStream(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame* frame, const AVStream* stream) {
        // The rate and start time come from the first frame alone. A file without an audio stream
        // leaves both at 0 and the samples empty.
        if (first) {
            result.sampleRate = frame->sample_rate;
            result.startTime = libav::seconds(frame->best_effort_timestamp, stream->time_base);
            first = false;
        }
        // In planar formats each channel has its own plane, so plane 0 is the whole first channel.
        // Frames in another format add no samples, though the rate and start time are still filled
        // in.
        const auto* data = reinterpret_cast<const float*>(frame->extended_data[0]);
        if (frame->format == AV_SAMPLE_FMT_FLTP) result.samples.insert(result.samples.end(), data, data + frame->nb_samples);
    });
    return result;
}

std::vector<MediaSample> readAll(const QString& file, MediaType type) {
    AssetReader reader{MediaAsset(file)};
    const auto track = reader.asset().firstTrack(type);
    // A missing track gives an empty list without failing the test, while a track that exists but
    // cannot be read is reported as a failure below.
    if (!track) return {};
    AssetReader::TrackOutput* output =
        type == MediaType::video ? reader.addDecodingOutput(*track) : reader.addPassthroughOutput(*track);
    if (!output || !reader.startReading()) {
        ADD_FAILURE() << "cannot read " << qPrintable(file);
        return {};
    }
    std::vector<MediaSample> samples;
    while (auto sample = output->nextSample()) samples.push_back(std::move(*sample));
    return samples;
}

double peak(const DecodedAudio& audio, double from, double to) {
    // Times become sample indexes: at 48000 Hz, 0.2 s is index 9600. Negative times count as 0,
    // and a range that starts past the last sample leaves the loop unentered, so the peak is 0.
    const auto begin = static_cast<size_t>(std::max(0.0, from * audio.sampleRate));
    const auto end = std::min(audio.samples.size(), static_cast<size_t>(std::max(0.0, to * audio.sampleRate)));
    float value = 0;
    for (size_t i = begin; i < end; ++i) value = std::max(value, std::abs(audio.samples[i]));
    return value;
}

QJsonObject firstStreamJson(const QString& path, const QString& type) {
    const auto streams = QJsonDocument::fromJson(ffprobeJson(path)).object().value(QStringLiteral("streams")).toArray();
    for (const auto& value : streams) {
        if (value.toObject().value(QStringLiteral("codec_type")).toString() == type) return value.toObject();
    }
    return {};
}

double streamDuration(const QString& path, const QString& type) {
    // ffprobe writes durations as JSON strings, hence the step through toString(). A missing
    // stream or field ends up as 0.
    return firstStreamJson(path, type).value(QStringLiteral("duration")).toString().toDouble();
}

// The rotation ffprobe reports for the video stream's display matrix (0 without one).
int displayRotation(const QString& path) {
    const auto sideData = firstStreamJson(path, QStringLiteral("video")).value(QStringLiteral("side_data_list")).toArray();
    for (const auto& value : sideData) {
        const auto object = value.toObject();
        // A stream can carry several kinds of side data, so the first entry that has a rotation at
        // all decides.
        if (object.contains(QStringLiteral("rotation"))) return object.value(QStringLiteral("rotation")).toInt();
    }
    return 0;
}

std::vector<SoundTrackFacts> soundTracks(const QString& path) {
    std::vector<SoundTrackFacts> tracks;
    const MediaAsset asset(path);  // outlives the loop over its tracks
    for (const MediaTrack& track : asset.tracks()) {
        if (track.mediaType == MediaType::audio) tracks.push_back({track.languageCode, track.isDefault});
    }
    return tracks;
}

std::vector<int> soundChannels(const QString& path) {
    std::vector<int> channels;
    const MediaAsset asset(path);  // outlives the loop over its tracks
    for (const MediaTrack& track : asset.tracks()) {
        if (track.mediaType == MediaType::audio) channels.push_back(track.audioChannels);
    }
    return channels;
}

Tone toneOf(const QString& path, int track, double from, double to, int channel) {
    // ffmpeg resamples to this rate, so turning seconds into sample indexes does not depend on the
    // file's own rate.
    constexpr int rate = 48000;
    // One channel is picked by its place, whatever the layout names it.
    const QStringList mono = channel < 0 ? QStringList{QStringLiteral("-ac"), QStringLiteral("1")}
                                         : QStringList{QStringLiteral("-af"), QStringLiteral("pan=mono|c0=c%1").arg(channel)};
    const auto output = ChildProcess::run(ffmpegPath(),
                                          QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                                      QStringLiteral("-map"), QStringLiteral("0:a:%1").arg(track)}
                                              << mono
                                              << QStringList{QStringLiteral("-ar"), QString::number(rate), QStringLiteral("-f"),
                                                             QStringLiteral("f32le"), QStringLiteral("-")},
                                          std::chrono::minutes(2));
    if (!output.status.success()) {
        ADD_FAILURE() << "cannot decode sound track " << track << " of " << qPrintable(path);
        return {};
    }
    const auto* samples = reinterpret_cast<const float*>(output.standardOutput.constData());
    const auto count = static_cast<size_t>(output.standardOutput.size()) / sizeof(float);
    // Both ends are clamped to the decoded length, so a range reaching past the end of the track
    // measures only what is there.
    const auto begin = std::min(count, static_cast<size_t>(std::max(0.0, from * rate)));
    const auto end = std::min(count, static_cast<size_t>(std::max(0.0, to * rate)));
    Tone tone;
    // A crossing needs two neighbouring samples, so a shorter range returns the silent default.
    if (end <= begin + 1) return tone;
    int crossings = 0;
    for (size_t i = begin; i < end; ++i) {
        tone.peak = std::max(tone.peak, static_cast<double>(std::abs(samples[i])));
        // A crossing is a change of sign between neighbours. The first sample is left out because
        // the one before it lies outside the range.
        if (i > begin && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    // Below -60 dB there is nothing to hear.
    if (tone.peak < 0.001) return {0, tone.peak};
    // A tone crosses zero twice per cycle. At 440 Hz, half a second holds about 440 crossings, and
    // 440 / 2 / 0.5 gives 440 again.
    tone.frequency = crossings / 2.0 / (static_cast<double>(end - begin) / rate);
    return tone;
}

std::vector<ChannelLevel> channelLevels(const QString& path, int track, double from, double to) {
    constexpr int rate = 48000;
    const std::vector<int> counts = soundChannels(path);
    // The channel count is used as a divisor and as the stride through the samples below, so an
    // unknown track or a count of 0 has to stop here.
    if (track < 0 || track >= static_cast<int>(counts.size()) || counts[static_cast<size_t>(track)] <= 0) {
        ADD_FAILURE() << "no sound track " << track << " in " << qPrintable(path);
        return {};
    }
    const auto channels = static_cast<size_t>(counts[static_cast<size_t>(track)]);
    // Channels by their place, whatever the layout names them: no mix, no reordering.
    const auto output = ChildProcess::run(
        ffmpegPath(),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-map"),
         QStringLiteral("0:a:%1").arg(track), QStringLiteral("-ar"), QString::number(rate), QStringLiteral("-c:a"),
         QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-")},
        std::chrono::minutes(2));
    if (!output.status.success()) {
        ADD_FAILURE() << "cannot decode sound track " << track << " of " << qPrintable(path);
        return {};
    }
    const auto* samples = reinterpret_cast<const float*>(output.standardOutput.constData());
    // The output is interleaved, so a frame is one float per channel. For stereo, 384000 bytes are
    // 96000 floats, or 48000 frames, which is one second.
    const size_t frames = static_cast<size_t>(output.standardOutput.size()) / sizeof(float) / channels;
    const size_t begin = std::min(frames, static_cast<size_t>(std::max(0.0, from * rate)));
    const size_t end = std::min(frames, static_cast<size_t>(std::max(0.0, to * rate)));
    std::vector<ChannelLevel> levels(channels);
    // Too short a range still returns one entry per channel, each with the defaults of no pitch
    // and -200 dB.
    if (end <= begin + 1) return levels;
    for (size_t c = 0; c < channels; ++c) {
        double energy = 0;
        int crossings = 0;
        for (size_t i = begin; i < end; ++i) {
            // Channel c of frame i sits at i * channels + c; in stereo, channel 1 of frame 10 is
            // float 21.
            const float sample = samples[i * channels + c];
            energy += static_cast<double>(sample) * sample;
            if (i > begin && (samples[(i - 1) * channels + c] < 0) != (sample < 0)) ++crossings;
        }
        const double rms = std::sqrt(energy / static_cast<double>(end - begin));
        // The logarithm of 0 is minus infinity, so digital silence gets the fixed floor of -200. A
        // full-scale sine has an RMS of about 0.707, which is roughly -3 dB.
        levels[c].decibels = rms > 0 ? 20 * std::log10(rms) : -200;
        // Near-silence keeps a pitch of 0, since its crossings would only count noise. The limit
        // here is on the RMS level, whereas toneOf applies its limit to the peak.
        if (levels[c].decibels > -60) levels[c].frequency = crossings / 2.0 / (static_cast<double>(end - begin) / rate);
    }
    return levels;
}

double shownAspect(const QString& path) {
    const QJsonObject video = firstStreamJson(path, QStringLiteral("video"));
    const double width = video.value(QStringLiteral("width")).toDouble();
    const double height = video.value(QStringLiteral("height")).toDouble();
    if (width <= 0 || height <= 0) return 0;
    // Stored pixels need not be square: 720x576 with a ratio of 16:15 is shown at 720 * 16 / 15 /
    // 576, about 1.333.
    return width * PixelShape::parse(video.value(QStringLiteral("sample_aspect_ratio")).toString()).ratio() / height;
}

namespace {
// The squared distance is enough to rank colours, and its largest value, 3 * 255 * 255 = 195075,
// fits an int easily.
int distance2(QColor a, QColor b) {
    const int dr = a.red() - b.red(), dg = a.green() - b.green(), db = a.blue() - b.blue();
    return dr * dr + dg * dg + db * db;
}

}  // namespace

// The margins leave room for colours shifted by lossy coding: (200, 40, 30) passes, (170, 40, 30)
// does not.
bool isRed(QColor c) { return c.red() > 180 && c.green() < 80 && c.blue() < 80; }
bool isBlack(QColor c) { return c.red() < 30 && c.green() < 30 && c.blue() < 30; }

// The frame time a picture shows, from its colour band (bottom 1/16 of the height, middle).
double bandTime(const QImage& image, QRect band, double frameRate, double maxSeconds) {
    const QColor color = image.pixelColor(band.center());
    double best = -1;
    int bestDistance = INT_MAX;
    // Tries each frame time up to and including maxSeconds; 2 s at 25 fps gives 51 candidates,
    // from 0 to 2.0.
    for (int i = 0; i <= static_cast<int>(maxSeconds * frameRate); ++i) {
        const double t = i / frameRate;
        const int d = distance2(color, frameTimeColor(t));
        // The strict comparison keeps the earliest time when two candidates are equally close.
        if (d < bestDistance) {
            bestDistance = d;
            best = t;
        }
    }
    return best;
}

void expectWholeJoin(const QString& joined, const std::vector<double>& clipSeconds, double frameRate, bool sound) {
    double total = 0;
    for (double seconds : clipSeconds) total += seconds;
    const double clips = static_cast<double>(clipSeconds.size());
    // Each clip may be off by one frame, plus a small constant: three clips at 25 fps allow 3 / 25
    // + 0.02 = 0.14 s.
    EXPECT_NEAR(streamDuration(joined, QStringLiteral("video")), total, clips / frameRate + 0.02) << "video length";
    const DecodedVideo video = decodeVideo(joined);
    EXPECT_NEAR(static_cast<double>(video.frames.size()), total * frameRate, clips + 0.5) << "frames";
    const DecodedAudio audio = sound ? decodeAudio(joined) : DecodedAudio{};
    EXPECT_EQ(audio.samples.empty(), !sound) << "sound";
    double start = 0;
    for (std::size_t clip = 0; clip < clipSeconds.size(); ++clip) {
        const double seconds = clipSeconds[clip];
        // These moments are in the clip's own time, and `start` moves them into the joined file. A
        // 2 s clip after a 3 s one is looked up at 3.5 s and 4.5 s.
        for (const double at : {0.5, seconds - 0.5}) {
            // The frame shown at that moment of the joined file.
            std::size_t frame = 0;
            while (frame + 1 < video.times.size() && video.times[frame + 1] <= start + at + 1e-6) ++frame;
            // The search stays at frame 0 when nothing was decoded, so this check guards the
            // access below. The break leaves only the picture probes; the clip's sound is still
            // checked.
            if (frame >= video.frames.size()) {
                ADD_FAILURE() << "no picture of clip " << clip + 1;
                break;
            }
            const QImage& image = video.frames[frame];
            const QRect band(0, image.height() * 7 / 8, image.width(), image.height() / 8);
            // The band is compared with the clip's own time, not the joined file's, so a clip in
            // the wrong place or cut short at its start shows up. At 25 fps the tolerance is 0.08
            // s.
            EXPECT_NEAR(bandTime(image, band, frameRate, seconds), at, 2.0 / frameRate)
                << "clip " << clip + 1 << " at " << at << " s";
        }
        if (sound) {
            // Leaving out 0.2 s at either end keeps a neighbour's sound near the seam from
            // standing in for this clip's own.
            EXPECT_GT(peak(audio, start + 0.2, start + seconds - 0.2), 0.05) << "sound of clip " << clip + 1;
        }
        start += seconds;
    }
}

QString subtitleText(const QString& path) {
    const auto run = ChildProcess::run(ffmpegPath(),
                                       {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                        QStringLiteral("-map"), QStringLiteral("0:s:0"), QStringLiteral("-f"),
                                        QStringLiteral("srt"), QStringLiteral("-")},
                                       std::chrono::minutes(1));
    // A failed run is reported with ffmpeg's own message but does not stop the function, which
    // still returns whatever was written.
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return QString::fromUtf8(run.standardOutput);
}

}  // namespace kivo::test
