// test-label: media
// The line-21 caption track reader: the samples of a MOV's "c608" track at their stored times,
// the clear stored with no length at the end of the track's edit included (libavformat leaves it
// out), and damaged or cut files refused without reading outside them.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Media/MovCaptionTrack.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// A caption-only MOV (track 1): pop-on "Hello" shown at 0.165 s, cleared at 1.33 s.
QString captionMov(const QString& folder, const QStringList& options = {}) {
    const QString scc = QDir(folder).filePath(QStringLiteral("cues.scc"));
    test::writeFile(scc, "Scenario_SCC V1.0\n\n"
                         "00:00:00:05\t9420 9420 94ae 94ae 9452 9452 97a2 97a2 c8e5 ecec ef80 942c 942c 942f 942f\n\n"
                         "00:00:01:10\t942c 942c\n\n");
    const QString mov = QDir(folder).filePath(QStringLiteral("cues.mov"));
    const auto run = ChildProcess::run(test::ffmpegPath(),
                                       QStringList{"-v", "error", "-y", "-f", "scc", "-i", scc, "-map", "0", "-c", "copy"} +
                                           options + QStringList{mov});
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return run.status.success() ? mov : QString();
}

QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where the body of the box `type` found after `from` starts (its four-character type + 4).
qsizetype bodyOf(const QByteArray& bytes, const char* type, qsizetype from = 0) {
    const qsizetype at = bytes.indexOf(type, from);
    return at < 0 ? -1 : at + 4;
}

void putU32(QByteArray& bytes, qsizetype at, quint32 value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (24 - 8 * i));
}

}  // namespace

// The clear stored with no length at the end of the edit is the track's last sample; the empty
// edit before the media moves every sample; without an edit list the media starts the timeline.
TEST(MovCaptionTrack, ReadsEverySampleAtItsStoredTimeWithTheClearAtTheEnd) {
    const QString folder = test::makeTempFolder(QStringLiteral("movcaptions"));
    const struct {
        const char* name;
        QStringList options;
        double shown;  // where the first sample is
    } cases[] = {
        {"edit list", {}, 0.165},
        {"no edit list", {"-use_editlist", "0"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString mov = captionMov(folder, c.options);
        ASSERT_FALSE(mov.isEmpty());
        const std::optional<MovCaptionTrack::Track> track = MovCaptionTrack::read(mov, 1);
        ASSERT_TRUE(track);
        ASSERT_EQ(track->samples.size(), 2u);
        const MovCaptionTrack::Sample& hello = track->samples[0];
        const MovCaptionTrack::Sample& clear = track->samples[1];
        EXPECT_NEAR(hello.at, c.shown, 0.001);
        EXPECT_NEAR(hello.length, 1.165, 0.001);
        EXPECT_NEAR(clear.at, c.shown + 1.165, 0.001);
        EXPECT_EQ(clear.length, 0);
        EXPECT_NEAR(track->end, c.shown + 1.165, 0.001);
        EXPECT_FALSE(track->secondField);
        // 15 pairs of the first field, from "resume caption loading" (94 20) on; the clear's two.
        ASSERT_EQ(hello.pairs.size(), 45);
        EXPECT_EQ(hello.pairs.left(6), QByteArray("\xFC\x94\x20\xFC\x94\x20", 6));
        EXPECT_EQ(clear.pairs, QByteArray("\xFC\x94\x2C\xFC\x94\x2C", 6));
        // Another track, or no such track: none.
        EXPECT_FALSE(MovCaptionTrack::read(mov, 2));
        EXPECT_FALSE(MovCaptionTrack::read(mov, -1));
    }
    EXPECT_FALSE(MovCaptionTrack::read(QDir(folder).filePath(QStringLiteral("missing.mov")), 1));
}

// Each damage is refused as a whole; any byte of the index changed, or the file cut anywhere,
// reads nothing outside the file (run under valgrind).
TEST(MovCaptionTrack, RefusesDamagedTablesAndNeverReadsOutsideTheFile) {
    const QString folder = test::makeTempFolder(QStringLiteral("movcaptions"));
    const QString mov = captionMov(folder);
    ASSERT_FALSE(mov.isEmpty());
    const QByteArray good = bytesOf(mov);
    const qsizetype moov = good.indexOf("moov");
    ASSERT_GT(moov, 4);
    const QString damaged = QDir(folder).filePath(QStringLiteral("damaged.mov"));
    const auto readWith = [&](const QByteArray& bytes) {
        test::writeFile(damaged, bytes);
        return MovCaptionTrack::read(damaged, 1);
    };
    ASSERT_TRUE(readWith(good));

    const struct {
        const char* name;
        const char* box;
        qsizetype at;  // in the box's body
        quint32 value;
    } damages[] = {
        {"more samples than the table holds", "stsz", 8, 0xFFFFFF},
        {"a sample size past the file", "stsz", 12, 0x7FFFFFFF},
        {"a chunk past the file", "stco", 8, 0x7FFFFFF0},
        {"more chunks than the table holds", "stco", 4, 0x40000000},
        {"chunk runs from chunk 0", "stsc", 8, 0},
        {"more time runs than the table holds", "stts", 4, 0x20000000},
        {"fewer timed samples than samples", "stts", 8, 0},
        {"an edit at twice the rate", "elst", 28, 0x20000},
        {"an edit list longer than its box", "elst", 4, 1000},
        {"no caption sample entry", "stsd", 12, 0x74783367},
        {"the index past the file's end", "moov", -8, 0x7FFFFFFF},
        {"a box shorter than its header", "mdia", -8, 4},
    };
    for (const auto& d : damages) {
        QByteArray bytes = good;
        const qsizetype body = bodyOf(bytes, d.box, d.box[0] == 'm' ? 0 : moov);
        ASSERT_GT(body, 0) << d.name;
        putU32(bytes, body + d.at, d.value);
        EXPECT_FALSE(readWith(bytes)) << d.name;
    }

    // Any single byte of the index set to 0xFF or 0: a track or none, never a read outside.
    for (qsizetype i = moov - 4; i < good.size(); ++i) {
        for (const char value : {char(0xFF), char(0)}) {
            QByteArray bytes = good;
            bytes[i] = value;
            if (const auto track = readWith(bytes)) {
                for (const auto& sample : track->samples) EXPECT_LE(sample.pairs.size(), good.size() / 2 * 3);
            }
        }
    }
    // Cut anywhere: the index is lost with the tail.
    for (qsizetype size = 0; size < good.size(); size += 7) EXPECT_FALSE(readWith(good.left(size))) << size;
}
