// test-label: media
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/LibavStreams.h"

#include "support/MediaFixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>

using namespace kivo;
using kivo::test::Fixture;
using kivo::test::fixture;

TEST(LibavInputTest, CancellationBreaksOffReadsThroughTheInterruptCallback) {
    libav::InputFile input = libav::InputFile::open(fixture(Fixture::landscape25));
    auto cancellation = std::make_shared<CancellationState>();
    input.watch(cancellation);
    libav::PacketPtr packet = libav::makePacket();
    ASSERT_GE(av_read_frame(input.get(), packet.get()), 0);
    av_packet_unref(packet.get());

    cancellation->cancel();
    int result = 0;
    // Packets already buffered may still come; the next read from the file is refused.
    for (int i = 0; i < 10000 && result >= 0; ++i) {
        result = av_read_frame(input.get(), packet.get());
        av_packet_unref(packet.get());
    }
    EXPECT_EQ(result, AVERROR_EXIT);
    EXPECT_THROW(input.check(result, "read"), CancellationError);

    // Without a cancelled flag a failure is a libav error.
    input.watch(nullptr);
    EXPECT_THROW(input.check(AVERROR_INVALIDDATA, "read"), LibavError);
}

TEST(LibavInputTest, OnlyPlainFilesOpen) {
    QTemporaryDir dir;
    EXPECT_THROW(libav::InputFile::open(dir.path()), Error);
    EXPECT_THROW(libav::InputFile::open(QString()), Error);
    EXPECT_TRUE(libav::fileUrl(QStringLiteral("/a/b:c.mp4")).startsWith("file:/a/b:c.mp4"));
}

// A live recording's container states no length (ffmpeg wrote it to a pipe): opened, it lasts as
// long as its packets reach, read back from its end, also where it is larger than the first read
// from there and where its sound stops long before its picture; the handle still reads from its
// first packet. A stream's own end is its last packet's. A file that states its length keeps it.
TEST(LibavInputTest, AFileThatStatesNoLengthLastsAsLongAsItsPacketsReach) {
    struct Row {
        const char* name;
        double soundSeconds;
    };
    const Row rows[] = {{"sound throughout", 16}, {"sound stops at 2 s", 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ClipSpec spec;
        spec.seconds = 16;
        spec.audioSeconds = row.soundSeconds;
        spec.gop = 25;
        const QString live = test::liveRecording(test::LiveRecording::matroska, spec);
        ASSERT_FALSE(live.isEmpty());
        ASSERT_GT(QFileInfo(live).size(), (1 << 20) + (1 << 18)) << "the recording must be larger than the first read from its end (1 MB)";
        const QJsonObject format = QJsonDocument::fromJson(test::ffprobeJson(live)).object().value("format").toObject();
        ASSERT_FALSE(format.contains("duration")) << "the container must state no length";

        libav::InputFile input = libav::InputFile::open(live);
        ASSERT_NE(input->duration, AV_NOPTS_VALUE);
        EXPECT_NEAR(static_cast<double>(input->duration) / AV_TIME_BASE, 16.0, 0.06);
        libav::PacketPtr packet = libav::makePacket();
        ASSERT_GE(av_read_frame(input.get(), packet.get()), 0);
        EXPECT_LT(libav::seconds(packet->dts, input->streams[packet->stream_index]->time_base), 0.1);

        libav::InputFile other = libav::InputFile::open(live);
        const int audio = libav::firstStream(other.get(), AVMEDIA_TYPE_AUDIO);
        ASSERT_GE(audio, 0);
        EXPECT_NEAR(libav::ownEnd(other.get(), audio), row.soundSeconds, 0.06);
    }
    const QString stated = fixture(Fixture::landscape25);
    const QJsonObject format = QJsonDocument::fromJson(test::ffprobeJson(stated)).object().value("format").toObject();
    EXPECT_NEAR(static_cast<double>(libav::InputFile::open(stated)->duration) / AV_TIME_BASE,
                format.value("duration").toString().toDouble(), 1e-6);
}

// The length read from a live recording's tail is read once for the file: later opens of it
// unchanged take it again; the same bytes elsewhere, or the file once changed, are read anew.
TEST(LibavInputTest, ALengthReadFromTheTailIsKeptWhileTheFileIsUnchanged) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 96;
    spec.gop = 25;
    const QString made = test::liveRecording(test::LiveRecording::matroska, spec);
    ASSERT_FALSE(made.isEmpty());
    QTemporaryDir dir;
    const QString live = dir.filePath(QStringLiteral("live.mkv"));
    ASSERT_TRUE(QFile::copy(made, live));
    const auto length = [](const QString& path) {
        return static_cast<double>(libav::InputFile::open(path)->duration) / AV_TIME_BASE;
    };
    const std::uint64_t first = libav::InputFile::tailMeasurements();
    EXPECT_NEAR(length(live), 2.0, 0.06);
    EXPECT_EQ(libav::InputFile::tailMeasurements(), first + 1);
    EXPECT_NEAR(length(live), 2.0, 0.06);
    EXPECT_EQ(libav::InputFile::tailMeasurements(), first + 1) << "the same file, unchanged";

    const QString other = dir.filePath(QStringLiteral("other.mkv"));
    ASSERT_TRUE(QFile::copy(made, other));
    EXPECT_NEAR(length(other), 2.0, 0.06);
    EXPECT_EQ(libav::InputFile::tailMeasurements(), first + 2) << "another file";

    // Cut to its first half: a shorter recording at the same path.
    QFile file(live);
    ASSERT_TRUE(file.resize(file.size() / 2));
    const double shorter = length(live);
    EXPECT_EQ(libav::InputFile::tailMeasurements(), first + 3) << "the file changed";
    EXPECT_GT(shorter, 0.1);
    EXPECT_LT(shorter, 1.8);
}
