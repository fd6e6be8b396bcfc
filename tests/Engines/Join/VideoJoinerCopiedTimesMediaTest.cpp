// test-label: media
// A copy places each clip's sound by its packets' times and lengths. A movie's sample tables give
// them without a read of the file: they must be what a read of every packet gives, whatever the
// movie holds before or around its sound (an encoder's priming, an edit list hiding footage, an
// empty edit before the picture, sound that starts late, two tracks, sound without codec frames).
// A file whose tables may not hold every packet (a fragmented movie), or whose sound a read
// parses (AC-3), is read, as other containers are.

#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::VideoJoiner;
using test::Fixture;

namespace {

// A clip made from `fixture` by an ffmpeg copy with `arguments` before its output.
QString remuxed(const QString& source, const QString& name, const QStringList& arguments) {
    const QString output = QDir(test::makeTempFolder(QStringLiteral("copied-times"))).filePath(name);
    const ChildProcess::Output out = ChildProcess::run(
        test::ffmpegPath(), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                        QStringLiteral("-i"), source} +
                                arguments + QStringList{output});
    EXPECT_TRUE(out.status.success()) << out.standardError.toStdString();
    return output;
}

struct TimesCase {
    const char* name;
    std::function<QString()> clip;
    bool fromTables;  // the tables hold every packet
};

TEST(CopiedClipTimes, movieTablesGiveWhatEveryPacketReadGives) {
    test::ClipSpec late;
    late.seconds = 1;
    late.audioDelay = 0.3;
    test::ClipSpec two;
    two.seconds = 1;
    two.twoSoundTracks = true;
    two.firstSoundTrackSeconds = 0.6;
    const std::vector<TimesCase> cases{
        {"AAC with its priming", [] { return test::fixture(Fixture::landscape25); }, true},
        {"mono 44.1 kHz", [] { return test::fixture(Fixture::monoAudio44100); }, true},
        {"edit list hiding footage", [] { return test::fixture(Fixture::trimmedByCopy); }, true},
        {"empty edit before the picture", [] { return test::fixture(Fixture::leadIn); }, true},
        {"sound starting late", [late] { return test::clip(late); }, true},
        {"two tracks of their own lengths", [two] { return test::clip(two); }, true},
        {"PCM in a movie",
         [] {
             return remuxed(test::fixture(Fixture::landscape25), QStringLiteral("pcm.mov"),
                            {QStringLiteral("-c:v"), QStringLiteral("copy"), QStringLiteral("-c:a"),
                             QStringLiteral("pcm_s16le")});
         },
         true},
        {"AC-3, which a read parses",
         [] {
             return remuxed(test::fixture(Fixture::landscape25), QStringLiteral("ac3.mp4"),
                            {QStringLiteral("-c:v"), QStringLiteral("copy"), QStringLiteral("-c:a"), QStringLiteral("ac3")});
         },
         false},
        {"fragmented movie",
         [] {
             return remuxed(test::fixture(Fixture::landscape25), QStringLiteral("fragments.mp4"),
                            {QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-movflags"),
                             QStringLiteral("+frag_keyframe+empty_moov")});
         },
         false},
        {"fragments after samples in the header",
         [] {
             return remuxed(test::fixture(Fixture::landscape25), QStringLiteral("late-fragments.mp4"),
                            {QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-movflags"),
                             QStringLiteral("+frag_keyframe"), QStringLiteral("-frag_duration"), QStringLiteral("500000")});
         },
         false},
        {"Matroska",
         [] {
             return remuxed(test::fixture(Fixture::landscape25), QStringLiteral("clip.mkv"), {QStringLiteral("-c"), QStringLiteral("copy")});
         },
         false},
    };
    for (const TimesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString clip = c.clip();
        ASSERT_FALSE(clip.isEmpty());
        const std::optional<CopiedClipTimes> read = copiedClipTimes(clip, PacketSource::read);
        const std::optional<CopiedClipTimes> tables = copiedClipTimes(clip, PacketSource::indexOnly);
        const std::optional<CopiedClipTimes> chosen = copiedClipTimes(clip);
        ASSERT_TRUE(read && chosen);
        ASSERT_EQ(tables.has_value(), c.fromTables);
        ASSERT_FALSE(read->packets.empty());
        for (const CopiedClipTimes* times : {&*chosen, tables ? &*tables : &*chosen}) {
            EXPECT_EQ(times->sounds, read->sounds);
            EXPECT_EQ(times->fileStart, read->fileStart);
            EXPECT_EQ(times->duration, read->duration);
            EXPECT_EQ(times->pictureStart, read->pictureStart);
            EXPECT_EQ(times->pictureEnd, read->pictureEnd);
            EXPECT_EQ(times->pictureLength, read->pictureLength);
            ASSERT_EQ(times->packets.size(), read->packets.size());
            for (std::size_t k = 0; k < read->packets.size(); ++k) {
                SCOPED_TRACE(k);
                const CopiedSoundPackets& expected = read->packets[k];
                const CopiedSoundPackets& got = times->packets[k];
                ASSERT_FALSE(expected.at.empty());
                ASSERT_EQ(got.at.size(), expected.at.size());
                for (std::size_t i = 0; i < expected.at.size(); ++i) {
                    ASSERT_NEAR(got.at[i], expected.at[i], 1e-9) << "packet " << i;
                    ASSERT_NEAR(got.length[i], expected.length[i], 1e-9) << "packet " << i;
                }
            }
        }
    }
}

}  // namespace
