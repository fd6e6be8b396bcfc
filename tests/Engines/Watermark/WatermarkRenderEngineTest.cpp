// test-label: media
#include "Engines/Watermark/WatermarkRenderEngine.h"

#include "Engines/Watermark/WatermarkLogoCache.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <stdexcept>

using namespace kivo;

namespace {

// Every callback of one render, in arrival order.
struct Trace {
    // Held by each callback while it appends, so calls from different threads cannot damage the
    // lists. The tests read the lists without it, which is right only once render has returned or
    // thrown.
    std::mutex mutex;
    QStringList routes;
    QStringList stages;
    QStringList logs;
    std::vector<double> progress;

    // The callbacks capture this object, so it must outlive the render. The lists are not cleared
    // between calls: use a new Trace for each render whose events are checked.
    QString render(const QString& input, const WatermarkSettings& settings) {
        RunEvents events;
        events.route = [this](const QString& text) {
            std::lock_guard lock(mutex);
            routes << text;
        };
        events.stage = [this](const QString& text) {
            std::lock_guard lock(mutex);
            stages << text;
        };
        events.log = [this](const QString& text) {
            std::lock_guard lock(mutex);
            logs << text;
        };
        events.progress = [this](double value) {
            std::lock_guard lock(mutex);
            progress.push_back(value);
        };
        return WatermarkRenderEngine::render(input, settings, events);
    }
    // Compares only the start of a line, because the rest often carries timings or error text that
    // change from run to run.
    bool logged(const QString& prefix) const {
        return std::any_of(logs.begin(), logs.end(), [&](const QString& line) { return line.startsWith(prefix); });
    }
};

// The source copied into a folder of its own: outputs are written beside it.
QString sourceCopy(const QString& fixture, const QString& name = QStringLiteral("clip.mp4")) {
    // The name matters to the tests: clip.mp4 leads to an output called "clip copy.mp4" in the
    // same folder.
    const QString path = test::makeTempFolder() + QLatin1Char('/') + name;
    // EXPECT, not ASSERT: the ASSERT macros return without a value, which a function returning a
    // QString does not allow.
    EXPECT_TRUE(QFile::copy(fixture, path));
    return path;
}

// A logo of one colour at half opacity.
QString halfTransparentLogo() { return test::solidLogo({200, 100}, QColor(0, 0, 255, 128)); }

// One picture of a file at a time (seconds), decoded by ffmpeg.
QImage frameAt(const QString& file, double seconds) {
    // With -ss ahead of -i ffmpeg seeks to the time instead of decoding everything before it,
    // which matters for clips of a minute. The picture comes back as PNG on standard output; bytes
    // that do not decode give a null image, which callers can test for.
    const auto out = ChildProcess::run(test::ffmpegPath(),
                                       {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"),
                                        QString::number(seconds, 'f', 3), QStringLiteral("-i"), file,
                                        QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"),
                                        QStringLiteral("image2pipe"), QStringLiteral("-c:v"), QStringLiteral("png"),
                                        QStringLiteral("-")});
    return QImage::fromData(out.standardOutput, "PNG");
}

// Gray has nearly equal channels, so a lead of 40 over both others rules it out and still
// tolerates encoding loss. Blue at alpha 128 over mid gray 128 gives about red 64 and blue 192, a
// lead of 128.
bool isBluish(QColor c) { return c.blue() - c.red() > 40 && c.blue() - c.green() > 40; }

// Work folders of the segment route, found by their prefix in the system's temp folder. An empty
// list after a render means they were cleaned up.
QStringList workFolders() {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("kivo-watermark-segments-*")}, QDir::Dirs);
}

// The mode stays at its default, which is the full watermark; tests of hidden mode switch it
// afterwards.
WatermarkSettings fullSettings(WatermarkPlacement placement) {
    WatermarkSettings settings;
    settings.appearance.placement = placement;
    settings.logoSourcePath = halfTransparentLogo();
    return settings;
}

}  // namespace

// The same render runs twice, the second time with the native route made to fail. Both turns must
// give the same kind of file and the same picture; only the log tells them apart.
TEST(WatermarkRenderEngineTest, FullModeNativeRouteAndItsFfmpegFallback) {
    for (const bool nativeFails : {false, true}) {
        SCOPED_TRACE(nativeFails ? "native route failing" : "native route");
        if (nativeFails) {
            // The exception makes the native route fail, so the engine has to finish the file
            // through ffmpeg.
            WatermarkRenderEngine::setNativeRouteHookForTesting([] { throw std::runtime_error("seam"); });
        }
        const QString input = sourceCopy(test::fixture(test::Fixture::landscape25));
        Trace trace;
        const QString output = trace.render(input, fullSettings(WatermarkPlacement::center));
        // The hook is global state. It is cleared right after the render, ahead of the ASSERT
        // lines that can leave the test early, so that later renders do not inherit it.
        WatermarkRenderEngine::setNativeRouteHookForTesting({});

        EXPECT_EQ(output, QFileInfo(input).dir().filePath(QStringLiteral("clip copy.mp4")));
        EXPECT_EQ(test::firstStreamJson(output, "video").value("codec_name").toString(), QStringLiteral("h264"));
        EXPECT_EQ(test::firstStreamJson(output, "audio").value("codec_name").toString(), QStringLiteral("aac"));
        EXPECT_NEAR(test::streamDuration(output, "video"), 2.0, 0.1);
        // Exactly one of these two lines is expected per turn: the fallback line when the hook
        // threw, the benchmark line when the native route finished.
        EXPECT_EQ(trace.logged(QStringLiteral("fallback to ffmpeg encode: ")), nativeFails);
        EXPECT_EQ(trace.logged(QStringLiteral("Watermark benchmark: probe=")), !nativeFails);
        // One entry in both turns: the route is announced when it is chosen, and falling back to
        // ffmpeg does not announce another.
        EXPECT_EQ(trace.routes, QStringList{QStringLiteral("Native Metal Render")});
        // Only the first three stages are compared, as these are the ones both turns share.
        EXPECT_EQ(trace.stages.mid(0, 3), (QStringList{QStringLiteral("Probing source"), QStringLiteral("Full watermark"),
                                                       QStringLiteral("Native metal render")}));
        ASSERT_FALSE(trace.progress.empty());
        EXPECT_EQ(trace.progress.front(), 0.03);

        // The logo (130 × 65, centred) tints the middle of a mid frame blue; a corner keeps the source.
        const test::DecodedVideo video = test::decodeVideo(output, 30);
        // Index 25 is read below, so at least 26 frames are needed; at 25 fps that frame is shown
        // at 1.0 s.
        ASSERT_GE(video.frames.size(), 26u);
        EXPECT_TRUE(isBluish(video.frames[25].pixelColor(320, 180))) << video.frames[25].pixelColor(320, 180).name().toStdString();
        // Same column, far above the logo, whose 65 rows around y 180 span about 147 to 212.
        EXPECT_FALSE(isBluish(video.frames[25].pixelColor(320, 60)));
    }
}

TEST(WatermarkRenderEngineTest, RotatedSourceComesOutUprightWithTheLogoWhereSeen) {
    const QString input = sourceCopy(test::fixture(test::Fixture::rotated90));
    WatermarkSettings settings = fullSettings(WatermarkPlacement::topRight);
    settings.mode = WatermarkMode::hidden;  // a rotated source never takes the segment route
    // A fixed seed puts the bursts at the same times on each run, which the time window further
    // down relies on.
    settings.hidden.seed = 1;
    Trace trace;
    const QString output = trace.render(input, settings);
    EXPECT_TRUE(trace.logged(QStringLiteral("reason=timing or rotation not stable enough for segment route")));
    // The turn is now in the pixels themselves. A rotation left in the metadata would make players
    // turn the picture a second time.
    EXPECT_EQ(test::displayRotation(output), 0);

    const test::DecodedVideo video = test::decodeVideo(output, 50);
    ASSERT_GE(video.frames.size(), 40u);
    const QImage& frame = video.frames[0];
    EXPECT_EQ(frame.size(), QSize(360, 640)) << "stored upright";
    // The marked corner of the source shows bottom-left once turned.
    EXPECT_TRUE(test::isRed(frame.pixelColor(20, 620)));
    // Inside a burst the logo sits top right of the upright picture.
    const std::vector<double>& times = video.times;
    // Looks frames up by time, not by index, and tests the first one between 0.7 and 1.0 s. The
    // margins are 5 %: 18 px of the width 360 and 32 px of the height 640. Going 30 px further
    // left and 20 px further down reaches x 312, y 52, well inside a logo about 153 px wide.
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (times[i] > 0.7 && times[i] < 1.0) {
            EXPECT_TRUE(isBluish(video.frames[i].pixelColor(360 - 18 - 30, 32 + 20)))
                << video.frames[i].pixelColor(360 - 18 - 30, 32 + 20).name().toStdString();
            // One frame is enough; later ones in the window may already lie past the burst.
            break;
        }
    }
}

// The input has a video's name but no video in it. The type of the exception is left open; what
// counts is that no output appears and the source is still there.
TEST(WatermarkRenderEngineTest, FailedRenderLeavesNoOutput) {
    const QString input = sourceCopy(test::fixture(test::Fixture::notAVideo), QStringLiteral("notes.mp4"));
    Trace trace;
    EXPECT_THROW(trace.render(input, fullSettings(WatermarkPlacement::center)), std::exception);
    EXPECT_FALSE(QFile::exists(QFileInfo(input).dir().filePath(QStringLiteral("notes copy.mp4"))));
    EXPECT_TRUE(QFile::exists(input));
}

// Runs the route that copies most of the stream and encodes only the bursts, then checks that the
// joined parts still make one whole clip with the logo just where the plan puts it.
TEST(WatermarkRenderEngineTest, HiddenQuickPresetTakesTheSegmentRoute) {
    test::ClipSpec spec;
    // 60 fps makes a single pass of this small clip cost enough for the estimate to pick the
    // segment route; key frames every 0.25 s.
    spec.frameRate = QStringLiteral("60");
    spec.seconds = 60;
    // A stream can be copied only from a key frame on, so close key frames let the copied parts
    // begin near the edges of the bursts.
    spec.gop = 15;
    const QString input = sourceCopy(test::clip(spec));
    WatermarkSettings settings = fullSettings(WatermarkPlacement::center);
    settings.mode = WatermarkMode::hidden;
    settings.hidden.seed = 4;
    settings.hidden.applyQuickPreset(60);
    // Built from the same seed and preset the render gets, so the test knows where the bursts lie.
    // Without a burst, front() below would have nothing to return.
    const WatermarkPlan plan = settings.hidden.buildPlan(60, true);
    ASSERT_FALSE(plan.segments.empty());

    Trace trace;
    const QString output = trace.render(input, settings);
    EXPECT_EQ(trace.routes, QStringList{QStringLiteral("Fast Segment Copy")});
    // The route is announced before its work is done, so the line above does not prove that it
    // succeeded; a failure would show in this log line.
    EXPECT_FALSE(trace.logged(QStringLiteral("segment route failed: "))) << trace.logs.join('\n').toStdString();
    // Copies and bursts share one numbering: of five parts the first is copied and the second
    // encoded.
    EXPECT_TRUE(trace.stages.contains(QStringLiteral("Copying segment 1/5")));
    EXPECT_TRUE(trace.stages.contains(QStringLiteral("Encoding burst 2/5")));
    EXPECT_TRUE(trace.stages.contains(QStringLiteral("Concatenating segments")));
    EXPECT_NEAR(test::streamDuration(output, "video"), 60.0, 0.35);
    // 60 s at 60 fps are 3600 frames. The exact count catches a frame lost or doubled at a join,
    // which the duration's tolerance of 0.35 s (21 frames) would let through.
    EXPECT_EQ(test::firstStreamJson(output, "video").value("nb_frames").toString(), QStringLiteral("3600"));
    EXPECT_EQ(test::firstStreamJson(output, "video").value("r_frame_rate").toString(), QStringLiteral("60/1"));
    EXPECT_TRUE(workFolders().isEmpty());

    // A frame inside the first burst has the logo at the centre; one well before it does not.
    const double inside = plan.segments.front().start + plan.segments.front().duration / 2;
    const QImage burst = frameAt(output, inside);
    ASSERT_FALSE(burst.isNull());
    EXPECT_TRUE(isBluish(burst.pixelColor(320, 180))) << burst.pixelColor(320, 180).name().toStdString();
    EXPECT_FALSE(isBluish(frameAt(output, 0.5).pixelColor(320, 180)));
}

// Same settings as the quick preset test, but with key frames 600 / 60 = 10 s apart, so there are
// few places where a copy can start. The route is not checked: whichever one finishes, the length
// must be kept and no work folder may remain.
TEST(WatermarkRenderEngineTest, LongGopSourceStillKeepsItsLength) {
    test::ClipSpec spec;
    spec.width = 320;  // the single-pass fallback decodes and encodes every frame
    spec.height = 180;
    spec.frameRate = QStringLiteral("60");
    spec.seconds = 60;
    spec.gop = 600;  // a key frame every 10 s
    const QString input = sourceCopy(test::clip(spec));
    WatermarkSettings settings = fullSettings(WatermarkPlacement::center);
    settings.mode = WatermarkMode::hidden;
    settings.hidden.seed = 4;
    settings.hidden.applyQuickPreset(60);
    Trace trace;
    const QString output = trace.render(input, settings);
    EXPECT_NEAR(test::streamDuration(output, "video"), 60.0, 0.35);
    EXPECT_TRUE(workFolders().isEmpty());
}

TEST(WatermarkRenderEngineTest, HiddenModeOnAClipTooShortForTheBurstsStillShowsTheLogo) {
    test::ClipSpec spec;
    spec.seconds = 1.2;  // 0.5 s between the plan's edge paddings, under its 1 s bursts
    const QString input = sourceCopy(test::clip(spec));
    WatermarkSettings settings = fullSettings(WatermarkPlacement::center);
    settings.mode = WatermarkMode::hidden;
    // The precondition of this test: the plan alone has no burst, so a logo in the output can come
    // only from the engine's handling of short clips.
    ASSERT_TRUE(settings.hidden.buildPlan(1.2).segments.empty());
    Trace trace;
    const QString output = trace.render(input, settings);
    EXPECT_TRUE(trace.logged(QStringLiteral("short clip: one burst of 0.500s in 1.200s"))) << trace.logs.join('\n').toStdString();
    EXPECT_TRUE(trace.logged(QStringLiteral("hidden bursts: burst 1: ")));
    const test::DecodedVideo video = test::decodeVideo(output);
    // 1.2 s at 25 fps are 30 frames. Index 15 is then at 15 / 25 = 0.6 s and index 2 at 0.08 s.
    ASSERT_EQ(video.frames.size(), 30u);
    EXPECT_TRUE(isBluish(video.frames[15].pixelColor(320, 180))) << "0.6 s, inside the burst";
    EXPECT_FALSE(isBluish(video.frames[2].pixelColor(320, 180))) << "0.08 s, before it";
}

TEST(WatermarkRenderEngineTest, SettingsThatAreNotNumbersAreRefused) {
    const QString input = sourceCopy(test::fixture(test::Fixture::landscape25));
    WatermarkSettings settings = fullSettings(WatermarkPlacement::center);
    // Comparisons with NaN are false, so a plain range check can let it through; it has to be
    // looked for explicitly.
    settings.appearance.marginXPercent = std::numeric_limits<double>::quiet_NaN();
    Trace trace;
    EXPECT_THROW(trace.render(input, settings), VideoProcessingError);
    // contains() on a string list compares whole entries, so this wording must match the log
    // exactly, including the name of the setting.
    EXPECT_TRUE(trace.logs.contains(QStringLiteral("watermark settings refused: the horizontal margin is not a finite number")));
    EXPECT_FALSE(QFile::exists(QFileInfo(input).dir().filePath(QStringLiteral("clip copy.mp4"))));
}

// First the names of cached logos, then when a cached picture is reused and when it is drawn
// again.
TEST(WatermarkLogoCacheTest, NamesReuseAndRefresh) {
    WatermarkSettings settings;
    WatermarkSourceInfo info;
    info.size = QSizeF(1920, 1080);
    // The digest is taken over the path's text, not the file's content, so these paths need not
    // exist.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("/tmp/logo.png"), QCryptographicHash::Sha256).toHex());
    // After the digest come the frame's width and height, the default scale of 40 % and the sizing
    // mode, so a change in one of them leads to another file.
    EXPECT_EQ(WatermarkLogoCache::cacheFileName(QStringLiteral("/tmp/logo.png"), info, settings),
              QStringLiteral("kivo-watermark-cache-") + digest + QStringLiteral("_1920_1080_40_smart.png"));
    // With no logo chosen, a fixed word stands where the digest would be.
    EXPECT_EQ(WatermarkLogoCache::cacheFileName(std::nullopt, info, settings),
              QStringLiteral("kivo-watermark-cache-kivo-logo_1920_1080_40_smart.png"));
    // Paths that differ only by "/" against "_" are different logos.
    EXPECT_NE(WatermarkLogoCache::cacheFileName(QStringLiteral("/tmp/a/b.png"), info, settings),
              WatermarkLogoCache::cacheFileName(QStringLiteral("/tmp/a_b.png"), info, settings));

    const QString folder = WatermarkLogoCache::cacheFolder();
    // In Qt's permission flags 0x0070 covers the group and 0x0007 everyone else; neither may have
    // a right to the folder.
    EXPECT_EQ(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions{}) << "private to the user";

    // 1000 × 500 logo over 1920 × 1080: 389 × 195.
    const QString logo = test::makeTempFolder() + QStringLiteral("/wide.png");
    QImage wide(1000, 500, QImage::Format_ARGB32);
    wide.fill(Qt::red);
    ASSERT_TRUE(wide.save(logo));
    const QString cached = WatermarkLogoCache::cachedWatermarkLogoURL(logo, info, settings);
    EXPECT_EQ(QImage(cached).size(), QSize(389, 195));
    // A point near the middle, away from edges that scaling may have blended.
    EXPECT_EQ(QImage(cached).pixelColor(190, 90), QColor(Qt::red));
    EXPECT_EQ(WatermarkLogoCache::cachedWatermarkLogoURL(logo, info, settings), cached);

    // Replaced by a file that is OLDER than the cached picture, of the same size (as mv, cp -p or
    // unzip leave it): the cached picture is stale all the same.
    const QString older = test::makeTempFolder() + QStringLiteral("/older.png");
    wide.fill(Qt::green);
    ASSERT_TRUE(wide.save(older));
    // Renaming keeps the modification time, so the new logo will look 30 days older than its
    // cached picture. A test for "newer than the cache" would wrongly keep the red one.
    QFile(older).setFileTime(QDateTime::currentDateTime().addDays(-30), QFileDevice::FileModificationTime);
    // QFile::rename does not replace an existing file, so the old logo has to go first.
    ASSERT_TRUE(QFile::remove(logo));
    ASSERT_TRUE(QFile::rename(older, logo));
    // The path, frame and settings are unchanged, and so is the cache name; only the green pixel
    // shows that the picture was drawn again.
    EXPECT_EQ(QImage(WatermarkLogoCache::cachedWatermarkLogoURL(logo, info, settings)).pixelColor(190, 90),
              QColor(Qt::green));
}

TEST(WatermarkLogoCacheTest, LogosKeepTheirShape) {
    WatermarkSettings settings;
    WatermarkSourceInfo info;
    info.size = QSizeF(640, 360);
    // 1000 × 200 over 640 × 360: drawn 5:1, not held 64 high.
    const QString banner = test::solidLogo({1000, 200}, Qt::red);
    const QSize wide = QImage(WatermarkLogoCache::cachedWatermarkLogoURL(banner, info, settings)).size();
    // The tolerance allows for rounding to whole pixels. A banner 130 wide is 26 tall, exactly
    // 5:1; held at 64 tall it would be about 2:1.
    EXPECT_NEAR(double(wide.width()) / wide.height(), 5.0, 0.25) << wide.width() << "x" << wide.height();
    // A tall logo keeps 1:5, and a small frame's logo is at least 64 on its longer side.
    const QString tall = test::solidLogo({200, 1000}, Qt::red);
    info.size = QSizeF(160, 90);
    const QSize upright = QImage(WatermarkLogoCache::cachedWatermarkLogoURL(tall, info, settings)).size();
    // Height over width this time. At 64 tall the width of 12.8 rounds to 13, a ratio of 4.92, so
    // small logos need the wider tolerance.
    EXPECT_NEAR(double(upright.height()) / upright.width(), 5.0, 0.3) << upright.width() << "x" << upright.height();
    EXPECT_GE(std::max(upright.width(), upright.height()), 64);
}

TEST(WatermarkLogoCacheTest, ChosenLogosAreReadOrTheFileFailsNamingThem) {
    WatermarkSettings settings;
    WatermarkSourceInfo info;
    info.size = QSizeF(640, 360);

    // Larger than Qt reads whole by default: read scaled down.
    const QString huge = test::makeTempFolder() + QStringLiteral("/huge logo.png");
    {
        // The inner scope frees this large picture before the cache reads the file. Quality 100
        // makes Qt write the PNG uncompressed, which gives a bigger file but saves time.
        QImage image(8000, 8000, QImage::Format_RGB32);
        image.fill(QColor(0, 0, 255));
        ASSERT_TRUE(image.save(huge, "PNG", 100));
    }
    const QImage drawn(WatermarkLogoCache::cachedWatermarkLogoURL(huge, info, settings));
    ASSERT_FALSE(drawn.isNull());
    EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2), QColor(0, 0, 255));

    // Not a picture, or gone: the file fails with a message naming the logo (no built-in stand-in).
    const QString text = test::makeTempFolder() + QStringLiteral("/garbage.png");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    // Closing writes the buffered bytes to disk, so the cache reads the full text and not an empty
    // file.
    file.close();
    // Two ways to fail: a file that exists but holds no picture, and a path with no file.
    for (const QString& path : {text, test::makeTempFolder() + QStringLiteral("/missing.png")}) {
        try {
            WatermarkLogoCache::cachedWatermarkLogoURL(path, info, settings);
            ADD_FAILURE() << "no error for " << path.toStdString();
        } catch (const Error& error) {
            // The message must hold the file's name, so that whoever chose the logo can tell which
            // one could not be used.
            EXPECT_TRUE(describe(error).contains(QFileInfo(path).fileName())) << describe(error).toStdString();
        }
    }
    // A render with that logo fails and writes nothing.
    const QString input = sourceCopy(test::fixture(test::Fixture::landscape25));
    WatermarkSettings chosen = fullSettings(WatermarkPlacement::center);
    chosen.logoSourcePath = text;
    Trace trace;
    EXPECT_THROW(trace.render(input, chosen), Error);
    // Hidden files are listed too, so a partial output left under a dot name would also fail the
    // test; only the source may remain.
    EXPECT_EQ(QDir(QFileInfo(input).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"clip.mp4"});
}
