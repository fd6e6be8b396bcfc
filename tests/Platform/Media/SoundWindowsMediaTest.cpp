// test-label: media
// Stretches of a file's sound read in this process: the same samples ffmpeg's command line
// writes for the same window (a beep at every second tells where each sample lies), on every
// edge a window can meet (before a late sound, across the end, past it, another track); a file
// without sound, damaged sound and a file that is no media file read without a crash.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/SoundWindows.h"

#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace kivo;

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = kRate / 1000;

// The window as the command line writes it.
std::optional<std::vector<float>> windowByFFmpeg(const QString& file, std::size_t track, double from, double seconds) {
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-v"),
                          QStringLiteral("error")};
    if (from > 0) arguments << QStringLiteral("-ss") << Numbers::fixed(from, 6);
    arguments << QStringLiteral("-i") << file << QStringLiteral("-map") << QStringLiteral("0:a:%1").arg(track)
              << QStringLiteral("-af") << QStringLiteral("aresample=async=1:first_pts=0") << QStringLiteral("-ac")
              << QStringLiteral("1") << QStringLiteral("-ar") << QString::number(kRate) << QStringLiteral("-t")
              << Numbers::fixed(seconds, 6) << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-");
    const ChildProcess::Output out =
        ChildProcess::run(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")), arguments);
    if (!out.status.success()) return std::nullopt;
    std::vector<float> samples(std::size_t(out.standardOutput.size()) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), out.standardOutput.constData(), samples.size() * sizeof(float));
    return samples;
}

// Per millisecond: 1 heard, 0 digital silence, -1 in between (a beep's edge).
std::vector<int> heard(const std::vector<float>& samples) {
    std::vector<int> blocks(samples.size() / kBlock);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        float peak = 0;
        for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) peak = std::max(peak, std::abs(samples[i]));
        blocks[b] = peak >= 1e-3f ? 1 : peak <= 1e-5f ? 0 : -1;
    }
    return blocks;
}

}  // namespace

TEST(SoundWindowsMediaTest, AWindowHoldsWhatFFmpegWritesForIt) {
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) GTEST_SKIP() << "no ffmpeg";
    test::ClipSpec ticks;  // a 0.1 s beep at every whole second, 3 s
    ticks.width = 160;
    ticks.height = 120;
    ticks.seconds = 3;
    ticks.ticks = true;
    test::ClipSpec late = ticks;
    late.audioDelay = 0.5;
    test::ClipSpec twoTracks = ticks;
    twoTracks.twoSoundTracks = true;
    twoTracks.ticks = false;
    twoTracks.firstSoundTrackSeconds = 1.5;
    const QString beeps = test::clip(ticks);
    const QString lateSound = test::clip(late);
    const QString both = test::clip(twoTracks);
    // The same beeps in other containers: Matroska, and MPEG-TS, whose times start late.
    const QString folder = test::makeTempFolder(QStringLiteral("sound-windows"));
    const auto copied = [&](const QString& name) {
        const QString made = QDir(folder).filePath(name);
        const auto run = ChildProcess::run(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                                           {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), beeps,
                                            QStringLiteral("-c"), QStringLiteral("copy"), made});
        return run.status.success() ? made : QString();
    };
    const QString matroska = copied(QStringLiteral("beeps.mkv"));
    const QString transport = copied(QStringLiteral("beeps.ts"));
    const struct {
        const char* name;
        QString file;
        std::size_t track;
        double from;
    } cases[] = {
        {"the start", beeps, 0, 0},
        {"into a beep", beeps, 0, 0.9},
        {"out of a beep", beeps, 0, 2.05},
        {"across the sound's end", beeps, 0, 2.9},
        {"past the sound's end", beeps, 0, 3.5},
        {"before a late sound", lateSound, 0, 0},
        {"into a late sound", lateSound, 0, 0.4},
        {"the second track", both, 1, 1.0},
        {"past the first track's end", both, 0, 1.4},
        {"Matroska, into a beep", matroska, 0, 1.9},
        {"MPEG-TS, the start", transport, 0, 0},
        {"MPEG-TS, into a beep", transport, 0, 1.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.isEmpty());
        const auto expected = windowByFFmpeg(c.file, c.track, c.from, 0.25);
        ASSERT_TRUE(expected.has_value());
        libav::SoundWindows windows(c.file);
        // Read twice through one opening, with another window between: each read stands alone.
        for (int pass = 0; pass < 2; ++pass) {
            const auto read = windows.read(c.track, c.from, 0.25, kRate);
            ASSERT_TRUE(read.has_value());
            EXPECT_NEAR(double(read->size()), double(expected->size()), 2.0);
            const std::vector<int> ours = heard(*read);
            const std::vector<int> theirs = heard(*expected);
            std::size_t differ = 0;
            for (std::size_t b = 0; b < std::min(ours.size(), theirs.size()); ++b) {
                if (ours[b] >= 0 && theirs[b] >= 0 && ours[b] != theirs[b]) ++differ;
            }
            EXPECT_LE(differ, 1u) << "blocks heard in one and silent in the other";
            windows.read(c.track, 0.5, 0.25, kRate);
        }
    }
}

TEST(SoundWindowsMediaTest, FilesWithoutSoundOrWithDamagedSoundReadWithoutACrash) {
    libav::SoundWindows silent(test::fixture(test::Fixture::noAudio));
    EXPECT_EQ(silent.trackCount(), 0u);
    EXPECT_FALSE(silent.read(0, 0, 0.25, kRate).has_value());
    EXPECT_TRUE(silent.decodeFailures(0, {{0.0, 1.0}}).empty());

    // Sound damaged from 6 s to 6.5 s of 12.
    const QString damaged = test::damagedClip(test::Damaged::sound, 12, 6.0, 6.5);
    ASSERT_FALSE(damaged.isEmpty());
    libav::SoundWindows windows(damaged);
    ASSERT_EQ(windows.trackCount(), 1u);
    EXPECT_TRUE(windows.decodeFailures(0, {{0.0, 4.0}, {8.0, 12.0}}).empty());
    const std::vector<QString> failures = windows.decodeFailures(0, {{0.0, 4.0}, {5.0, 7.0}});
    ASSERT_FALSE(failures.empty());
    EXPECT_TRUE(failures.front().startsWith(QStringLiteral("Error while decoding stream #0:"))) << failures.front().toStdString();
    for (const double from : {5.9, 6.2, 11.9, 20.0}) {
        const auto read = windows.read(0, from, 0.25, kRate);
        ASSERT_TRUE(read.has_value()) << from;
        EXPECT_LE(read->size(), std::size_t(0.25 * kRate) + 2) << from;
    }

    EXPECT_ANY_THROW(libav::SoundWindows(test::fixture(test::Fixture::notAVideo)));
    EXPECT_ANY_THROW(libav::SoundWindows(test::fixture(test::Fixture::zeroByte)));
}
