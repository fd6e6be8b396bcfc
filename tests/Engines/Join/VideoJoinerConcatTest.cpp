// test-label: media
#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Tools/ToolPaths.h"
#include "Models/VideoNaming.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>

using namespace kivo;
using namespace kivo::VideoJoiner;
using kivo::test::Fixture;

namespace {

// The default of 2 s fits the fixtures used here; clips of another length pass their own. The
// item's name is the file's without its last extension.
VideoItem clipAt(const QString& path, std::optional<double> duration = 2.0) {
    const QFileInfo info(path);
    return VideoItem(path, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0,
                     VideoItem::Rotation::none, std::nullopt, duration);
}

// QFile::copy does not overwrite, so a name already taken in the folder fails the expectation.
QString copyTo(const QString& source, const QString& folder, const QString& name) {
    const QString target = QDir(folder).filePath(name);
    EXPECT_TRUE(QFile::copy(source, target)) << name.toStdString();
    return target;
}

// The hashes of the file's packets of one stream kind, in order ("K" marks a key frame:
// "MD5:…,K__").
QStringList packetHashes(const QString& file, const char* stream) {
    // The hashes are of the stored packets, nothing is decoded, so equal lines mean the same bytes
    // and the same flags. `csv=p=0` leaves out the section name, which gives one line per packet.
    const auto out = ChildProcess::run(test::ffprobePath(),
                                       {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                        QString::fromLatin1(stream), QStringLiteral("-show_data_hash"),
                                        QStringLiteral("MD5"), QStringLiteral("-show_entries"),
                                        QStringLiteral("packet=data_hash,flags"), QStringLiteral("-of"), QStringLiteral("csv=p=0"),
                                        file});
    // The output ends with a line break; without SkipEmptyParts it would add an empty entry and
    // the packet counts below would be one too high.
    return QString::fromUtf8(out.standardOutput).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Gives the first stream of the type. Without one the object is empty, its values read as empty
// strings or 0, and the caller's expectations fail on those.
QJsonObject streamOf(const QString& file, const QString& type) {
    const QJsonArray streams = QJsonDocument::fromJson(test::ffprobeJson(file)).object().value("streams").toArray();
    for (const auto& s : streams) {
        if (s.toObject().value("codec_type").toString() == type) return s.toObject();
    }
    return {};
}

// The folders a concat copy works in, recognised by their prefix. The whole temp folder is
// searched, so an empty list means that nothing under this prefix is left from any join.
QStringList concatFolders() {
    return test::entriesWithPrefix(QDir::tempPath(), QStringLiteral("kivo-join-concat-"));
}

// The file's top-level boxes in order ("ftyp", "moov", "free", "mdat", ...).
QStringList topLevelBoxes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList boxes;
    qint64 position = 0;
    // A box header takes at least 8 bytes, four of size and four of name; a shorter rest is not
    // read.
    while (position + 8 <= file.size()) {
        file.seek(position);
        // Sixteen bytes take in the 64-bit size that may follow the name. Near the end of the file
        // fewer come back, which is why the length is checked before those bytes are used.
        const QByteArray header = file.read(16);
        // The size is big-endian and counts the header too. The casts to quint8 keep bytes from
        // 0x80 up from being widened as negative numbers. The bytes 00 00 00 20 give 32, so the
        // next box starts 32 bytes on.
        quint64 size = (quint64(quint8(header[0])) << 24) | (quint64(quint8(header[1])) << 16) |
                       (quint64(quint8(header[2])) << 8) | quint64(quint8(header[3]));
        // A size of 1 says that the real one is in the eight bytes after the name, as in an mdat
        // too large for 32 bits.
        if (size == 1 && header.size() == 16) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | quint8(header[i]);
        }
        boxes << QString::fromLatin1(header.mid(4, 4));
        // A size of 0 marks a box that runs to the end of the file. That and other sizes smaller
        // than the header end the walk, which would otherwise stay at the same place; the box is
        // already listed.
        if (size < 8) break;
        position += qint64(size);
    }
    return boxes;
}

}  // namespace

// A given number of bytes turns into `-moov_size`, room kept at the front for the index, and takes
// the place of `-movflags +faststart`, which writes the index last and then moves it. The rest of
// the command is the same as without a number.
TEST(VideoJoinerConcat, ArgumentListWithTheIndexWrittenFirstInOnePass) {
    EXPECT_EQ(concatCopyArguments(QStringLiteral("/t/concat.txt"), QStringLiteral("/o/out.mp4"), 123456)
                  .join(QLatin1Char(' ')),
              QStringLiteral("-hide_banner -stats_period 0.5 -y -fflags +genpts -f concat -safe 0 -i /t/concat.txt -c copy "
                             "-avoid_negative_ts make_zero -moov_size 123456 -fps_mode cfr -shortest -progress pipe:1 "
                             "/o/out.mp4"));
}

// With room for the index the copy comes out index first in one pass; when the index does not
// fit, the copy runs again with the index moved in a second pass. Either way the file is laid
// out index first and holds every packet.
TEST(VideoJoinerConcat, IndexComesFirstWhetherOrNotItFitsItsRoom) {
    const QString source = test::fixture(Fixture::landscape25);
    const QString folder = test::makeTempFolder();
    JoinAssetProfile profile{clipAt(source)};
    // The values are set by hand to match the fixture; the reserve is worked out from this
    // profile, listed twice as the clip is joined twice.
    profile.duration = profile.videoDuration = 2.0;
    profile.frameRate = 25;
    profile.audioSampleRate = 48000;
    const std::int64_t reserve = indexReserveBytes({profile, profile});
    // The worked-out reserve takes the one-pass way. 64 bytes cannot hold the index of a real
    // file, which forces the second run.
    for (const std::int64_t room : {reserve, std::int64_t(64)}) {
        const QString output = QDir(folder).filePath(QStringLiteral("Joined %1.mp4").arg(room));
        EXPECT_EQ(concatCopyJoin({clipAt(source), clipAt(source)}, output, {}, {}, room), output);
        const QStringList boxes = topLevelBoxes(output);
        // `indexOf` gives -1 for a box that is not there, so mdat has to be found before its place
        // can be compared with another's.
        ASSERT_GE(boxes.indexOf(QStringLiteral("mdat")), 0) << boxes.join(' ').toStdString();
        EXPECT_LT(boxes.indexOf(QStringLiteral("moov")), boxes.indexOf(QStringLiteral("mdat")))
            << room << ": " << boxes.join(' ').toStdString();
        EXPECT_EQ(packetHashes(output, "v").size(), 2 * packetHashes(source, "v").size());
    }
}

// Without a reserve the index is moved to the front by `+faststart`. The last argument of the
// second call adds `-auto_convert 0`; as an option of the concat demuxer it has to stand before
// the `-i` it applies to.
TEST(VideoJoinerConcat, ArgumentList) {
    EXPECT_EQ(concatCopyArguments(QStringLiteral("/t/concat.txt"), QStringLiteral("/o/out.mp4")).join(QLatin1Char(' ')),
              QStringLiteral("-hide_banner -stats_period 0.5 -y -fflags +genpts -f concat -safe 0 -i /t/concat.txt -c copy "
                             "-avoid_negative_ts make_zero -movflags +faststart -fps_mode cfr -shortest -progress pipe:1 "
                             "/o/out.mp4"));
    // Clips that share their pictures' decoder setup: the demuxer leaves their packets as stored.
    EXPECT_EQ(concatCopyArguments(QStringLiteral("/t/concat.txt"), QStringLiteral("/o/out.mp4"), std::nullopt, {}, {}, {},
                                  {}, std::nullopt, {}, true)
                  .join(QLatin1Char(' ')),
              QStringLiteral("-hide_banner -stats_period 0.5 -y -fflags +genpts -f concat -safe 0 -auto_convert 0 -i "
                             "/t/concat.txt -c copy -avoid_negative_ts make_zero -movflags +faststart -fps_mode cfr "
                             "-shortest -progress pipe:1 /o/out.mp4"));
}

TEST(VideoJoinerConcat, JoinsByStreamCopy) {
    const QString source = test::fixture(Fixture::landscape25);
    const QString output = QDir(test::makeTempFolder()).filePath(QStringLiteral("Joined.mp4"));
    QStringList stages;
    std::vector<double> reports;
    EXPECT_EQ(concatCopyJoin({clipAt(source), clipAt(source)}, output,
                             [&](const QString& line) { stages.append(line); },
                             [&](double p) { reports.push_back(p); }),
              output);
    // Exactly one stage: a second line would mean that the copy had been run again or another way
    // had been tried.
    EXPECT_EQ(stages, QStringList{QStringLiteral("FFmpeg concat copy: 2 clips")});
    ASSERT_FALSE(reports.empty());
    // The first report comes at 0.02, and the copy itself never claims more than 0.98.
    EXPECT_DOUBLE_EQ(reports.front(), 0.02);
    for (double p : reports) EXPECT_LE(p, 0.98);

    const QJsonObject video = streamOf(output, QStringLiteral("video"));
    EXPECT_EQ(video.value("codec_name").toString(), QStringLiteral("h264"));
    EXPECT_EQ(streamOf(output, QStringLiteral("audio")).value("codec_name").toString(), QStringLiteral("aac"));
    // Twice 2 s, give or take one frame at 25 frames per second; the 1e-9 is for rounding.
    EXPECT_NEAR(video.value("duration").toString().toDouble(), 4.0, 0.04 + 1e-9);

    // No re-encode: the output's packets are the sources' packets, key frames included (the
    // clips share their parameter sets, so none are added to them).
    const QStringList sourceVideo = packetHashes(source, "v");
    const QStringList joinedVideo = packetHashes(output, "v");
    ASSERT_FALSE(sourceVideo.isEmpty());
    ASSERT_EQ(joinedVideo.size(), 2 * sourceVideo.size());
    // The remainder starts the source's list again for the second clip, so both halves are
    // compared with the same packets, in order and with their key frame marks.
    for (int i = 0; i < joinedVideo.size(); ++i) {
        EXPECT_EQ(joinedVideo[i], sourceVideo[i % sourceVideo.size()]) << "packet " << i;
    }
    // Keeps the hash of a line and drops its flags, so that sound packets are compared by their
    // data alone.
    auto hashesOnly = [](const QStringList& lines) {
        QStringList hashes;
        for (const QString& line : lines) hashes += line.split(QLatin1Char(',')).filter(QStringLiteral("MD5:"));
        return hashes;
    };
    const QStringList sourceAudio = hashesOnly(packetHashes(source, "a"));
    const QStringList joinedAudio = hashesOnly(packetHashes(output, "a"));
    // The sound may differ by a packet or two around the cut and at the end, where `-shortest`
    // trims the streams. What is there must still be the source's own packets, so the loop checks
    // membership rather than position.
    EXPECT_NEAR(double(joinedAudio.size()), 2.0 * sourceAudio.size(), 2.0);
    for (const QString& hash : joinedAudio) EXPECT_TRUE(sourceAudio.contains(hash)) << hash.toStdString();
    EXPECT_TRUE(concatFolders().isEmpty());
}

// Clips of one size and rate whose encoders set their pictures up apart (one codes its slices
// with CAVLC, the other with CABAC, under the same parameter-set numbers): each clip's key
// pictures carry their own parameter sets into the copy, so the second clip decodes as itself.
TEST(VideoJoinerConcat, ClipsWithOtherParameterSetsDecodeWhole) {
    const QString folder = test::makeTempFolder();
    // Makes one second of a 160x120 test picture, 25 frames without sound. Only the x264
    // parameters differ between the two clips, so a difference in decoding comes from the
    // parameter sets.
    const auto encoded = [&](const QString& name, const QString& x264) {
        const QString path = QDir(folder).filePath(name);
        const auto run = ChildProcess::run(test::ffmpegPath(),
                                           {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1",
                                            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-x264-params", x264, "-y", path});
        EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
        return path;
    };
    // Each decoded picture's hash, and what the decoder said.
    const auto decoded = [](const QString& file) {
        const auto run = ChildProcess::run(test::ffmpegPath(), {"-v", "error", "-i", file, "-map", "0:v", "-f", "framemd5", "-"});
        QStringList hashes;
        // framemd5 starts with header lines marked "#"; in the others the hash is the last field.
        for (const QString& line : QString::fromUtf8(run.standardOutput).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!line.startsWith(QLatin1Char('#'))) hashes << line.section(QLatin1Char(','), -1).trimmed();
        }
        return std::pair{hashes.join(QLatin1Char(' ')).toStdString(), run.standardError.toStdString()};
    };
    const QString cavlc = encoded(QStringLiteral("cavlc.mp4"), QStringLiteral("cabac=0"));
    const QString cabac = encoded(QStringLiteral("cabac.mp4"), QStringLiteral("cabac=1"));
    const QString output = QDir(folder).filePath(QStringLiteral("joined.mp4"));
    ASSERT_EQ(concatCopyJoin({clipAt(cavlc, 1.0), clipAt(cabac, 1.0)}, output, {}, {}), output);

    const auto [joined, said] = decoded(output);
    // At `-v error` a clean decode prints nothing. A clip read with the other's parameter sets
    // would show up here or in the hashes.
    EXPECT_EQ(said, "");
    // The joined pictures must be those of the two sources decoded by themselves, one list after
    // the other with a single space between.
    EXPECT_EQ(joined, decoded(cavlc).first + ' ' + decoded(cabac).first);
    // Fifty hashes have 49 spaces between them. The count guards against a match of lists that are
    // both too short.
    EXPECT_EQ(std::count(joined.begin(), joined.end(), ' '), 49);  // fifty pictures
}

// The concat list is a text file with one entry to a line: a quote in a name can be escaped there,
// but a line break would split the entry. Such a name is refused before an output appears.
TEST(VideoJoinerConcat, AwkwardNamesJoinAndLineBreaksAreRefused) {
    const QString folder = test::makeTempFolder();
    const QString quoted = test::fixture(Fixture::quoteName);
    const QString accented = test::fixture(Fixture::nonAsciiName);
    // The output's name has a quote and a letter beyond ASCII as well, so both ends of the command
    // are tried.
    const QString output = QDir(folder).filePath(QStringLiteral("it's Über.mp4"));
    EXPECT_EQ(concatCopyJoin({clipAt(quoted), clipAt(accented)}, output, {}, {}), output);
    EXPECT_EQ(packetHashes(output, "v").size(), 2 * packetHashes(quoted, "v").size());

    const QString broken = copyTo(test::fixture(Fixture::landscape25), folder, QStringLiteral("line\nbreak.mp4"));
    const QString other = QDir(folder).filePath(QStringLiteral("other.mp4"));
    // Caught by hand rather than with EXPECT_THROW, because the error's code is checked too.
    try {
        concatCopyJoin({clipAt(quoted), clipAt(broken)}, other, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const VideoJoinerError& error) {
        EXPECT_EQ(error.value(), VideoJoinerErrorCode::exportFailed);
    }
    EXPECT_FALSE(QFile::exists(other));
    EXPECT_TRUE(concatFolders().isEmpty());
}

TEST(VideoJoinerConcat, FailuresLeaveNoTemporaryFolder) {
    const QString folder = test::makeTempFolder();
    // ffmpeg fails on a file that is not a video.
    const QString output = QDir(folder).filePath(QStringLiteral("out.mp4"));
    EXPECT_THROW(concatCopyJoin({clipAt(test::fixture(Fixture::notAVideo))}, output, {}, {}), VideoJoinerError);
    EXPECT_TRUE(concatFolders().isEmpty());

    // An output that is one of the inputs is refused before anything is touched.
    const QString input = copyTo(test::fixture(Fixture::landscape25), folder, QStringLiteral("input.mp4"));
    // Kept from before the call, to show that the refused join left the input as it was.
    const QByteArray before = [&] {
        QFile f(input);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // The same file by another spelling: "./input.mp4" differs from the clip's path as text, so
    // comparing the strings as they stand would let the join write over its own input.
    EXPECT_THROW(concatCopyJoin({clipAt(input)}, QDir(folder).filePath(QStringLiteral("./input.mp4")), {}, {}),
                 VideoJoinerError);
    QFile after(input);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);

    // A folder at the output path is never removed or written into.
    const QString folderOutput = QDir(folder).filePath(QStringLiteral("taken.mp4"));
    // A folder with a video's name. The join must fail and leave it a folder, not clear the path
    // for its own file.
    QDir().mkpath(folderOutput);
    EXPECT_THROW(concatCopyJoin({clipAt(input)}, folderOutput, {}, {}), VideoJoinerError);
    EXPECT_TRUE(QFileInfo(folderOutput).isDir());
    EXPECT_TRUE(concatFolders().isEmpty());
}

TEST(VideoJoinerConcat, MissingFfmpegFailsBeforeTouchingAnything) {
    const QString folder = test::makeTempFolder();
    const QString output = QDir(folder).filePath(QStringLiteral("out.mp4"));
    {
        // Tools are looked up only in an empty folder while this object lives, so ffmpeg cannot be
        // found. The inner braces end that before the checks below and before later tests need the
        // tools.
        ToolLookup::ScopedSearchFoldersForTesting noTools({test::makeTempFolder(QStringLiteral("empty"))});
        try {
            concatCopyJoin({clipAt(test::fixture(Fixture::landscape25))}, output, {}, {});
            ADD_FAILURE() << "no error";
        } catch (const VideoJoinerError& error) {
            EXPECT_EQ(error.value(), VideoJoinerErrorCode::exportFailed);
        }
    }
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_TRUE(concatFolders().isEmpty());
}
