// test-label: media
#include "Engines/Join/VideoJoiner.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/WrittenOutputs.h"
#include "Library/JoinQueueCoordinator.h"
#include "Engines/Join/VideoJoinerInternal.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kivo;
using namespace kivo::VideoJoiner;
using kivo::test::ClipSpec;
using kivo::test::Fixture;
using kivo::test::StageLog;

namespace {

using kivo::test::ScopedEnv;

// Builds a clip from its path alone: QFileInfo only splits the path, so the media isn't opened
// here. "trip 1.mp4" gives the title "trip 1" and its folder. The 2.0 second duration is stated by
// the caller, not measured, so a fixture of another length needs its own value.
VideoItem clipAt(const QString& path, std::optional<double> duration = 2.0) {
    const QFileInfo info(path);
    return VideoItem(path, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0,
                     VideoItem::Rotation::none, std::nullopt, duration);
}

// Stops a route before it does any work.
struct RouteStopped : std::runtime_error {
    // The tests match this text at the end of system log and fallback lines, so changing it means
    // changing those expectations too.
    RouteStopped() : std::runtime_error("route stopped by test") {}
};

struct RouteCall {
    JoinRoute route;
    bool renderWithComposition;
    bool outputExisted;  // a file at the output path when the route started
    bool operator==(const RouteCall&) const = default;
};


}  // namespace

// Checks the route choice as a pure function of facts, with no media and no join run. Rows where
// several facts hold at once pin which one wins: a trimmed set that is otherwise fit for a copy
// still goes to composition.
TEST(VideoJoinerRoutePlan, Table) {
    const RoutePlan concat{JoinRoute::concatCopy, false};
    const RoutePlan grouped{JoinRoute::groupedChunks, true};
    const RoutePlan composition{JoinRoute::composition, true};
    // Shares its route with the plan above and differs only in the flag: false exports the stored
    // pictures as they are, true renders them again. Comparing the route alone would not tell the
    // two apart.
    const RoutePlan passthrough{JoinRoute::composition, false};
    const struct {
        const char* name;
        // Filled by position, so a new or moved field in RouteFacts shifts the meaning of every
        // row. Values left off the end of a row take their defaults. For example, the two "not
        // aligned" rows for unrotated clips differ only in the fifth value, mixedOrientation,
        // which turns composition into grouped chunks.
        RouteFacts facts;
        RoutePlan expected;
    } cases[] = {
        // trimmed, unrotated, compatible, mixedFrameRates, mixedOrientation, aligned, copyInexact,
        // decodeTimesOnly, orderUnstated
        {"trimmed wins", {true, true, true, false, false, true}, composition},
        {"a clip a copy would not show as it presents", {false, true, true, false, false, true, true}, composition},
        {"all alike", {false, true, true, false, false, true}, concat},
        {"compatible, aligned, rotated", {false, false, true, false, false, true}, grouped},
        {"not compatible", {false, true, false, false, false, true}, grouped},
        {"mixed rates", {false, true, false, true, false, true}, grouped},
        {"rotated, not aligned", {false, false, true, false, false, false}, grouped},
        {"not aligned, mixed orientation", {false, true, true, false, true, false}, grouped},
        {"not aligned, one orientation", {false, true, true, false, false, false}, composition},
        // Pictures stored with decode times only: copied in their places by the pass-through
        // export, else re-encoded by the export (ffmpeg would time them by their decode times).
        {"all alike, decode times only", {false, true, true, false, false, true, false, true}, passthrough},
        {"all alike, decode times only, order not stated", {false, true, true, false, false, true, false, true, true},
         composition},
        {"not compatible, decode times only", {false, true, false, false, false, true, false, true}, composition},
        {"rotated, decode times only", {false, false, true, false, false, true, false, true}, composition},
        {"trimmed, decode times only", {true, true, true, false, false, true, false, true}, composition},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planRoute(c.facts), c.expected) << c.name;
    }
}

TEST(VideoJoiner, EmptyClipListFailsWithoutStageLines) {
    StageLog lines;
    try {
        // No output path is given either, so the missing clips have to be reported before anything
        // needs a place to write.
        join({}, LayoutMode::automatic, std::nullopt, std::nullopt, std::make_shared<JoinCancellationToken>(),
             lines.callback());
        // Reached only when join returns normally; without it a join that accepts no clips would
        // pass this test unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const VideoJoinerError& error) {
        EXPECT_EQ(error.value(), VideoJoinerErrorCode::missingTrack);
    }
    EXPECT_TRUE(lines.lines.isEmpty());
}

TEST(VideoJoiner, JoinsCopiesIntoANewNamedFile) {
    const QString folder = test::makeTempFolder();
    // The two inputs take the plain name and number 1, so the first free name in the folder is
    // "trip 2.mp4". Both are copies of one fixture, which makes their streams match and leads to
    // the plain copy route.
    const QString a = test::copyInto(folder, QStringLiteral("trip.mp4"), test::fixture(Fixture::landscape25));
    const QString b = test::copyInto(folder, QStringLiteral("trip 1.mp4"), test::fixture(Fixture::landscape25));
    // Taken before the join, to show afterwards that neither source was rewritten.
    const QByteArray aBefore = test::fileChecksum(a);
    const QByteArray bBefore = test::fileChecksum(b);

    StageLog lines;
    std::vector<double> progress;
    // Guards the vector below, so that progress calls arriving from different threads cannot
    // corrupt it.
    QMutex progressMutex;
    // Stage texts and phases in the order reported; a phase shows as "[validating]" / "[running]".
    StageLog ordered;
    RunEvents events;
    // Stage lines go to two logs: one holds them alone, for comparison with the expected opening
    // lines, the other mixes in the phase markers. Markers in the first would shift its positions
    // and break that comparison.
    events.stage = [&](const QString& line) {
        lines.callback()(line);
        ordered.callback()(line);
    };
    events.phase = [&](RunEvents::Phase phase) {
        ordered.callback()(phase == RunEvents::Phase::validating ? QStringLiteral("[validating]")
                           : phase == RunEvents::Phase::running  ? QStringLiteral("[running]")
                                                                 : QStringLiteral("[preparing]"));
    };
    events.progress = [&](double p) {
        QMutexLocker lock(&progressMutex);
        progress.push_back(p);
    };
    const QString output =
        productionExecutor(JoinRequest{{clipAt(a), clipAt(b)}, LayoutMode::automatic, QString()}, events);
    // Named after the first clip, numbered past it.
    EXPECT_EQ(output, QDir(folder).filePath(QStringLiteral("trip 2.mp4")));
    EXPECT_TRUE(QFile::exists(output));
    EXPECT_EQ(test::fileChecksum(a), aBefore);
    EXPECT_EQ(test::fileChecksum(b), bBefore);

    // Only these opening lines are held to an exact order. What follows them may change freely,
    // apart from the validation line looked for below.
    const QStringList expectedHead{QStringLiteral("Canvas ready: Horizontal"),
                                   QStringLiteral("Join pipeline: uniform orientation, canvas Horizontal"),
                                   QStringLiteral("Join output fps: 25 CFR"),
                                   QStringLiteral("Join compatibility: copy (all stream signatures match)"),
                                   QStringLiteral("FFmpeg concat copy: 2 clips")};
    EXPECT_EQ(lines.lines.mid(0, expectedHead.size()), expectedHead) << lines.joined().toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Output validate: direct ok"))) << lines.joined().toStdString();
    // Asks only that some progress was reported; neither the values nor their number is fixed.
    EXPECT_FALSE(progress.empty());

    // The engine says when it runs its route and when it checks the result: the copy runs in the
    // running phase, every "Output validate: " line comes in the validating phase.
    QString phase;
    // Replays the mixed log, keeping the latest marker in phase. With "[running]", the copy line,
    // "[validating]", then a validate line, both checks pass; a validate line before its marker
    // would be compared with "[running]" and fail. That the copy line exists at all is already
    // settled by the comparison of the opening lines.
    for (const QString& line : ordered.lines) {
        if (line.startsWith(QLatin1Char('['))) {
            phase = line;
        } else if (line.startsWith(QLatin1String("FFmpeg concat copy"))) {
            EXPECT_EQ(phase, QStringLiteral("[running]")) << ordered.joined().toStdString();
        } else if (line.startsWith(QLatin1String("Output validate: "))) {
            EXPECT_EQ(phase, QStringLiteral("[validating]")) << line.toStdString();
        }
    }
    // After the loop phase holds the last marker seen, so this also fails if no marker came or if
    // another phase followed validation.
    EXPECT_EQ(phase, QStringLiteral("[validating]")) << ordered.joined().toStdString();

    StageLog check;
    // Runs the engine's own check once more on the finished file, at its final path, with the
    // frame rate and canvas size stated here instead of worked out by the join.
    EXPECT_NO_THROW(validateJoinedOutput(output, 25, {640, 360}, check.callback())) << check.joined().toStdString();
}

TEST(VideoJoiner, OutputThatIsAnInputIsRefused) {
    const QString folder = test::makeTempFolder();
    const QString a = test::copyInto(folder, QStringLiteral("a.mp4"), test::fixture(Fixture::landscape25));
    const QByteArray before = test::fileChecksum(a);
    std::vector<JoinRoute> started;
    setRouteHookForTesting([&](JoinRoute route, bool) { started.push_back(route); });
    // The path goes through "sub/.." and so names a.mp4 under another spelling. Comparing the path
    // strings as given would miss that the output is the input, and the join would write over its
    // own source.
    EXPECT_THROW(join({clipAt(a), clipAt(a)}, LayoutMode::automatic, std::nullopt,
                      QDir(folder).filePath(QStringLiteral("sub/../a.mp4"))),
                 VideoJoinerError);
    // The hook stays set until it is replaced, and this one refers to a local vector. It has to be
    // cleared before the test ends, or a later join would call into a dead object.
    setRouteHookForTesting({});
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(test::fileChecksum(a), before);
}

// An output folder that cannot take the file is found before any route starts, and named.
TEST(VideoJoiner, UnwritableOutputFolderIsRefusedFirst) {
    const QString folder = test::makeTempFolder();
    const QString a = test::copyInto(folder, QStringLiteral("a.mp4"), test::fixture(Fixture::landscape25));
    // Never created, so the output path below has no parent folder.
    const QString missing = QDir(folder).filePath(QStringLiteral("gone"));
    std::vector<JoinRoute> started;
    setRouteHookForTesting([&](JoinRoute route, bool) { started.push_back(route); });
    try {
        join({clipAt(a), clipAt(a)}, LayoutMode::automatic, std::nullopt, missing + QStringLiteral("/out.mp4"));
        ADD_FAILURE() << "joined into a folder that does not exist";
    } catch (const Error& error) {
        // The message has to contain the folder's path, so that a user can tell which place was
        // refused.
        EXPECT_TRUE(error.message().contains(missing)) << error.message().toStdString();
    }
    setRouteHookForTesting({});
    EXPECT_TRUE(started.empty());
    // The refusal must not create the folder as a side effect.
    EXPECT_FALSE(QFileInfo::exists(missing));
}

// Follows the whole chain of fallbacks without encoding: the hook throws as each route starts,
// which join treats as that route failing, so it goes on to the next until none is left. The last
// exception then reaches the caller.
TEST(VideoJoiner, RouteDecisionsAndFallbacks) {
    ClipSpec thirty;
    thirty.frameRate = QStringLiteral("30");
    const QString landscape = test::fixture(Fixture::landscape25);
    const QString portrait = test::fixture(Fixture::portrait30);
    const QString landscape30 = test::clip(thirty);

    auto trimmedClip = clipAt(landscape);
    // A trimmed start on one clip is enough to rule out both copying and chunks for the whole
    // join.
    trimmedClip.trimStart = 0.5;

    const struct {
        const char* name;
        std::vector<VideoItem> clips;
        LayoutMode mode;
        std::vector<std::pair<JoinRoute, bool>> routes;  // planned route, then its fallbacks
        // One prefix for each route that had another to fall back to, so a row has one fewer than
        // its routes. The final failure is logged in another form and checked separately.
        QStringList systemLogPrefixes;
        QString stageLine;
    } cases[] = {
        {"compatible", {clipAt(landscape), clipAt(landscape)}, LayoutMode::automatic,
         // A failed passthrough export re-encodes rather than giving up.
         {{JoinRoute::concatCopy, false}, {JoinRoute::composition, false}, {JoinRoute::composition, true}},
         {QStringLiteral("Join fast path failed: "), QStringLiteral("Join passthrough export failed: ")},
         QStringLiteral("Join compatibility: copy (all stream signatures match)")},
        {"trimmed", {trimmedClip, clipAt(landscape)}, LayoutMode::automatic, {{JoinRoute::composition, true}}, {},
         QStringLiteral("Join output fps: 25 CFR")},
        {"25 + 30 fps", {clipAt(landscape), clipAt(landscape30)}, LayoutMode::automatic,
         {{JoinRoute::groupedChunks, true}, {JoinRoute::composition, true}}, {QStringLiteral("Join chunk pipeline failed: ")},
         QStringLiteral("Join output fps: 25 CFR from mixed 25/30")},
        {"portrait layout over landscape clips", {clipAt(landscape), clipAt(landscape)}, LayoutMode::portrait,
         {{JoinRoute::composition, true}}, {}, QStringLiteral("Join pipeline: uniform orientation, canvas Vertical")},
        {"mixed orientation", {clipAt(landscape), clipAt(portrait)}, LayoutMode::automatic,
         {{JoinRoute::groupedChunks, true}, {JoinRoute::composition, true}}, {QStringLiteral("Join chunk pipeline failed: ")},
         QStringLiteral("Join pipeline: mixed orientation, canvas Horizontal")},
    };
    for (const auto& c : cases) {
        // An earlier file under the output's name: every route works beside it, and a join that
        // fails leaves it as it was.
        const QString folder = test::makeTempFolder();
        const QString output = QDir(folder).filePath(QStringLiteral("out.mp4"));
        test::writeFile(output, "earlier");
        // The app's own earlier output (another file there would keep its place: a new name).
        WrittenOutputs::record(output);
        std::vector<std::pair<JoinRoute, bool>> routes;
        std::vector<bool> outputPresent;  // anything but the earlier file there
        setRouteHookForTesting([&](JoinRoute route, bool render) {
            routes.emplace_back(route, render);
            QFile earlier(output);
            // True if the file is missing, can't be opened or holds other bytes. The open is
            // tested first, so the read happens only on an open file.
            outputPresent.push_back(!earlier.open(QIODevice::ReadOnly) || earlier.readAll() != "earlier");
            throw RouteStopped();
        });
        QStringList systemLog;
        // Captures by reference as the hook does, so both are cleared before this pass of the loop
        // ends.
        SystemLog::setCaptureForTesting([&](const QString& line) { systemLog.append(line); });
        StageLog lines;
        EXPECT_THROW(join(c.clips, c.mode, std::nullopt, output, std::make_shared<JoinCancellationToken>(), lines.callback()),
                     RouteStopped)
            << c.name;
        SystemLog::setCaptureForTesting({});
        setRouteHookForTesting({});
        QFile earlier(output);
        EXPECT_TRUE(earlier.open(QIODevice::ReadOnly) && earlier.readAll() == "earlier")
            << c.name << ": a failed join leaves the earlier file as it was";
        // Hidden entries are listed too, so a leftover working file with a leading dot would also
        // be found.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("out.mp4")})
            << c.name << ": a failed join leaves nothing beside it";

        // Compares order as well as content. For the compatible clips that is copy, then
        // composition without rendering, then composition with it.
        EXPECT_EQ(routes, c.routes) << c.name << ": " << lines.joined().toStdString();
        for (std::size_t i = 0; i < outputPresent.size(); ++i) EXPECT_FALSE(outputPresent[i]) << c.name << " route " << i;
        EXPECT_TRUE(lines.contains(c.stageLine)) << c.name << ": " << lines.joined().toStdString();
        // Each route that failed, then the join's own failure with its file.
        ASSERT_EQ(systemLog.size(), c.systemLogPrefixes.size() + 1) << c.name;
        for (qsizetype i = 0; i < c.systemLogPrefixes.size(); ++i) {
            EXPECT_EQ(systemLog[i], c.systemLogPrefixes[i] + QStringLiteral("route stopped by test")) << c.name;
        }
        // The trace says why each route was left, and for which.
        QStringList fallbacks;
        for (const QString& line : lines.lines) {
            if (line.startsWith(QStringLiteral("Join fallback: "))) fallbacks << line;
        }
        // The stage trace and the system log must agree on how many routes were left for another.
        EXPECT_EQ(fallbacks.size(), c.systemLogPrefixes.size()) << c.name << ": " << lines.joined().toStdString();
        for (const QString& line : fallbacks) {
            EXPECT_TRUE(line.endsWith(QStringLiteral(": route stopped by test"))) << line.toStdString();
        }
        if (c.routes.front().first == JoinRoute::concatCopy) {
            EXPECT_EQ(fallbacks.value(0), QStringLiteral("Join fallback: copy failed, next passthrough: route stopped by test"))
                << c.name;
        }
        // The last entry names the output file, which the entries for single routes don't.
        EXPECT_EQ(systemLog.back(), QStringLiteral("failed: ") + output + QStringLiteral(": route stopped by test"))
            << c.name;
    }
}

TEST(VideoJoiner, NativeRouteOnlyForExactlyOne) {
    const QString landscape = test::fixture(Fixture::landscape25);
    const struct {
        // A null value stands for the variable not being set. The near misses show that the value
        // is neither trimmed nor read as a boolean word.
        const char* value;
        bool tried;
    } cases[] = {{"true", false}, {" 1", false}, {"1 ", false}, {nullptr, false}, {"1", true}};
    for (const auto& c : cases) {
        ScopedEnv env("KIVOVIDEO_NATIVE_JOIN", c.value);
        setRouteHookForTesting([](JoinRoute, bool) { throw RouteStopped(); });
        StageLog lines;
        // The hook ends the join in the case of "1" as well: trying the native route doesn't keep
        // the join from coming to a hooked one.
        EXPECT_THROW(join({clipAt(landscape)}, LayoutMode::automatic, std::nullopt,
                          QDir(test::makeTempFolder()).filePath(QStringLiteral("out.mp4")),
                          std::make_shared<JoinCancellationToken>(), lines.callback()),
                     RouteStopped);
        setRouteHookForTesting({});
        // The trace line is the sign that the native route was tried, so it must appear for "1"
        // and be absent otherwise.
        EXPECT_EQ(lines.contains(QStringLiteral("Join route=")), c.tried)
            << (c.value ? c.value : "(unset)") << ": " << lines.joined().toStdString();
    }
}

TEST(VideoJoiner, CancelledJoinLeavesNothing) {
    const QString folder = test::makeTempFolder();
    const QString a = test::copyInto(folder, QStringLiteral("a.mp4"), test::fixture(Fixture::landscape25));
    const QString output = QDir(folder).filePath(QStringLiteral("joined.mp4"));
    auto token = std::make_shared<JoinCancellationToken>();
    StageLog lines;
    // Cancel as the ffmpeg step begins: its child is stopped and the join ends cancelled.
    auto stage = [&](const QString& line) {
        lines.callback()(line);
        if (line.startsWith(QStringLiteral("FFmpeg concat copy"))) token->cancel();
    };
    // The lambda holds the test's locals by reference, so the result has to be collected before
    // they go out of scope. Asking for it also brings the join's exception over to this thread.
    auto handle = Task::run([&] { return join({clipAt(a), clipAt(a)}, LayoutMode::automatic, std::nullopt, output, token, stage); });
    EXPECT_THROW(handle.result(), CancellationError) << lines.joined().toStdString();
    EXPECT_FALSE(QFile::exists(output));
    // Looks in the shared temporary folder, so a working folder left there by any other join fails
    // this too.
    EXPECT_TRUE(test::entriesWithPrefix(QDir::tempPath(), QStringLiteral("kivo-join-")).isEmpty());
    // Only the source remains: no output and no partial file under another name.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("a.mp4")});

    // A token cancelled before the join starts: nothing runs at all.
    auto early = std::make_shared<JoinCancellationToken>();
    early->cancel();
    StageLog none;
    EXPECT_THROW(join({clipAt(a)}, LayoutMode::automatic, std::nullopt, output, early, none.callback()), CancellationError);
    EXPECT_TRUE(none.lines.isEmpty());
}

TEST(VideoJoiner, ProductionExecutorThroughTheQueue) {
    const QString folder = test::makeTempFolder();
    const QString a = test::copyInto(folder, QStringLiteral("a.mp4"), test::fixture(Fixture::landscape25));
    const QString b = test::copyInto(folder, QStringLiteral("b.mp4"), test::fixture(Fixture::portrait30));
    JoinQueueCoordinator queue;  // the production executor

    const QString done = QDir(folder).filePath(QStringLiteral("done.mp4"));
    const QUuid completedId = queue.enqueue(JoinRequest{{clipAt(a), clipAt(a)}, LayoutMode::automatic, done});
    // The queue's work is followed by running the event loop here; a blocking wait would keep
    // queued updates from arriving. The time limit turns a stuck join into a failure instead of a
    // hang.
    ASSERT_TRUE(test::processEventsUntil([&] { return !queue.hasActiveWork(); }, std::chrono::seconds(120)));
    // A finished job stays in the list, in the order it was added, so the first job is at the
    // front and the one added later is at the back.
    const JoinJob completed = queue.jobs().front();
    EXPECT_EQ(completed.id, completedId);
    EXPECT_EQ(completed.phase, JoinJob::Phase::completed) << completed.errorMessage.value_or(QString()).toStdString();
    StageLog check;
    EXPECT_NO_THROW(validateJoinedOutput(done, 25, {640, 360}, check.callback())) << check.joined().toStdString();

    // A mixed join (grouped chunks, encoding) cancelled while its route runs: once a chunk's
    // encode has started.
    const QString cancelled = QDir(folder).filePath(QStringLiteral("cancelled.mp4"));
    const QUuid id = queue.enqueue(JoinRequest{{clipAt(a), clipAt(b), clipAt(a)}, LayoutMode::automatic, cancelled});
    // Matches on the id because the completed job is still listed. Waiting for this log line makes
    // sure the cancel meets work in progress and not a job that has yet to start.
    ASSERT_TRUE(test::processEventsUntil([&] {
        for (const JoinJob& job : queue.jobs()) {
            if (job.id == id && job.logLines.filter(QStringLiteral("Hardware normalize")).size() > 0) return true;
        }
        return false;
    }, std::chrono::seconds(60)));
    queue.cancel(id);
    // The cancel is only a request; the job may still be stopping its work and clearing up, so the
    // files are checked once the queue is idle.
    ASSERT_TRUE(test::processEventsUntil([&] { return !queue.hasActiveWork(); }, std::chrono::seconds(60)));
    EXPECT_EQ(queue.jobs().back().phase, JoinJob::Phase::cancelled);
    EXPECT_FALSE(QFile::exists(cancelled));
    EXPECT_TRUE(test::entriesWithPrefix(QDir::tempPath(), QStringLiteral("kivo-join-")).isEmpty());
    // Searches by prefix, so a partial file whose name merely begins like the output's is caught
    // as well.
    EXPECT_TRUE(test::entriesWithPrefix(folder, QStringLiteral("cancelled")).isEmpty());
}
