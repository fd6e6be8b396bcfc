// test-label: media
// Clips whose pixels are not square (a PAL DVD's or DV camcorder's 720x576 shown 16:9 or 4:3)
// come out of every join route shown at their shape: a copy keeps their stored pixels and
// pixel aspect, a re-encode writes square pixels at the shown shape, filling the canvas.

#include "Engines/Join/VideoJoiner.h"

#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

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

VideoItem item(const QString& path, int index) {
    const QFileInfo info(path);
    return VideoItem(info.absoluteFilePath(), info.fileName(), info.absolutePath(), std::nullopt, index,
                     std::vector<std::int64_t>{index}, index);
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
        std::vector<VideoItem> clips{item(clip, 0), item(route == Route::grouped ? otherRate : clip, 1)};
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
        std::vector<VideoItem> clips{item(anamorphic, 0), item(wide, 1)};
        if (route == Route::composition) clips[1].trimStart = 0.4;
        const Joined joined = joinOn(route, clips);
        if (joined.path.isEmpty()) continue;
        const std::string trace = joined.trace.toStdString();
        EXPECT_NEAR(test::shownAspect(joined.path), 16.0 / 9.0, 0.02 * 16.0 / 9.0) << trace;
        expectNoBars(joined.path, {1.0, route == Route::composition ? 0.6 : 1.0}, trace);
    }
}
