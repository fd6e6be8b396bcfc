// test-label: media
#include "Platform/Media/PictureScan.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>

using namespace kivo;
using kivo::test::ClipSpec;

namespace {

const std::string kChain = "blackdetect=d=0.5:pic_th=0.98,freezedetect=n=0.003:d=1";

// Runs ffmpeg with `arguments`; false (with its errors in the test's output) when it fails.
bool ffmpeg(const QStringList& arguments) {
    const auto run = ChildProcess::run(test::ffmpegPath(), QStringList{"-v", "error", "-y"} + arguments,
                                       std::chrono::minutes(2));
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return run.status.success();
}

// `first` then `second` stream-copied into one MP4 by ffmpeg's concat demuxer, as a copy join
// writes them (the H.264 parameter sets repeated before each key picture; the picture shifted
// by the sound's priming).
QString concatCopy(const QString& first, const QString& second, const QString& name) {
    const QDir folder(test::makeTempFolder());
    const QString list = folder.filePath(QStringLiteral("list.txt"));
    test::writeFile(list, QStringLiteral("file '%1'\nfile '%2'\n").arg(first, second).toUtf8());
    const QString out = folder.filePath(name);
    if (!ffmpeg({"-f", "concat", "-safe", "0", "-i", list, "-c", "copy", "-avoid_negative_ts", "make_zero", out})) return {};
    return out;
}

// A copy of `file` in `folder` with a few bytes inside its tenth picture's packet changed: its
// index, times and sizes stay as they were.
QString alteredPicture(const QString& file, const QString& folder) {
    const auto probe = ChildProcess::run(test::ffprobePath(),
                                         {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos",
                                          "-read_intervals", "%+#10", "-of", "csv=p=0", file},
                                         std::chrono::minutes(1));
    const QList<QByteArray> positions = probe.standardOutput.trimmed().split('\n');
    if (positions.size() < 10) return {};
    const qint64 at = positions[9].trimmed().toLongLong() + 16;
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = source.readAll();
    if (at + 8 > bytes.size()) return {};
    for (qint64 i = at; i < at + 8; ++i) bytes[i] = char(~bytes[i]);
    const QString altered = QDir(folder).filePath(QStringLiteral("altered.mp4"));
    QFile out(altered);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return {};
    return altered;
}

// The stretches' lengths the scan's filters gave ("black_duration:2.4", "freeze_duration: 1.8"),
// in order: what the validation reads of them. Their starts and ends count from each file's
// start.
QStringList durations(const libav::PictureScan& scan) {
    QStringList found;
    for (const QString& line : scan.filterLines) {
        for (const QString& kind : {QStringLiteral("black"), QStringLiteral("freeze")}) {
            const QString key = kind + QStringLiteral("_duration:");
            const qsizetype at = line.indexOf(key);
            if (at < 0) continue;
            const QStringList rest = line.mid(at + key.size()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (!rest.isEmpty()) found << kind + QLatin1Char(' ') + rest.front();
        }
    }
    return found;
}

}  // namespace

// A file's opening packets are another's to a decoder as far as the other is a stream copy that
// opens with them: through ffmpeg's concat demuxer (parameter sets repeated, times shifted), for
// H.264 and HEVC, to the copied clip's end; up to a picture whose bytes changed; not at all for
// the same pictures encoded again. Counted as far as asked.
TEST(PictureScan, AStreamCopysOpeningIsItsFirstClipsToTheDecoder) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 3;  // 75 pictures
    spec.gop = 25;     // a key picture every second, each given its parameter sets again by the copy
    const QString clip = test::clip(spec);
    ClipSpec hevcSpec = spec;
    hevcSpec.videoCodec = QStringLiteral("libx265");
    const QString hevc = test::clip(hevcSpec);
    ClipSpec otherSpec = spec;
    otherSpec.seconds = 1;
    const QString other = test::clip(otherSpec);
    ASSERT_FALSE(clip.isEmpty());
    ASSERT_FALSE(hevc.isEmpty());
    ASSERT_FALSE(other.isEmpty());

    const QString copied = concatCopy(clip, other, QStringLiteral("copied.mp4"));
    const QString hevcCopied = concatCopy(hevc, hevc, QStringLiteral("hevc.mp4"));
    const QDir folder(test::makeTempFolder());
    const QString encodedAgain = folder.filePath(QStringLiteral("again.mp4"));
    ASSERT_TRUE(ffmpeg({"-i", clip, "-c:v", "libx264", "-g", "25", "-c:a", "copy", encodedAgain}));
    const QString altered = alteredPicture(clip, folder.path());
    ASSERT_FALSE(copied.isEmpty());
    ASSERT_FALSE(hevcCopied.isEmpty());
    ASSERT_FALSE(altered.isEmpty());

    struct Row {
        const char* name;
        QString scanned;
        QString other;
        double seconds;
        std::size_t same;  // packets
    };
    const Row rows[] = {
        {"the file itself", clip, clip, 10, 75},
        {"the file itself, its first second", clip, clip, 1, 26},
        // To the clip's end, not into the next clip.
        {"an H.264 concat copy", clip, copied, 10, 75},
        {"an HEVC concat copy", hevc, hevcCopied, 10, 75},
        {"the same pictures encoded again", clip, encodedAgain, 10, 0},
        {"a copy with a picture's bytes changed", clip, altered, 10, 9},
        {"a file that does not open", clip, folder.filePath(QStringLiteral("missing.mp4")), 10, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(libav::sameOpeningPictures(row.scanned, row.other, row.seconds), row.same);
    }
}

// A scan of a clip that ends inside it finds, from the same packets, what a scan of a stream copy
// that opens with that clip finds, also on half the machine: the same stretches (one that lasts
// past the scan's end included), no decoder error. One that reaches the clip's end does not end
// inside it.
TEST(PictureScan, AScanEndedInsideItsClipFindsWhatTheCopysScanFinds) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 4;
    spec.blackFrom = 0.5;
    spec.blackTo = 99;  // on past the scan's end: measured to the pictures that pass it
    const QString clip = test::clip(spec);
    ClipSpec otherSpec;
    otherSpec.width = 160;
    otherSpec.height = 120;
    otherSpec.seconds = 1;
    const QString copied = concatCopy(clip, test::clip(otherSpec), QStringLiteral("copied.mp4"));
    ASSERT_FALSE(clip.isEmpty());
    ASSERT_FALSE(copied.isEmpty());

    // On half the machine, as a scan beside other work runs.
    const libav::PictureScan ahead = libav::scanPictures(clip, 3.0, kChain, libav::ScanShare::half);
    const libav::PictureScan own = libav::scanPictures(copied, 3.0, kChain);
    ASSERT_FALSE(ahead.failure) << ahead.failure->toStdString();
    ASSERT_FALSE(own.failure) << own.failure->toStdString();
    EXPECT_TRUE(ahead.endedInsideStream);
    EXPECT_TRUE(ahead.decoderErrors.isEmpty());
    EXPECT_TRUE(own.decoderErrors.isEmpty());
    EXPECT_GT(ahead.packetsDecoded, 75u);
    EXPECT_GE(libav::sameOpeningPictures(clip, copied, 4.0), ahead.packetsDecoded);
    EXPECT_FALSE(durations(ahead).isEmpty());
    EXPECT_EQ(durations(ahead), durations(own)) << ahead.filterLines.join(QLatin1Char('\n')).toStdString();

    const libav::PictureScan whole = libav::scanPictures(clip, 10.0, kChain);
    EXPECT_FALSE(whole.endedInsideStream);
    EXPECT_EQ(whole.packetsDecoded, 100u);
}
