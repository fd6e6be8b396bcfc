// test-label: media
// The output policies of the two engines that may replace a user's file (Intro/Outro and Smart
// Optimize) on a private source (mode 0640): a file that replaces the source takes its mode, a
// backup keeps it, and a copy leaves the source as it was.

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/Optimize/VideoOptimizer.h"
#include "Platform/Foundation/Error.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace kivo;

namespace {

constexpr mode_t kPrivate = 0640;

mode_t modeOf(const QString& path) {
    struct stat facts {};
    if (::stat(QFile::encodeName(path).constData(), &facts) != 0) return 0;
    return facts.st_mode & 07777;
}

enum class Policy { copy, overwrite, backup };

struct PolicyCase {
    const char* name;
    Policy policy;
    // Runs the engine under the policy and returns the output path.
    std::function<QString(const QString& input)> run;
};

QString introOutro(const QString& input, IntroOutroOutputMode mode) {
    IntroOutroOverlaySettings settings;
    settings.logoSourcePath = test::fixture(test::Fixture::logoPng);
    settings.outputMode = mode;
    return IntroOutroOverlayEngine::process(input, settings).outputURL;
}

QString optimize(const QString& input, VideoOptimizer::OutputPolicy policy) {
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::force;
    settings.preset = VideoOptimizer::QualityPreset::fast;
    settings.outputPolicy = policy;
    return VideoOptimizer::optimize(input, settings).outputURL;
}

}  // namespace

TEST(OutputPermissionsTest, ReplacedAndBackedUpSourcesKeepTheirMode) {
    const std::vector<PolicyCase> cases{
        {"intro/outro copy", Policy::copy, [](const QString& in) { return introOutro(in, IntroOutroOutputMode::copy); }},
        {"intro/outro overwrite", Policy::overwrite,
         [](const QString& in) { return introOutro(in, IntroOutroOutputMode::overwrite); }},
        {"intro/outro backup", Policy::backup, [](const QString& in) { return introOutro(in, IntroOutroOutputMode::backup); }},
        {"optimize copy", Policy::copy, [](const QString& in) { return optimize(in, VideoOptimizer::OutputPolicy::copy); }},
        {"optimize overwrite", Policy::overwrite,
         [](const QString& in) { return optimize(in, VideoOptimizer::OutputPolicy::overwrite); }},
        {"optimize backup", Policy::backup, [](const QString& in) { return optimize(in, VideoOptimizer::OutputPolicy::backup); }},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = test::makeTempFolder(QStringLiteral("policy"));
        const QString input = folder + QStringLiteral("/clip.mp4");
        ASSERT_TRUE(QFile::copy(test::fixture(test::Fixture::landscape25), input));
        ASSERT_EQ(::chmod(QFile::encodeName(input).constData(), kPrivate), 0);
        const qint64 originalSize = QFileInfo(input).size();

        QString output;
        try {
            output = c.run(input);
        } catch (const std::exception& error) {
            ADD_FAILURE() << describe(error).toStdString();
            continue;
        }
        switch (c.policy) {
        case Policy::copy:
            EXPECT_NE(output, input);
            EXPECT_EQ(modeOf(input), kPrivate);
            EXPECT_EQ(QFileInfo(input).size(), originalSize);
            break;
        case Policy::overwrite:
            // (Smart Optimize keeps a source its output would not beat: the mode holds either way.)
            EXPECT_EQ(modeOf(input), kPrivate) << "the replacing file takes the source's mode";
            break;
        case Policy::backup: {
            const QString backup = folder + QStringLiteral("/backup/clip.mp4");
            ASSERT_TRUE(QFileInfo::exists(backup));
            EXPECT_EQ(QFileInfo(backup).size(), originalSize);
            EXPECT_EQ(modeOf(backup), kPrivate);
            // The file in the source's place (the output, where the policy puts it there) keeps the mode.
            if (output == input) {
                EXPECT_EQ(modeOf(input), kPrivate);
            }
            break;
        }
        }
    }
}
