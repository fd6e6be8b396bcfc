// test-label: media
// A clip whose data is damaged (a stretch of its media data overwritten: a damaged copy or
// recording, its index whole) is refused before any encoding (a concat copy runs beside the check
// and is stopped), whatever route the join would take and wherever the clip stands, naming the
// clip, its stream and the time of the damage; nothing is written. The same through the join queue with the production executor. Damage outside a clip's
// kept window, and the benign quirks of real footage (edit lists, lead-ins, MPEG-TS, a recording
// stopped inside its last packet, broadcast sound changing its layout, padded samples, an
// incomplete first sound frame), are no damage.

#include "Engines/Join/VideoJoiner.h"

#include "Engines/Shared/EngineError.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Engines/Shared/SourceDamage.h"
#include "Library/JoinQueueCoordinator.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

using namespace kivo;
using namespace kivo::VideoJoiner;
using test::Damaged;

namespace {

VideoItem item(const QString& path, double duration) {
    const QFileInfo info(path);
    VideoItem clip(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0);
    clip.duration = duration;
    return clip;
}

// A whole clip like the damaged ones (160x120, 25 fps, a key frame every second), sound at
// `sampleRate`.
QString wholeClip(double seconds, int sampleRate = 48000) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = seconds;
    spec.gop = 25;
    spec.fastStart = true;
    spec.sampleRate = sampleRate;
    return test::clip(spec);
}

const char* kindName(Damaged which) {
    switch (which) {
    case Damaged::stretch: return "stretch";
    case Damaged::sound: return "sound";
    case Damaged::picture: return "picture";
    }
    return "";
}

// What the refusal says of a damaged clip named `name`: its stream and where (within the
// damaged span of the fixture, 1.5 to 2 s).
void expectRefusalNaming(const QString& failure, const QString& name, Damaged which) {
    // A stretch of the file damages both streams: the first damaged packet read is named.
    const QString picture = QStringLiteral("its picture \\(video stream 0\\)");
    const QString sound = QStringLiteral("its sound \\(audio stream 1\\)");
    const QString stream = which == Damaged::picture ? picture
                           : which == Damaged::sound ? sound
                                                     : QStringLiteral("(?:") + picture + QLatin1Char('|') + sound + QLatin1Char(')');
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("\u201c") + QRegularExpression::escape(name) +
                           QStringLiteral("\u201d is damaged: ") + stream + QStringLiteral(" does not decode at ([0-9.]+) s"))
            .match(failure);
    ASSERT_TRUE(match.hasMatch()) << failure.toStdString();
    const double at = match.captured(1).toDouble();
    EXPECT_GE(at, 1.4) << failure.toStdString();
    EXPECT_LE(at, 2.0) << failure.toStdString();
}

// The lines ffmpeg prints at error level decoding the whole file.
QString decodeErrors(const QString& file) {
    const ChildProcess::Output run = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                             file, QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    return QString::fromUtf8(run.standardError).trimmed();
}


// Runs ffmpeg quietly with `arguments`; fails the test when it fails.
bool ffmpeg(const QStringList& arguments) {
    const ChildProcess::Output run =
        ChildProcess::run(test::ffmpegPath(), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                                          QStringLiteral("-y")} + arguments);
    EXPECT_TRUE(run.status.success()) << QString::fromUtf8(run.standardError).toStdString();
    return run.status.success();
}

// The lavfi sources of a small clip: a test picture and a tone.
QStringList lavfiSources(double seconds) {
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=size=160x120:rate=25:duration=%1").arg(seconds), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds)};
}

// The file without its last `bytes` bytes.
QString withoutItsLast(const QString& file, qint64 bytes, const QString& target) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return {};
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly)) return {};
    out.write(in.read(in.size() - bytes));
    return target;
}

// Where the file's last packet (of any stream) starts in its bytes, and its size.
std::pair<qint64, qint64> lastPacket(const QString& file) {
    const ChildProcess::Output run = ChildProcess::run(
        test::ffprobePath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                              QStringLiteral("packet=pos,size"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), file});
    std::pair<qint64, qint64> last{-1, 0};
    for (const QByteArray& line : run.standardOutput.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');  // size, pos
        if (fields.size() < 2) continue;
        const qint64 pos = fields[1].toLongLong();
        if (pos > last.first) last = {pos, fields[0].toLongLong()};
    }
    return last;
}

// An MP4 whose H.264 samples each end in one to three zero bytes after their last unit (as some
// muxers write them): `source`'s packets copied, the picture's padded.
QString withPaddedPictureSamples(const QString& source, const QString& target) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, QFile::encodeName(source).constData(), nullptr, nullptr) < 0) return {};
    AVFormatContext* out = nullptr;
    bool ok = avformat_find_stream_info(in, nullptr) >= 0 &&
              avformat_alloc_output_context2(&out, nullptr, "mp4", QFile::encodeName(target).constData()) >= 0;
    for (unsigned i = 0; ok && i < in->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(out, nullptr);
        ok = stream && avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar) >= 0;
        if (ok) {
            stream->codecpar->codec_tag = 0;
            stream->time_base = in->streams[i]->time_base;
        }
    }
    ok = ok && avio_open(&out->pb, QFile::encodeName(target).constData(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(out, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    int padded = 0;
    while (ok && av_read_frame(in, packet) >= 0) {
        const AVStream* from = in->streams[packet->stream_index];
        if (from->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            const int zeros = 1 + padded++ % 3;
            const int size = packet->size;
            ok = av_grow_packet(packet, zeros) >= 0;
            if (ok) std::fill_n(packet->data + size, zeros, 0);
        }
        av_packet_rescale_ts(packet, from->time_base, out->streams[packet->stream_index]->time_base);
        ok = ok && av_interleaved_write_frame(out, packet) >= 0;
        av_packet_unref(packet);
    }
    ok = ok && av_write_trailer(out) >= 0;
    av_packet_free(&packet);
    if (out) {
        avio_closep(&out->pb);
        avformat_free_context(out);
    }
    avformat_close_input(&in);
    return ok ? target : QString();
}
}  // namespace

// The damage check itself: each damaged fixture is found at its stream and time; its kept window
// ending before the damage, or starting after it, finds nothing, and neither do the clips of
// real footage's quirks.
TEST(VideoJoinerDamagedClipMediaTest, DamageIsFoundInItsStreamAtItsTimeAndOnlyThere) {
    for (const Damaged which : {Damaged::stretch, Damaged::sound, Damaged::picture}) {
        SCOPED_TRACE(kindName(which));
        const QString damaged = test::damagedClip(which);
        ASSERT_FALSE(damaged.isEmpty());
        ASSERT_FALSE(decodeErrors(damaged).isEmpty()) << "the fixture decodes cleanly";
        const std::optional<SourceDamage::Damage> found = SourceDamage::find(damaged);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->stream, found->sound ? 1 : 0);
        if (which != Damaged::stretch) {
            EXPECT_EQ(found->sound, which == Damaged::sound) << found->reason.toStdString();
        }
        // The damaged packet's own time: the packets overwritten are those shown from 1.5 s to 2 s
        // (a picture's decode time runs ahead of that); a stretch of bytes takes the packets of
        // the other stream stored among them too.
        EXPECT_GE(found->at, which == Damaged::stretch ? 1.4 : 1.5 - 1e-6) << found->reason.toStdString();
        EXPECT_LT(found->at, 2.0) << found->reason.toStdString();
        EXPECT_FALSE(SourceDamage::find(damaged, 0, 1.3).has_value());
        EXPECT_FALSE(SourceDamage::find(damaged, 2.2).has_value());
        EXPECT_TRUE(SourceDamage::find(damaged, 1.0, 2.5).has_value());
    }

    // In Matroska (no index of every packet) the picture's packets are read as they come.
    const QString folder = test::makeTempFolder(QStringLiteral("benign"));
    {
        const QString matroska = QDir(folder).filePath(QStringLiteral("damaged picture.mkv"));
        const ChildProcess::Output remux = ChildProcess::run(
            test::ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-i"),
                                 test::damagedClip(Damaged::picture), QStringLiteral("-c"), QStringLiteral("copy"), matroska});
        ASSERT_TRUE(remux.status.success());
        const std::optional<SourceDamage::Damage> found = SourceDamage::find(matroska);
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->sound);
        EXPECT_GE(found->at, 1.4);
        EXPECT_LE(found->at, 2.0);
        EXPECT_FALSE(SourceDamage::find(matroska, 0, 1.3).has_value());
    }

    test::ClipSpec small;
    small.width = 320;
    small.height = 180;
    small.seconds = 2;
    const QString transport = test::transportStreamCopy(test::clip(small), folder, QStringLiteral("lead-in.ts"));
    // A recording picked up mid-stream: the transport stream without its first third (cut at a
    // packet boundary), so its first sound and picture packets start part-way.
    const QString midStream = QDir(folder).filePath(QStringLiteral("mid-stream.ts"));
    {
        QFile in(transport);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        const qsizetype skip = (bytes.size() / 3 / 188) * 188 + 188 * 3;
        QFile out(midStream);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(bytes.mid(skip)), bytes.size() - skip);
    }
    struct Benign {
        const char* name;
        QString file;
    };
    const Benign benign[] = {
        {"edit list hiding footage", test::fixture(test::Fixture::trimmedByCopy)},
        {"lead-in", test::fixture(test::Fixture::leadIn)},
        {"MPEG-TS starting at 1.4 s", transport},
        {"MPEG-TS cut short", test::cutShortClip(test::CutShort::transport)},
        {"MPEG-TS picked up mid-stream", midStream},
        {"variable frame rate", test::fixture(test::Fixture::variableFrameRate)},
        {"mono 44.1 kHz", test::fixture(test::Fixture::monoAudio44100)},
        {"HEVC", test::fixture(test::Fixture::hevcHvc1)},
        {"HEVC hev1", test::fixture(test::Fixture::hevcHev1)},
        {"no sound", test::fixture(test::Fixture::noAudio)},
        {"sound only", test::fixture(test::Fixture::audioOnly)},
        {"rotated", test::fixture(test::Fixture::rotated90)},
        {"not a video", test::fixture(test::Fixture::notAVideo)},
        {"empty", test::fixture(test::Fixture::zeroByte)},
    };
    for (const Benign& b : benign) {
        SCOPED_TRACE(b.name);
        ASSERT_FALSE(b.file.isEmpty());
        const std::optional<SourceDamage::Damage> found = SourceDamage::find(b.file);
        EXPECT_FALSE(found.has_value()) << found->reason.toStdString() << " at " << found->at;
        EXPECT_NO_THROW(SourceDamage::checkIntact(b.file));
    }
}

// Good clips are no damage, however their data ends or their sound is carried: a recording
// stopped inside its last packet (MPEG-TS, whose reader does not flag the cut packet, Matroska,
// and a fragmented MP4, whose index lists the cut packet), broadcast sound in LATM whose layout changes from 5.1 to stereo and back, H.264
// samples padded with zero bytes after their last unit, and AC-3 sound whose first frame is
// incomplete (a recording picked up mid-frame). The check finds nothing in each, and each joins
// with a whole clip, on the ffmpeg routes and with the native join asked for, every second of it
// and its sound kept.
TEST(VideoJoinerDamagedClipMediaTest, GoodClipsEndingInsideTheirLastPacketOrCarryingQuirksJoinWhole) {
    const QString folder = test::makeTempFolder(QStringLiteral("good-clips"));
    const auto in = [&](const QString& name) { return QDir(folder).filePath(name); };
    const QStringList h264 = {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                              QStringLiteral("ultrafast"), QStringLiteral("-g"), QStringLiteral("25")};

    const QString transport = in(QStringLiteral("recording.ts"));
    const QStringList stereo = {QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("aac")};
    ASSERT_TRUE(ffmpeg(lavfiSources(2) + h264 + stereo + QStringList{transport}));
    const QString matroska = in(QStringLiteral("recording.mkv"));
    ASSERT_TRUE(ffmpeg(lavfiSources(2) + h264 + stereo + QStringList{matroska}));
    const auto [lastPlace, lastSize] = lastPacket(matroska);
    ASSERT_GT(lastPlace, 0);

    // Three programmes of a broadcast: 5.1, stereo, 5.1, their times running on.
    QByteArray broadcast;
    for (int i = 0; i < 3; ++i) {
        const QString part = in(QStringLiteral("programme %1.ts").arg(i + 1));
        ASSERT_TRUE(ffmpeg(lavfiSources(1) + h264 +
                           QStringList{QStringLiteral("-ac"), i == 1 ? QStringLiteral("2") : QStringLiteral("6"),
                                       QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-f"),
                                       QStringLiteral("mpegts"), QStringLiteral("-mpegts_flags"), QStringLiteral("latm"),
                                       QStringLiteral("-output_ts_offset"), QString::number(i), part}));
        QFile file(part);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        broadcast += file.readAll();
    }
    const QString latm = in(QStringLiteral("broadcast.ts"));
    {
        QFile file(latm);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(broadcast), broadcast.size());
    }

    // AC-3 picked up 39 bytes into its first frame, beside MPEG-4 pictures in an AVI.
    const QString ac3 = in(QStringLiteral("sound.ac3"));
    ASSERT_TRUE(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("sine=frequency=440:sample_rate=48000:duration=2"), QStringLiteral("-ac"),
                        QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("ac3"), ac3}));
    const QString midFrame = in(QStringLiteral("mid-frame.ac3"));
    {
        QFile file(ac3);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        file.seek(39);
        QFile out(midFrame);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.readAll());
    }
    const QString avi = in(QStringLiteral("picked up.avi"));
    ASSERT_TRUE(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("testsrc2=size=160x120:rate=25:duration=2"), QStringLiteral("-i"), midFrame,
                        QStringLiteral("-map"), QStringLiteral("0:v"), QStringLiteral("-map"), QStringLiteral("1:a"),
                        QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-c:a"), QStringLiteral("copy"), avi}));
    ASSERT_FALSE(decodeErrors(avi).isEmpty()) << "the first frame decodes";

    struct Good {
        const char* name;
        QString file;
        double seconds;  // of picture
        bool native;     // sound the native join copies (AAC stereo at 48 kHz)
    };
    const Good good[] = {
        {"MPEG-TS stopped 100 bytes before its end", withoutItsLast(transport, 100, in(QStringLiteral("stopped.ts"))), 2, true},
        {"Matroska stopped inside its last packet",
         withoutItsLast(matroska, QFileInfo(matroska).size() - (lastPlace + lastSize / 2), in(QStringLiteral("stopped.mkv"))),
         2, true},
        {"fragmented MP4 stopped inside its last packet", test::brokenOffClip(test::BrokenOff::fragmented, true), 4, true},
        {"LATM sound changing from 5.1 to stereo and back", latm, 3, false},
        {"H.264 samples padded with zero bytes", withPaddedPictureSamples(wholeClip(2), in(QStringLiteral("padded.mp4"))), 2, true},
        {"AC-3 whose first frame is incomplete", avi, 2, false},
    };
    const QString whole = test::copyInto(folder, QStringLiteral("whole.mp4"), wholeClip(2));
    for (const Good& g : good) {
        SCOPED_TRACE(g.name);
        ASSERT_FALSE(g.file.isEmpty());
        const std::optional<SourceDamage::Damage> found = SourceDamage::find(g.file);
        EXPECT_FALSE(found.has_value()) << found->reason.toStdString() << " at " << found->at;
        const double seconds = g.seconds;
        for (const bool native : {false, true}) {
            if (native && !g.native) continue;
            SCOPED_TRACE(native ? "native join asked for" : "ffmpeg routes");
            test::ScopedEnv nativeJoin("KIVOVIDEO_NATIVE_JOIN", native ? "1" : nullptr);
            test::ScopedEnv nativeSound("KIVOVIDEO_NATIVE_AUDIO_COPY", native ? "1" : nullptr);
            test::StageLog log;
            QString output;
            try {
                output = join({item(g.file, seconds), item(whole, 2)}, LayoutMode::automatic, std::nullopt,
                              QDir(folder).filePath(QStringLiteral("joined.mp4")), std::make_shared<JoinCancellationToken>(),
                              log.callback(), {});
            } catch (const std::exception& error) {
                ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
                continue;
            }
            if (native) {
                EXPECT_TRUE(log.contains(QStringLiteral("Join route=native writer=single"))) << log.joined().toStdString();
            }
            // Every picture but those of a packet the data stops in.
            EXPECT_NEAR(test::streamDuration(output, QStringLiteral("video")), seconds + 2, 0.1) << log.joined().toStdString();
            EXPECT_FALSE(test::decodeAudio(output).samples.empty()) << log.joined().toStdString();
            QFile::remove(output);
        }
    }
}

// The joins check their clips at once, cut into stretches decoded side by side (of a minute at
// least; cut here into fractions of a second so that the fixtures' damage falls inside a stretch,
// on its start or its end, or over a boundary). A stretch that starts mid-clip decodes a warm-up
// of its own: the verdict and the time named are those of the clip checked whole, and a whole
// clip or real footage's quirks are no damage however they are cut. A refusal of the check run
// first for each clip (the cut-short one) names the first refused clip in the given order.
TEST(VideoJoinerDamagedClipMediaTest, ClipsCutIntoStretchesAreJudgedAsWholeOnes) {
    struct Restore {
        ~Restore() { SourceDamage::setStretchSecondsForTesting(0); }
    } restore;
    const auto refusal = [](const std::vector<SourceDamage::Span>& spans,
                            const std::function<void(const SourceDamage::Span&)>& before = {}) {
        try {
            SourceDamage::checkAllIntact(spans, before);
        } catch (const Error& error) {
            return describeReason(error);
        }
        return QString();
    };
    const auto wholeRefusal = [](const QString& file) {
        try {
            SourceDamage::checkIntact(file);
        } catch (const Error& error) {
            return describeReason(error);
        }
        return QString();
    };

    const QString whole = wholeClip(3);
    const QString cutShort = test::cutShortClip(test::CutShort::mp4IndexFirst);
    const QString transport = test::transportStreamCopy(test::clip([] {
        test::ClipSpec spec;
        spec.width = 160;
        spec.height = 120;
        spec.seconds = 3;
        return spec;
    }()), test::makeTempFolder(QStringLiteral("stretches")), QStringLiteral("transport.ts"));
    for (const double stretch : {0.0, 0.4, 0.7, 1.5}) {
        SCOPED_TRACE("stretches of " + std::to_string(stretch) + " s");
        SourceDamage::setStretchSecondsForTesting(stretch);
        for (const Damaged which : {Damaged::stretch, Damaged::sound, Damaged::picture}) {
            SCOPED_TRACE(kindName(which));
            const QString damaged = test::damagedClip(which);
            ASSERT_FALSE(damaged.isEmpty());
            const QString alone = wholeRefusal(damaged);
            ASSERT_FALSE(alone.isEmpty());
            EXPECT_EQ(refusal({{whole}, {damaged}, {whole}}), alone);
            // Kept from 1 s: a stretch starts inside the damage's key-frame interval.
            const QString trimmed = refusal({{damaged, 1.0, 2.8}});
            expectRefusalNaming(trimmed, QFileInfo(damaged).fileName(), which);
            EXPECT_EQ(refusal({{damaged, 2.2}}), QString());
            EXPECT_EQ(refusal({{damaged, 0, 1.3}}), QString());
        }
        for (const QString& file : {whole, transport, test::fixture(test::Fixture::leadIn),
                                    test::fixture(test::Fixture::trimmedByCopy), test::fixture(test::Fixture::monoAudio44100)}) {
            SCOPED_TRACE(QFileInfo(file).fileName().toStdString());
            ASSERT_FALSE(file.isEmpty());
            EXPECT_EQ(refusal({{file}}), QString());
        }
        const auto cutShortCheck = [](const SourceDamage::Span& span) { SourceCompleteness::checkWhole(span.source, span.to); };
        const QString damaged = test::damagedClip(Damaged::sound);
        EXPECT_EQ(refusal({{whole}, {damaged}, {cutShort}}, cutShortCheck), wholeRefusal(damaged));
        const QString first = refusal({{cutShort}, {damaged}}, cutShortCheck);
        EXPECT_TRUE(first.startsWith(QStringLiteral("\u201c") + QFileInfo(cutShort).fileName())) << first.toStdString();
        EXPECT_FALSE(first.contains(QStringLiteral("is damaged"))) << first.toStdString();
    }
}

// One table over the routes: the damaged clip first, in the middle and last of three, its picture
// and sound damaged, its sound only, or its picture only. No route but the concat copy starts
// (beside the check, which stops it), no native attempt is made, nothing is written; the failure names the clip, its stream and the time of the damage.
TEST(VideoJoinerDamagedClipMediaTest, ADamagedClipIsRefusedOnEveryRouteNamingItsStreamAndTime) {
    const QString damagedName = QStringLiteral("damaged take.mp4");
    for (const Damaged which : {Damaged::stretch, Damaged::sound, Damaged::picture}) {
        const QString damagedFixture = test::damagedClip(which);
        ASSERT_FALSE(damagedFixture.isEmpty());
        for (const test::RefusalRoute& route : test::refusalRoutes()) {
            for (const int position : {0, 1, 2}) {
                SCOPED_TRACE(std::string(kindName(which)) + ", " + route.name + ", clip " + std::to_string(position + 1));
                const QString folder = test::makeTempFolder(QStringLiteral("damaged-join"));
                const QString damagedPath = test::copyInto(folder, damagedName, damagedFixture);
                std::vector<VideoItem> clips;
                for (int i = 0; i < 3; ++i) {
                    if (i == position) {
                        clips.push_back(item(damagedPath, 3));
                        continue;
                    }
                    const QString name = QStringLiteral("whole %1.mp4").arg(i + 1);
                    VideoItem whole = item(test::copyInto(folder, name, wholeClip(2, route.wholeSampleRate)), 2);
                    whole.trimStart = route.wholeTrimStart;
                    clips.push_back(whole);
                }

                const std::exception_ptr refused = test::joinRefusedBeforeAnyEncoding(clips, route, folder);
                ASSERT_TRUE(refused);
                QString failure;
                QString cause;
                try {
                    std::rethrow_exception(refused);
                } catch (const EngineError& error) {
                    EXPECT_EQ(error.value(), EngineErrorCode::damagedSource);
                    failure = describe(error);
                    cause = error.cause();
                } catch (const std::exception& error) {
                    failure = describeWithCause(error);
                }
                expectRefusalNaming(failure, damagedName, which);
                EXPECT_TRUE(cause.contains(damagedPath)) << cause.toStdString();
                EXPECT_TRUE(cause.contains(QStringLiteral("(h264)")) || cause.contains(QStringLiteral("(aac)")))
                    << cause.toStdString();
            }
        }
    }
}

// Damage outside what the join keeps of the clip is no damage of the join: a clip whose kept
// window ends before its damaged stretch joins whole, with its sound, and the joined file
// decodes without an error.
TEST(VideoJoinerDamagedClipMediaTest, DamageOutsideAClipsKeptWindowJoinsWhole) {
    const QString folder = test::makeTempFolder(QStringLiteral("damage-cut-off"));
    const QString damaged = test::copyInto(folder, QStringLiteral("damaged.mp4"), test::damagedClip(Damaged::stretch));
    const QString first = test::copyInto(folder, QStringLiteral("first.mp4"), wholeClip(2));
    const QString last = test::copyInto(folder, QStringLiteral("last.mp4"), wholeClip(2));
    VideoItem kept = item(damaged, 3);
    kept.trimEnd = 1.2;
    test::StageLog log;
    QString output;
    try {
        output = join({item(first, 2), kept, item(last, 2)}, LayoutMode::automatic, std::nullopt, std::nullopt,
                      std::make_shared<JoinCancellationToken>(), log.callback(), {});
    } catch (const std::exception& error) {
        FAIL() << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
    }
    EXPECT_EQ(decodeErrors(output), QString());
    test::expectWholeJoin(output, {2.0, 1.2, 2.0}, 25, /*sound=*/true);
}

// The window's join queue runs the production executor: a join with a damaged clip first, in
// the middle or last ends failed before any encoding, its error naming the clip, its stream and the
// time of the damage; nothing is written.
TEST(VideoJoinerDamagedClipMediaTest, TheJoinQueueFailsAJoinWithADamagedClipNamingIt) {
    const QString damagedFixture = test::damagedClip(Damaged::stretch);
    ASSERT_FALSE(damagedFixture.isEmpty());
    JoinQueueCoordinator queue;  // the production executor
    for (const int position : {0, 1, 2}) {
        SCOPED_TRACE("clip " + std::to_string(position + 1));
        const QString folder = test::makeTempFolder(QStringLiteral("damaged-queue"));
        std::vector<VideoItem> clips;
        for (int i = 0; i < 3; ++i) {
            clips.push_back(i == position
                                ? item(test::copyInto(folder, QStringLiteral("damaged take.mp4"), damagedFixture), 3)
                                : item(test::copyInto(folder, QStringLiteral("whole %1.mp4").arg(i + 1), wholeClip(2)), 2));
        }
        const QStringList before = test::filesIn(folder);
        const QString output = QDir(folder).filePath(QStringLiteral("joined.mp4"));
        const QUuid id = queue.enqueue(JoinRequest{clips, LayoutMode::automatic, output});
        ASSERT_TRUE(test::processEventsUntil([&] { return !queue.hasActiveWork(); }, std::chrono::seconds(120)));
        const JoinJob job = queue.jobs().back();
        ASSERT_EQ(job.id, id);
        EXPECT_EQ(job.phase, JoinJob::Phase::failed);
        const QString shown = job.errorMessage.value_or(QString());
        expectRefusalNaming(shown, QStringLiteral("damaged take.mp4"), Damaged::stretch);
        EXPECT_TRUE(job.logLines.filter(QStringLiteral("Join route")).isEmpty()) << job.logLines.join('\n').toStdString();
        EXPECT_EQ(test::filesIn(folder), before);
    }
}

// The concat copy runs beside the clips' check and is stopped by its refusal. The check starts as
// the copy begins writing, once the copy's preparation (its reads of the clips) is done. The copy
// here is a stand-in ffmpeg that reports progress forever (the stall watchdog never stops it), and
// the check is held until the copy runs, so only the refusal can end it, however many cores the
// machine has: the join fails naming the clip, the copy's process is gone, nothing is written and
// no work folder is left.
TEST(VideoJoinerDamagedClipMediaTest, ACopyBesideTheClipsCheckIsStoppedByItsRefusal) {
    const QString folder = test::makeTempFolder(QStringLiteral("damaged-copy"));
    const QString damaged = test::copyInto(folder, QStringLiteral("damaged take.mp4"), test::damagedClip(Damaged::sound));
    const std::vector<VideoItem> clips{item(test::copyInto(folder, QStringLiteral("whole 1.mp4"), wholeClip(2)), 2),
                                       item(damaged, 3),
                                       item(test::copyInto(folder, QStringLiteral("whole 2.mp4"), wholeClip(2)), 2)};
    const QStringList before = test::filesIn(folder);
    const QString keep = test::makeTempFolder(QStringLiteral("damaged-copy-runs"));
    const QString wrapper = test::makeFakeToolFolder(
        QStringLiteral("ffmpeg"),
        QStringLiteral("case \" $* \" in *' -f concat '*' -c copy '*)\n"
                       "  echo $$ >> '%1/copy.txt'; i=0\n"
                       "  while :; do i=$((i + 1)); echo \"out_time_us=$((i * 100000))\"; echo progress=continue; sleep 0.2; done;;\n"
                       "esac\n"
                       "exec '%2' \"$@\"")
            .arg(keep, test::ffmpegPath()));
    test::addFakeTool(wrapper, QStringLiteral("ffprobe"), QStringLiteral("exec '%1' \"$@\"").arg(test::ffprobePath()));
    const ToolLookup::ScopedSearchFoldersForTesting tools({wrapper});
    std::vector<JoinRoute> routes;
    setRouteHookForTesting([&](JoinRoute route, bool) { routes.push_back(route); });
    const QString copyStarted = QDir(keep).filePath(QStringLiteral("copy.txt"));
    test::StageLog log;
    setClipsCheckHookForTesting([&] {
        EXPECT_TRUE(log.contains(QStringLiteral("FFmpeg concat copy: 3 clips")))
            << "the check started before the copy's preparation ended: " << log.joined().toStdString();
        // The check's own thread: polls the copy's note, bounded only against a hang.
        const auto deadline = std::chrono::steady_clock::now() + test::hangBound(std::chrono::seconds(60));
        while (QFileInfo(copyStarted).size() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(QFileInfo(copyStarted).size(), 0) << "the copy did not start beside the check";
    });

    auto joining = Task::run([&] {
        join(clips, LayoutMode::automatic, std::nullopt, std::nullopt, std::make_shared<JoinCancellationToken>(),
             log.callback(), {});
    });
    const bool ended = joining.waitFor(test::hangBound(std::chrono::seconds(60)));
    if (!ended) {
        joining.cancel();
        joining.wait();
    }
    setRouteHookForTesting({});
    setClipsCheckHookForTesting({});
    ASSERT_TRUE(ended) << "the copy was not stopped: " << log.joined().toStdString();
    QString failure;
    try {
        joining.result();
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    expectRefusalNaming(failure, QStringLiteral("damaged take.mp4"), Damaged::sound);
    EXPECT_EQ(routes, std::vector<JoinRoute>{JoinRoute::concatCopy}) << log.joined().toStdString();
    QFile started(copyStarted);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly)) << "the copy never started";
    const pid_t copy = started.readAll().trimmed().toInt();
    ASSERT_GT(copy, 0);
    EXPECT_TRUE(test::processEventsUntil([&] { return ::kill(copy, 0) == -1 && errno == ESRCH; }, std::chrono::seconds(10)))
        << "the copy's process is still running";
    EXPECT_EQ(test::filesIn(folder), before);
    EXPECT_EQ(test::entriesWithPrefix(QDir::tempPath(), QStringLiteral("kivo-join-concat-")), QStringList());
}
