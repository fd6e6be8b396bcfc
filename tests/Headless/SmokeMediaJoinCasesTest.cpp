// test-label: media
#include "Headless/SmokeTestHarness.h"

#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace kivo;

namespace {

// What a finished run leaves to check. The status is empty when the harness reports none, so
// comparing it with 0 or 1 also proves that the harness took the run.
struct CaseRun {
    std::optional<int> status;
    QStringList lines;
};

// Runs one module's case as a task while this thread processes events, for up to 240 s because
// these cases encode real video. The trace gets a fresh folder for each run, apart from the
// inputs, so the tests can compare the input folder's exact contents afterwards.
CaseRun runCase(const QString& module, const SmokeTestHarness::Environment& extra) {
    const QString trace = test::makeTempFolder(QStringLiteral("trace")) + QStringLiteral("/trace.log");
    SmokeTestHarness::Environment environment = extra;
    // Inserted after the copy of extra, so the gate, log and module set here win over entries of
    // the same name.
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace);
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), module);
    auto handle = Task::run([environment] { return SmokeTestHarness::run(environment); });
    // The trace is read after the task has ended; reading earlier could miss the closing lines
    // that the tests look for.
    EXPECT_TRUE(test::processEventsUntil([&] { return handle.isFinished(); }, std::chrono::seconds(240)));
    QFile file(trace);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    // Without the empty part after the final newline, last() is the last line the harness wrote.
    return {handle.result(), QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)};
}

// Two copies of a fixture in a fresh folder (the join writes next to its first input).
QStringList copiedInputs(const QString& folder) {
    const QString source = test::fixture(test::Fixture::landscape25);
    QStringList inputs;
    // Tests that list the folder afterwards rely on these two names.
    for (const QString& name : {QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}) {
        const QString path = QDir(folder).filePath(name);
        EXPECT_TRUE(QFile::copy(source, path));
        inputs << path;
    }
    return inputs;
}

// Gives the first match, or an empty string if there is none, so callers can test for presence
// with isEmpty() or size() and search the result without a check of its own.
QString lineStartingWith(const QStringList& lines, const QString& prefix) {
    for (const QString& line : lines) {
        if (line.startsWith(prefix)) return line;
    }
    return {};
}

// Takes the first video stream in ffprobe's order. With none, the empty object makes width and
// height read as 0, which the caller's check that width is greater than height rejects.
QJsonObject firstVideoStream(const QString& path) {
    const QJsonObject probe = QJsonDocument::fromJson(test::ffprobeJson(path)).object();
    for (const auto& stream : probe[QStringLiteral("streams")].toArray()) {
        if (stream.toObject()[QStringLiteral("codec_type")] == QStringLiteral("video")) return stream.toObject();
    }
    return {};
}

double formatDuration(const QString& path) {
    const QJsonObject probe = QJsonDocument::fromJson(test::ffprobeJson(path)).object();
    return probe[QStringLiteral("format")].toObject()[QStringLiteral("duration")].toString().toDouble();
}

}  // namespace

// The plain path through the join case: no rotations, no trims and no output path given, so the
// case picks the name itself and the test has to learn it from the trace.
TEST(SmokeMediaJoinCasesTest, JoinCaseWritesANewFileNextToTheFirstInput) {
    const QString folder = test::makeTempFolder(QStringLiteral("join"));
    const QStringList inputs = copiedInputs(folder);
    const QByteArray before = test::fileChecksum(inputs[0]);
    const CaseRun run = runCase(QStringLiteral("join"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))}});
    EXPECT_EQ(run.status, 0) << run.lines.join(QLatin1Char('\n')).toStdString();
    // value(1) gives an empty string for a short trace, so the check fails with a message instead
    // of reading past the end.
    EXPECT_EQ(run.lines.value(1), QStringLiteral("smoke join rotations=none"));
    EXPECT_FALSE(lineStartingWith(run.lines, QStringLiteral("stage ")).isEmpty());
    EXPECT_FALSE(lineStartingWith(run.lines, QStringLiteral("progress ")).isEmpty());
    EXPECT_TRUE(run.lines.contains(QStringLiteral("smoke case ok: join")));
    EXPECT_EQ(run.lines.last(), QStringLiteral("smoke finished"));
    const QString outputLine = lineStartingWith(run.lines, QStringLiteral("smoke join output="));
    ASSERT_FALSE(outputLine.isEmpty());
    // 18 is the length of "smoke join output=", so the path runs from there up to " video=".
    // Cutting at that marker rather than at a blank keeps paths with blanks whole.
    const QString output = outputLine.mid(18, outputLine.indexOf(QStringLiteral(" video=")) - 18);
    EXPECT_EQ(QFileInfo(output).absolutePath(), QFileInfo(inputs[0]).absolutePath());
    // The output sits in the inputs' folder, so its name has to differ from both of theirs.
    EXPECT_FALSE(inputs.contains(output));
    EXPECT_TRUE(outputLine.contains(QStringLiteral(" video=1 audio=1 elapsed=")));
    // Two copies of a 2 s clip make 4 s; the margin allows for frame and audio packet rounding.
    EXPECT_NEAR(formatDuration(output), 4.0, 0.3);
    EXPECT_EQ(test::fileChecksum(inputs[0]), before) << "the inputs are untouched";
}

// Checks rotations and trims by their effect on the picture and the length of the output, not just
// by the trace.
TEST(SmokeMediaJoinCasesTest, JoinCaseAppliesRotationsAndTrims) {
    const QString folder = test::makeTempFolder(QStringLiteral("join-turned"));
    const QStringList inputs = copiedInputs(folder);
    // Both lists hold one entry per input, in input order. "LEFT" comes back as "left" in the
    // trace, so case does not matter. Each trim is a start and an end in seconds: 0:1 and 0.5:1.5
    // keep one second of each clip.
    const CaseRun run = runCase(QStringLiteral("join"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))},
                                                     {QStringLiteral("KIVOVIDEO_SMOKE_JOIN_ROTATIONS"), QStringLiteral("LEFT,left")},
                                                     {QStringLiteral("KIVOVIDEO_SMOKE_JOIN_TRIMS"), QStringLiteral("0:1,0.5:1.5")}});
    EXPECT_EQ(run.status, 0) << run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.lines.value(1), QStringLiteral("smoke join rotations=left,left"));
    const QString outputLine = lineStartingWith(run.lines, QStringLiteral("smoke join output="));
    ASSERT_FALSE(outputLine.isEmpty());
    const QString output = outputLine.mid(18, outputLine.indexOf(QStringLiteral(" video=")) - 18);
    // The canvas follows the sources as they display (landscape); the turned clips stand upright
    // in it, between black side bars.
    const QJsonObject video = firstVideoStream(output);
    const int width = video[QStringLiteral("width")].toInt();
    const int height = video[QStringLiteral("height")].toInt();
    ASSERT_GT(width, height);
    // Decodes the single frame at 0.5 s, within the first clip's one second, to standard output as
    // raw gray: one byte for each pixel, row after row, with no header or padding.
    const auto frame = ChildProcess::run(test::ffmpegPath(),
                                         {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QStringLiteral("0.5"),
                                          QStringLiteral("-i"), output, QStringLiteral("-frames:v"), QStringLiteral("1"),
                                          QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                          QStringLiteral("gray"), QStringLiteral("-")});
    // Stops here on a failed or short decode, since the lookups below index straight into these
    // bytes.
    ASSERT_EQ(frame.standardOutput.size(), width * height);
    // The cast matters where char is signed: a bright 200 would read as -56 and pass the check for
    // a dark bar.
    auto luma = [&](int x, int y) { return static_cast<unsigned char>(frame.standardOutput[y * width + x]); };
    // Samples 5% in from each side at mid height. On a 640x360 canvas, a 16:9 clip turned upright
    // is about 202 wide and leaves bars of about 219, so x = 32 is well inside the left one. The
    // limit of 24 leaves room for coding noise above black.
    EXPECT_LT(luma(width / 20, height / 2), 24) << "left bar";
    EXPECT_LT(luma(width - 1 - width / 20, height / 2), 24) << "right bar";
    // One second from each clip; had the trims been ignored, this would be about 4.
    EXPECT_NEAR(formatDuration(output), 2.0, 0.3);
}

// The first input is good and the second does not exist, so a join that began writing before it
// looked at all its inputs would leave a file behind.
TEST(SmokeMediaJoinCasesTest, MissingInputFailsWithoutPartialOutput) {
    const QString folder = test::makeTempFolder(QStringLiteral("join-missing"));
    const QStringList inputs = copiedInputs(folder);
    const QString missing = QDir(folder).filePath(QStringLiteral("missing.mp4"));
    const CaseRun run = runCase(QStringLiteral("join"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs[0] + QLatin1Char(',') + missing}});
    EXPECT_EQ(run.status, 1);
    // "smoke case failed: join " is 24 characters long, so a longer line means that a reason
    // follows it.
    EXPECT_TRUE(lineStartingWith(run.lines, QStringLiteral("smoke case failed: join ")).size() > 24)
        << run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.lines.last(), QStringLiteral("smoke finished"));
    // b.mp4 is listed because copiedInputs made it, though this run does not use it. A third name
    // would be a leftover of the failed join.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}));
}

// Here the caller names the output through KIVOVIDEO_SMOKE_NATIVE_OUTPUT. The first run writes to
// a free path, the second is given a path that a folder already holds.
TEST(SmokeMediaJoinCasesTest, NativeJoinCaseWritesItsOutput) {
    const QString folder = test::makeTempFolder(QStringLiteral("native"));
    const QStringList inputs = copiedInputs(folder);
    const QString output = QDir(folder).filePath(QStringLiteral("native out.mp4"));
    // Passed in mixed case on purpose: the trace must name the module in lower case.
    const CaseRun run = runCase(QStringLiteral("NativeJoin"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))},
                                                           {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), output}});
    EXPECT_EQ(run.status, 0) << run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.lines.first(), QStringLiteral("smoke module nativejoin"));
    // The prefix holds the full output path, blank included, followed by the count of video
    // streams, so this fails if the output went anywhere else.
    EXPECT_TRUE(lineStartingWith(run.lines, QStringLiteral("smoke nativejoin output=") + output + QStringLiteral(" video=1 ")).size() > 0);
    EXPECT_TRUE(run.lines.contains(QStringLiteral("smoke case ok: nativejoin")));

    // A folder at the output path is left alone and the case fails.
    const QString folderOutput = QDir(folder).filePath(QStringLiteral("taken.mp4"));
    // The folder has something in it, so a run that removed or replaced it would show through the
    // loss of "inside".
    ASSERT_TRUE(QDir().mkpath(folderOutput + QStringLiteral("/inside")));
    const CaseRun refused = runCase(QStringLiteral("nativejoin"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))},
                                                               {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), folderOutput}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(QFileInfo(folderOutput + QStringLiteral("/inside")).isDir());
}

// Sound the route cannot copy ends the case with a line that says which clip, which stream and
// what was expected, not just an error number.
TEST(SmokeMediaJoinCasesTest, NativeJoinFailureNamesTheClipTheStreamAndWhatWasExpected) {
    // Differs from what the route can copy in both channels and rate: mono at 44100 Hz against
    // stereo at 48 kHz. The failure line has to show both.
    test::ClipSpec mono;
    mono.width = 320;
    mono.height = 180;
    mono.seconds = 1;
    mono.channels = 1;
    mono.sampleRate = 44100;
    const QString folder = test::makeTempFolder(QStringLiteral("native-mono"));
    // The faulty clip goes first, so the line must say "clip 1"; the blank in its name checks that
    // the name is quoted whole.
    const QString first = test::copyInto(folder, QStringLiteral("mono take.mp4"), test::clip(mono));
    const QString second = test::copyInto(folder, QStringLiteral("b.mp4"), test::fixture(test::Fixture::landscape25));
    const QString output = QDir(folder).filePath(QStringLiteral("joined.mp4"));
    const CaseRun run = runCase(QStringLiteral("nativejoin"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), first + QLatin1Char(',') + second},
                                                           {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), output}});
    EXPECT_EQ(run.status, 1);
    const QString failure = lineStartingWith(run.lines, QStringLiteral("smoke case failed: nativejoin "));
    // Checked in two pieces so that the audio stream's number between them stays open.
    EXPECT_TRUE(failure.contains(QStringLiteral("clip 1 “mono take.mp4”, audio stream ")) &&
                failure.contains(QStringLiteral(": aac mono 44100 Hz; only AAC stereo 48 kHz sound can be copied")))
        << run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.lines.last(), QStringLiteral("smoke finished"));
    // Just the two inputs, in name order; joined.mp4 would stand between them if the failed run
    // had left it.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{QStringLiteral("b.mp4"), QStringLiteral("mono take.mp4")}));
}

// The nativejoin case over a PQ clip and an SDR clip: the native renderer draws 8-bit SDR only,
// so the case fails naming the HDR clip and writes nothing (it wrote the PQ code values as
// untagged 8-bit H.264 and said "smoke case ok").
TEST(SmokeMediaJoinCasesTest, NativeJoinCaseRefusesAnHdrClip) {
    const QString folder = test::makeTempFolder(QStringLiteral("native-hdr"));
    // The HDR clip comes first and the ordinary one second, so one good clip in the list is not
    // enough for the join to go ahead.
    const QString pq = test::copyInto(folder, QStringLiteral("pq.mp4"), test::barsClip(test::ColourKind::pq));
    const QString sdr = test::copyInto(folder, QStringLiteral("sdr.mp4"), test::barsClip(test::ColourKind::sdr));
    const QString output = QDir(folder).filePath(QStringLiteral("joined.mp4"));
    const CaseRun run = runCase(QStringLiteral("nativejoin"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), pq + QLatin1Char(',') + sdr},
                                                           {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), output}});
    const std::string trace = run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.status, 1) << trace;
    // Checked apart from the status, because a trace that still reported success would mislead
    // whoever reads the log.
    EXPECT_FALSE(run.lines.contains(QStringLiteral("smoke case ok: nativejoin"))) << trace;
    // The reason must give the clip's position and name and also what was found: the transfer, the
    // primaries and the bit depth.
    EXPECT_TRUE(lineStartingWith(run.lines, QStringLiteral("smoke case failed: nativejoin "))
                    .contains(QStringLiteral("clip 1 \u201cpq.mp4\u201d: an HDR picture (PQ bt2020 10-bit)")))
        << trace;
    EXPECT_FALSE(QFileInfo::exists(output));
    // Hidden is included so that a work file with a dot name beside the output would be caught
    // too.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), (QStringList{QStringLiteral("pq.mp4"), QStringLiteral("sdr.mp4")}));
}

// A clip cut short (a Matroska file cut in half: its header still gives 4 s) ends both join cases
// before any encoding, before or after a whole clip, with the one refusal naming it; nothing is
// written.
TEST(SmokeMediaJoinCasesTest, AClipCutShortFailsBothJoinCasesNamingIt) {
    // The whole clip's settings: small, to keep the four runs quick.
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 4;
    // Two modules times two orders gives four runs, each in a folder of its own, so nothing left
    // by one run can hide in the listing of the next.
    for (const QString& module : {QStringLiteral("join"), QStringLiteral("nativejoin")}) {
        for (const bool cutFirst : {true, false}) {
            SCOPED_TRACE(module.toStdString() + (cutFirst ? ", cut clip first" : ", cut clip second"));
            const QString folder = test::makeTempFolder(QStringLiteral("join-cut-short"));
            const QString cut = test::copyInto(folder, QStringLiteral("broken download.mkv"),
                                               test::cutShortClip(test::CutShort::matroska));
            const QString whole = test::copyInto(folder, QStringLiteral("whole.mp4"), test::clip(spec));
            const QString inputs = cutFirst ? cut + QLatin1Char(',') + whole : whole + QLatin1Char(',') + cut;
            // One environment serves both modules. The join case needs no output path, as its own
            // test above shows, while nativejoin is told to write joined.mp4 in the folder that is
            // listed below.
            const CaseRun run =
                runCase(module, {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs},
                                 {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), QDir(folder).filePath(QStringLiteral("joined.mp4"))}});
            const std::string trace = run.lines.join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(run.status, 1) << trace;
            // Building the prefix from the module name ties the failure to the case that ran.
            const QString failure = lineStartingWith(run.lines, QStringLiteral("smoke case failed: ") + module + QLatin1Char(' '));
            // The time after "stops at" is left open; the name and the kind of fault are what both
            // modules must agree on.
            EXPECT_TRUE(failure.contains(QStringLiteral("\u201cbroken download.mkv\u201d is cut short: its data stops at ")))
                << trace;
            EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                      (QStringList{QStringLiteral("broken download.mkv"), QStringLiteral("whole.mp4")}))
                << trace;
        }
    }
}

// A clip whose data is damaged (a stretch of its media data overwritten, its index whole) ends
// both join cases before any encoding, first, in the middle or last of three, with the one refusal
// naming it, its stream and the time of the damage; nothing is written.
TEST(SmokeMediaJoinCasesTest, ADamagedClipFailsBothJoinCasesNamingIt) {
    test::ClipSpec spec;  // as the damaged clip: 160x120, 25 fps, a key frame every second
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 2;
    spec.gop = 25;
    spec.fastStart = true;
    // Fetched once for all six runs; each run then copies it into its own folder.
    const QString damagedFixture = test::damagedClip(test::Damaged::stretch);
    // Stops the test here if the fixture could not be made, rather than letting six runs fail over
    // a missing input.
    ASSERT_FALSE(damagedFixture.isEmpty());
    for (const QString& module : {QStringLiteral("join"), QStringLiteral("nativejoin")}) {
        // A check that looked at just the first or the last clip would miss the damage in one of
        // these positions.
        for (const int position : {0, 1, 2}) {
            SCOPED_TRACE(module.toStdString() + ", damaged clip " + std::to_string(position + 1));
            const QString folder = test::makeTempFolder(QStringLiteral("join-damaged"));
            QStringList inputs;
            // Fills three places and puts the damaged clip at position. For position 1 the inputs
            // are "whole 1.mp4", "damaged take.mp4" and "whole 3.mp4".
            for (int i = 0; i < 3; ++i) {
                inputs << (i == position ? test::copyInto(folder, QStringLiteral("damaged take.mp4"), damagedFixture)
                                         : test::copyInto(folder, QStringLiteral("whole %1.mp4").arg(i + 1), test::clip(spec)));
            }
            // Taken before the run because the names depend on the position; comparing with it
            // afterwards shows that nothing was added or removed.
            const QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden);
            const CaseRun run =
                runCase(module, {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))},
                                 {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), QDir(folder).filePath(QStringLiteral("joined.mp4"))}});
            const std::string trace = run.lines.join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(run.status, 1) << trace;
            const QString failure = lineStartingWith(run.lines, QStringLiteral("smoke case failed: ") + module + QLatin1Char(' '));
            // Accepts either stream, since the damaged stretch may be noticed first in the sound
            // or in the picture. The time must fall from 1.4 to 1.9 s: "1.6 s" matches, "0.6 s"
            // does not. The doubled backslashes give the expression literal brackets and a literal
            // point.
            EXPECT_TRUE(failure.contains(QRegularExpression(
                QStringLiteral("\u201cdamaged take.mp4\u201d is damaged: its (sound \\(audio stream 1\\)|picture \\(video "
                               "stream 0\\)) does not decode at 1\\.[4-9] s"))))
                << trace;
            // No join route may have been announced: the refusal has to come from a check made
            // ahead of all routes, not from a route that started and then failed.
            EXPECT_TRUE(lineStartingWith(run.lines, QStringLiteral("stage Join route")).isEmpty()) << trace;
            EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), before) << trace;
        }
    }
}

// A transport stream starts at 1.4 s on its own clock: the route counts every clip's times from
// its own start, so each clip lands whole at its place. The output is as private as the clips it
// is made from. A clip the route cannot read ends the case with a line naming it (and its stream).
TEST(SmokeMediaJoinCasesTest, NativeJoinJoinsEveryClipWholeKeepsPrivateClipsPrivateAndNamesAFailingClip) {
    // One 2 s source clip stands behind the MP4, the transport stream and the damaged copy, so the
    // cases differ in container and damage rather than in content.
    test::ClipSpec small;
    small.width = 320;
    small.height = 180;
    small.seconds = 2;
    small.fastStart = true;
    const QString clip = test::clip(small);
    using Inputs = std::function<QStringList(const QString& folder)>;
    // Both helpers put their file into the folder they are given and return its path, so a case
    // sets its input order by the order in which it lists them.
    const auto mp4 = [&](const QString& folder) { return test::copyInto(folder, QStringLiteral("b.mp4"), clip); };
    const auto ts = [&](const QString& folder) { return test::transportStreamCopy(clip, folder, QStringLiteral("a.ts")); };
    struct Case {
        const char* name;
        // A function rather than a list of paths, because each case's folder is made later, inside
        // the loop.
        Inputs inputs;
        // True gives the inputs mode 0600, false 0644, and decides which mode is expected of the
        // output.
        bool privateClips;
        QString failure;  // what the failure line holds; empty: the clips join whole
    };
    // The first two cases swap the order of the containers, so the 1.4 s start is met both at the
    // head of the join and after another clip. The last two must fail on the second clip, after a
    // good first one.
    const Case cases[] = {
        {"MPEG-TS starting at 1.4 s, then MP4, both private",
         [&](const QString& f) { return QStringList{ts(f), mp4(f)}; }, true, {}},
        {"MP4, then MPEG-TS starting at 1.4 s", [&](const QString& f) { return QStringList{mp4(f), ts(f)}; }, false, {}},
        {"second clip's video damaged past its middle",
         [&](const QString& f) {
             return QStringList{mp4(f), test::damagedCopy(clip, f, QStringLiteral("damaged take.mp4"))};
         },
         false, QStringLiteral("“damaged take.mp4” is damaged: its ")},
        {"second clip not a video",
         [&](const QString& f) {
             // Plain text under an .mp4 name, so the refusal must come from the content and not
             // from the extension.
             const QString notes = QDir(f).filePath(QStringLiteral("notes.mp4"));
             test::writeFile(notes, "not a video");
             return QStringList{mp4(f), notes};
         },
         false, QStringLiteral("clip 2 “notes.mp4”: ")},
    };
    // The mask can be read only by setting it, so it is set to 0 and put straight back. It belongs
    // to the whole process, which is why this is done before any run starts: a file created in
    // between would get no mask at all.
    const mode_t umaskNow = ::umask(0);
    ::umask(umaskNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = test::makeTempFolder(QStringLiteral("native-cases"));
        const QStringList inputs = c.inputs(folder);
        // Set explicitly on every input, because the modes the copies were made with depend on the
        // fixture and the umask.
        for (const QString& input : inputs) QFile::setPermissions(input, c.privateClips ? QFile::ReadOwner | QFile::WriteOwner
                                                                                         : QFile::ReadOwner | QFile::WriteOwner |
                                                                                               QFile::ReadGroup | QFile::ReadOther);
        const QString output = QDir(folder).filePath(QStringLiteral("joined.mp4"));
        const CaseRun run = runCase(QStringLiteral("nativejoin"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))},
                                                               {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), output}});
        const std::string trace = run.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(run.lines.last(), QStringLiteral("smoke finished"));
        // A case that expects a failure checks the reason and the missing output, then goes on to
        // the next case; the checks below need a finished file.
        if (!c.failure.isEmpty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(lineStartingWith(run.lines, QStringLiteral("smoke case failed: nativejoin ")).contains(c.failure))
                << trace;
            EXPECT_FALSE(QFileInfo::exists(output)) << trace;
            continue;
        }
        EXPECT_EQ(run.status, 0) << trace;
        // An ASSERT leaves the whole test, not just this case, so the cases after it are not run.
        ASSERT_TRUE(run.lines.contains(QStringLiteral("smoke case ok: nativejoin"))) << trace;
        // Expects two clips of 2 s each at 25 frames a second, with sound. If the transport
        // stream's 1.4 s start were carried into the output, its clip would land late or lose its
        // end.
        test::expectWholeJoin(output, {2.0, 2.0}, 25, /*sound=*/true);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &st), 0);
        // The mask 0777 drops the file type bits. Private inputs must give exactly 0600 whatever
        // the umask. Otherwise the output gets the usual mode of a new file, not a copy of the
        // inputs' mode: umask 022 gives 0644, umask 002 gives 0664.
        EXPECT_EQ(st.st_mode & 0777, c.privateClips ? 0600u : (0666u & ~umaskNow)) << trace;
    }
}

// A join that no route can write (every route's file refused by the check: here the refusal is
// handed to each route as it starts) fails the case with the sentence that names the clip and
// what is wrong, not an error number.
TEST(SmokeMediaJoinCasesTest, JoinNoRouteCanWriteFailsNamingTheClip) {
    // The inputs are good clips, so the failure can come only from the hook set below.
    const QString folder = test::makeTempFolder(QStringLiteral("join-noroute"));
    const QStringList inputs = copiedInputs(folder);
    const QString sentence = QStringLiteral("\u201cb.mp4\u201d cannot be joined with its sound in step: 0.070 s of silence "
                                            "it does not hold would play at 2.000 s of the joined file (sound track 1).");
    // The hook throws for each route it is called with, so no fallback can succeed. It holds
    // sentence by reference and runs while runCase waits, so it must be removed before this test
    // returns.
    VideoJoiner::setRouteHookForTesting([&](VideoJoiner::JoinRoute, bool) {
        // The error carries two texts: an internal one about the output check and, through
        // withReason, the sentence meant for the reader. The trace must show the second.
        throw withReason(VideoJoiner::SoundOutOfStepError(VideoJoinerErrorCode::exportFailed,
                                                          QStringLiteral("Output validate: sound out of step at clip 2")),
                         sentence);
    });
    const CaseRun run = runCase(QStringLiteral("join"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))}});
    // The hook outlives the run that used it, so it is cleared at once, ahead of the checks; left
    // in place, it would fail later joins in this process and refer to a string that is gone.
    VideoJoiner::setRouteHookForTesting({});
    EXPECT_EQ(run.status, 1);
    // contains() on a string list compares whole lines, so nothing may stand before or after the
    // sentence.
    EXPECT_TRUE(run.lines.contains(QStringLiteral("smoke case failed: join ") + sentence))
        << run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}));
}
