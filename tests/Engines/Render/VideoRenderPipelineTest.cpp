// test-label: media
#include "Engines/Render/VideoRenderPipeline.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"

#include "Platform/Foundation/VideoErrors.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QRegularExpression>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace kivo;
using kivo::test::Fixture;

namespace {

struct Capture {
    std::mutex mutex;
    QStringList lines;
    std::vector<double> progress;
    std::function<void(const QString&)> log() {
        return [this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
    }
    std::function<void(double)> onProgress() {
        return [this](double value) {
            std::lock_guard lock(mutex);
            progress.push_back(value);
        };
    }
    bool has(const QString& line) {
        std::lock_guard lock(mutex);
        return lines.contains(line);
    }
};

QJsonObject probe(const QString& file) { return QJsonDocument::fromJson(test::ffprobeJson(file)).object(); }

QJsonObject streamOf(const QJsonObject& root, const QString& type) {
    for (const auto& value : root.value("streams").toArray()) {
        if (value.toObject().value("codec_type").toString() == type) return value.toObject();
    }
    return {};
}

// One frame of a file as ffmpeg shows it (rotation applied), as BGRA bytes.
QByteArray frameBgra(const QString& file, int index) {
    return ChildProcess::run(test::ffmpegPath(),
                             {"-v", "error", "-i", file, "-vf", QStringLiteral("select=eq(n\\,%1)").arg(index),
                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"},
                             std::chrono::minutes(1))
        .standardOutput;
}

const std::uint8_t* pixel(const QByteArray& bytes, int width, int x, int y) {
    return reinterpret_cast<const std::uint8_t*>(bytes.constData()) + (static_cast<qsizetype>(y) * width + x) * 4;
}

double meanDifference(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size() || a.isEmpty()) return 1e9;
    double sum = 0;
    for (qsizetype i = 0; i < a.size(); ++i) sum += std::abs(int(uchar(a[i])) - int(uchar(b[i])));
    return sum / static_cast<double>(a.size());
}

// Mean difference per colour byte over a grid of pixels (every `step`-th in both directions) of the
// first `rows` rows of two same-size BGRA pictures.
double sampledDifference(const QByteArray& a, const QByteArray& b, int width, int rows, int step) {
    double sum = 0;
    int count = 0;
    for (int y = 0; y < rows; y += step) {
        for (int x = 0; x < width; x += step) {
            for (int c = 0; c < 3; ++c) sum += std::abs(int(pixel(a, width, x, y)[c]) - int(pixel(b, width, x, y)[c]));
            count += 3;
        }
    }
    return sum / count;
}

bool containsText(const QString& file, const QByteArray& text) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(text);
}

// The fixture logo (white 160x60 inside a transparent 200x100 border) drawn at half size with
// its bottom-right corner 10 px from the frame's.
std::shared_ptr<ImageOverlayEffect> bottomRightLogo(int width, int height) {
    RenderContext context;
    const QImage logo(test::fixture(Fixture::logoPng));
    return std::make_shared<ImageOverlayEffect>(
        "logo", "Logo", context.makeTexture(logo),
        OverlayRenderParameters{{QPointF(width - 110, height - 60), QSizeF(100, 50)}, 1.0}, [](double) { return 1.0; });
}

QString outputPath(const char* name) { return test::makeTempFolder() + "/" + name; }

}  // namespace

TEST(VideoRenderPipelineTest, OverlayRenderWritesH264WithAacAndTheLogo) {
    const QString input = test::fixture(Fixture::landscape25);
    const QString output = outputPath("logo.mp4");
    Capture capture;
    const RenderJob job(input, output, "native", true);
    EXPECT_EQ(VideoRenderPipeline::render(job, {bottomRightLogo(640, 360)}, capture.onProgress(), capture.log()), output);

    const QJsonObject root = probe(output);
    const QJsonObject video = streamOf(root, "video");
    const QJsonObject audio = streamOf(root, "audio");
    EXPECT_EQ(video.value("codec_name").toString(), "h264");
    EXPECT_EQ(video.value("nb_frames").toString(), "50");
    EXPECT_EQ(video.value("width").toInt(), 640);
    EXPECT_TRUE(containsText(output, "bitrate=8000 "));  // the encoder's settings record
    EXPECT_EQ(audio.value("codec_name").toString(), "aac");
    EXPECT_EQ(audio.value("sample_rate").toString(), "48000");
    EXPECT_EQ(audio.value("channels").toInt(), 2);

    const QByteArray frame = frameBgra(output, 25);
    ASSERT_EQ(frame.size(), 640 * 360 * 4);
    const std::uint8_t* logo = pixel(frame, 640, 640 - 60, 360 - 35);
    EXPECT_GT(logo[0], 225);
    EXPECT_GT(logo[1], 225);
    EXPECT_GT(logo[2], 225);

    EXPECT_TRUE(capture.has("pipeline writer configured"));
    EXPECT_TRUE(capture.has("audio writer preparing settings channels=2 sampleRate=48000.0"));
    EXPECT_TRUE(capture.has("render pipeline ready size=640x360 effects=1"));
    // Drained after the last append, or quietly when the end of the stream finds the buffer empty.
    EXPECT_TRUE(capture.has("video writer marked finished") || capture.has("writer consumer exit"));
    EXPECT_TRUE(capture.has("writer finished"));
    ASSERT_FALSE(capture.progress.empty());
    EXPECT_DOUBLE_EQ(capture.progress.back(), 1.0);
    EXPECT_GE(capture.progress.front(), 0.05);
}

TEST(VideoRenderPipelineTest, NoEffectsPassesThroughAndForcedTranscodeKeepsThePicture) {
    const QString input = test::fixture(Fixture::landscape25);
    Capture copyCapture;
    const QString copied = outputPath("copy.mp4");
    VideoRenderPipeline::render(RenderJob(input, copied, "native", true), {}, copyCapture.onProgress(), copyCapture.log());
    EXPECT_TRUE(copyCapture.has("passthrough export"));
    EXPECT_TRUE(copyCapture.has("export status=3"));
    EXPECT_FALSE(copyCapture.has("reader started"));
    EXPECT_EQ(copyCapture.progress, std::vector<double>{1.0});
    EXPECT_FALSE(containsText(copied, "bitrate=8000 "));  // the source's own stream, copied
    EXPECT_EQ(streamOf(probe(copied), "video").value("nb_frames").toString(), "50");
    EXPECT_EQ(frameBgra(copied, 10), frameBgra(input, 10));

    Capture capture;
    const QString transcoded = outputPath("transcoded.mp4");
    VideoRenderPipeline::render(RenderJob(input, transcoded, "native", false), {}, capture.onProgress(), capture.log(),
                                /*forceTranscode=*/true);
    EXPECT_TRUE(containsText(transcoded, "bitrate=8000 "));
    const QJsonObject root = probe(transcoded);
    EXPECT_EQ(streamOf(root, "video").value("nb_frames").toString(), "50");
    EXPECT_TRUE(streamOf(root, "audio").isEmpty());  // preservesAudio false
    for (int index : {0, 24, 49}) {
        EXPECT_LT(meanDifference(frameBgra(transcoded, index), frameBgra(input, index)), 3.0) << "frame " << index;
    }
}

TEST(VideoRenderPipelineTest, RefusedAppendFailsOnceAndLeavesNoOutput) {
    const QString output = outputPath("refused.mp4");
    Capture capture;
    VideoRenderPipeline::setAppendRefusalForTesting([](int index) { return index == 7; });
    try {
        VideoRenderPipeline::render(RenderJob(test::fixture(Fixture::landscape25), output, "native", true),
                                    {bottomRightLogo(640, 360)}, capture.onProgress(), capture.log());
        ADD_FAILURE() << "render succeeded";
    } catch (const NativeRenderError& error) {
        EXPECT_EQ(error.value(), NativeRenderErrorCode::exportFailed);
    }
    VideoRenderPipeline::setAppendRefusalForTesting({});
    EXPECT_FALSE(QFileInfo::exists(output));
    EXPECT_TRUE(capture.lines.filter(QRegularExpression("^frame #7 append failed writerStatus=")).size() == 1);
    EXPECT_TRUE(capture.lines.filter("append ok").size() == 6);
    EXPECT_FALSE(capture.has("writer finished"));
}

// A render that ends while its sound is being written stops the sound feed, and waits for it,
// before it tears its writer down (which frees the muxer that an append is writing into). The
// feed is held in its first append; the pictures then end the render (a refused append, or a
// cancellation); the feed is let go once the render either tells it to stop or removes the output,
// and must find it told to stop with the output (the writer) still there.
TEST(VideoRenderPipelineTest, RenderEndingEarlyStopsItsSoundBeforeTheWriterGoes) {
    struct Case {
        const char* name;
        bool cancel;  // else the seventh frame's append is refused
    };
    using namespace std::chrono_literals;
    const auto bound = 5min;  // only stops a hang
    for (const Case& c : {Case{"refused append", false}, Case{"cancelled render", true}}) {
        SCOPED_TRACE(c.name);
        const QString output = outputPath("ended-early.mp4");
        std::mutex mutex;
        std::condition_variable changed;
        bool soundHeld = false;
        std::optional<bool> writerThereWhenStopped;
        VideoRenderPipeline::setSoundAppendHookForTesting([&] {
            {
                std::lock_guard lock(mutex);
                if (soundHeld) return;
                soundHeld = true;
            }
            changed.notify_all();
            const auto until = std::chrono::steady_clock::now() + bound;
            while (!Task::isCancelled() && QFileInfo::exists(output) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(2ms);
            }
            const bool there = Task::isCancelled() && QFileInfo::exists(output);
            std::lock_guard lock(mutex);
            writerThereWhenStopped = there;
        });
        VideoRenderPipeline::setAppendRefusalForTesting([&](int index) {
            if (index != 7) return false;
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, bound, [&] { return soundHeld; });
            }
            if (c.cancel) Task::currentCancellation()->cancel();
            return !c.cancel;
        });
        const TaskHandle<QString> render = Task::run([&] {
            return VideoRenderPipeline::render(RenderJob(test::fixture(Fixture::landscape25), output, "native", true),
                                               {bottomRightLogo(640, 360)}, {}, {});
        });
        try {
            render.result();
            ADD_FAILURE() << "render succeeded";
        } catch (const CancellationError&) {
            EXPECT_TRUE(c.cancel);
        } catch (const NativeRenderError& error) {
            EXPECT_FALSE(c.cancel);
            EXPECT_EQ(error.value(), NativeRenderErrorCode::exportFailed);
        }
        VideoRenderPipeline::setAppendRefusalForTesting({});
        VideoRenderPipeline::setSoundAppendHookForTesting({});
        EXPECT_EQ(writerThereWhenStopped, std::optional<bool>(true));
        EXPECT_FALSE(QFileInfo::exists(output));
    }
}

TEST(VideoRenderPipelineTest, LongSourceKeepsAtMostThreeFramesBuffered) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 90;
    spec.seconds = 120;  // 3000 frames
    spec.audio = false;
    const QString input = test::clip(spec);
    ASSERT_FALSE(input.isEmpty());
    Capture capture;
    const QString output = outputPath("long.mp4");
    VideoRenderPipeline::render(RenderJob(input, output, "native", true), {bottomRightLogo(160, 90)},
                                capture.onProgress(), capture.log());
    int maxDepth = 0;
    const QRegularExpression depth("^producer enqueue frame #\\d+ depth=(\\d+)$");
    for (const QString& line : capture.lines) {
        const auto match = depth.match(line);
        if (match.hasMatch()) maxDepth = std::max(maxDepth, match.captured(1).toInt());
    }
    EXPECT_GE(maxDepth, 1);
    EXPECT_LE(maxDepth, 3);
    EXPECT_EQ(streamOf(probe(output), "video").value("nb_frames").toString(), "3000");
    EXPECT_FALSE(capture.has("audio input probe start"));  // no audio in the source
}

TEST(VideoRenderPipelineTest, MonoAudioIsEncodedWithTheSourceLayout) {
    Capture capture;
    const QString output = outputPath("mono.mp4");
    VideoRenderPipeline::render(RenderJob(test::fixture(Fixture::monoAudio44100), output, "native", true),
                                {bottomRightLogo(640, 360)}, capture.onProgress(), capture.log());
    EXPECT_TRUE(capture.has("audio writer preparing settings channels=1 sampleRate=44100.0"));
    EXPECT_TRUE(capture.has("audio writer added sourceFormatHint=yes"));
    const QJsonObject audio = streamOf(probe(output), "audio");
    EXPECT_EQ(audio.value("channels").toInt(), 1);
    EXPECT_EQ(audio.value("sample_rate").toString(), "44100");
}

TEST(VideoRenderPipelineTest, RotatedSourceComesOutUprightWithTheLogoWhereTheViewerSeesIt) {
    const QString input = test::fixture(Fixture::rotated90);
    const QString output = outputPath("rotated.mp4");
    Capture capture;
    VideoRenderPipeline::render(RenderJob(input, output, "native", true), {bottomRightLogo(360, 640)},
                                capture.onProgress(), capture.log());
    const QJsonObject video = streamOf(probe(output), "video");
    EXPECT_EQ(video.value("width").toInt(), 360);
    EXPECT_EQ(video.value("height").toInt(), 640);
    EXPECT_TRUE(video.value("side_data_list").toArray().isEmpty());

    const QByteArray ours = frameBgra(output, 12);
    const QByteArray source = frameBgra(input, 12);  // ffmpeg shows the source upright
    ASSERT_EQ(ours.size(), 360 * 640 * 4);
    ASSERT_EQ(source.size(), ours.size());
    // Everything but the logo matches the upright source; the logo sits bottom-right.
    const std::uint8_t* logo = pixel(ours, 360, 360 - 60, 640 - 35);
    EXPECT_GT(logo[0], 225);
    EXPECT_GT(logo[2], 225);
    EXPECT_LT(sampledDifference(ours, source, 360, 560, 7), 4.0);
}

// A PAL DVD picture (720x576) with 16:9 or 4:3 pixels: the logo is drawn on the picture as it is
// shown and the file is written with square pixels at that shape, so the logo keeps its shape.
TEST(VideoRenderPipelineTest, PixelsThatAreNotSquareKeepTheirStoredSizeAndShapeUnderEffectsDrawnAsPlaced) {
    // The pipeline writes the stored pixels one for one with the source's pixel shape; an effect
    // lands on the stored pixels where its caller placed it (the watermark's geometry narrows a
    // logo by the pixel shape so that it is shown undistorted).
    struct Case {
        const char* sampleAspect;
        const char* written;
    };
    for (const Case& c : {Case{"64/45", "64:45"}, Case{"16/15", "16:15"}}) {
        SCOPED_TRACE(c.sampleAspect);
        test::ClipSpec spec;
        spec.width = 720;
        spec.height = 576;
        spec.seconds = 1;
        spec.sampleAspect = QString::fromLatin1(c.sampleAspect);
        const QString output = outputPath("anamorphic.mp4");
        Capture capture;
        // The logo's white 160x60 drawn at half size inside the colour band at the bottom.
        RenderContext context;
        const QImage logo(test::fixture(Fixture::logoPng));
        const auto effect = std::make_shared<ImageOverlayEffect>(
            "logo", "Logo", context.makeTexture(logo), OverlayRenderParameters{{QPointF(720 - 110, 576 - 43), QSizeF(100, 50)}, 1.0},
            [](double) { return 1.0; });
        VideoRenderPipeline::render(RenderJob(test::clip(spec), output, "native", true), {effect}, capture.onProgress(),
                                    capture.log());
        const QJsonObject video = streamOf(probe(output), "video");
        EXPECT_EQ(video.value("width").toInt(), 720);
        EXPECT_EQ(video.value("height").toInt(), 576);
        EXPECT_EQ(video.value("sample_aspect_ratio").toString(), QString::fromLatin1(c.written));

        const QByteArray frame = frameBgra(output, 12);
        ASSERT_EQ(frame.size(), 720 * 576 * 4);
        QRect white;
        for (int y = 576 - 60; y < 576; ++y) {
            for (int x = 720 - 130; x < 720; ++x) {
                const std::uint8_t* p = pixel(frame, 720, x, y);
                if (p[0] > 225 && p[1] > 225 && p[2] > 225) white |= QRect(x, y, 1, 1);
            }
        }
        EXPECT_NEAR(white.width(), 80, 2);
        EXPECT_NEAR(white.height(), 30, 2);
    }
}

TEST(VideoRenderPipelineTest, BadSourcesAndOutputs) {
    Capture capture;
    const auto logo = bottomRightLogo(640, 360);
    try {
        VideoRenderPipeline::render(RenderJob(test::fixture(Fixture::audioOnly), outputPath("a.mp4"), "native", true),
                                    {logo}, capture.onProgress(), capture.log());
        ADD_FAILURE();
    } catch (const NativeRenderError& error) {
        EXPECT_EQ(error.value(), NativeRenderErrorCode::missingInput);
    }
    EXPECT_THROW(VideoRenderPipeline::render(RenderJob(test::fixture(Fixture::notAVideo), outputPath("b.mp4"), "native", true),
                                             {logo}, capture.onProgress(), capture.log()),
                 Error);
    // The source is never its own output.
    const QString source = test::makeTempFolder() + "/source.mp4";
    ASSERT_TRUE(QFile::copy(test::fixture(Fixture::landscape25), source));
    EXPECT_THROW(VideoRenderPipeline::render(RenderJob(source, source, "native", true), {logo}, capture.onProgress(),
                                             capture.log()),
                 NativeRenderError);
    EXPECT_GT(QFileInfo(source).size(), 0);
}

namespace {

// An effect that draws only on BGRA frames: it inverts the colours.
class InvertEffect final : public RenderEffect {
public:
    QString id() const override { return "invert"; }
    QString name() const override { return "Invert"; }
    bool isActive(const MediaTime&) const override { return true; }
    void render(const Texture& input, Texture& output, const MediaTime&, RenderContext& context) override {
        context.copy(input, output);
        for (int y = 0; y < output.height(); ++y) {
            for (int x = 0; x < output.width(); ++x) {
                std::uint8_t* p = output.pixel(x, y);
                for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(255 - p[c]);
            }
        }
    }
};

}  // namespace

TEST(VideoRenderPipelineTest, EffectsThatDrawOnlyInBgraStillApply) {
    const QString input = test::fixture(Fixture::landscape25);
    const QString output = outputPath("inverted.mp4");
    Capture capture;
    VideoRenderPipeline::render(RenderJob(input, output, "native", false),
                                {bottomRightLogo(640, 360), std::make_shared<InvertEffect>()}, capture.onProgress(),
                                capture.log());
    EXPECT_EQ(streamOf(probe(output), "video").value("nb_frames").toString(), "50");
    const QByteArray ours = frameBgra(output, 20);
    QByteArray inverted = frameBgra(input, 20);
    ASSERT_EQ(ours.size(), inverted.size());
    for (auto& byte : inverted) byte = static_cast<char>(255 - uchar(byte));
    // Away from the logo the picture is the inverted source (alpha bytes are 255 in both).
    EXPECT_LT(sampledDifference(ours, inverted, 640, 280, 5), 4.0);
    // The logo was drawn first and inverted after it: white became black.
    const std::uint8_t* logo = pixel(ours, 640, 640 - 60, 360 - 35);
    EXPECT_LT(logo[0], 30);
    EXPECT_LT(logo[2], 30);
}
