/*
 * Checks how ffmpeg's output is read while it runs and what is said about the run afterwards.
 * LineSplitter cuts raw reads into trimmed lines, FFmpegProgress finds a time in such a line, and
 * ErrorLines keeps those worth reporting, from which Outcome builds a cause for the log and a
 * reason for the user. These parts are fed plain text; the process tests put a small shell script
 * in ffmpeg's place. A process goes through start() and then wait(), which returns the Outcome,
 * while stop() may come before start() and a stop handle may be called after the process object is
 * gone.
 */
#include "Platform/Tools/StreamingFFmpegProcess.h"

#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;
using Splitting = StreamingFFmpegProcess::LineSplitting;

namespace {

// Feeds the chunks in order to one splitter, so that a line begun in one read can end in the next.
// Nothing is flushed at the end: text without a line break shows up only if the mode itself hands
// it out.
QStringList splitAll(Splitting splitting, const std::vector<QByteArray>& chunks) {
    StreamingFFmpegProcess::LineSplitter splitter(splitting, true);
    QStringList lines;
    for (const QByteArray& chunk : chunks) splitter.feed(chunk, [&](const QString& line) { lines << line; });
    return lines;
}

}  // namespace

// The mode decides what becomes of the unfinished end of a read. With parseTail a reader must bear
// a value cut short: out_time_us=2500 reads as 0.0025 seconds before the whole line,
// out_time_us=2500000, gives 2.5.
TEST(StreamingFFmpegLineSplitterTest, CutsReadsIntoLinesByMode) {
    struct Case {
        const char* name;
        Splitting splitting;
        // Each element stands for one read, whose end need not fall at the end of a line.
        std::vector<QByteArray> chunks;
        // Lines come out trimmed and blank ones are dropped. A carriage return and a line feed
        // each end a line, so the empty piece between the two of a CRLF has to vanish as well.
        QStringList expected;
    };
    const std::vector<Case> cases = {
        // A line cut by a read boundary: parsed cut short and again whole, only whole, or as two pieces.
        {"tail parsed twice", Splitting::parseTail, {"out_time_us=2500", "000\n"},
         {"out_time_us=2500", "out_time_us=2500000"}},
        {"complete lines only", Splitting::completeLines, {"out_time_us=2500", "000\n"}, {"out_time_us=2500000"}},
        {"per chunk", Splitting::perChunk, {"out_time_us=2500", "000\n"}, {"out_time_us=2500", "000"}},
        // ffmpeg ends each statistics rewrite with CR only: every rewrite is its own line.
        {"statistics rewritten with CR", Splitting::parseTail,
         {"frame=1 time=00:00:01.00 x\rframe=2 time=00:00:02.00 x\r", "frame=3 time=00:00:03.00 x\r"},
         {"frame=1 time=00:00:01.00 x", "frame=2 time=00:00:02.00 x", "frame=3 time=00:00:03.00 x"}},
        {"CRLF and blank lines", Splitting::completeLines, {"  \n\n key=1 \r\n", "\r\nkey=2\n"}, {"key=1", "key=2"}},
        {"read ending at a line feed leaves nothing behind", Splitting::parseTail, {"a\n", "b"}, {"a", "b"}},
        {"invalid UTF-8 replaced", Splitting::completeLines, {"caf\xff\n"}, {QStringLiteral("caf\uFFFD")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole lists also catches a line that is handed out twice or out of order.
        EXPECT_EQ(splitAll(c.splitting, c.chunks), c.expected);
    }
}

// In tail mode unfinished text is kept and handed out again at every read, so output that never
// breaks a line would cost more memory and time with each read if the tail had no limit.
TEST(StreamingFFmpegLineSplitterTest, TailStaysBoundedWithoutLineBreaks) {
    StreamingFFmpegProcess::LineSplitter splitter(Splitting::parseTail, true);
    qsizetype longest = 0;
    QString last;
    // Each round adds 8192 filler characters and a time, but no line break. Forty rounds come to
    // more than 320 KiB, all of which an unlimited tail would still hold at the end.
    for (int i = 0; i < 40; ++i) {
        splitter.feed(QByteArray(8 * 1024, 'x') + " time=00:00:0" + QByteArray::number(i % 10) + ".00 ",
                      [&](const QString& line) {
                          longest = std::max(longest, line.size());
                          last = line;
                      });
    }
    EXPECT_LE(longest, StreamingFFmpegProcess::LineSplitter::maximumTail);
    // The last round has i = 39, and 39 % 10 = 9, hence this time. The cut must therefore fall at
    // the front of the tail, since the newest time is the one progress needs; the space after it
    // is trimmed.
    EXPECT_TRUE(last.endsWith(QStringLiteral("time=00:00:09.00"))) << "the newest text is kept";
}

// Two readers look at every line: one for the out_time_ keys of the progress report, the other for
// the time in a statistics line. Each row states what both make of it, so a line meant for one
// reader can't be picked up by the other unnoticed.
TEST(FFmpegProgressTest, ReadsWhatFFmpegPrints) {
    struct Case {
        QString line;
        // In seconds, from microseconds under either key: 1500000 / 1000000 = 1.5. A negative time
        // is passed on with its sign.
        std::optional<double> outTime;
        // In seconds, from hours, minutes and seconds: 01:00:02.50 is 3600 + 0 + 2.5 = 3602.5. All
        // three parts are needed, so "1:30.00" gives nothing.
        std::optional<double> statisticsTime;
    };
    const std::vector<Case> cases = {
        {"out_time_ms=1500000", 1.5, std::nullopt},  // microseconds despite the name
        {"out_time_us=1500000", 1.5, std::nullopt},
        {"out_time_us=N/A", std::nullopt, std::nullopt},
        {"out_time_ms=", std::nullopt, std::nullopt},
        {"out_time_us=  750000", 0.75, std::nullopt},
        {"out_time_us=-23220", -0.02322, std::nullopt},
        {"out_time=00:00:01.500000", std::nullopt, 1.5},  // not an out_time_ key; only stderr is read for time=
        {"progress=continue", std::nullopt, std::nullopt},
        {"frame=   45 fps=0.0 q=-1.0 size=     256kB time=00:01:30.00 bitrate= 921.6kbits/s speed=  11x",
         std::nullopt, 90.0},
        {"size=N/A time=01:00:02.50 bitrate=N/A", std::nullopt, 3602.5},
        {"size=N/A time=N/A bitrate=N/A", std::nullopt, std::nullopt},
        {"time=1:30.00 bitrate=1", std::nullopt, std::nullopt},
        {"time= 00:00:04.00", std::nullopt, 4.0},  // the first word after the key
        {"time=", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const auto outTime = FFmpegProgress::outTimeSeconds(c.line);
        // Whether there is a value is settled first and fatally, so both sides hold one wherever
        // they are dereferenced below.
        ASSERT_EQ(outTime.has_value(), c.outTime.has_value());
        if (outTime) {
            EXPECT_DOUBLE_EQ(*outTime, *c.outTime);
        }
        const auto statistics = FFmpegProgress::statisticsTimeSeconds(c.line);
        ASSERT_EQ(statistics.has_value(), c.statisticsTime.has_value());
        if (statistics) {
            EXPECT_DOUBLE_EQ(*statistics, *c.statisticsTime);
        }
    }
    EXPECT_TRUE(FFmpegProgress::isEnd(u"progress=end"));
    EXPECT_FALSE(FFmpegProgress::isEnd(u"progress=continue"));

    // The mapped value stays between 0.02 and 0.98: a fraction below zero lands at the low end and
    // one above 1 at the high end. Not-a-number compares false with everything, so a clamp has to
    // provide for it; here it counts as no progress.
    const std::vector<std::pair<double, double>> mapping = {
        {0, 0.02}, {-1, 0.02}, {std::nan(""), 0.02}, {0.5, 0.5}, {1, 0.98}, {7, 0.98}};
    for (const auto& [fraction, expected] : mapping) EXPECT_DOUBLE_EQ(FFmpegProgress::mappedFraction(fraction), expected);
}

// The stop must be remembered until start() is called, so that a cancel arriving before the launch
// isn't lost.
TEST(StreamingFFmpegProcessTest, StopBeforeStartLaunchesNothing) {
    const QString marker = test::makeTempFolder() + QStringLiteral("/ran");
    // The script creates the file named by its first argument, so the marker's absence afterwards
    // proves that it never ran.
    const QString tools = test::makeFakeToolFolder(QStringLiteral("ffmpeg"), QStringLiteral("touch \"$1\""));
    StreamingFFmpegProcess::Configuration configuration;
    configuration.ffmpegPath = tools + QStringLiteral("/ffmpeg");
    configuration.arguments = {marker};
    StreamingFFmpegProcess process(configuration);
    process.stop();
    // A stopped process reports the cancel by throwing, not by returning as though it had started.
    EXPECT_THROW(process.start(), CancellationError);
    // wait() may still be called after start() has thrown; it returns an outcome that records the
    // stop.
    const auto outcome = process.wait();
    EXPECT_TRUE(outcome.stopRequested);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(ChildProcess::liveCount(), 0);
}

// Whoever holds the handle need not know whether the run is over: it is taken before the start and
// called once the process and its configuration are destroyed.
TEST(StreamingFFmpegProcessTest, StopHandleOutlivesTheRun) {
    // Declared outside the block so that it outlives everything the run used.
    std::function<void()> stop;
    {
        const QString tools = test::makeFakeToolFolder(QStringLiteral("ffmpeg"), QStringLiteral("echo progress=end"));
        StreamingFFmpegProcess::Configuration configuration;
        configuration.ffmpegPath = tools + QStringLiteral("/ffmpeg");
        // Declared before the process, and so destroyed after it, because the callback below
        // writes to it by reference.
        QStringList lines;
        configuration.stdoutLine = [&](const QString& line) {
            lines << line;
            return true;
        };
        StreamingFFmpegProcess process(configuration);
        // Taken before start(), so it can't depend on a child that already exists.
        stop = process.stopHandle();
        process.start();
        const auto outcome = process.wait();
        EXPECT_TRUE(outcome.status.success());
        // Taking a handle without calling it doesn't mark the run as stopped.
        EXPECT_FALSE(outcome.stopRequested);
        EXPECT_EQ(lines, QStringList{QStringLiteral("progress=end")});
    }
    stop();  // the run is gone: nothing happens
}

// A failed run names its exit status and its last error lines, for the error's cause.
TEST(StreamingFFmpegProcessTest, AFailedRunKeepsItsLastErrorLines) {
    const QString tools = test::makeFakeToolFolder(
        QStringLiteral("ffmpeg"),
        QStringLiteral("for i in 1 2 3 4 5 6 7 8; do echo \"line $i\" >&2; done; echo 'Invalid data found' >&2; exit 3"));
    StreamingFFmpegProcess::Configuration configuration;
    configuration.ffmpegPath = tools + QStringLiteral("/ffmpeg");
    StreamingFFmpegProcess process(configuration);
    process.start();
    const auto outcome = process.wait();
    // Fatal, because the checks below only make sense for a run that failed.
    ASSERT_FALSE(outcome.status.success());
    EXPECT_EQ(outcome.lastErrorLines.size(), 6) << "only the last lines are kept";
    EXPECT_EQ(outcome.lastErrorLines.last(), QStringLiteral("Invalid data found"));
    // The cause opens with the exit status and then gives the kept lines, oldest first, parted by
    // bars.
    EXPECT_EQ(outcome.failureCause(),
              QStringLiteral("ffmpeg exited with status 3: line 4 | line 5 | line 6 | line 7 | line 8 | Invalid data found"));
}

// The cause of a failure is ffmpeg's own complaint, not its statistics: the running line, the
// closing summary and an encoder's closing report stay out of the last lines, and what any line
// said about the file (a full disk, a trailer it could not write) is kept however many lines
// follow it.
TEST(StreamingFFmpegProcessTest, StatisticsStayOutOfTheCauseAndTheFileProblemsAreKept) {
    QString report;
    // Twenty lines of encoder report, far more than the six lines kept. If they counted as errors,
    // they would push out both complaints printed before them.
    for (int i = 0; i < 20; ++i) report += QStringLiteral("echo '[libx264 @ 0x55] frame P:%1 Avg QP:26.57 size: 2047' >&2; ").arg(i);
    // The doubled backslash reaches the shell as \r, which printf turns into a carriage return.
    // The running line thus ends without a line feed, and the summary that follows must still be
    // cut off as a line of its own.
    const QString tools = test::makeFakeToolFolder(
        QStringLiteral("ffmpeg"),
        QStringLiteral("echo 'av_interleaved_write_frame(): No space left on device' >&2; "
                       "echo 'Error writing trailer of out.mkv: No space left on device' >&2; "
                       "printf 'frame=  180 fps= 79 q=-1.0 Lsize=200kB time=00:00:07.08 speed=3.12x\\r' >&2; "
                       "echo 'video:811kB audio:0kB subtitle:0kB muxing overhead: unknown' >&2; ") +
            report + QStringLiteral("echo '[aac @ 0x56] Qavg: 417.655' >&2; exit 0"));
    StreamingFFmpegProcess::Configuration configuration;
    configuration.ffmpegPath = tools + QStringLiteral("/ffmpeg");
    StreamingFFmpegProcess process(configuration);
    process.start();
    const auto outcome = process.wait();
    // The script exits with 0 although it complained of a full disk. The two flags checked below
    // therefore have to come from the text of the lines and not from the exit status.
    EXPECT_TRUE(outcome.status.success());
    // Exactly the two complaints are left, in the order printed: the running line, the summary and
    // the encoders' reports are all gone.
    EXPECT_EQ(outcome.lastErrorLines, (QStringList{QStringLiteral("av_interleaved_write_frame(): No space left on device"),
                                                   QStringLiteral("Error writing trailer of out.mkv: No space left on device")}));
    EXPECT_TRUE(outcome.noSpaceLeft);
    EXPECT_TRUE(outcome.trailerFailed);
}

// A prefix alone doesn't settle the matter: libx264's figures are statistics, but its line about
// broken default settings isn't, and x265's info line is told apart from its error line in the
// same way.
TEST(StreamingFFmpegProcessTest, StatisticsLinesAreTold) {
    const struct {
        const char* line;
        // True for a line that only reports figures and so must stay out of the error lines; false
        // for one that says what went wrong.
        bool statistics;
    } cases[] = {
        {"frame=  180 fps= 79 q=-1.0 Lsize=     200kB time=00:00:07.08 bitrate= 231.4kbits/s speed=3.12x", true},
        {"size=     512kB time=00:00:03.00 bitrate=1398.1kbits/s speed=40x", true},
        {"video:811kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown", true},
        {"[libx264 @ 0x5558e0299c80] mb B  I16..4:  0.2%  0.2%  0.1%  B16..8: 20.2%", true},
        {"[libx264 @ 0x5558e0299c80] kb/s:278.72", true},
        {"[aac @ 0x5558e029b100] Qavg: 417.655", true},
        {"x265 [info]: frame I:      1, Avg QP:23.47  kb/s: 2046.24", true},
        {"encoded 125 frames in 1.93s (64.77 fps), 291.46 kb/s, Avg QP:30.21", true},
        {"[libx264 @ 0x5558e0299c80] broken ffmpeg default settings detected", false},
        {"x265 [error]: unable to open encoder", false},
        {"av_interleaved_write_frame(): No space left on device", false},
        {"Conversion failed!", false},
        {"clip.mov: Invalid data found when processing input", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StreamingFFmpegProcess::isStatisticsLine(QString::fromUtf8(c.line)), c.statistics) << c.line;
    }
}

// What a user reads of a failed run is ffmpeg's error line: never its banner, the inputs' stream
// metadata, the closing "Conversion failed!", nor the folder of any file the run named (our work
// folder's, the user's). Real standard-error texts of ffmpeg 5.1.
TEST(StreamingFFmpegProcessTest, TheErrorLineIsFFmpegsComplaintInWords) {
    const QString work = QStringLiteral("/tmp/kivo-intro-outro-Ab12Cd");
    const QString logo = work + QStringLiteral("/logo-320.png");
    // The name has a space in it, so a path in a message can't be taken to end at the first space.
    const QString source = QStringLiteral("/home/ana/Videos/sound only.mp4");
    // These arguments go to errorLine together with the output. They hold the paths that the
    // expected lines shorten to a bare file name, as /tmp/kivo-intro-outro-Ab12Cd/logo-320.png
    // becomes logo-320.png.
    const QStringList overlayRun{QStringLiteral("-hide_banner"), QStringLiteral("-y"), QStringLiteral("-i"), source,
                                 QStringLiteral("-i"), logo, QStringLiteral("-filter_complex"),
                                 QStringLiteral("[1:v]scale=32:-1[wm];[0:v][wm]overlay[vout]"),
                                 QStringLiteral("/home/ana/Videos/.5F3A-intro-outro.mp4")};
    // None of these lines is a complaint, though they stand first in a run started without
    // -hide_banner.
    const QString banner = QStringLiteral(
        "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
        "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
        "  configuration: --prefix=/usr --extra-version=0+deb12u1 --toolchain=hardened --enable-gpl\n"
        "  libavutil      57. 28.100 / 57. 28.100\n"
        "  libavcodec     59. 37.100 / 59. 37.100\n"
        "  libswresample   4.  7.100 /  4.  7.100\n"
        "  libpostproc    56.  6.100 / 56.  6.100\n");
    // Describes both inputs the way ffmpeg does before it starts work. The source's path stands in
    // it too, so a line isn't a complaint merely because it names a file of the run.
    const QString soundOnlyInputs =
        QStringLiteral("Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '") + source +
        QStringLiteral("':\n"
                       "  Metadata:\n"
                       "    major_brand     : M4A \n"
                       "    minor_version   : 512\n"
                       "    compatible_brands: M4A isomiso2\n"
                       "    encoder         : Lavf59.27.100\n"
                       "  Duration: 00:00:02.00, start: 0.000000, bitrate: 75 kb/s\n"
                       "  Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s\n"
                       "    Metadata:\n"
                       "      handler_name    : SoundHandler\n"
                       "      vendor_id       : [0][0][0][0]\n"
                       "Input #1, png_pipe, from '") +
        logo +
        QStringLiteral("':\n"
                       "  Duration: N/A, bitrate: N/A\n"
                       "  Stream #1:0: Video: png, rgb24(pc), 32x32 [SAR 1:1 DAR 1:1], 25 fps, 25 tbr, 25 tbn\n");
    // Where several lines complain, the last one wins: for the refused profile that is "Error
    // initializing output stream", although a statistics line, a note on queued frames and
    // "Conversion failed!" still follow it. A context such as [libx264 @ 0x564c802aecc0] is
    // shortened to [libx264], because the address means nothing to a reader and changes from run
    // to run.
    const struct Case {
        const char* what;
        QString standardError;
        QStringList arguments;
        // Empty when nothing in the output is a complaint. Qt treats a null and an empty QString
        // as equal, so either one passes.
        QString errorLine;
    } cases[] = {
        {"a sound-only source: banner, metadata and the logo's input before the complaint",
         banner + soundOnlyInputs +
             QStringLiteral("Stream specifier ':v' in filtergraph description [1:v]scale=32:-1[wm];[0:v][wm]overlay[vout] "
                            "matches no streams.\n"),
         overlayRun,
         QStringLiteral("Stream specifier ':v' in filtergraph description [1:v]scale=32:-1[wm];[0:v][wm]overlay[vout] "
                        "matches no streams.")},
        {"a path prefix in our work folder: the file's name alone",
         soundOnlyInputs + logo + QStringLiteral(": No such file or directory\n"), overlayRun,
         QStringLiteral("logo-320.png: No such file or directory")},
        {"a source that is no video, after the demuxer's own lines",
         QStringLiteral("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55a7b1e7b880] Format mov,mp4,m4a,3gp,3g2,mj2 detected only with low "
                        "score of 1, misdetection possible!\n"
                        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55a7b1e7b880] moov atom not found\n") +
             source + QStringLiteral(": Invalid data found when processing input\n"),
         overlayRun, QStringLiteral("sound only.mp4: Invalid data found when processing input")},
        {"the output's folder is gone: the hidden work file by its name, no folder",
         QStringLiteral("Input #0, lavfi, from 'color=red:s=32x32:d=0.2':\n"
                        "  Duration: N/A, start: 0.000000, bitrate: N/A\n"
                        "/home/ana/Videos/.5F3A-intro-outro.mp4: No such file or directory\n"),
         overlayRun, QStringLiteral(".5F3A-intro-outro.mp4: No such file or directory")},
        {"an error without a path", QStringLiteral("Unknown encoder 'h264_nosuch'\n"), overlayRun,
         QStringLiteral("Unknown encoder 'h264_nosuch'")},
        {"an encoder that refuses: its last words, not the sound encoder's notes after them nor \"Conversion failed!\"",
         QStringLiteral("x264 [error]: baseline profile doesn't support 4:4:4\n"
                        "[libx264 @ 0x564c802aecc0] Error setting profile baseline.\n"
                        "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0\n"
                        "[aac @ 0x55989484cd00] Qavg: 106.341\n"
                        "[aac @ 0x55989484cd00] 2 frames left in the queue on closing\n"
                        "Conversion failed!\n"),
         overlayRun,
         QStringLiteral("Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0")},
        {"a library's context loses its address",
         QStringLiteral("[libx264 @ 0x564c802aecc0] Error setting profile baseline.\n"), overlayRun,
         QStringLiteral("[libx264] Error setting profile baseline.")},
        {"only the banner and the statistics: nothing said",
         banner + QStringLiteral("frame=   25 fps=0.0 q=-1.0 Lsize=       2kB time=00:00:00.96 bitrate=  14.5kbits/s\n"),
         overlayRun, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As the runner keeps them: trimmed, non-empty lines.
        QStringList lines;
        for (const QString& line : c.standardError.split(QLatin1Char('\n'))) {
            // Trimming takes away the indentation, so by the time errorLine sees metadata and
            // banner lines only their wording and shape can give them away.
            if (!line.trimmed().isEmpty()) lines << line.trimmed();
        }
        const QString said = StreamingFFmpegProcess::errorLine(lines, c.arguments);
        EXPECT_EQ(said, c.errorLine);
        // This check and the next hold for every row on top of the exact comparison, so a row
        // added with a folder in its expected text fails here.
        EXPECT_FALSE(said.contains(QLatin1String("/tmp/"))) << "no path of our temporary folder";
        EXPECT_FALSE(said.contains(QLatin1String("/home/"))) << "no folder of the user's";
    }
}

// ffmpeg 5.1's real standard error (recorded from runs of its own; paths and addresses as they
// print) as the runner keeps it, line by line: the reason a failed run gives is its complaint,
// never a note printed after it nor metadata of any case or shape; a run stopped by the watchdog
// or killed by a signal says so in words, naming the file it was writing.
TEST(StreamingFFmpegErrorLinesTest, RealStandardErrorGivesTheComplaintInWords) {
    const QString clip = QStringLiteral("/home/ana/Videos/clip.mkv");
    const QString movie = QStringLiteral("/home/ana/Videos/trip.mov");
    const QString logo = QStringLiteral("/tmp/kivo-watermark-Ab12/logo.png");
    // The engines write under a hidden work name beside the output.
    const QString work = QStringLiteral("/home/ana/Videos/.clip-watermarked.mp4.0F3C2B9E-5D7A-4C11-9B2E-6A1D3F4E5B6C.partial.mp4");
    // The last argument is the file being written. The expected reasons call it
    // clip-watermarked.mp4: the folder, the leading dot and everything from the identifier to
    // .partial.mp4 are taken off. A hidden name without that ending, like .5F3A-intro-outro.mp4 in
    // the test before, is shown as it stands.
    const QStringList encode{QStringLiteral("-i"), clip, QStringLiteral("-c:v"), QStringLiteral("libx264"),
                             QStringLiteral("-c:a"), QStringLiteral("aac"), work};
    const QStringList fromMovie{QStringLiteral("-i"), movie, QStringLiteral("-c:v"), QStringLiteral("libx264"), work};
    // Has two inputs, and the one that fails to decode is the logo, so the reason has to name the
    // output from the end of the list and not the first file it meets.
    const QStringList overlay{QStringLiteral("-i"), clip, QStringLiteral("-loop"), QStringLiteral("1"),
                              QStringLiteral("-i"), logo, QStringLiteral("-filter_complex"),
                              QStringLiteral("[1:v]scale=32:-1[wm];[0:v][wm]overlay=shortest=1[vout]"), work};
    // Not one of these lines is a complaint. Matroska writes keys such as ENCODER and DURATION in
    // capitals, so a filter that knew only lower-case keys would let them through as the last
    // words of a run.
    const QString matroskaInput = QStringLiteral(
        "ffmpeg stats and -progress period set to 0.5.\n"
        "Input #0, matroska,webm, from '/home/ana/Videos/clip.mkv':\n"
        "  Metadata:\n"
        "    ENCODER         : Lavf59.27.100\n"
        "  Duration: 00:00:02.02, start: 0.000000, bitrate: 111 kb/s\n"
        "  Stream #0:0: Video: h264 (High 4:4:4 Predictive), yuv444p(tv, progressive), 160x120 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 1k tbn\n"
        "    Metadata:\n"
        "      title           : x\n"
        "      ENCODER         : Lavc59.37.100 libx264\n"
        "      DURATION        : 00:00:02.023000000\n"
        "  Stream #0:1: Audio: aac (LC), 44100 Hz, mono, fltp\n"
        "    Metadata:\n"
        "      ENCODER         : Lavc59.37.100 aac\n"
        "      DURATION        : 00:00:02.023000000\n"
        "Stream mapping:\n"
        "  Stream #0:0 -> #0:0 (h264 (native) -> h264 (libx264))\n"
        "  Stream #0:1 -> #0:1 (aac (native) -> aac (native))\n"
        "Press [q] to stop, [?] for help\n");
    // These notes carry the same kind of prefix as x264's refusals, so a line isn't a complaint
    // just because a library's name stands before it.
    const QString x264Notes = QStringLiteral(
        "[libx264 @ 0x5645f38e5300] using SAR=1/1\n"
        "[libx264 @ 0x5645f38e5300] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 BMI2 AVX2 AVX512\n"
        "[libx264 @ 0x5645f38e5300] profile High 4:4:4 Predictive, level 1.1, 4:4:4, 8-bit\n"
        "[libx264 @ 0x5645f38e5300] 264 - core 164 r3095 baee400 - H.264/MPEG-4 AVC codec - Copyleft 2003-2022 - "
        "http://www.videolan.org/x264.html - options: cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7\n");
    // The statistics at its end close with carriage returns only, as a run that is cut off leaves
    // them. Just before them stand metadata and side data, which is what a reader that simply took
    // the last lines would report.
    const QString matroskaOutput = QStringLiteral(
        "Output #0, mp4, to '") + work + QStringLiteral("':\n"
        "  Metadata:\n"
        "    encoder         : Lavf59.27.100\n"
        "  Stream #0:0: Video: h264 (avc1 / 0x31637661), yuv444p(tv, progressive), 160x120 [SAR 1:1 DAR 4:3], q=2-31, 25 fps, 12800 tbn\n"
        "    Metadata:\n"
        "      title           : x\n"
        "      DURATION        : 00:00:02.023000000\n"
        "      encoder         : Lavc59.37.100 libx264\n"
        "    Side data:\n"
        "      cpb: bitrate max/min/avg: 0/0/0 buffer size: 0 vbv_delay: N/A\n"
        "  Stream #0:1: Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s\n"
        "    Metadata:\n"
        "      DURATION        : 00:00:02.023000000\n"
        "      encoder         : Lavc59.37.100 aac\n"
        "frame=    2 fps=0.0 q=0.0 size=       0kB time=00:00:00.30 bitrate=   1.3kbits/s dup=1 drop=0 speed=1.03x    \r"
        "frame=   14 fps=0.0 q=0.0 size=       0kB time=00:00:00.78 bitrate=   0.5kbits/s dup=1 drop=0 speed=0.993x    \r");
    // QuickTime's keys have dots in them, and the value of the location key is a position on the
    // map. The list of forbidden words in the loop below watches for it by its ISO6709 part.
    const QString movieOutput = QStringLiteral(
        "Output #0, mp4, to '") + work + QStringLiteral("':\n"
        "  Metadata:\n"
        "    minor_version   : 512\n"
        "    major_brand     : isom\n"
        "    compatible_brands: isomiso2avc1mp41\n"
        "    com.apple.quicktime.location.ISO6709: +48.8577+002.2950/\n"
        "    encoder         : Lavf59.27.100\n"
        "  Stream #0:0: Video: h264 (avc1 / 0x31637661), yuv444p(progressive), 160x120 [SAR 1:1 DAR 4:3], q=2-31, 25 fps, 12800 tbn (default)\n"
        "    Metadata:\n"
        "      handler_name    : VideoHandler\n"
        "      vendor_id       : FFMP\n"
        "      encoder         : Lavc59.37.100 libx264\n"
        "    Side data:\n"
        "      cpb: bitrate max/min/avg: 0/0/0 buffer size: 0 vbv_delay: N/A\n"
        "  Stream #0:1: Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s (default)\n"
        "    Metadata:\n"
        "      handler_name    : SoundHandler\n"
        "      vendor_id       : [0][0][0][0]\n"
        "      encoder         : Lavc59.37.100 aac\n"
        "frame=   13 fps=0.0 q=0.0 size=       0kB time=00:00:00.76 bitrate=   0.5kbits/s speed=1.11x    \r");
    // Stands both in the output and in the expected reason, because a complaint without a path or
    // an address must come through word for word.
    const QString openingFailed = QStringLiteral(
        "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 - maybe incorrect "
        "parameters such as bit_rate, rate, width or height");
    // As used here the fields are whether the child ended by itself, its exit code and the signal
    // that ended it. This builds the first kind; killed, below, has no exit code but signal 9.
    const auto exited = [](int code) { return ChildExitStatus{true, code, 0}; };
    const ChildExitStatus killed{false, 0, 9};

    // The expected reason takes one of four forms. A plain failure gives its complaint alone, or
    // the output's name and the exit status if there was none. A killed run names the signal and
    // the file, and a stalled one says that ffmpeg stopped responding and adds the last error.
    const struct Case {
        const char* what;
        QString standardError;
        QStringList arguments;
        ChildExitStatus status;
        // Set by hand, since no watchdog runs here. It outranks the exit status: the stalled row
        // ends with 255 after signal 15, yet its reason speaks of the stall and not of the status.
        bool stalled;
        QString reason;
    } cases[] = {
        {"x264 refuses an odd size; the sound encoder's notes trail",
         matroskaInput + QStringLiteral("[libx264 @ 0x562b28dc2080] width not divisible by 2 (161x121)\n") + openingFailed +
             QStringLiteral("\n[aac @ 0x562b28dca040] Qavg: 100.342\n"
                            "[aac @ 0x562b28dca040] 2 frames left in the queue on closing\n"
                            "Conversion failed!\n"),
         encode, exited(1), false, openingFailed},
        {"x264 refuses the profile, after upper-case Matroska metadata",
         matroskaInput + QStringLiteral("x264 [error]: baseline profile doesn't support 4:4:4\n"
                                        "[libx264 @ 0x55989485fd80] Error setting profile baseline.\n"
                                        "[libx264 @ 0x55989485fd80] Possible profiles: baseline main high high10 high422 high444\n") +
             openingFailed +
             QStringLiteral("\n[aac @ 0x55989484cd00] Qavg: 106.341\n"
                            "[aac @ 0x55989484cd00] 2 frames left in the queue on closing\n"
                            "    Last message repeated 1 times\n"
                            "Conversion failed!\n"),
         encode, exited(1), false, openingFailed},
        {"killed after its header: upper-case metadata and side data last",
         matroskaInput + x264Notes + matroskaOutput, encode, killed, false,
         QStringLiteral("ffmpeg was stopped (killed by signal 9) while writing \u201cclip-watermarked.mp4\u201d")},
        {"killed after its header: dotted QuickTime keys last",
         QStringLiteral("Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '") + movie + QStringLiteral("':\n") + x264Notes + movieOutput,
         fromMovie, killed, false,
         QStringLiteral("ffmpeg was stopped (killed by signal 9) while writing \u201cclip-watermarked.mp4\u201d")},
        {"stalled on an overlay picture that does not decode, then stopped",
         QStringLiteral("Input #1, png_pipe, from '") + logo +
             QStringLiteral("':\n"
                            "  Duration: N/A, bitrate: N/A\n"
                            "  Stream #1:0: Video: png, rgb24(pc), 256x256 [SAR 1:1 DAR 1:1], 25 fps, 25 tbr, 25 tbn\n"
                            "Stream mapping:\n"
                            "  Stream #0:0 (h264) -> overlay (graph 0)\n"
                            "  Stream #1:0 (png) -> scale:default (graph 0)\n"
                            "  overlay:default (graph 0) -> Stream #0:0 (libx264)\n"
                            "  Stream #0:1 -> #0:1 (aac (native) -> aac (native))\n"
                            "Press [q] to stop, [?] for help\n"
                            "[png @ 0x55a0aeaae540] inflate returned error -3\n"
                            "Error while decoding stream #1:0: Generic error in an external library\n"
                            "[png @ 0x55a0aeab1780] inflate returned error -3\n"
                            "Error while decoding stream #1:0: Generic error in an external library\n"
                            "    Last message repeated 1 times\n"
                            "Finishing stream 0:0 without any data written to it.\n") +
             x264Notes + QStringLiteral("Finishing stream 0:1 without any data written to it.\n") + movieOutput +
             QStringLiteral("video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
                            "[aac @ 0x55a0ae0c0c40] Qavg: nan\n"
                            "Exiting normally, received signal 15.\n"),
         overlay, exited(255), true,
         QStringLiteral("ffmpeg stopped responding while writing \u201cclip-watermarked.mp4\u201d and was stopped; its last "
                        "error: Error while decoding stream #1:0: Generic error in an external library")},
        {"a failed run that said nothing but its description", matroskaInput + matroskaOutput, encode, exited(1), false,
         QStringLiteral("ffmpeg failed while writing \u201cclip-watermarked.mp4\u201d (exit status 1)")},
    };
    // In the stalled row the decoding error is followed by the encoder's notes and the whole
    // description of the output, far more than six lines. ErrorLines has to turn such lines away
    // as they arrive, or the complaint would be gone by the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As the runner reads them: cut at line breaks and carriage returns, trimmed.
        StreamingFFmpegProcess::ErrorLines kept(c.arguments);
        // This mode hands out finished lines only, so a row's text must end in a line feed or a
        // carriage return for its last line to count.
        StreamingFFmpegProcess::LineSplitter splitter(Splitting::completeLines, true);
        // The text goes in as one read, so nothing here depends on where reads are cut; the
        // splitter's own tests cover that.
        splitter.feed(c.standardError.toUtf8(), [&](const QString& line) { kept.add(line); });
        // Filled in by hand from the row, so the wording is tested without starting a process. The
        // reason draws on all three fields: how the run ended, whether it stalled and which lines
        // were kept.
        StreamingFFmpegProcess::Outcome outcome;
        outcome.status = c.status;
        outcome.stalled = c.stalled;
        outcome.lastErrorLines = kept.lines();
        // The reason is for the user and needs the arguments to name the output file; the cause
        // checked below goes to the log and does without them.
        const QString reason = outcome.failureReason(c.arguments);
        EXPECT_EQ(reason, c.reason);
        // Applies to every row, whatever its expected text. The slash alone rules out any path,
        // and the other words come from the descriptions and from the sound encoder's closing
        // notes.
        for (const char* never : {"/", "Metadata", "DURATION", "ISO6709", "handler_name", "Stream #0:1", "frames left"}) {
            EXPECT_FALSE(reason.contains(QLatin1String(never))) << never;
        }
        // The log's cause keeps the lines that complain, without the description.
        EXPECT_FALSE(outcome.failureCause().contains(QLatin1String("DURATION")));
        EXPECT_FALSE(outcome.failureCause().contains(QLatin1String("handler_name")));
    }
}
