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
#include <vector>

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

namespace {

// Every public fact of an opened file and every packet it reads, in a form two opens can be
// compared by.
QStringList openedFacts(const libav::InputFile& file) {
    const AVFormatContext* format = file.get();
    QStringList facts;
    facts << QStringLiteral("format start %1 duration %2 rate %3 method %4")
                 .arg(format->start_time)
                 .arg(format->duration)
                 .arg(format->bit_rate)
                 .arg(int(format->duration_estimation_method));
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* s = format->streams[i];
        const AVCodecParameters* p = s->codecpar;
        facts << QStringLiteral("stream %1: type %2 codec %3 tag %4 format %5 %6x%7 profile %8 level %9")
                     .arg(i)
                     .arg(int(p->codec_type))
                     .arg(int(p->codec_id))
                     .arg(p->codec_tag)
                     .arg(p->format)
                     .arg(p->width)
                     .arg(p->height)
                     .arg(p->profile)
                     .arg(p->level)
              << QStringLiteral("  delay %1 field %2 colour %3/%4/%5/%6 chroma %7 bits %8 aspect %9/%10")
                     .arg(p->video_delay)
                     .arg(int(p->field_order))
                     .arg(int(p->color_range))
                     .arg(int(p->color_primaries))
                     .arg(int(p->color_trc))
                     .arg(int(p->color_space))
                     .arg(int(p->chroma_location))
                     .arg(p->bits_per_raw_sample)
                     .arg(p->sample_aspect_ratio.num)
                     .arg(p->sample_aspect_ratio.den)
              << QStringLiteral("  sound %1 Hz %2 ch mask %3 frame %4 padding %5 rate %6 extradata %7")
                     .arg(p->sample_rate)
                     .arg(p->ch_layout.nb_channels)
                     .arg(p->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? p->ch_layout.u.mask : 0)
                     .arg(p->frame_size)
                     .arg(p->initial_padding)
                     .arg(p->bit_rate)
                     .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p->extradata), p->extradata_size).toHex()))
              << QStringLiteral("  start %1 duration %2 frames %3 rates %4/%5 %6/%7 aspect %8/%9 side %10")
                     .arg(s->start_time)
                     .arg(s->duration)
                     .arg(s->nb_frames)
                     .arg(s->r_frame_rate.num)
                     .arg(s->r_frame_rate.den)
                     .arg(s->avg_frame_rate.num)
                     .arg(s->avg_frame_rate.den)
                     .arg(s->sample_aspect_ratio.num)
                     .arg(s->sample_aspect_ratio.den)
                     .arg(s->nb_side_data);
    }
    const libav::PacketPtr packet = libav::makePacket();
    while (av_read_frame(file.get(), packet.get()) >= 0) {
        facts << QStringLiteral("packet %1 pts %2 dts %3 duration %4 size %5 flags %6 side %7")
                     .arg(packet->stream_index)
                     .arg(packet->pts)
                     .arg(packet->dts)
                     .arg(packet->duration)
                     .arg(packet->size)
                     .arg(packet->flags)
                     .arg(packet->side_data_elems);
        av_packet_unref(packet.get());
    }
    return facts;
}

}  // namespace

// A movie's stream information (what its first packets tell its decoders, its rates, its start)
// is searched for once per file: later opens of the same file unchanged read its header alone and
// see exactly what the first open saw, down to every packet they read, for every kind of movie
// (sound whose priming an edit list hides, an empty edit before the picture, pictures whose size
// only the decoder finds, frame times that vary, a sound-only file). A file that changed, another
// file with the same bytes, and containers whose streams show as packets are read (a transport
// stream) are searched again.
TEST(LibavInputTest, AMoviesStreamInformationIsSearchedOncePerUnchangedFile) {
    test::ClipSpec mpeg4;
    mpeg4.width = 160;
    mpeg4.height = 120;
    mpeg4.videoCodec = QStringLiteral("mpeg4");
    test::ClipSpec twoTracks;
    twoTracks.width = 160;
    twoTracks.height = 120;
    twoTracks.twoSoundTracks = true;
    struct Row {
        const char* name;
        QString source;
        bool searchedOnce;
    };
    QTemporaryDir dir;
    const Row rows[] = {
        {"H.264 + AAC", fixture(Fixture::landscape25), true},
        {"HEVC", fixture(Fixture::hevcHvc1), true},
        {"trimmed by an edit list", fixture(Fixture::trimmedByCopy), true},
        {"lead-in edit", fixture(Fixture::leadIn), true},
        {"variable frame rate", fixture(Fixture::variableFrameRate), true},
        {"sound only", fixture(Fixture::audioOnly), true},
        {"MPEG-4 part 2 (size from the decoder)", test::clip(mpeg4), true},
        {"two sound tracks", test::clip(twoTracks), true},
        {"transport stream",
         test::transportStreamCopy(fixture(Fixture::landscape25), dir.path(), QStringLiteral("copy.ts")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.source.isEmpty());
        // A path of its own: no open of the source before counts.
        const QString path = dir.filePath(QStringLiteral("%1.%2").arg(&row - rows).arg(QFileInfo(row.source).suffix()));
        ASSERT_TRUE(QFile::copy(row.source, path));
        const std::uint64_t before = libav::InputFile::streamInfoSearches();
        const QStringList first = openedFacts(libav::InputFile::open(path));
        const QStringList again = openedFacts(libav::InputFile::open(path));
        EXPECT_EQ(libav::InputFile::streamInfoSearches(), before + (row.searchedOnce ? 1 : 2));
        EXPECT_GT(first.size(), 10) << first.join('\n').toStdString();
        EXPECT_EQ(again, first);
        if (!row.searchedOnce) continue;

        // The same bytes at another path, and the file rewritten in place, are searched again.
        const QString other = path + QStringLiteral(".other.") + QFileInfo(path).suffix();
        ASSERT_TRUE(QFile::copy(path, other));
        EXPECT_EQ(openedFacts(libav::InputFile::open(other)), first);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const QByteArray bytes = file.readAll();
        ASSERT_TRUE(file.seek(0));
        ASSERT_EQ(file.write(bytes), bytes.size());
        file.close();
        EXPECT_EQ(openedFacts(libav::InputFile::open(path)), first);
        EXPECT_EQ(libav::InputFile::streamInfoSearches(), before + 3);
    }
}

// Opens of one file on many threads at once search it once: the others wait for that search.
TEST(LibavInputTest, OpensOfOneFileAtOnceSearchItOnce) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(QFile::copy(fixture(Fixture::landscape25), path));
    const std::uint64_t before = libav::InputFile::streamInfoSearches();
    constexpr std::size_t kOpens = 8;
    std::vector<QStringList> seen(kOpens);
    Task::concurrentForEach(kOpens, [&](std::size_t i) { seen[i] = openedFacts(libav::InputFile::open(path)); });
    EXPECT_EQ(libav::InputFile::streamInfoSearches(), before + 1);
    for (const QStringList& facts : seen) EXPECT_EQ(facts, seen.front());
}
