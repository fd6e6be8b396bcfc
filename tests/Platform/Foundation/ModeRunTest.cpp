// test-label: unit
#include "Platform/Foundation/ModeRun.h"

#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/PostedTurns.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

using namespace kivo;
using namespace kivo::test;
using EndKind = ModeRun::EndKind;

namespace {

// Everything the GUI thread received, in arrival order.
struct Received {
    // Holds the log lines without the prefix they get in `order`, so a test can compare their
    // sequence and count without the other events in between.
    QStringList texts;
    std::vector<double> progress;
    QStringList order;  // "route:x", "log:y", "phase:validating", "progress", "end"
    // Empty until the handler from onEnd() runs, so testing it tells a delivered end from a
    // missing one.
    std::optional<ModeRun::End<QString>> end;
    // Each handler from handlers() ANDs its own thread check into this, so a single call on
    // another thread leaves it false for good. The end handler takes no part in it.
    bool allOnGuiThread = true;

    // The handlers capture this object's address, so it has to stay alive and in place until the
    // run has made its last delivery. The comma expressions run mark() before anything is
    // recorded.
    ModeRun::Handlers handlers() {
        ModeRun::Handlers h;
        auto mark = [this] { allOnGuiThread = allOnGuiThread && MainThread::isMainThread(); };
        h.route = [this, mark](const QString& t) { mark(), order << "route:" + t; };
        h.stage = [this, mark](const QString& t) { mark(), order << "stage:" + t; };
        h.log = [this, mark](const QString& t) { mark(), texts << t, order << "log:" + t; };
        h.progress = [this, mark](double v) { mark(), progress.push_back(v), order << "progress"; };
        h.phase = [this, mark](RunEvents::Phase p) {
            mark(), order << (p == RunEvents::Phase::validating ? QStringLiteral("phase:validating")
                                                                : QStringLiteral("phase:other"));
        };
        return h;
    }
    // The end goes into `order` like any other event, so order.last() being "end" shows that no
    // recorded event came after it.
    std::function<void(ModeRun::End<QString>)> onEnd() {
        return [this](ModeRun::End<QString> e) {
            order << "end";
            end = std::move(e);
        };
    }
};

// Waits, running no GUI events, until the engine's thread sets `flag`; false after a minute.
bool waitWithoutEvents(const std::atomic<bool>& flag) {
    // Sleeping instead of processing events keeps deliveries to this thread queued, which is how
    // the tests build a backlog. The flag is read once more on return, so a flag set during the
    // last sleep still counts.
    for (int waited = 0; !flag && waited < 60'000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag;
}

}  // namespace

TEST(ModeRun, CarriesEveryEventToTheGuiThreadInOrderAndEndsLast) {
    ModeRun run("test run");
    Received received;
    // The engine reports from its own thread and from a helper thread it joins before it returns.
    ASSERT_TRUE(run.start<QString>(
        [](const RunEvents& events) {
            events.reportRoute(QStringLiteral("Fast"));
            events.reportStage(QStringLiteral("Probing"));
            events.reportPhase(RunEvents::Phase::validating);
            // The helper sends each line followed by a progress value, from 0/500 = 0.0 up to
            // 499/500 = 0.998, so two kinds of event are interleaved from a second thread.
            std::thread helper([&] {
                for (int i = 0; i < 500; ++i) {
                    events.reportLog(QStringLiteral("line %1").arg(i));
                    events.reportProgress(i / 500.0);
                }
            });
            // The join fixes the order the checks below rely on: all 500 lines are reported before
            // 0.25, and 0.25 before the call returns.
            helper.join();
            events.reportProgress(0.25);  // a value that goes back still arrives, after the lines
            return QStringLiteral("out.mp4");
        },
        received.handlers(), received.onEnd()));
    // This has to hold even if the engine's function has already returned, because the run counts
    // as running until its end has been handled on this thread.
    EXPECT_TRUE(run.isRunning());
    ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(60)));

    ASSERT_TRUE(received.end);
    EXPECT_EQ(received.end->kind, EndKind::completed);
    EXPECT_EQ(received.end->value, QStringLiteral("out.mp4"));
    EXPECT_TRUE(received.allOnGuiThread);
    // Every log line, in order.
    ASSERT_EQ(received.texts.size(), 500);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(received.texts[i], QStringLiteral("line %1").arg(i));
    EXPECT_EQ(received.order.first(), QStringLiteral("route:Fast"));
    EXPECT_EQ(received.order[1], QStringLiteral("stage:Probing"));
    EXPECT_EQ(received.order[2], QStringLiteral("phase:validating"));
    EXPECT_EQ(received.order.last(), QStringLiteral("end"));
    // The number of progress entries is left unchecked, since values that pile up may be merged.
    // What is certain is that the last one, 0.25, arrives just before the end.
    EXPECT_EQ(received.order[received.order.size() - 2], QStringLiteral("progress"));
    EXPECT_EQ(received.progress.back(), 0.25);
    EXPECT_FALSE(run.isRunning());
}

TEST(ModeRun, ProgressPilingUpIsCoalescedToTheLatestValue) {
    ModeRun run("coalesce");
    Received received;
    // Two flags make the timing certain: `reported` says that the whole backlog exists, and
    // `release` keeps the engine from returning until this thread has seen that.
    std::atomic<bool> reported{false};
    std::atomic<bool> release{false};
    run.start<QString>(
        [&](const RunEvents& events) {
            for (int i = 1; i <= 10000; ++i) events.reportProgress(i / 10000.0);
            reported = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return QString();
        },
        received.handlers(), received.onEnd());
    // The GUI thread runs no events while the engine reports 10000 values.
    ASSERT_TRUE(waitWithoutEvents(reported));
    // Has to come before waitForEnd(): the engine loops until it sees this flag, so the end could
    // not arrive while we wait.
    release = true;
    ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(60)));
    // All the values from 0.0001 to 1.0 were waiting at once, so one delivery remains, with the
    // last value: 10000 / 10000.0 = 1.0.
    EXPECT_EQ(received.progress, std::vector<double>{1.0});
}

TEST(ModeRun, AFloodOfLinesIsHandledOverSeveralTurnsInOrder) {
    ModeRun run("flood");
    Received received;
    ModeRun::Handlers handlers = received.handlers();
    // Keeps the recording handler before handlers.log is replaced below. The wrapper holds its own
    // copy and passes each line on to it, so received.texts still fills.
    const RunEvents::Text logLine = handlers.log;
    PostedTurns turns;
    // Lines handled, keyed by the turn number from PostedTurns. A turn gets an entry when it
    // handles its first line, so size() is the number of turns that handled lines.
    std::map<int, int> linesPerTurn;
    handlers.log = [&, logLine](const QString& line) {
        ++linesPerTurn[turns.current()];
        logLine(line);
    };
    std::atomic<bool> queued{false};
    std::atomic<bool> release{false};
    run.start<QString>(
        [&](const RunEvents& events) {
            for (int i = 0; i < 3000; ++i) events.reportLog(QStringLiteral("line %1").arg(i));
            // Set after the last report, so all 3000 lines are waiting before this thread handles
            // the first of them.
            queued = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return QStringLiteral("out.mp4");
        },
        handlers, received.onEnd());
    // The GUI thread runs no events while the engine queues 3000 lines.
    ASSERT_TRUE(waitWithoutEvents(queued));
    release = true;
    ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(60)));

    ASSERT_EQ(received.texts.size(), 3000);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(received.texts[i], QStringLiteral("line %1").arg(i));
    EXPECT_EQ(received.order.last(), QStringLiteral("end"));
    int most = 0;
    for (const auto& [turn, lines] : linesPerTurn) most = std::max(most, lines);
    EXPECT_LE(most, ModeRun::eventsPerTurn) << "one turn handled too many lines";
    // Integer division rounds down, so the bound also holds when the limit does not divide 3000.
    // With a limit of 64, for example, 47 turns would be needed and the check would ask for at
    // least 46.
    EXPECT_GE(linesPerTurn.size(), std::size_t(3000 / ModeRun::eventsPerTurn)) << "the lines were handled in a few long turns";
}

TEST(ModeRun, SortsTheEndAndRemovesOnlyWhatAFailedOrCancelledRunLeft) {
    const QString folder = makeTempFolder(QStringLiteral("moderun"));
    const QString input = QDir(folder).filePath(QStringLiteral("in.mp4"));
    writeFile(input, "source");

    struct Case {
        const char* name;
        bool outputExistsBefore;
        bool engineWrites;
        // How the engine's function finishes. The last three values first wait until the task is
        // cancelled, then throw a CancellationError, throw a processing error or return normally.
        enum { succeed, fail, cancel, failWhileCancelled, succeedAfterCancel } ending;
        EndKind expected;
        // Whether a file exists at the output path after the end; its content is not compared.
        bool outputRemains;
        bool cancelOverridesSuccess = false;
    };
    // The last two rows run the engine in the same way and differ only in cancelOverridesSuccess,
    // which turns a completed run that keeps its file into a cancelled one whose file is removed.
    const Case cases[] = {
        {"completed keeps its output", false, true, Case::succeed, EndKind::completed, true},
        {"failed removes a new partial file", false, true, Case::fail, EndKind::failed, false},
        {"failed removes a replaced file it changed", true, true, Case::fail, EndKind::failed, false},
        {"failed leaves an older file it never touched", true, false, Case::fail, EndKind::failed, true},
        {"cancelled removes its partial file", false, true, Case::cancel, EndKind::cancelled, false},
        {"an error after a cancellation is a cancellation", false, true, Case::failWhileCancelled,
         EndKind::cancelled, false},
        {"a success after cancel() completes", false, true, Case::succeedAfterCancel, EndKind::completed, true},
        {"a success after cancel() is a cancellation where the caller asks", false, true, Case::succeedAfterCancel,
         EndKind::cancelled, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString output = QDir(folder).filePath(QStringLiteral("out.mp4"));
        // The cases share one output path, so what the previous case left has to go first, or
        // outputExistsBefore = false would not hold.
        QFile::remove(output);
        if (c.outputExistsBefore) writeFile(output, "older output");
        ModeRun run("sort");
        Received received;
        run.start<QString>(
            [&](const RunEvents&) -> QString {
                if (c.engineWrites) {
                    // Another file of another size: told apart from the older output whatever its
                    // modification time and inode number.
                    QFile::remove(output);
                    // The block closes the file when it ends, so the 7 bytes of "partial" are
                    // written before the engine returns or throws. The older output has 12 bytes,
                    // which gives the difference in size.
                    QFile file(output);
                    file.open(QIODevice::WriteOnly);
                    file.write("partial");
                }
                switch (c.ending) {
                case Case::succeed:
                    return output;
                case Case::fail:
                    // The cause travels with the error but is reported apart from it: the checks
                    // below expect it in errorCause, while errorText holds the general message.
                    throw withCause(VideoProcessingError(VideoProcessingErrorCode::exportFailed),
                                    QStringLiteral("ffmpeg exited with status 1"));
                case Case::cancel:
                case Case::failWhileCancelled:
                // The three cancelled endings share the wait below and part ways after it, so each
                // of them acts when the cancellation is already in effect.
                case Case::succeedAfterCancel:
                    while (!Task::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (c.ending == Case::succeedAfterCancel) return output;
                    if (c.ending == Case::cancel) throw CancellationError();
                    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
                }
                // Each enumerator returns or throws above; this gives the lambda a value on the
                // path after the switch.
                return {};
            },
            received.handlers(), received.onEnd(), ModeRun::OutputGuard{input, output, {}, c.cancelOverridesSuccess});
        // May come before the engine has written anything. The engine writes first and looks at
        // the cancellation afterwards, so the partial file exists by the time the run ends.
        if (c.ending != Case::succeed && c.ending != Case::fail) run.cancel();
        ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(60)));
        ASSERT_TRUE(received.end);
        EXPECT_EQ(received.end->kind, c.expected);
        EXPECT_EQ(QFileInfo::exists(output), c.outputRemains);
        if (c.expected == EndKind::failed) {
            EXPECT_EQ(received.end->errorText,
                      QStringLiteral("The operation couldn’t be completed. (KivoVideo.VideoProcessingError error 1.)"));
            EXPECT_EQ(received.end->errorCause, QStringLiteral("ffmpeg exited with status 1"));
        }
        // Checked in every case: whichever way the run ends, the source file stays.
        EXPECT_TRUE(QFileInfo::exists(input));
    }
}

TEST(ModeRun, NeverRemovesTheInputEvenWhenItIsNamedAsTheOutput) {
    const QString folder = makeTempFolder(QStringLiteral("moderun-input"));
    const QString input = QDir(folder).filePath(QStringLiteral("in.mp4"));
    writeFile(input, "source");
    ModeRun run("input");
    Received received;
    // The guard gets one file under two spellings, ".../in.mp4" as the input and "..././in.mp4" as
    // the output, so comparing the plain strings would not reveal that they are the same.
    run.start<QString>(
        [&](const RunEvents&) -> QString {
            // The file has to change during the run. An output left untouched survives a failure
            // anyway, so without this write the test would not show that the input is protected.
            writeFile(input, "touched");
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
        },
        received.handlers(), received.onEnd(), ModeRun::OutputGuard{input, folder + QStringLiteral("/./in.mp4")});
    ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(60)));
    EXPECT_TRUE(QFileInfo::exists(input));

    // A run of several inputs (a join) names the others too: none of them is removed either.
    const QString second = QDir(folder).filePath(QStringLiteral("second.mp4"));
    writeFile(second, "another source");
    Received again;
    // The same ModeRun is used again once its first end has arrived. The guard's first path is
    // empty here, so the protection has to come from its list of further inputs.
    run.start<QString>(
        [&](const RunEvents&) -> QString {
            writeFile(second, "touched");
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
        },
        again.handlers(), again.onEnd(), ModeRun::OutputGuard{{}, second, {input, folder + QStringLiteral("/second.mp4")}});
    ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(60)));
    EXPECT_TRUE(QFileInfo::exists(second));
}

TEST(ModeRun, ReportsAfterTheCallReturnedNeverArrive) {
    ModeRun run("late");
    Received received;
    std::thread stray;
    // Set by the end handler as its last step, so the stray thread starts reporting after the end
    // has been delivered.
    std::atomic<bool> returned{false};
    run.start<QString>(
        [&](const RunEvents& events) {
            // A thread the engine forgot to join keeps reporting after the call returned.
            stray = std::thread([events, &returned] {
                while (!returned) std::this_thread::yield();
                // Uses its own copy of `events`, captured by value, because the reference passed
                // to the engine must not be relied on once the call has returned.
                for (int i = 0; i < 100; ++i) events.reportLog(QStringLiteral("late"));
            });
            events.reportLog(QStringLiteral("in time"));
            return QString();
        },
        received.handlers(), [&](ModeRun::End<QString> end) {
            received.order << "end";
            received.end = end;
            returned = true;
        });
    ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(60)));
    // Join first, then process events: after the join all 100 late reports have been made, so any
    // that had been queued for this thread would show up in the checks.
    stray.join();
    processPostedEvents();
    EXPECT_EQ(received.texts, QStringList{QStringLiteral("in time")});
    EXPECT_EQ(received.order.last(), QStringLiteral("end"));
}

TEST(ModeRun, DestroyedMidRunCancelsWaitsAndCleansUpWithoutDeliveringTheEnd) {
    const QString folder = makeTempFolder(QStringLiteral("moderun-destroy"));
    const QString output = QDir(folder).filePath(QStringLiteral("out.mp4"));
    bool endDelivered = false;
    std::atomic<bool> started{false};
    {
        ModeRun run("destroyed");
        run.start<QString>(
            [&](const RunEvents& events) -> QString {
                writeFile(output, "partial");
                // Set after the write, so the run is destroyed while a partial file exists and
                // there is something to clean up.
                started = true;
                // The test does not call cancel(), so this loop ends because the destructor of
                // `run` requests the cancellation. The destructor also has to wait, since the
                // lambda refers to locals of this test.
                while (!Task::isCancelled()) {
                    events.reportProgress(0.5);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                throw CancellationError();
            },
            {}, [&](ModeRun::End<QString>) { endDelivered = true; }, ModeRun::OutputGuard{{}, output});
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives anything still queued for the destroyed run a chance to arrive, so that endDelivered
    // staying false means something.
    processPostedEvents();
    EXPECT_FALSE(endDelivered);
    EXPECT_FALSE(QFileInfo::exists(output));
}

TEST(ModeRun, OneCallAtATimeAndANewRunFromTheEndHandler) {
    ModeRun run("chain");
    int ends = 0;
    // Declared before it is assigned so that the lambda can call itself by reference from the end
    // handler. It has to outlive the whole chain of runs.
    std::function<void()> startOne;
    startOne = [&] {
        run.start<int>([](const RunEvents&) { return 7; }, {}, [&](ModeRun::End<int> end) {
            EXPECT_EQ(end.value, 7);
            // Starts the next run from inside the end handler, so the run must already accept a
            // new call there. The ends count 1, 2, 3, and the third one starts nothing.
            if (++ends < 3) startOne();
        });
    };
    startOne();
    // Refused even if the first engine has already returned 7, because its end has not been
    // handled on this thread yet.
    EXPECT_FALSE(run.start<int>([](const RunEvents&) { return 1; }, {}, {}));
    ASSERT_TRUE(processEventsUntil([&] { return ends == 3; }));
    EXPECT_FALSE(run.isRunning());
}
