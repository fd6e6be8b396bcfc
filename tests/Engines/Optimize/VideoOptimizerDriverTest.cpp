// test-label: media
// Smart Optimize end to end on disposable copies: the fast path, the encode path with the
// output policies, failed checks that leave nothing behind, the quality retry and the batch.
#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Engines/Shared/EngineError.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/WrittenOutputs.h"
#include "support/MediaFixtures.h"
#include "support/OptimizeFixtures.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <gtest/gtest.h>

#include <mutex>

using namespace kivo;
using namespace kivo::VideoOptimizer;
using kivo::test::Fixture;

namespace {

// `source` copied into a fresh folder as `name`.
QString disposableCopy(const QString& source, const QString& name = QStringLiteral("My Clip.mp4")) {
    // Each copy gets a folder of its own, which lets the tests compare the full list of entries
    // and notice any stray file.
    const QString path = QDir(test::makeTempFolder(QStringLiteral("optimize"))).filePath(name);
    EXPECT_TRUE(QFile::copy(source, path));
    // QFile::copy carries the permissions over, so a read-only fixture would give a read-only
    // copy. The tests need to remove and replace it.
    QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

QStringList folderEntries(const QString& path) {
    // Hidden entries are listed too, so a work file left behind under a dot name shows up. Names
    // are sorted, and a space sorts before a dot: "My Clip 2.mp4" and "My Clip copy.mp4" both come
    // before "My Clip.mp4".
    return QDir(path).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

QString videoCodec(const QString& path) {
    // Probes the file on disk, independently of what a `Result` claims. A file without a video
    // stream gives an empty name, which matches no expected codec.
    const QJsonObject probe = QJsonDocument::fromJson(test::ffprobeJson(path)).object();
    for (const auto& stream : probe[QStringLiteral("streams")].toArray()) {
        if (stream.toObject()[QStringLiteral("codec_type")] == QStringLiteral("video")) {
            return stream.toObject()[QStringLiteral("codec_name")].toString();
        }
    }
    return {};
}

// Collects log lines and progress values from any thread.
struct Recorder {
    // Guards the two lists while callbacks write to them. `text`, `indexOf` and the tests read
    // without the lock, so they may be used only once the run has returned.
    std::mutex mutex;
    QStringList lines;
    std::vector<double> progress;
    LogUpdate log() {
        // The callbacks hold a pointer to this recorder, so it must outlive the run they are given
        // to.
        return [this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
    }
    ProgressUpdate progressUpdate() {
        return [this](double value) {
            std::lock_guard lock(mutex);
            progress.push_back(value);
        };
    }
    QString text() const { return lines.join(QLatin1Char('\n')); }
    // Gives the first line with the prefix, or -1. Tests pass the result to `lines.value`, which
    // turns -1 into an empty string, so a missing line fails a check rather than indexing out of
    // range.
    qsizetype indexOf(const QString& prefix) const {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith(prefix)) return i;
        }
        return -1;
    }
};

// The optimize output beside an input, as the encoder names it.
QString encoderOutput(const QString& input) {
    // Only the last suffix is cut off: "My Clip.mp4" gives "My Clip copy.mp4". The fast path uses
    // another name, "My Clip.optimized.mp4".
    return QDir(QFileInfo(input).absolutePath()).filePath(QFileInfo(input).completeBaseName() + QStringLiteral(" copy.mp4"));
}

// An encode step that writes `make(input, output)` at the path the driver gives it and reports a
// route; it records the rates it was asked for and the paths it wrote.
struct FakeEncoder {
    QString route = QStringLiteral("Re-encode");
    std::function<void(const QString& input, const QString& output, const std::optional<EncodeRates>& rates)> make;
    // One entry for each encode. It is empty when the step is to plan its own rates, and set when
    // a retry asks for given ones.
    std::vector<std::optional<EncodeRates>> calls;
    QStringList outputs;

    EncodeFunction function() {
        // The function points back at this object, so the encoder has to be declared before the
        // scope that installs it and is then destroyed after it.
        return [this](const QString& input, const QString& output, const std::optional<EncodeRates>& rates,
                      const EncodeCallbacks& callbacks) {
            calls.push_back(rates);
            outputs << output;
            if (callbacks.routeUpdate) callbacks.routeUpdate(route);
            if (callbacks.stageUpdate) callbacks.stageUpdate(QStringLiteral("Fake encode"));
            // QFile::copy and QFile::rename refuse a target that exists. Clearing the path first
            // lets each `make` write there freely.
            QFile::remove(output);
            // A `make` that throws ends the step here. Its call and output path are already
            // recorded, but completion is never reported.
            make(input, output, rates);
            if (callbacks.progress) callbacks.progress(1.0);
        };
    }
};

void copyBytes(const QString& input, const QString& output, const std::optional<EncodeRates>&) {
    // A failed ASSERT leaves only this function. The test is marked failed, but the driver goes on
    // with whatever is at `output`.
    ASSERT_TRUE(QFile::copy(input, output));
}

// Force mode encodes even where the smart gate would leave the file alone, so small fixtures reach
// the encode path. The preset stays at its default, and tests that do not want the SSIM set it to
// fast.
Settings forced(OutputPolicy policy) {
    Settings settings;
    settings.mode = Mode::force;
    settings.outputPolicy = policy;
    return settings;
}

// Runs ffmpeg ("-v error -y" first) and returns `output`.
QString madeWithFFmpeg(const QStringList& arguments, const QString& output) {
    // The output goes last, after the caller's options, because ffmpeg applies output options to
    // the file name that follows them.
    const ChildProcess::Output run = ChildProcess::run(
        test::ffmpegPath(), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + arguments +
                                QStringList{output});
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return output;
}

// Every file in `folder` (and below) with its checksum.
QMap<QString, QByteArray> folderSnapshot(const QString& folder) {
    // Keys are relative paths and the map is ordered, so two snapshots compare directly. A file
    // added, removed, renamed or changed makes them differ. Folders without files do not appear.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), test::fileChecksum(path));
    }
    return files;
}

// The description of what `run` throws; empty when it returns.
QString thrownText(const std::function<void()>& run) {
    // Lets a test check success and the error text in one comparison, since a run that throws
    // nothing equals an empty string.
    try {
        run();
    } catch (const std::exception& error) {
        return describe(error);
    }
    return {};
}

}  // namespace

TEST(VideoOptimizerDriverTest, FastPathCopiesWithoutTouchingTheSource) {
    // A small clip: the smart gate leaves it as it is.
    const QString input = disposableCopy(test::fixture(Fixture::landscape25));
    const QByteArray original = test::fileChecksum(input);
    Recorder recorder;
    // Default settings are used, so it is the smart gate and not the user that decides against an
    // encode.
    const Result result = optimize(input, Settings(), {.log = recorder.log(), .progress = recorder.progressUpdate()});

    EXPECT_FALSE(result.didOptimize);
    EXPECT_EQ(result.outputURL, QFileInfo(input).absolutePath() + QStringLiteral("/My Clip.optimized.mp4"));
    EXPECT_EQ(test::fileChecksum(result.outputURL), original);
    EXPECT_EQ(test::fileChecksum(input), original);
    // The small clip saves too little for the gate: "small file" or "short clip, ...".
    EXPECT_FALSE(result.reason.isEmpty());
    EXPECT_EQ(result.originalSize, result.optimizedSize);
    EXPECT_EQ(result.newCodec, QStringLiteral("h264"));
    // A copy has no steps in between, so the caller gets a single value, 1.0.
    EXPECT_EQ(recorder.progress, std::vector<double>{1.0});
    const QStringList expectedOrder{
        QStringLiteral("optimize start file=My Clip.mp4"), QStringLiteral("stage inspect source=done t="),
        QStringLiteral("stage inspect motion=done t="),     QStringLiteral("stage smart gate=done t="),
        QStringLiteral("stage fast-path=copy reason=") + result.reason + QStringLiteral(" quality="),
        QStringLiteral("stage copy=done t="),
    };
    // Fatal, because the loop below indexes both lists with the same counter. Equal sizes also
    // rule out extra lines, which the prefixes alone would not show.
    ASSERT_EQ(recorder.lines.size(), expectedOrder.size()) << recorder.text().toStdString();
    for (qsizetype i = 0; i < expectedOrder.size(); ++i) {
        EXPECT_TRUE(recorder.lines[i].startsWith(expectedOrder[i])) << recorder.lines[i].toStdString();
    }
    // The fourth line is the smart gate's. It carries the same reason as the result and the copy
    // line, so log and result cannot tell different stories.
    EXPECT_TRUE(recorder.lines[3].contains(QStringLiteral(" reason=") + result.reason + QStringLiteral(" target=")))
        << recorder.lines[3].toStdString();

    // Again: the earlier copy is replaced whole.
    EXPECT_EQ(optimize(input, Settings()).outputURL, result.outputURL);
    // The second run took the same name again: there is no numbered copy and no leftover work
    // file.
    EXPECT_EQ(folderEntries(QFileInfo(input).absolutePath()), (QStringList{QStringLiteral("My Clip.mp4"), QStringLiteral("My Clip.optimized.mp4")}));
}

TEST(VideoOptimizerDriverTest, FastPathPoliciesOverwriteAndBackup) {
    const QString input = disposableCopy(test::fixture(Fixture::landscape25));
    const QString folder = QFileInfo(input).absolutePath();
    const QByteArray first = test::fileChecksum(input);

    Settings settings;
    // With the mode off and the overwrite policy there is nothing to write. The source already is
    // the output, so the result points to the input, no copy stage is logged and no progress is
    // reported.
    settings.mode = Mode::disabled;
    settings.preset = QualityPreset::fast;
    settings.outputPolicy = OutputPolicy::overwrite;
    Recorder recorder;
    Result result = optimize(input, settings, {.log = recorder.log(), .progress = recorder.progressUpdate()});
    EXPECT_EQ(result.outputURL, input);
    EXPECT_EQ(result.reason, QStringLiteral("disabled by user"));
    EXPECT_EQ(result.route, QStringLiteral("Off"));
    EXPECT_TRUE(recorder.progress.empty());
    EXPECT_EQ(recorder.indexOf(QStringLiteral("stage copy=done")), -1);
    // The fast preset skips motion analysis to save its time. The gate still runs and logs the
    // quality value that belongs to the preset.
    EXPECT_NE(recorder.indexOf(QStringLiteral("stage inspect motion=skipped reason=fast preset")), -1);
    EXPECT_TRUE(recorder.lines.value(recorder.indexOf(QStringLiteral("stage smart gate=done"))).endsWith(QStringLiteral(" cq=24")));
    EXPECT_EQ(folderEntries(folder), QStringList{QStringLiteral("My Clip.mp4")});

    // Backups: a second one never replaces the first.
    settings.outputPolicy = OutputPolicy::backup;
    // With the mode off, the backup policy puts a copy of the source into a "backup" folder beside
    // it, and the result points to that copy.
    result = optimize(input, settings);
    EXPECT_EQ(result.outputURL, folder + QStringLiteral("/backup/My Clip.mp4"));
    // The source now gets other bytes under the same name. The checksums below can then tell the
    // two backups apart and prove that the first was not written over.
    ASSERT_TRUE(QFile::remove(input));
    ASSERT_TRUE(QFile::copy(test::fixture(Fixture::noAudio), input));
    result = optimize(input, settings);
    EXPECT_EQ(result.outputURL, folder + QStringLiteral("/backup/My Clip 2.mp4"));
    EXPECT_EQ(test::fileChecksum(folder + QStringLiteral("/backup/My Clip.mp4")), first);
    EXPECT_EQ(test::fileChecksum(folder + QStringLiteral("/backup/My Clip 2.mp4")), test::fileChecksum(input));
}

TEST(VideoOptimizerDriverTest, OverwriteReplacesTheSourceWithTheCheckedEncode) {
    // The default encode step on a clip the planner re-encodes.
    const QString input = disposableCopy(test::optimizeClip(test::OptimizeClip::highRate));
    const QString folder = QFileInfo(input).absolutePath();
    Recorder recorder;
    // No fake is installed, so this runs the real encoder. The clip's rate is high enough that the
    // encode comes out smaller.
    const Result result = optimize(input, forced(OutputPolicy::overwrite), {.log = recorder.log(), .progress = recorder.progressUpdate()});

    EXPECT_TRUE(result.didOptimize);
    EXPECT_EQ(result.outputURL, input);
    // One entry under the source's name means that the work file was moved into place and no
    // backup or copy was made.
    EXPECT_EQ(folderEntries(folder), QStringList{QStringLiteral("My Clip.mp4")});
    // The codec is read from the file itself as well as from the result, to prove that the bytes
    // under the source's name really changed.
    EXPECT_EQ(videoCodec(input), QStringLiteral("hevc"));
    EXPECT_EQ(result.newCodec, QStringLiteral("hevc"));
    EXPECT_EQ(result.optimizedSize, QFileInfo(input).size());
    EXPECT_LT(result.optimizedSize, result.originalSize);
    // It passed at once: the first encode's result, no retry.
    EXPECT_TRUE(result.reason.startsWith(QStringLiteral("target "))) << result.reason.toStdString();
    EXPECT_EQ(recorder.indexOf(QStringLiteral("retry ")), -1);
    EXPECT_FALSE(recorder.progress.empty());
    // Only the range is checked. This loop does not demand that the values rise.
    for (const double value : recorder.progress) {
        EXPECT_GE(value, 0);
        EXPECT_LE(value, 1);
    }
    const QStringList expectedOrder{
        QStringLiteral("optimize start file=My Clip.mp4"),
        QStringLiteral("stage inspect source=done t="),
        QStringLiteral("stage inspect motion=skipped reason=force"),
        QStringLiteral("stage smart gate=done t="),
        QStringLiteral("source codec=h264 audio=aac size=320x240 fps=25.0"),
        QStringLiteral("quality score="),
        QStringLiteral("decision route=Force reason=forced by user target="),
        QStringLiteral("stage encode=running t="),
        QStringLiteral("route=Re-encode"),
        QStringLiteral("stage encode=done t="),
        QStringLiteral("stage validate timeline=running t="),
        QStringLiteral("stage validate timeline=done t="),
        QStringLiteral("stage validate quality=running t="),
        QStringLiteral("validation ssim=0.9"),
        QStringLiteral("stage validate quality=done t="),
        QStringLiteral("optimize total="),
    };
    // Position of the latest line found. The first occurrence of each prefix must come after it. A
    // missing prefix gives -1 and fails, and `max` then keeps the old position: with `at` 5 and
    // `next` -1 it stays 5, so later prefixes are still judged properly.
    qsizetype at = -1;
    for (const QString& prefix : expectedOrder) {
        const qsizetype next = recorder.indexOf(prefix);
        EXPECT_GT(next, at) << prefix.toStdString() << "\n" << recorder.text().toStdString();
        at = std::max(at, next);
    }
    // The running line must name the native route. Had the stage not been logged, `value(-1)`
    // would give an empty string and the check would fail.
    EXPECT_TRUE(recorder.lines.value(recorder.indexOf(QStringLiteral("stage encode=running"))).endsWith(QStringLiteral(" route=native")));
}

TEST(VideoOptimizerDriverTest, OddSizedSourceIsCheckedAtTheOutputsSize) {
    // The default encode step writes 852x480; the source is compared at that size, so the file
    // is measured and, under the overwrite policy, replaced only when it passed.
    const QString input = disposableCopy(test::optimizeClip(test::OptimizeClip::oddSize));
    const QByteArray original = test::fileChecksum(input);
    Recorder recorder;
    Settings settings = forced(OutputPolicy::overwrite);
    settings.preset = QualityPreset::balanced;
    // Whether this encode meets the balanced limit is left open. An empty value means that the
    // checks refused it, and either outcome has its own expectations below.
    std::optional<Result> result;
    try {
        result = optimize(input, settings, {.log = recorder.log()});
    } catch (const VideoProcessingError&) {
    }
    // Holds for both outcomes. A source compared at the wrong size would show up here as an SSIM
    // that could not be measured.
    EXPECT_EQ(recorder.indexOf(QStringLiteral("validation ssim=unavailable")), -1) << recorder.text().toStdString();
    EXPECT_NE(recorder.indexOf(QStringLiteral("validation ssim=0.9")), -1) << recorder.text().toStdString();
    if (result) {
        EXPECT_EQ(videoCodec(input), QStringLiteral("hevc"));
        // "target" is the reason of a first encode that passed, and "validated ssim" that of a
        // passed retry.
        EXPECT_TRUE(result->reason.startsWith(QStringLiteral("target ")) ||
                    result->reason.startsWith(QStringLiteral("validated ssim 0.")))
            << result->reason.toStdString();
    } else {
        EXPECT_EQ(test::fileChecksum(input), original) << "a file that did not pass leaves the source as it was";
    }
    // Passed or refused, the folder holds only the file under the source's name.
    EXPECT_EQ(folderEntries(QFileInfo(input).absolutePath()), QStringList{QStringLiteral("My Clip.mp4")});
}

TEST(VideoOptimizerDriverTest, CopyAndBackupPoliciesKeepTheSource) {
    const QString input = disposableCopy(test::fixture(Fixture::landscape25));
    const QString folder = QFileInfo(input).absolutePath();
    const QByteArray original = test::fileChecksum(input);
    FakeEncoder encoder;
    // With this route name the driver must report the source's codec. The file is a byte copy, so
    // h264 is also what it really holds.
    encoder.route = QStringLiteral("Passthrough");
    encoder.make = copyBytes;
    // Puts the fake in place of the encode step until the end of the test, when the scope is
    // destroyed.
    const ScopedEncodeFunctionForTesting scope(encoder.function());

    // An old fast-path copy (the app wrote it) is replaced by the encode.
    QFile stale(folder + QStringLiteral("/My Clip.optimized.mp4"));
    // An empty file is enough: it only has to exist under the fast path's name and be known as
    // written by the app.
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    // Recorded once the file is closed, so the record describes its final state. Without a record
    // it would count as the user's own file and stay.
    WrittenOutputs::record(stale.fileName());
    Result result = optimize(input, forced(OutputPolicy::copy));
    EXPECT_EQ(result.outputURL, encoderOutput(input));
    EXPECT_EQ(test::fileChecksum(input), original);
    EXPECT_EQ(result.newCodec, QStringLiteral("h264")) << "a pass-through keeps the source codec";
    EXPECT_EQ(folderEntries(folder), (QStringList{QStringLiteral("My Clip copy.mp4"), QStringLiteral("My Clip.mp4")}));

    // The backup policy runs twice on the same source. The first run takes "My Clip.mp4" in the
    // backup folder, and the second finds that name in use and takes "My Clip 2.mp4".
    result = optimize(input, forced(OutputPolicy::backup));
    result = optimize(input, forced(OutputPolicy::backup));
    EXPECT_EQ(folderEntries(folder + QStringLiteral("/backup")),
              (QStringList{QStringLiteral("My Clip 2.mp4"), QStringLiteral("My Clip.mp4")}));
    EXPECT_EQ(test::fileChecksum(folder + QStringLiteral("/backup/My Clip.mp4")), original);
    EXPECT_EQ(test::fileChecksum(input), original);
    // One run under the copy policy and two under backup, each with a single encode: no retry was
    // needed for an exact copy.
    EXPECT_EQ(encoder.calls.size(), 3u);
    EXPECT_FALSE(encoder.calls.front()) << "the first encode plans its own rates";
}

TEST(VideoOptimizerDriverTest, TheEncodeTakesItsNameOnlyAfterEveryCheck) {
    // While the file is checked it is under a hidden work name: a run stopped there (killed,
    // power lost) leaves nothing unchecked under the output's name, and the source as it was.
    const QString source = test::fixture(Fixture::landscape25);
    // All three policies must keep the same order, namely encode, check, then rename, though they
    // differ in the name the result takes.
    for (const OutputPolicy policy : {OutputPolicy::copy, OutputPolicy::backup, OutputPolicy::overwrite}) {
        SCOPED_TRACE(static_cast<int>(policy));
        const QString input = disposableCopy(source);
        const QString folder = QFileInfo(input).absolutePath();
        const QByteArray original = test::fileChecksum(input);
        // Backup writes the encode beside the source just as copy does. Only overwrite ends under
        // the source's own name.
        const QString finalName = policy == OutputPolicy::overwrite ? input : encoderOutput(input);
        FakeEncoder encoder;
        encoder.make = copyBytes;
        const ScopedEncodeFunctionForTesting scope(encoder.function());
        // What the folder looked like in the middle of the run, taken by the log callback below
        // and judged after the run has returned.
        struct Seen {
            bool checking = false;
            QByteArray atFinalName;
            QStringList entries;
        } seen;
        // The log serves as a hook into the run. When the quality stage reports that it is
        // starting, the encode exists but has not passed yet, which is the moment to look at the
        // folder.
        const LogUpdate log = [&](const QString& line) {
            if (!line.startsWith(QStringLiteral("stage validate quality=running"))) return;
            seen.checking = true;
            // Before the rename, copy and backup have no file under this name and the checksum is
            // empty. For overwrite it is the source that is read here.
            seen.atFinalName = test::fileChecksum(finalName);
            seen.entries = folderEntries(folder);
        };
        const Result result = optimize(input, forced(policy), {.log = log});

        // If the stage line never came, the fields in `seen` would still hold their defaults. An
        // empty `atFinalName` would then pass for copy and backup without having been observed.
        ASSERT_TRUE(seen.checking);
        ASSERT_EQ(encoder.outputs.size(), 1);
        const QFileInfo work(encoder.outputs[0]);
        EXPECT_EQ(work.absolutePath(), folder);
        EXPECT_TRUE(work.fileName().startsWith(QLatin1Char('.'))) << work.fileName().toStdString();
        EXPECT_TRUE(seen.entries.contains(work.fileName())) << "the file is checked under its work name";
        if (policy == OutputPolicy::overwrite) {
            EXPECT_EQ(seen.atFinalName, original) << "the source is as it was while its replacement is checked";
        } else {
            EXPECT_TRUE(seen.atFinalName.isEmpty()) << "nothing under the output's name before the checks passed";
        }
        EXPECT_EQ(result.outputURL, finalName);
        EXPECT_EQ(test::fileChecksum(finalName), original) << "the checked file (a copy of the source here) took the name";
        // The path is looked up after the run, so a file that was copied into place and left there
        // would be found.
        EXPECT_FALSE(work.exists()) << "the work file was renamed";
    }
}

TEST(VideoOptimizerDriverTest, FailedChecksLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(const QString&, const QString&, const std::optional<EncodeRates>&)> make;
        // Start of the log line that tells why the encode was refused, so a case cannot pass
        // because some other check happened to fail.
        const char* line;
    };
    const Case cases[] = {
        {"late start",
         [](const QString& input, const QString& output, const std::optional<EncodeRates>&) {
             // The late copy is made in a folder of its own and then moved to the path the driver
             // gave. Nothing but the output appears beside the source.
             ASSERT_TRUE(QFile::rename(test::lateStartCopy(input, test::makeTempFolder(QStringLiteral("late"))), output));
         },
         "timeline validate failed: start offset 0.600s"},
        {"blurred", [](const QString& input, const QString& output, const std::optional<EncodeRates>&) { test::blurredCopy(input, output); },
         "failed quality check: ssim="},
        {"nothing to compare",
         [](const QString& input, const QString& output, const std::optional<EncodeRates>&) {
             // Sound only: the timeline holds, but no SSIM can be measured, so under the
             // overwrite policy it must not replace the source.
             const ChildProcess::Output made = ChildProcess::run(
                 test::ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                      QStringLiteral("-i"), input, QStringLiteral("-vn"), QStringLiteral("-c:a"),
                                      QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("mp4"), output});
             // The file must really have been written. Otherwise the refusal would come from a
             // missing output and not from one without a picture.
             ASSERT_TRUE(made.status.success()) << made.standardError.toStdString();
         },
         "failed quality check: ssim=unavailable min=0.9700"},
        {"half missing",
         [](const QString& input, const QString& output, const std::optional<EncodeRates>&) {
             // An encode that lost the second half of the source.
             madeWithFFmpeg({QStringLiteral("-i"), input, QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("-c"),
                             QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("mp4")},
                            output);
         },
         "timeline validate failed: duration "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = disposableCopy(test::fixture(Fixture::landscape25));
        const QByteArray original = test::fileChecksum(input);
        FakeEncoder encoder;
        encoder.make = c.make;
        const ScopedEncodeFunctionForTesting scope(encoder.function());
        Recorder recorder;
        // Overwrite is the strictest policy to test with, since a wrong decision here would cost
        // the user the source.
        EXPECT_THROW(optimize(input, forced(OutputPolicy::overwrite), {.log = recorder.log()}), VideoProcessingError);
        EXPECT_NE(recorder.indexOf(QString::fromLatin1(c.line)), -1) << recorder.text().toStdString();
        // The quality measurement that ran beside a failing timeline check was stopped with it.
        EXPECT_EQ(ChildProcess::liveCount(), 0);
        EXPECT_EQ(folderEntries(QFileInfo(input).absolutePath()), QStringList{QStringLiteral("My Clip.mp4")});
        EXPECT_EQ(test::fileChecksum(input), original);
    }
}

TEST(VideoOptimizerDriverTest, QualityRetryAsksForTheHigherRate) {
    const QString input = disposableCopy(test::optimizeClip(test::OptimizeClip::highRate));
    const SourceInfo source = inspect(input);
    const QString output = encoderOutput(input);
    // The check is called directly, without `optimize`, so the first encode is made by hand: a
    // blurred file that is certain to miss the quality limit.
    test::blurredCopy(input, output);

    FakeEncoder encoder;
    encoder.make = copyBytes;  // the retry's encode is as good as the source
    const ScopedEncodeFunctionForTesting scope(encoder.function());
    SmartAnalysis analysis;
    // A known target and a known `cq` make the retry's rates predictable. They must be derived
    // from this analysis and not planned anew.
    analysis.targetBitrate = source.bitRate / 2;
    analysis.cq = 22;
    analysis.route = QStringLiteral("Balanced motion");
    Result first;
    first.newCodec = QStringLiteral("hevc");
    Recorder recorder;
    const Result result = validateAndMaybeRetry(input, output, source, Settings(), analysis, first,
                                                std::chrono::steady_clock::now(), recorder.log(), {});

    // Fatal, as the entry is read next. Exactly one call also shows that a retry which passes is
    // not followed by another.
    ASSERT_EQ(encoder.calls.size(), 1u) << recorder.text().toStdString();
    ASSERT_TRUE(encoder.calls[0]);
    // "validation ssim=" has 16 characters, so the six after it are the score with four decimals,
    // such as 0.9213.
    const double ssim = recorder.lines[0].mid(16, 6).toDouble();
    // The further the score misses, the more the rate grows. A score of 0.92 lies between 0.9 and
    // 0.94, so a target of 2,000,000 becomes 2,440,000 and `cq` drops from 22 to 20. Below 0.9 the
    // target would be 2,600,000 and `cq` 18.
    const double factor = ssim < 0.9 ? 1.30 : ssim < 0.94 ? 1.22 : 1.15;
    // A difference of one bit per second is allowed for rounding to a whole rate.
    EXPECT_NEAR(static_cast<double>(encoder.calls[0]->videoBitRate), static_cast<double>(analysis.targetBitrate) * factor, 1);
    EXPECT_EQ(encoder.calls[0]->cq, ssim < 0.9 ? 18 : 20);
    const QStringList expectedOrder{QStringLiteral("validation ssim=0."),  QStringLiteral("retry 1: target "),
                                    QStringLiteral("retry 1 route=Re-encode"), QStringLiteral("retry 1 Fake encode"),
                                    QStringLiteral("retry 1 encode=done t="), QStringLiteral("retry 1 timeline=done t="),
                                    QStringLiteral("retry 1 validation ssim=1.0000")};
    // Every line of the retry carries the "retry 1" prefix, including those of the encode's own
    // callbacks. Equal sizes make sure that nothing was logged in between.
    ASSERT_EQ(recorder.lines.size(), expectedOrder.size()) << recorder.text().toStdString();
    for (qsizetype i = 0; i < expectedOrder.size(); ++i) EXPECT_TRUE(recorder.lines[i].startsWith(expectedOrder[i])) << i;
    EXPECT_EQ(result.reason, QStringLiteral("validated ssim 1.0000"));
    EXPECT_EQ(result.optimizedSize, QFileInfo(input).size());
    // The route is the analysis's own, not the "Re-encode" that the encode step reported for the
    // log.
    EXPECT_EQ(result.route, QStringLiteral("Balanced motion"));
    // The retry's file is a copy of an h264 source, so this value cannot come from probing it.
    EXPECT_EQ(result.newCodec, QStringLiteral("hevc"));
    EXPECT_TRUE(result.didOptimize);
}

TEST(VideoOptimizerDriverTest, TheEncodeStepTakesTheRateARetryAsksFor) {
    const QString input = disposableCopy(test::optimizeClip(test::OptimizeClip::highRate));
    std::vector<qint64> sizes;
    // The target rates are a factor of 7.5 apart, far enough for the file sizes to show whether
    // the step follows them.
    for (const std::int64_t rate : {400'000, 3'000'000}) {
        QStringList routes;
        EncodeCallbacks callbacks;
        callbacks.routeUpdate = [&](const QString& route) { routes << route; };
        const QString output = encoderOutput(input);
        // `encodeFunction` returns the step now in force, which is the default one here as no
        // scope is active. It writes straight to the given path, and the second rate replaces the
        // file of the first.
        encodeFunction()(input, output, EncodeRates{rate, 20}, callbacks);
        EXPECT_EQ(routes, QStringList{QStringLiteral("Re-encode")});
        EXPECT_EQ(videoCodec(output), QStringLiteral("hevc"));
        sizes.push_back(QFileInfo(output).size());
    }
    // Asks for double the size and not 7.5 times, because sound and container data do not grow
    // with the video rate.
    EXPECT_GT(sizes[1], sizes[0] * 2) << "the higher rate gives the bigger file";
    EXPECT_EQ(folderEntries(QFileInfo(input).absolutePath()),
              (QStringList{QStringLiteral("My Clip copy.mp4"), QStringLiteral("My Clip.mp4")}));
}

TEST(VideoOptimizerDriverTest, FastPresetAndDisabledModeSkipTheSSIM) {
    const QString input = test::fixture(Fixture::landscape25);
    Result first;
    first.reason = QStringLiteral("first");
    Settings settings;
    settings.preset = QualityPreset::fast;
    Recorder recorder;
    // The same file serves as input and output. The first result must come back equal in every
    // field, with one log line to say why no score was taken.
    EXPECT_EQ(validateAndMaybeRetry(input, input, inspect(input), settings, {}, first, {}, recorder.log(), {}), first);
    EXPECT_EQ(recorder.lines, QStringList{QStringLiteral("validation ssim=skipped preset=fast")});
    // The preset is still fast, yet no line may be logged now: the disabled mode is looked at
    // before the preset.
    settings.mode = Mode::disabled;
    recorder.lines.clear();
    EXPECT_EQ(validateAndMaybeRetry(input, input, inspect(input), settings, {}, first, {}, recorder.log(), {}), first);
    EXPECT_TRUE(recorder.lines.isEmpty());
}

TEST(VideoOptimizerDriverTest, LateProgressOfAFileNeverMovesTheBatchBack) {
    // The encoder posts some progress to the GUI thread. Here the batch runs on the GUI thread
    // itself, so a file's posted value arrives only while the next file runs (the fake encoder
    // of the second file delivers the queue) or after the batch returned.
    const QString folder = test::makeTempFolder(QStringLiteral("late-progress"));
    QStringList inputs;
    for (const char* name : {"a.mp4", "b.mp4"}) {
        inputs << QDir(folder).filePath(QString::fromLatin1(name));
        ASSERT_TRUE(QFile::copy(test::fixture(Fixture::landscape25), inputs.last()));
    }
    int encodes = 0;
    const ScopedEncodeFunctionForTesting scope(
        [&encodes](const QString& input, const QString& output, const std::optional<EncodeRates>&,
                   const EncodeCallbacks& callbacks) {
            // The first file's value was posted while that file ran. Delivering it here puts it
            // after the batch has already reported the first file as finished.
            if (++encodes == 2) QCoreApplication::sendPostedEvents();  // the first file's late value
            // The callback is captured by copy, because the reference to `callbacks` is no longer
            // valid when the event is delivered.
            MainThread::post([progress = callbacks.progress] { progress(0.5); });
            EXPECT_TRUE(QFile::copy(input, output));
        });
    Settings settings = forced(OutputPolicy::copy);
    settings.preset = QualityPreset::fast;
    std::vector<double> progress;
    bool returned = false;
    std::vector<double> afterReturn;
    // Sorts the values by whether the batch had returned, so a late one can be seen and not just
    // missed.
    const ProgressUpdate record = [&](double value) { (returned ? afterReturn : progress).push_back(value); };
    EXPECT_EQ(optimizeBatch(inputs, settings, RunEvents::progressOnly(record)).size(), 2u);
    returned = true;
    // Delivers what the second file posted, which no later encode was there to deliver.
    QCoreApplication::sendPostedEvents();

    EXPECT_TRUE(afterReturn.empty()) << "nothing reaches the caller once the batch returned";
    // Two files give the steps 1/2 and 2/2. The first file's late 0.5, spread over two files,
    // would be 0.25 and would take the caller back from 0.5.
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0})) << "only the batch's own steps: each late value was dropped";
}

TEST(VideoOptimizerDriverTest, BatchGoesOnAfterAFailure) {
    const QString folder = test::makeTempFolder(QStringLiteral("batch"));
    QStringList inputs;
    // The bad file stands in the middle, so the test sees both that the earlier result is kept and
    // that the later file still runs.
    for (const auto& [fixture, name] : {std::pair{Fixture::landscape25, "a.mp4"}, std::pair{Fixture::truncated, "b.mp4"},
                                        std::pair{Fixture::landscape25, "c.mp4"}}) {
        inputs << QDir(folder).filePath(QString::fromLatin1(name));
        ASSERT_TRUE(QFile::copy(test::fixture(fixture), inputs.last()));
    }
    // The default encode step; no SSIM with the fast preset.
    Settings settings = forced(OutputPolicy::copy);
    settings.preset = QualityPreset::fast;
    Recorder recorder;
    const std::vector<Result> results = optimizeBatch(inputs, settings, {.log = recorder.log(), .progress = recorder.progressUpdate()});

    ASSERT_EQ(results.size(), 2u) << recorder.text().toStdString();
    // Only files that succeeded have a result, so positions in `results` do not match those of
    // `inputs`: the second result belongs to the third file.
    EXPECT_EQ(results[0].inputURL, inputs[0]);
    EXPECT_EQ(results[1].inputURL, inputs[2]);
    EXPECT_EQ(recorder.lines.first(), QStringLiteral("item 1/3: a.mp4"));
    EXPECT_EQ(recorder.lines.value(1), QStringLiteral("[1/3] optimize start file=a.mp4"));
    const qsizetype second = recorder.indexOf(QStringLiteral("item 2/3: b.mp4"));
    const qsizetype failed = recorder.indexOf(QStringLiteral("failed: b.mp4 "));
    const qsizetype third = recorder.indexOf(QStringLiteral("item 3/3: c.mp4"));
    // The start of the second item bounds the loop below, so it has to exist before it is used.
    ASSERT_GT(second, 0);
    EXPECT_GT(failed, second);
    EXPECT_GT(third, failed);
    // Lines from inside a file's run carry its number. The "item" and "failed:" lines are the
    // batch's own and have none, which is why the searches above use bare prefixes.
    for (qsizetype i = second + 1; i < failed; ++i) EXPECT_TRUE(recorder.lines[i].startsWith(QStringLiteral("[2/3] "))) << i;
    EXPECT_TRUE(recorder.lines[failed].startsWith(QStringLiteral("failed: b.mp4 \u201cb.mp4\u201d is cut short: its data stops at ")))
        << recorder.lines[failed].toStdString();
    EXPECT_TRUE(recorder.lines[failed].endsWith(QStringLiteral(" s of the 10.0 s it should last, so it cannot be read to its end."))) << recorder.lines[failed].toStdString();
    EXPECT_FALSE(QFileInfo::exists(encoderOutput(inputs[1]))) << "the failed file left nothing";
    // Progress climbs to 1 over the three files; 2/3 after the second.
    EXPECT_DOUBLE_EQ(recorder.progress.back(), 1.0);
    // A failed file counts as finished in the progress, or 2/3 would be missing. The search
    // compares exactly, so the batch has to arrive at the same double as 2.0 / 3.
    EXPECT_NE(std::find(recorder.progress.begin(), recorder.progress.end(), 2.0 / 3), recorder.progress.end());
    for (std::size_t i = 1; i < recorder.progress.size(); ++i) EXPECT_LE(recorder.progress[i], 1.0);

    Recorder empty;
    // An empty batch returns at once: no log line, and no 1.0 for work that was never there.
    EXPECT_TRUE(optimizeBatch({}, settings, {.log = empty.log(), .progress = empty.progressUpdate()}).empty());
    EXPECT_TRUE(empty.lines.isEmpty());
    EXPECT_TRUE(empty.progress.empty());
}

// Under the copy policy an encode replaces an earlier fast-path copy ("<name>.optimized.mp4")
// only once it is in place itself, only a copy the app wrote (and nobody changed since), and
// never a file of the batch: the user's own copy, a copy that is an input, and every copy beside
// a run that fails stay as they were.
TEST(VideoOptimizerDriverTest, AnEarlierCopyGivesWayOnlyToANewOutputInPlace) {
    struct Case {
        const char* name;
        bool writtenByApp;  // the earlier copy is one the app wrote
        bool isInput;       // ... and an input of the batch
        bool runFails;
        bool copyStays;
    };
    // Ownership, use as an input and the outcome of the run are varied separately. Only in the
    // last case does nothing speak for keeping the earlier copy.
    const Case cases[] = {
        {"the user's copy beside a force run", false, false, false, true},
        {"the user's copy beside a failing run", false, false, true, true},
        {"the app's copy, an input of the batch", true, true, false, true},
        {"the app's copy beside a failing run", true, false, true, true},
        {"the app's copy beside a force run", true, false, false, false},
    };
    const QString source = test::fixture(Fixture::landscape25);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = disposableCopy(source, QStringLiteral("clip.mp4"));
        const QString folder = QFileInfo(input).absolutePath();
        const QString earlier = QDir(folder).filePath(QStringLiteral("clip.optimized.mp4"));
        // The earlier copy holds another fixture's bytes, so it cannot be mistaken for a fresh
        // copy of the source.
        ASSERT_TRUE(QFile::copy(test::fixture(Fixture::noAudio), earlier));
        if (c.writtenByApp) WrittenOutputs::record(earlier);
        const QByteArray earlierBytes = test::fileChecksum(earlier);
        FakeEncoder encoder;
        // `c` is captured by reference, which is fine because the encoder lives only within this
        // pass of the loop.
        encoder.make = [&c](const QString& in, const QString& out, const std::optional<EncodeRates>& rates) {
            if (c.runFails) throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
            copyBytes(in, out, rates);
        };
        const ScopedEncodeFunctionForTesting scope(encoder.function());
        Settings settings = forced(OutputPolicy::copy);
        settings.preset = QualityPreset::fast;
        QStringList inputs{input};
        // The earlier copy becomes the second file of the batch. Removing it after the first file
        // would take away a source that is still to be read.
        if (c.isInput) inputs << earlier;
        std::vector<FileEnd> ends;
        Recorder recorder;
        optimizeBatch(inputs, settings, {.log = recorder.log()}, [&](const FileEnd& end) { ends.push_back(end); });

        ASSERT_EQ(ends.size(), std::size_t(inputs.size()));
        for (const FileEnd& end : ends) {
            // `runFails` applies to every encode of the case, so all files of the batch must end
            // alike.
            EXPECT_EQ(end.outcome, c.runFails ? FileOutcome::failed : FileOutcome::done)
                << end.input.toStdString() << ": " << end.cause.toStdString() << "\n" << recorder.text().toStdString();
        }
        // The new output exists exactly when the run succeeded, so a failing encode leaves no
        // partial file under that name.
        EXPECT_EQ(QFileInfo::exists(encoderOutput(input)), !c.runFails);
        if (c.copyStays) {
            EXPECT_EQ(test::fileChecksum(earlier), earlierBytes) << recorder.text().toStdString();
        } else {
            EXPECT_FALSE(QFileInfo::exists(earlier)) << "the app's own earlier copy gave way to the new output";
        }
        // Whatever happened to the earlier copy, the source itself keeps its bytes under the copy
        // policy.
        EXPECT_EQ(test::fileChecksum(input), test::fileChecksum(source));
    }
}

// A source cut short (the 10 s clip cut at half its bytes, its index at the front, so it still
// claims 10 s) fails in every route with the reason, before any route: no copy of it and no
// encode of what is left replaces an earlier output, and nothing in the folder changes.
TEST(VideoOptimizerDriverTest, ACutShortSourceFailsInEveryRouteAndReplacesNothing) {
    struct Route {
        const char* name;
        Mode mode;
        OutputPolicy policy;
    };
    const Route routes[] = {
        {"smart copy (the fast path of a small file)", Mode::automatic, OutputPolicy::copy},
        {"off, backup", Mode::disabled, OutputPolicy::backup},
        {"off, overwrite", Mode::disabled, OutputPolicy::overwrite},
        {"force, copy", Mode::force, OutputPolicy::copy},
        {"force, overwrite", Mode::force, OutputPolicy::overwrite},
    };
    const QString cut = test::fixture(Fixture::truncated);
    // Fatal, because every case below needs this file to start from.
    ASSERT_FALSE(cut.isEmpty());
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        const QString input = disposableCopy(cut);
        const QString folder = QFileInfo(input).absolutePath();
        // A good output of an earlier run, written by the app.
        const QString earlier = QDir(folder).filePath(QStringLiteral("My Clip.optimized.mp4"));
        ASSERT_TRUE(QFile::copy(test::fixture(Fixture::landscape25), earlier));
        WrittenOutputs::record(earlier);
        // Taken after the earlier output is in place and recorded, so the comparison at the end
        // covers the source, that output and any new file.
        const QMap<QString, QByteArray> before = folderSnapshot(folder);
        FakeEncoder encoder;
        // The fake would succeed if it were called, so a failure can only come from the check of
        // the source.
        encoder.make = copyBytes;
        const ScopedEncodeFunctionForTesting scope(encoder.function());
        Settings settings;
        settings.mode = route.mode;
        settings.outputPolicy = route.policy;
        Recorder recorder;
        // Stays empty when `optimize` returns normally. The text checks below then fail, so no
        // separate test for a missing exception is needed.
        QString failure;
        try {
            optimize(input, settings, {.log = recorder.log()});
        } catch (const EngineError& error) {
            // The cut source has an error code of its own, which tells it apart from a failed
            // export or a failed quality check.
            EXPECT_EQ(error.value(), EngineErrorCode::unreadableSource);
            failure = describe(error);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the wrong error: " << describeWithCause(error).toStdString();
        }
        EXPECT_TRUE(failure.startsWith(QStringLiteral("\u201cMy Clip.mp4\u201d is cut short: its data stops at ")))
            << failure.toStdString() << "\n" << recorder.text().toStdString();
        EXPECT_TRUE(failure.endsWith(QStringLiteral(" s of the 10.0 s it should last, so it cannot be read to its end."))) << failure.toStdString();
        EXPECT_TRUE(encoder.calls.empty()) << "no encode started";
        EXPECT_EQ(folderSnapshot(folder), before);
    }
}

// Overwrite replaces the source with an MP4 of its picture and every sound: a source that would
// lose its container or its subtitles is refused from its streams before any work (no encode
// starts), with the reason; the copy policy still optimizes it.
TEST(VideoOptimizerDriverTest, OverwriteRefusesASourceItCannotKeepBeforeAnyEncode) {
    const QString clip = test::fixture(Fixture::landscape25);
    const QString made = test::makeTempFolder(QStringLiteral("refused-sources"));
    const QString subtitles = QDir(made).filePath(QStringLiteral("words.srt"));
    // One cue of one second is enough to give the test files a subtitle stream.
    test::writeFile(subtitles, "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    struct Case {
        QString source;
        QString loss;
    };
    // The first file has a .webm name but is written as Matroska, because ffmpeg's WebM muxer does
    // not take H.264. The other two carry two sound tracks and one subtitle stream. In the MP4
    // only the subtitle is named as a loss, since an encode keeps both sounds; the MKV is refused
    // for its container.
    const Case cases[] = {
        {madeWithFFmpeg({QStringLiteral("-i"), clip, QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-f"),
                         QStringLiteral("matroska")},
                        QDir(made).filePath(QStringLiteral("clip.webm"))),
         QStringLiteral(".webm cannot be replaced by MP4 data")},
        {madeWithFFmpeg(QStringList{QStringLiteral("-i"), clip, QStringLiteral("-i"), clip, QStringLiteral("-i"), subtitles,
                                    QStringLiteral("-map"), QStringLiteral("0:v"), QStringLiteral("-map"),
                                    QStringLiteral("0:a"), QStringLiteral("-map"), QStringLiteral("1:a"),
                                    QStringLiteral("-map"), QStringLiteral("2"), QStringLiteral("-c"),
                                    QStringLiteral("copy"), QStringLiteral("-c:s"), QStringLiteral("mov_text")},
                        QDir(made).filePath(QStringLiteral("two sounds.mp4"))),
         QStringLiteral("MP4 data would lose 1 subtitle stream of 1")},
        {madeWithFFmpeg(QStringList{QStringLiteral("-i"), clip, QStringLiteral("-i"), clip, QStringLiteral("-i"), subtitles,
                                    QStringLiteral("-map"), QStringLiteral("0:v"), QStringLiteral("-map"),
                                    QStringLiteral("0:a"), QStringLiteral("-map"), QStringLiteral("1:a"),
                                    QStringLiteral("-map"), QStringLiteral("2"), QStringLiteral("-c"),
                                    QStringLiteral("copy"), QStringLiteral("-c:s"), QStringLiteral("srt")},
                        QDir(made).filePath(QStringLiteral("film.mkv"))),
         QStringLiteral(".mkv cannot be replaced by MP4 data")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QFileInfo(c.source).fileName().toStdString());
        // The file keeps its own name, since the refusal depends on the suffix. The default "My
        // Clip.mp4" would hide it.
        const QString input = disposableCopy(c.source, QFileInfo(c.source).fileName());
        const QString folder = QFileInfo(input).absolutePath();
        const QMap<QString, QByteArray> before = folderSnapshot(folder);
        FakeEncoder encoder;
        encoder.make = copyBytes;
        const ScopedEncodeFunctionForTesting scope(encoder.function());
        Settings settings = forced(OutputPolicy::overwrite);
        settings.preset = QualityPreset::fast;
        std::vector<FileEnd> ends;
        Recorder recorder;
        // In a batch the refusal does not throw to the caller. It shows as a file that ended
        // failed and has no result.
        EXPECT_TRUE(optimizeBatch({input}, settings, {.log = recorder.log()}, [&](const FileEnd& end) { ends.push_back(end); })
                        .empty());
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].outcome, FileOutcome::failed);
        EXPECT_TRUE(ends[0].cause.contains(QStringLiteral("kept the source: ") + c.loss)) << ends[0].cause.toStdString();
        EXPECT_TRUE(encoder.calls.empty()) << "no encode started";
        // Within a batch the stage lines carry the item number, so the search has to include
        // "[1/1] " to be able to find one.
        EXPECT_EQ(recorder.indexOf(QStringLiteral("[1/1] stage encode=running")), -1) << recorder.text().toStdString();
        EXPECT_EQ(folderSnapshot(folder), before);

        // Beside the source, the same file is optimized.
        Settings beside = forced(OutputPolicy::copy);
        // The fast preset leaves out the SSIM, so the outcome depends only on the policy.
        beside.preset = QualityPreset::fast;
        EXPECT_EQ(thrownText([&] { optimize(input, beside); }), QString());
        // The refused run added no call, so this one encode belongs to the copy policy.
        EXPECT_EQ(encoder.calls.size(), 1u);
    }
}

// The batch reports each file's end with its full path: two "clip.mp4" from different folders,
// one cut short, stay apart; a file the policy leaves as it is ends skipped.
TEST(VideoOptimizerDriverTest, TheBatchReportsEachFilesEndByItsFullPath) {
    // Both files have the same name in different folders, so a report by file name alone could not
    // tell them apart.
    const QString good = test::copyToNewFolder(test::fixture(Fixture::landscape25), QStringLiteral("clip.mp4"));
    const QString cut = test::copyToNewFolder(test::fixture(Fixture::truncated), QStringLiteral("clip.mp4"));
    FakeEncoder encoder;
    encoder.make = copyBytes;
    const ScopedEncodeFunctionForTesting scope(encoder.function());
    Settings settings = forced(OutputPolicy::copy);
    settings.preset = QualityPreset::fast;
    // Both orders are run, so the failure is tied to the file and not to its place in the batch.
    for (const QStringList& inputs : {QStringList{good, cut}, QStringList{cut, good}}) {
        std::vector<FileEnd> ends;
        Recorder recorder;
        const std::vector<Result> results =
            optimizeBatch(inputs, settings, {.log = recorder.log()}, [&](const FileEnd& end) { ends.push_back(end); });
        ASSERT_EQ(ends.size(), 2u);
        // The good file is the only one with a result, in either order. The checks below can
        // therefore always compare with `results[0]`.
        ASSERT_EQ(results.size(), 1u);
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // Ends are reported in the order of the inputs, with the path exactly as it was passed
            // in.
            EXPECT_EQ(ends[i].input, inputs[qsizetype(i)]);
            if (inputs[qsizetype(i)] == good) {
                EXPECT_EQ(ends[i].outcome, FileOutcome::done);
                // Fatal, because the next line dereferences it.
                ASSERT_TRUE(ends[i].result);
                EXPECT_EQ(*ends[i].result, results[0]);
                EXPECT_TRUE(ends[i].cause.isEmpty());
            } else {
                EXPECT_EQ(ends[i].outcome, FileOutcome::failed);
                EXPECT_FALSE(ends[i].result);
                EXPECT_TRUE(ends[i].cause.contains(QStringLiteral("is cut short"))) << ends[i].cause.toStdString();
                EXPECT_FALSE(ends[i].detail.isEmpty()) << "the error's cause, kept apart for the window";
                // The log line stays as it was.
                EXPECT_NE(recorder.indexOf(QStringLiteral("failed: clip.mp4 ") + ends[i].cause), -1);
            }
        }
    }

    std::vector<FileEnd> ends;
    Settings off;
    off.mode = Mode::disabled;
    off.preset = QualityPreset::fast;
    off.outputPolicy = OutputPolicy::overwrite;
    // Run without any callbacks, since logging and progress are optional. The earlier passes used
    // the copy policy, so `good` is still the untouched source.
    optimizeBatch({good}, off, {}, [&](const FileEnd& end) { ends.push_back(end); });
    ASSERT_EQ(ends.size(), 1u);
    // Skipped is neither done nor failed. The end still carries a result, and its output is the
    // source itself, so the caller has a valid path to show.
    EXPECT_EQ(ends[0].outcome, FileOutcome::skipped);
    ASSERT_TRUE(ends[0].result);
    EXPECT_EQ(ends[0].result->outputURL, good);
}
