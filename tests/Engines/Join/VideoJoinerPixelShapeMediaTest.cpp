// test-label: media
// Clips whose pixels are not square (a PAL DVD's or DV camcorder's 720x576 shown 16:9 or 4:3)
// come out of every join route shown at their shape: a copy keeps their stored pixels and
// pixel aspect, a re-encode writes square pixels at the shown shape, filling the canvas.

#include "Engines/Join/VideoJoiner.h"
#include "Platform/Foundation/ChildProcess.h"

#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

struct Shape {
    const char* name;
    QString sampleAspect;  // the stream's own ("": it states none)
    double shown;          // width x pixel aspect / height
    // The shape the container states over the stream's ("": it repeats the stream's), and
    // whether the clip is a Matroska file made by mkvmerge (else an MP4).
    QString containerAspect = {};
    bool matroska = false;
};

const Shape kWide{"720x576 shown 16:9", QStringLiteral("64/45"), 16.0 / 9.0};
const Shape kStandard{"720x576 shown 4:3", QStringLiteral("16/15"), 4.0 / 3.0};
// A player shows the container's shape where it states one: an MP4's `pasp`, a Matroska's
// display size (as mkvmerge writes DVD rips), alone or over the stream's own.
const Shape kContainerShapes[] = {
    {"720x576 shown 16:9 by pasp only", {}, 16.0 / 9.0, QStringLiteral("64/45")},
    {"720x576 shown 16:9 by Matroska display size only", {}, 16.0 / 9.0, QStringLiteral("64/45"), true},
    {"720x576 shown 4:3 by pasp over the stream's 16:9", QStringLiteral("64/45"), 4.0 / 3.0, QStringLiteral("16/15")},
    {"720x576 shown 4:3 by Matroska display size over the stream's 16:9", QStringLiteral("64/45"), 4.0 / 3.0,
     QStringLiteral("16/15"), true},
};

test::ClipSpec pal(const Shape& shape, int sampleRate = 48000) {
    test::ClipSpec spec;
    spec.width = 720;
    spec.height = 576;
    spec.seconds = 1.0;
    spec.sampleAspect = shape.sampleAspect;
    spec.sampleRate = sampleRate;
    spec.containerSampleAspect = shape.containerAspect;
    spec.shapeByMkvmerge = shape.matroska;
    return spec;
}

// How a join is made to take each route.
enum class Route { copy, passthrough, grouped, composition, native };

const char* routeName(Route route) {
    switch (route) {
    case Route::copy: return "concat copy";
    case Route::passthrough: return "passthrough export";
    case Route::grouped: return "grouped chunks";
    case Route::composition: return "composition export";
    case Route::native: return "native";
    }
    return "?";
}

struct Joined {
    QString path;
    QString trace;
};

// Joins the clips with the route forced (the copy stopped for the pass-through export, the native
// join switched on) and expects that route to have written the file.
Joined joinOn(Route route, const std::vector<VideoItem>& clips) {
    test::ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", route == Route::native ? "1" : nullptr);
    test::ScopedEnv copyAudio("KIVOVIDEO_NATIVE_AUDIO_COPY", route == Route::native ? "1" : nullptr);
    std::vector<std::pair<JoinRoute, bool>> started;
    setRouteHookForTesting([&](JoinRoute r, bool composition) {
        started.emplace_back(r, composition);
        if (route == Route::passthrough && r == JoinRoute::concatCopy) throw std::runtime_error("copy stopped by test");
    });
    test::StageLog log;
    const QString target = QDir(test::makeTempFolder(QStringLiteral("shape"))).filePath(QStringLiteral("joined.mp4"));
    Joined joined;
    try {
        joined.path = join(clips, LayoutMode::automatic, std::nullopt, target,
                           std::make_shared<JoinCancellationToken>(), log.callback(), {});
    } catch (const std::exception& error) {
        ADD_FAILURE() << "join failed: " << error.what() << "\n" << log.joined().toStdString();
    }
    setRouteHookForTesting({});
    joined.trace = log.joined();
    const std::string trace = joined.trace.toStdString();
    switch (route) {
    case Route::copy:
        EXPECT_EQ(started, (std::vector<std::pair<JoinRoute, bool>>{{JoinRoute::concatCopy, false}})) << trace;
        break;
    case Route::passthrough:
        EXPECT_EQ(started, (std::vector<std::pair<JoinRoute, bool>>{{JoinRoute::concatCopy, false},
                                                                    {JoinRoute::composition, false}}))
            << trace;
        break;
    case Route::grouped:
        EXPECT_EQ(started, (std::vector<std::pair<JoinRoute, bool>>{{JoinRoute::groupedChunks, true}})) << trace;
        break;
    case Route::composition:
        EXPECT_EQ(started, (std::vector<std::pair<JoinRoute, bool>>{{JoinRoute::composition, true}})) << trace;
        break;
    case Route::native:
        EXPECT_TRUE(log.contains(QStringLiteral("Join route=native writer=single"))) << trace;
        EXPECT_TRUE(started.empty()) << trace;
        break;
    }
    return joined;
}

// The picture reaches every edge of the frame a quarter second into each clip's window: the
// clip's red corner at the top left, its colour band (never black then) at the bottom right.
void expectNoBars(const QString& joined, const std::vector<double>& windows, const std::string& trace) {
    const test::DecodedVideo video = test::decodeVideo(joined);
    ASSERT_FALSE(video.frames.empty()) << trace;
    double start = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        std::size_t frame = 0;
        while (frame + 1 < video.times.size() && video.times[frame] < start + 0.25) ++frame;
        const QImage& image = video.frames[frame];
        EXPECT_TRUE(test::isRed(image.pixelColor(3, 3))) << "clip " << i << ": a bar at the top or left\n" << trace;
        EXPECT_FALSE(test::isBlack(image.pixelColor(image.width() - 4, image.height() - 4)))
            << "clip " << i << ": a bar at the bottom or right\n" << trace;
        start += windows[i];
    }
}

// Joins two clips of `shape` on every route and checks the joined picture's shape and fill.
void expectEveryRouteShows(const Shape& shape) {
    const QString clip = test::clip(pal(shape));
    // Another sound rate keeps the clips out of one copy: grouped chunks.
    const QString otherRate = test::clip(pal(shape, 44100));
    ASSERT_FALSE(clip.isEmpty() || otherRate.isEmpty()) << shape.name;
    for (const Route route : {Route::copy, Route::passthrough, Route::grouped, Route::composition, Route::native}) {
        // Matroska packets give no decode times: the pass-through export does not write two
        // windows of such a clip into one MP4, and the join goes on to the composition.
        if (shape.matroska && route == Route::passthrough) continue;
        SCOPED_TRACE(std::string(shape.name) + ", " + routeName(route));
        std::vector<VideoItem> clips{test::joinClip(clip, 0),
                                     test::joinClip(route == Route::grouped ? otherRate : clip, 1)};
        // A trim keeps the join off the copy: the composition export.
        if (route == Route::composition) clips[1].trimStart = 0.4;
        const Joined joined = joinOn(route, clips);
        if (joined.path.isEmpty()) continue;
        const std::string trace = joined.trace.toStdString();
        EXPECT_NEAR(test::shownAspect(joined.path), shape.shown, 0.02 * shape.shown) << trace;
        expectNoBars(joined.path, {1.0, route == Route::composition ? 0.6 : 1.0}, trace);
    }
}

}  // namespace

TEST(VideoJoinerPixelShape, EveryRouteShowsAnamorphicClipsAtTheirShape) {
    for (const Shape& shape : {kWide, kStandard}) expectEveryRouteShows(shape);
}

TEST(VideoJoinerPixelShape, EveryRouteShowsClipsAtTheShapeTheirContainerStates) {
    for (const Shape& shape : kContainerShapes) expectEveryRouteShows(shape);
}

TEST(VideoJoinerPixelShape, AnamorphicAndSquareWideClipsFillOneWideCanvas) {
    const QString anamorphic = test::clip(pal(kWide));
    test::ClipSpec square;
    square.seconds = 1.0;  // 640x360
    const QString wide = test::clip(square);
    for (const Route route : {Route::grouped, Route::composition, Route::native}) {
        SCOPED_TRACE(routeName(route));
        std::vector<VideoItem> clips{test::joinClip(anamorphic, 0), test::joinClip(wide, 1)};
        if (route == Route::composition) clips[1].trimStart = 0.4;
        const Joined joined = joinOn(route, clips);
        if (joined.path.isEmpty()) continue;
        const std::string trace = joined.trace.toStdString();
        EXPECT_NEAR(test::shownAspect(joined.path), 16.0 / 9.0, 0.02 * 16.0 / 9.0) << trace;
        expectNoBars(joined.path, {1.0, route == Route::composition ? 0.6 : 1.0}, trace);
    }
}

namespace {

// A 1 s clip of square pixels of that size.
test::ClipSpec oneSecond(int width, int height) {
    test::ClipSpec spec;
    spec.width = width;
    spec.height = height;
    spec.seconds = 1.0;
    return spec;
}

// `spec`'s clip made an Xvid AVI with MP3 sound, as DivX-era rips and cameras wrote them.
QString xvidAvi(const test::ClipSpec& spec) {
    const QString source = test::clip(spec);
    if (source.isEmpty()) return {};
    const QString path = QDir(test::makeTempFolder(QStringLiteral("xvid"))).filePath(QStringLiteral("rip.avi"));
    const ChildProcess::Output run = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), source,
                             QStringLiteral("-c:v"), QStringLiteral("libxvid"), QStringLiteral("-q:v"), QStringLiteral("3"),
                             QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
                             QStringLiteral("128k"), path});
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return run.status.success() ? path : QString();
}

// Where the picture lies in a decoded frame: the rows and columns in which more than a twentieth
// of the pixels are not black (the fixtures' darkest grey is far above the threshold, a coded
// black bar far below), as a black-border detector finds them.
QRect pictureBounds(const QImage& image) {
    const auto lit = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return std::max({c.red(), c.green(), c.blue()}) > 20;
    };
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int x = 0; x < image.width(); ++x) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) count += lit(x, y) ? 1 : 0;
        if (count * 20 > image.height()) left = std::min(left, x), right = std::max(right, x);
    }
    for (int y = 0; y < image.height(); ++y) {
        int count = 0;
        for (int x = 0; x < image.width(); ++x) count += lit(x, y) ? 1 : 0;
        if (count * 20 > image.width()) top = std::min(top, y), bottom = std::max(bottom, y);
    }
    return right < left || bottom < top ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// A picture of `shown` size fitted inside `canvas` and centred, as the grouped route draws it.
QRect fitted(QSize shown, QSize canvas) {
    const double k = std::min(double(canvas.width()) / shown.width(), double(canvas.height()) / shown.height());
    const int w = int(std::lround(shown.width() * k));
    const int h = int(std::lround(shown.height() * k));
    return QRect((canvas.width() - w) / 2, (canvas.height() - h) / 2, w, h);
}

}  // namespace

// A join of clips of unlike shown size draws each one fitted at its shown shape on the join's
// canvas (the most common shown size, the larger on a tie), trimmed or not: the trimmed join's
// composition export draws on that canvas as the grouped route does, and writes it at that size.
// (It drew on the smaller clip's size and a repair fitted that picture, bars and all, into the
// canvas: a 64:45 clip drawn 720x404 with black on all four sides of a 1024x576 frame, an HD
// clip 960x540 inside its 1280x720 frame.)
TEST(VideoJoinerPixelShape, TrimmedAndUntrimmedJoinsFitEveryClipOnTheJoinsCanvas) {
    test::ClipSpec squarePal = pal(Shape{"720x576 square", {}, 1.25});
    const test::ClipSpec hd = oneSecond(1280, 720);
    const test::ClipSpec vga = oneSecond(640, 480);
    const struct {
        const char* name;
        QString first;
        QString second;
        QSize canvas;
        QRect firstAt;
        QRect secondAt;
    } cases[] = {
        {"square 720x576 then 64:45 720x576", test::clip(squarePal), test::clip(pal(kWide)), {1024, 576},
         fitted({720, 576}, {1024, 576}), {0, 0, 1024, 576}},
        {"1280x720 MP4 then 640x480 Xvid AVI", test::clip(hd), xvidAvi(vga), {1280, 720}, {0, 0, 1280, 720},
         fitted({640, 480}, {1280, 720})},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.first.isEmpty() || c.second.isEmpty()) << c.name;
        for (const Route route : {Route::grouped, Route::composition}) {
            SCOPED_TRACE(std::string(c.name) + ", " + routeName(route));
            std::vector<VideoItem> clips{test::joinClip(c.first, 0), test::joinClip(c.second, 1)};
            // A trim keeps the join off the grouped route: the composition export.
            if (route == Route::composition) clips[1].trimStart = 0.4;
            const Joined joined = joinOn(route, clips);
            if (joined.path.isEmpty()) continue;
            const std::string trace = joined.trace.toStdString();
            EXPECT_FALSE(joined.trace.contains(QStringLiteral("Output validate: size mismatch"))) << trace;
            EXPECT_FALSE(joined.trace.contains(QStringLiteral("repair required"))) << trace;
            const test::DecodedVideo video = test::decodeVideo(joined.path);
            ASSERT_FALSE(video.frames.empty()) << trace;
            EXPECT_EQ(video.frames.front().size(), c.canvas) << trace;
            // A quarter second into each clip's window and just before its end.
            const double secondStart = 1.0;
            const double end = route == Route::composition ? 1.6 : 2.0;
            const struct {
                double at;
                QRect expected;
            } looks[] = {{0.25, c.firstAt}, {0.9, c.firstAt}, {secondStart + 0.25, c.secondAt}, {end - 0.1, c.secondAt}};
            for (const auto& look : looks) {
                std::size_t frame = 0;
                while (frame + 1 < video.times.size() && video.times[frame] < look.at) ++frame;
                const QRect found = pictureBounds(video.frames[frame]);
                const auto near = [](int a, int b) { return std::abs(a - b) <= 3; };
                EXPECT_TRUE(near(found.left(), look.expected.left()) && near(found.top(), look.expected.top()) &&
                            near(found.right(), look.expected.right()) && near(found.bottom(), look.expected.bottom()))
                    << "at " << look.at << "s the picture lies at " << found.width() << "x" << found.height() << "+"
                    << found.left() << "+" << found.top() << ", expected " << look.expected.width() << "x"
                    << look.expected.height() << "+" << look.expected.left() << "+" << look.expected.top() << "\n"
                    << trace;
            }
        }
    }
}

// A stream copy is checked at the size it shows, which is its clips' own: phone footage stored
// landscape and shown upright by its display matrix, and clips of a size near 16:9 (640x352),
// pass as copies. (A size mismatch is no longer repaired: checked against the turned or snapped
// size they would fail and be re-encoded.)
TEST(VideoJoinerPixelShape, ACopyIsCheckedAtTheSizeItShows) {
    const test::ClipSpec nearlyWide = oneSecond(640, 352);
    const struct {
        const char* name;
        QString clip;
        QSize stored;
        int rotation;
    } cases[] = {
        {"shown upright by its display matrix", test::fixture(test::Fixture::rotated90), {640, 360}, 90},
        {"640x352", test::clip(nearlyWide), {640, 352}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.clip.isEmpty());
        const Joined joined = joinOn(Route::copy, {test::joinClip(c.clip, 0), test::joinClip(c.clip, 1)});
        if (joined.path.isEmpty()) continue;
        const std::string trace = joined.trace.toStdString();
        EXPECT_TRUE(joined.trace.contains(QStringLiteral("Output validate: direct ok"))) << trace;
        const QJsonObject video = test::firstStreamJson(joined.path, QStringLiteral("video"));
        EXPECT_EQ(QSize(video.value(QStringLiteral("width")).toInt(), video.value(QStringLiteral("height")).toInt()), c.stored)
            << trace;
        EXPECT_EQ(std::abs(test::displayRotation(joined.path)), c.rotation) << trace;
    }
}
