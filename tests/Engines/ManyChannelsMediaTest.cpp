// test-label: media
// Sound of many channels, as field recorders and ambisonic microphones write it (a MOV whose
// 16-bit PCM track has 16 channels, beside a mono AAC track or alone; 12 channels without
// positions), through every mode and route that re-encodes sound: nothing crashes, every track
// comes out with its language and default flag, 16 channels stay 16 (AAC carries them) with the
// tone still in the last one, 12 are downmixed to stereo with the log saying so (by the
// in-process writers and, told the same mix, by ffmpeg), and each track
// plays its own tone over the whole output. The tone sits in the last channel only, so a writer
// that drops the planes past the eighth, or a mix that leaves channels out, writes silence.

#include "Engines/Encode/VideoCutter.h"
#include "Engines/Encode/VideoEncoder.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Join/VideoJoiner.h"
#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Optimize/VideoOptimizer.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Tools/ToolPaths.h"
#include "BrandingRoutes.h"
#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>

using namespace kivo;

namespace {

struct ExpectedTrack {
    const char* language;  // nullptr: not checked
    bool isDefault;
    int channels;  // as written
    double hertz;
};

// The fixtures' tracks as every route that keeps them all writes them.
const std::vector<ExpectedTrack> kMonoAndSixteen{{"eng", false, 1, 440}, {"ger", true, 16, 660}};
const std::vector<ExpectedTrack> kSixteenOnly{{nullptr, false, 16, 660}};
const std::vector<ExpectedTrack> kTwelveDownmixed{{nullptr, false, 2, 660}};

// Collects the stage and log lines of a run (from any thread).
class Trace {
public:
    RunEvents events() {
        RunEvents events;
        events.stage = [this](const QString& line) { add(line); };
        events.log = [this](const QString& line) { add(line); };
        return events;
    }
    void add(const QString& line) {
        std::lock_guard lock(mutex_);
        lines_ << line;
    }
    QString text() const {
        std::lock_guard lock(mutex_);
        return lines_.join(QLatin1Char('\n'));
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

using Run = std::function<QString(const QString& input, Trace& trace)>;

Run watermark(WatermarkMode mode) {
    return [mode](const QString& input, Trace& trace) {
        return WatermarkRenderEngine::render(input, test::watermarkSettings(mode), trace.events());
    };
}

QString optimize(const QString& input, Trace& trace) {
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::force;
    settings.preset = VideoOptimizer::QualityPreset::fast;
    return VideoOptimizer::optimize(input, settings, trace.events()).outputURL;
}

QString introOutro(const QString& input, Trace& trace) {
    const IntroOutroOverlayResult result = IntroOutroOverlayEngine::process(input, test::introOutroSettings(), trace.events());
    trace.add(QStringLiteral("method=") + result.method);
    return result.outputURL;
}

// The clip joined with a copy of itself (each trimmed by `trimStart`: the composition export).
Run join(double trimStart, bool native) {
    return [trimStart, native](const QString& input, Trace& trace) {
        test::ScopedEnv nativeJoin("KIVOVIDEO_NATIVE_JOIN", native ? "1" : nullptr);
        const QString second = QDir(QFileInfo(input).absolutePath()).filePath(QStringLiteral("again.mov"));
        if (!QFile::copy(input, second)) throw std::runtime_error("cannot copy the clip");
        const QString target = QDir(QFileInfo(input).absolutePath()).filePath(QStringLiteral("joined.mp4"));
        return VideoJoiner::join({test::joinClip(input, 0, trimStart), test::joinClip(second, 1, trimStart)},
                                 VideoJoiner::LayoutMode::automatic, std::nullopt, target,
                                 std::make_shared<JoinCancellationToken>(),
                                 [&](const QString& line) { trace.add(line); });
    };
}

// The clip joined with the same recording 240 pixels wide: the grouped chunks.
Run joinWithWider(test::ManyChannels which) {
    return [which](const QString& input, Trace& trace) {
        const QString wider = test::manyChannelClip(which, 240);
        if (wider.isEmpty()) throw std::runtime_error("no wider clip");
        const QString second = QDir(QFileInfo(input).absolutePath()).filePath(QStringLiteral("wider.mov"));
        if (!QFile::copy(wider, second)) throw std::runtime_error("cannot copy the wider clip");
        const QString target = QDir(QFileInfo(input).absolutePath()).filePath(QStringLiteral("joined.mp4"));
        return VideoJoiner::join(
            {test::joinClip(input, 0), test::joinClip(second, 1)}, VideoJoiner::LayoutMode::automatic, std::nullopt,
            target, std::make_shared<JoinCancellationToken>(), [&](const QString& line) { trace.add(line); });
    };
}

struct Case {
    const char* name;
    test::ManyChannels source;
    Run run;
    double outputSeconds;
    std::vector<ExpectedTrack> tracks;
    bool nativeFails = false;  // the in-process route stopped: the mode's ffmpeg route writes the file
    const char* traceHas = nullptr;  // a line of the run's trace that shows the route it took
    const char* traceLacks = nullptr;  // nor may it show this (a fallback)
};

// Each track of `file` as expected, playing its tone loud in every third of [0, seconds) (a
// little spared at the ends, where the encoder primes and pads): a track that keeps 16 channels
// in its last one, a downmix in its mix.
void expectTracks(const QString& file, const std::vector<ExpectedTrack>& expected, double seconds,
                  const std::string& trace) {
    const std::vector<test::SoundTrackFacts> facts = test::soundTracks(file);
    const std::vector<int> channels = test::soundChannels(file);
    ASSERT_EQ(facts.size(), expected.size()) << trace;
    ASSERT_EQ(channels.size(), expected.size()) << trace;
    const double edge = 0.1;
    const double step = (seconds - 2 * edge) / 3;
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE("track " + std::to_string(k));
        const ExpectedTrack& want = expected[k];
        if (want.language) {
            EXPECT_EQ(facts[k].language.toStdString(), want.language) << trace;
            EXPECT_EQ(facts[k].isDefault, want.isDefault) << trace;
        }
        EXPECT_EQ(channels[k], want.channels) << trace;
        const int channel = channels[k] > 2 ? channels[k] - 1 : -1;
        for (int part = 0; part < 3; ++part) {
            const double from = edge + part * step;
            const test::Tone tone = test::toneOf(file, static_cast<int>(k), from, from + step, channel);
            // 8 %: a third that spans a stitch of copied AAC chunks holds their priming (tens of ms
            // of silence), which lowers the count of a tone's crossings; the tones differ by a third.
            EXPECT_NEAR(tone.frequency, want.hertz, want.hertz * 0.08) << "at " << from << " s\n" << trace;
            EXPECT_GT(tone.peak, want.channels == 2 ? 0.01 : 0.1) << "at " << from << " s\n" << trace;
        }
    }
}

void expectWritten(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = test::manyChannelClip(c.source);
        ASSERT_FALSE(source.isEmpty());
        const QString input = test::copyToNewFolder(source, QStringLiteral("recorder.mov"));
        Trace trace;
        const QString written = test::writtenOnRoutes(
            c.nativeFails, [&] { return c.run(input, trace); }, [&] { return trace.text(); });
        if (written.isEmpty()) continue;
        const std::string text = trace.text().toStdString();
        ASSERT_TRUE(QFileInfo::exists(written)) << written.toStdString();
        if (c.traceHas) {
            EXPECT_TRUE(trace.text().contains(QLatin1String(c.traceHas))) << text;
        }
        if (c.traceLacks) {
            EXPECT_FALSE(trace.text().contains(QLatin1String(c.traceLacks))) << text;
        }
        EXPECT_NEAR(test::streamDuration(written, QStringLiteral("video")), c.outputSeconds, 0.15) << text;
        expectTracks(written, c.tracks, c.outputSeconds, text);
    }
}

}  // namespace

TEST(ManyChannelsMediaTest, WatermarkAndIntroOutroWriteEveryChannelOnEachRoute) {
    using test::ManyChannels;
    expectWritten({
        {"Full Watermark, native route", ManyChannels::monoAndSixteen, watermark(WatermarkMode::full), 1.5,
         kMonoAndSixteen, false, nullptr, "fallback"},
        {"Full Watermark, ffmpeg route", ManyChannels::monoAndSixteen, watermark(WatermarkMode::full), 1.5,
         kMonoAndSixteen, true},
        {"Full Watermark, 16 channels alone", ManyChannels::sixteenOnly, watermark(WatermarkMode::full), 1.5,
         kSixteenOnly, false, nullptr, "fallback"},
        {"Full Watermark, 12 channels downmixed", ManyChannels::twelveOnly, watermark(WatermarkMode::full), 1.5,
         kTwelveDownmixed, false, "12 channels downmixed to stereo", "fallback"},
        {"Full Watermark, ffmpeg route, 12 channels downmixed", ManyChannels::twelveOnly, watermark(WatermarkMode::full),
         1.5, kTwelveDownmixed, true, "12 channels downmixed to stereo"},
        {"Hidden Watermark, native route", ManyChannels::monoAndSixteen, watermark(WatermarkMode::hidden), 1.5,
         kMonoAndSixteen, false, nullptr, "fallback"},
        {"Hidden Watermark, ffmpeg route", ManyChannels::monoAndSixteen, watermark(WatermarkMode::hidden), 1.5,
         kMonoAndSixteen, true},
        {"Intro/Outro, native route", ManyChannels::monoAndSixteen, introOutro, 1.5, kMonoAndSixteen, false,
         "method=native-single-pass"},
        {"Intro/Outro, full encode", ManyChannels::monoAndSixteen, introOutro, 1.5, kMonoAndSixteen, true,
         "method=full-encode"},
        {"Intro/Outro, 16 channels alone", ManyChannels::sixteenOnly, introOutro, 1.5, kSixteenOnly, false,
         "method=native-single-pass"},
        {"Intro/Outro, full encode, 12 channels downmixed", ManyChannels::twelveOnly, introOutro, 1.5, kTwelveDownmixed,
         true, "12 channels downmixed to stereo"},
    });
}

TEST(ManyChannelsMediaTest, SmartOptimizeCutAndEncodeWriteEveryChannel) {
    using test::ManyChannels;
    expectWritten({
        {"Smart Optimize (force), native transcode", ManyChannels::monoAndSixteen, optimize, 1.5, kMonoAndSixteen,
         false, nullptr, "fallback"},
        {"Smart Optimize (force), ffmpeg transcode", ManyChannels::monoAndSixteen, optimize, 1.5, kMonoAndSixteen, true},
        {"Smart Optimize (force), 16 channels alone", ManyChannels::sixteenOnly, optimize, 1.5, kSixteenOnly, false,
         nullptr, "fallback"},
        {"Smart Optimize (force), 12 channels downmixed", ManyChannels::twelveOnly, optimize, 1.5, kTwelveDownmixed,
         false, "12 channels downmixed to stereo", "fallback"},
        {"Smart Optimize (force), ffmpeg transcode, 12 channels downmixed", ManyChannels::twelveOnly, optimize, 1.5,
         kTwelveDownmixed, true, "12 channels downmixed to stereo"},
        // Cut and Encode keep every sound track: the mono one and the 16 channels.
        {"Cut (1 s)", ManyChannels::monoAndSixteen,
         [](const QString& input, Trace& trace) { return VideoCutter::cut(input, {1}, trace.events()); }, 1,
         kMonoAndSixteen},
        {"Encode", ManyChannels::monoAndSixteen,
         [](const QString& input, Trace& trace) { return VideoEncoder::encode(input, {}, trace.events()); }, 1.5,
         kMonoAndSixteen},
        {"Encode, 16 channels alone", ManyChannels::sixteenOnly,
         [](const QString& input, Trace& trace) { return VideoEncoder::encode(input, {}, trace.events()); }, 1.5,
         kSixteenOnly},
        {"Encode, 12 channels downmixed", ManyChannels::twelveOnly,
         [](const QString& input, Trace& trace) { return VideoEncoder::encode(input, {}, trace.events()); }, 1.5,
         kTwelveDownmixed},
    });
}

// The join of the clip with itself: the copy cannot put PCM into an MP4, the pass-through export
// that follows encodes that track with its 16 channels and keeps the mono one; every route keeps
// both tracks.
TEST(ManyChannelsMediaTest, JoinRoutesWriteEveryChannel) {
    using test::ManyChannels;
    expectWritten({
        {"Join, the clip with itself", ManyChannels::monoAndSixteen, join(0, false), 3, kMonoAndSixteen, false,
         "AVFoundation export: passthrough"},
        {"Join, trimmed (the composition export)", ManyChannels::monoAndSixteen, join(0.3, false), 2.4, kMonoAndSixteen,
         false, "AVFoundation export: composition"},
        {"Join, 16 channels alone", ManyChannels::sixteenOnly, join(0, false), 3, kSixteenOnly},
        {"Join, 12 channels downmixed", ManyChannels::twelveOnly, join(0, false), 3, kTwelveDownmixed},
        {"Join, native route asked for", ManyChannels::monoAndSixteen, join(0, true), 3, kMonoAndSixteen},
        {"Join, grouped chunks (two sizes)", ManyChannels::monoAndSixteen, joinWithWider(ManyChannels::monoAndSixteen), 3,
         kMonoAndSixteen, false, "Final concat: "},
        {"Join, grouped chunks, 12 channels downmixed", ManyChannels::twelveOnly, joinWithWider(ManyChannels::twelveOnly),
         3, kTwelveDownmixed, false, "12 channels downmixed to stereo", "composition"},
    });
}

// The joined file's repair (a 25 fps file where 30 fps was planned, re-encoded) keeps a track
// of 16 channels as 16, the last one's tone too.
TEST(ManyChannelsMediaTest, JoinRepairKeepsEveryChannel) {
    const QString source = test::manyChannelClip(test::ManyChannels::sixteenOnly);
    ASSERT_FALSE(source.isEmpty());
    const QString output = test::copyToNewFolder(source, QStringLiteral("joined.mov"));
    Trace trace;
    QString repaired;
    try {
        repaired = VideoJoiner::finalizeJoinedOutputIfNeeded(output, 30, {160, 120},
                                                             [&](const QString& line) { trace.add(line); });
    } catch (const std::exception& error) {
        FAIL() << describeWithCause(error).toStdString() << "\n" << trace.text().toStdString();
    }
    const std::string text = trace.text().toStdString();
    EXPECT_TRUE(trace.text().contains(QStringLiteral("CFR repair"))) << text;
    expectTracks(repaired, kSixteenOnly, 1.5, text);
}

// ---- Every channel at its level ---------------------------------------------------------------
//
// Every AAC writer on every route, given a track whose channels each play a tone of their own:
// six channels without positions (a field recorder's microphones), 16 channels, and DTS 5.1. The
// written track keeps the channel count (six without positions as 6.0: none of them becomes a
// low-frequency channel, which AAC keeps only in its lowest band; DTS 5.1 as 5.1, its codec's
// low-frequency channel kept as one) and every channel plays its
// own tone within 6 dB of the source's level (a rate that follows the channel count: at the
// stereo rate 16 channels starve).

namespace {

struct ToneCase {
    const char* name;
    test::ToneChannels source;
    Run run;
    double outputSeconds;
    bool nativeFails = false;  // the in-process route stopped: the mode's ffmpeg route writes the file
    const char* traceHas = nullptr;  // a line of the run's trace that shows the route it took
};

const char* extensionOf(test::ToneChannels which) {
    return which == test::ToneChannels::sixteen ? "mov" : "mkv";
}

// The clip joined with the same recording 240 pixels wide: the grouped chunks.
Run joinWithWiderTones(test::ToneChannels which) {
    return [which](const QString& input, Trace& trace) {
        const QString wider = test::toneChannelClip(which, 240);
        if (wider.isEmpty()) throw std::runtime_error("no wider clip");
        const QString second = QDir(QFileInfo(input).absolutePath())
                                   .filePath(QStringLiteral("wider.") + QLatin1String(extensionOf(which)));
        if (!QFile::copy(wider, second)) throw std::runtime_error("cannot copy the wider clip");
        const QString target = QDir(QFileInfo(input).absolutePath()).filePath(QStringLiteral("joined.mp4"));
        return VideoJoiner::join(
            {test::joinClip(input, 0), test::joinClip(second, 1)}, VideoJoiner::LayoutMode::automatic, std::nullopt,
            target, std::make_shared<JoinCancellationToken>(), [&](const QString& line) { trace.add(line); });
    };
}

int firstSoundRate(const QString& path) {
    const QJsonArray streams = QJsonDocument::fromJson(test::ffprobeJson(path)).object().value("streams").toArray();
    for (const QJsonValue& stream : streams) {
        const QJsonObject object = stream.toObject();
        if (object.value("codec_type").toString() == QLatin1String("audio")) {
            return object.value("sample_rate").toString().toInt();
        }
    }
    return 0;
}

// Reads a byte string bit by bit, most significant first (zeros past its end).
class BitReader {
public:
    BitReader(const std::uint8_t* data, int size) : data_(data), size_(size) {}
    std::uint32_t read(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++position_) {
            const int byte = position_ / 8;
            const int bit = byte < size_ ? (data_[byte] >> (7 - position_ % 8)) & 1 : 0;
            value = (value << 1) | static_cast<std::uint32_t>(bit);
        }
        return value;
    }

private:
    const std::uint8_t* data_;
    int size_;
    int position_ = 0;
};

// The low-frequency channels the first sound track states, as a player reads them: an AAC track's
// by its channel configuration, or (0) by its program configuration's LFE elements; another
// codec's (a copy) by the positions its stream states. None when they cannot be read.
std::optional<int> lowFrequencyChannels(const QString& path) {
    try {
        const libav::InputFile file = libav::InputFile::open(path);
        const int stream = av_find_best_stream(file.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream < 0) return std::nullopt;
        const AVCodecParameters* par = file->streams[stream]->codecpar;
        if (par->codec_id != AV_CODEC_ID_AAC) {
            if (par->ch_layout.order != AV_CHANNEL_ORDER_NATIVE) return std::nullopt;
            return (par->ch_layout.u.mask & AV_CH_LOW_FREQUENCY ? 1 : 0) +
                   (par->ch_layout.u.mask & AV_CH_LOW_FREQUENCY_2 ? 1 : 0);
        }
        if (par->extradata_size < 2) return std::nullopt;
        BitReader bits(par->extradata, par->extradata_size);
        if (bits.read(5) == 31) bits.read(6);    // audio object type (escaped)
        if (bits.read(4) == 15) bits.read(24);   // sampling frequency index (explicit rate)
        switch (bits.read(4)) {                  // channel configuration
            case 0: break;                       // a program configuration follows
            case 6: case 7: case 11: case 12: case 14: return 1;
            case 13: return 2;
            default: return 0;
        }
        bits.read(1);                            // frame length flag
        if (bits.read(1)) bits.read(14);         // depends on core coder: its delay
        bits.read(1);                            // extension flag
        bits.read(4 + 2 + 4);                    // element tag, object type, frequency index
        bits.read(4 + 4 + 4);                    // front, side and back channel elements
        return static_cast<int>(bits.read(2));   // LFE elements
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The low-frequency channels a written track of `which` holds: DTS 5.1 keeps the positions its
// codec gives, its low-frequency channel included; six channels without positions get none.
// None: not checked (16 channels).
std::optional<int> writtenLowFrequencyChannels(test::ToneChannels which) {
    switch (which) {
        case test::ToneChannels::fivePointOneDts: return 1;
        case test::ToneChannels::sixUnpositioned: return 0;
        default: return std::nullopt;
    }
}

void expectEveryChannelAtItsLevel(const std::vector<ToneCase>& cases) {
    for (const ToneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = test::toneChannelClip(c.source);
        ASSERT_FALSE(source.isEmpty());
        const QString input =
            test::copyToNewFolder(source, QStringLiteral("recorder.") + QLatin1String(extensionOf(c.source)));
        Trace trace;
        const QString written = test::writtenOnRoutes(
            c.nativeFails, [&] { return c.run(input, trace); }, [&] { return trace.text(); });
        if (written.isEmpty()) continue;
        const std::string text = trace.text().toStdString();
        ASSERT_TRUE(QFileInfo::exists(written)) << written.toStdString();
        if (c.traceHas) {
            EXPECT_TRUE(trace.text().contains(QLatin1String(c.traceHas))) << text;
        }
        // A little spared at the ends, where the encoders prime and pad.
        const std::vector<test::ChannelLevel> heard = test::channelLevels(source, 0, 0.1, 0.9);
        const std::vector<test::ChannelLevel> kept = test::channelLevels(written, 0, 0.1, c.outputSeconds - 0.1);
        ASSERT_EQ(kept.size(), heard.size()) << text;
        EXPECT_EQ(firstSoundRate(written), 48000) << text;
        if (const std::optional<int> lowFrequency = writtenLowFrequencyChannels(c.source)) {
            EXPECT_EQ(lowFrequencyChannels(written), lowFrequency) << text;
        }
        for (size_t channel = 0; channel < heard.size(); ++channel) {
            SCOPED_TRACE("channel " + std::to_string(channel + 1));
            EXPECT_NEAR(kept[channel].decibels, heard[channel].decibels, 6.0) << text;
            // The low-frequency channel's tone is too low for its pitch to be counted reliably.
            if (test::toneChannelHertz(c.source, static_cast<int>(channel)) > 150) {
                EXPECT_NEAR(kept[channel].frequency, heard[channel].frequency, heard[channel].frequency * 0.05) << text;
            }
        }
    }
}

QString cutTones(const QString& input, Trace& trace) { return VideoCutter::cut(input, {1}, trace.events()); }
QString encodeTones(const QString& input, Trace& trace) { return VideoEncoder::encode(input, {}, trace.events()); }

// One row per source, each run by the route `route` makes for it.
std::vector<ToneCase> forEverySource(const char* name, const std::function<Run(test::ToneChannels)>& route,
                                     double seconds, bool nativeFails = false, const char* traceHas = nullptr) {
    static std::mutex mutex;
    static std::list<std::string> names;  // the rows' names live as long as the process
    std::vector<ToneCase> cases;
    for (const auto& [source, what] : {std::pair{test::ToneChannels::sixUnpositioned, "6 channels without positions"},
                                       std::pair{test::ToneChannels::sixteen, "16 channels"},
                                       std::pair{test::ToneChannels::fivePointOneDts, "DTS 5.1"}}) {
        std::lock_guard lock(mutex);
        names.push_back(std::string(name) + ", " + what);
        cases.push_back({names.back().c_str(), source, route(source), seconds, nativeFails, traceHas});
    }
    return cases;
}

std::function<Run(test::ToneChannels)> always(Run run) {
    return [run](test::ToneChannels) { return run; };
}

}  // namespace

TEST(ManyChannelsMediaTest, InProcessWritersKeepEveryChannelAtItsLevel) {
    std::vector<ToneCase> cases;
    for (const auto& rows :
         {forEverySource("Cut (1 s)", always(cutTones), 1), forEverySource("Encode", always(encodeTones), 1),
          forEverySource("Full Watermark, native route", always(watermark(WatermarkMode::full)), 1),
          forEverySource("Intro/Outro, native route", always(introOutro), 1, false, "method=native-single-pass"),
          forEverySource("Smart Optimize (force), native transcode", always(optimize), 1)}) {
        cases.insert(cases.end(), rows.begin(), rows.end());
    }
    expectEveryChannelAtItsLevel(cases);
}

TEST(ManyChannelsMediaTest, FfmpegWritersKeepEveryChannelAtItsLevel) {
    std::vector<ToneCase> cases;
    for (const auto& rows :
         {forEverySource("Full Watermark, ffmpeg route", always(watermark(WatermarkMode::full)), 1, true),
          forEverySource("Intro/Outro, full encode", always(introOutro), 1, true, "method=full-encode"),
          forEverySource("Smart Optimize (force), ffmpeg transcode", always(optimize), 1, true)}) {
        cases.insert(cases.end(), rows.begin(), rows.end());
    }
    expectEveryChannelAtItsLevel(cases);
}

// The clip joined with itself (a DTS 5.1 Matroska cannot be copied into MP4) and with the same
// recording in another size (the grouped chunks).
TEST(ManyChannelsMediaTest, JoinsKeepEveryChannelAtItsLevel) {
    std::vector<ToneCase> cases;
    for (const auto& rows : {forEverySource("Join, the clip with itself", always(join(0, false)), 2),
                             forEverySource("Join, grouped chunks (two sizes)", joinWithWiderTones, 2, false,
                                            "Final concat: ")}) {
        cases.insert(cases.end(), rows.begin(), rows.end());
    }
    expectEveryChannelAtItsLevel(cases);
}

// The joined file's repair (a file of the wrong frame rate, re-encoded: where a copied DTS 5.1
// fails the joined file's check) keeps each track's channels and rate, every channel at its level.
TEST(ManyChannelsMediaTest, JoinRepairKeepsEveryChannelAtItsLevel) {
    for (const test::ToneChannels which : {test::ToneChannels::fivePointOneDts, test::ToneChannels::sixUnpositioned,
                                           test::ToneChannels::sixteen}) {
        SCOPED_TRACE(static_cast<int>(which));
        const QString source = test::toneChannelClip(which);
        ASSERT_FALSE(source.isEmpty());
        const QString output =
            test::copyToNewFolder(source, QStringLiteral("joined.") + QLatin1String(extensionOf(which)));
        Trace trace;
        QString repaired;
        try {
            repaired = VideoJoiner::finalizeJoinedOutputIfNeeded(output, 30, {160, 120},
                                                                 [&](const QString& line) { trace.add(line); });
        } catch (const std::exception& error) {
            ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << trace.text().toStdString();
            continue;
        }
        const std::string text = trace.text().toStdString();
        EXPECT_TRUE(trace.text().contains(QStringLiteral("CFR repair"))) << text;
        EXPECT_EQ(firstSoundRate(repaired), 48000) << text;
        if (const std::optional<int> lowFrequency = writtenLowFrequencyChannels(which)) {
            EXPECT_EQ(lowFrequencyChannels(repaired), lowFrequency) << text;
        }
        const std::vector<test::ChannelLevel> heard = test::channelLevels(source, 0, 0.1, 0.9);
        const std::vector<test::ChannelLevel> kept = test::channelLevels(repaired, 0, 0.1, 0.9);
        ASSERT_EQ(kept.size(), heard.size()) << text;
        for (size_t channel = 0; channel < heard.size(); ++channel) {
            SCOPED_TRACE("channel " + std::to_string(channel + 1));
            EXPECT_NEAR(kept[channel].decibels, heard[channel].decibels, 6.0) << text;
        }
    }
}
