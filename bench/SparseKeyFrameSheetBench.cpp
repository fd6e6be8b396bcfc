// Contact sheets on a clip with sparse key frames, as phones and screen recorders write them:
// 120 s of 1280x720 at 30 fps with a key frame every 8 s. Every exact grab of such a clip decodes
// up to 8 s of frames, so the sheets take the decodable frame nearest each sample time inside
// the generator's time tolerance instead.
//
//   thumb4   a 4x4 thumb sheet (80 candidate frames) against sixteen exact grabs, one
//            `ffmpeg -ss t -i clip -frames:v 1` run per cell at its window's middle;
//   thumb3   a 3x3 thumb sheet (45 candidates) against the same sixteen grabs;
//   thumb2   the default 2x2 thumb sheet (20 candidates) against the same sixteen grabs;
//   facefind the face sheet (no faces in the clip, so every pass runs) against the same grabs;
//   grabs4, grabs2  only the grabs of the 4x4 or 2x2 sheet's candidates (no scoring), against the
//            same grabs.
//
// Each case runs its pairs in turn (sheet, grabs, sheet, grabs, ...) after one warm-up of each
// and prints every pair, then the minimum and median of the ratio sheet / grabs.
//
//   SparseKeyFrameSheetBench [RUNS] [thumb4|thumb2|facefind]...   (default 5 runs, all cases)
//   SparseKeyFrameSheetBench once CASE|grabs                      (one run, for timing the
//                                                                   whole process from outside)

#include "BenchSupport.h"

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Vision/FaceDetector.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace kivo;

namespace {

using bench::Clock;
using bench::median;
using bench::secondsSince;

// testsrc2 at 720p with key frames exactly 8 s apart (no scene-cut key frames), made once.
QString sparseClip() {
    return bench::generatedClip({QStringLiteral("kivo-bench/sheet-720p-120s-gop8s.mp4"),
                                 30,
                                 120,
                                 440,
                                 QStringLiteral("veryfast"),
                                 {QStringLiteral("-s"), QStringLiteral("1280x720"), QStringLiteral("-g"),
                                  QStringLiteral("240"), QStringLiteral("-keyint_min"), QStringLiteral("240"),
                                  QStringLiteral("-sc_threshold"), QStringLiteral("0")}});
}

// The middles of the sixteen windows of a 4x4 thumb sheet: the profile's four, then twelve
// added ones centred at k/13.
std::vector<double> cellTimes(double duration) {
    std::vector<double> fractions{0.12, 0.33, 0.62, 0.87};
    for (int k = 1; k <= 12; ++k) fractions.push_back(k / 13.0);
    std::vector<double> times;
    for (double f : fractions) times.push_back(f * duration);
    return times;
}

void sixteenGrabs(const QString& clip, double duration) {
    const QString ffmpeg = bench::ffmpeg();
    for (double t : cellTimes(duration)) {
        const auto result = ChildProcess::run(
            ffmpeg, {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"),
                     QString::number(t, 'f', 3), QStringLiteral("-i"), clip, QStringLiteral("-frames:v"),
                     QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
        if (!result.status.success()) {
            std::fprintf(stderr, "ffmpeg grab failed: %s\n", result.standardError.constData());
            std::exit(1);
        }
    }
}

void setGrid(const char* key, int side) { UserDefaults::standard().setValue(QString::fromLatin1(key), side); }

// The sheet as the Thumb view makes it: thumb profile, adult mode off.
void thumbSheet(const QString& clip, int side) {
    setGrid("kivoVideo.thumb.gridSideCount", side);
    namespace Base = VideoContactSheetExporterBase;
    Base::withThumbSelectionProfile(Base::ThumbSelectionProfile::thumb, [&] {
        return Base::withAdultModeEnabled(false, std::nullopt, [&] { return VideoThumbExporter::exportSheet(clip); });
    });
}

void faceSheet(const QString& clip) {
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.faceFind.gridSideCount"));
    namespace Base = VideoContactSheetExporterBase;
    Base::withThumbSelectionProfile(Base::ThumbSelectionProfile::face, [&] {
        return Base::withAdultModeEnabled(false, std::nullopt, [&] { return FaceFindExporter::exportSheet(clip); });
    });
}

// The candidate times of a thumb sheet of `side` x `side` cells (thumb profile).
std::vector<MediaTime> candidateTimes(double duration, int side) {
    std::vector<std::pair<double, double>> windows{{0.06, 0.18}, {0.24, 0.42}, {0.52, 0.72}, {0.78, 0.96}};
    const int n = side * side;
    windows.resize(static_cast<std::size_t>(std::min(n, 4)));
    for (int k = 1; k <= n - 4; ++k) {
        const double c = static_cast<double>(k) / (n - 4 + 1);
        windows.emplace_back(std::max(c - 0.06, 0.04), std::min(c + 0.06, 0.96));
    }
    std::vector<MediaTime> times;
    for (const auto& [start, end] : windows) {
        const double mid = (start + end) / 2;
        for (double f : {start, (start + mid) / 2, mid, (mid + end) / 2, end}) {
            const double t = std::max(std::min(std::clamp(f, 0.04, 0.96) * duration, duration - 0.1), 0.1);
            times.push_back(MediaTime::fromSeconds(t, 600));
        }
    }
    return times;
}

// Only the grabs of a sheet's candidates, with the thumb profile's generator settings.
void candidateGrabs(const QString& clip, double duration, int side) {
    namespace Base = VideoContactSheetExporterBase;
    const ImageGenerator generator = Base::makeImageGenerator(MediaAsset(clip), QSize(1280, 1280), 0.45);
    std::atomic<int> frames{0};
    Base::frames(candidateTimes(duration, side), generator, [&](std::size_t, std::optional<Frame> frame) {
        if (frame) ++frames;
    });
    if (frames.load() == 0) std::exit(1);
}

std::function<void()> caseRun(const QString& name, const QString& clip, double duration) {
    if (name == u"thumb4") return [clip] { thumbSheet(clip, 4); };
    if (name == u"thumb3") return [clip] { thumbSheet(clip, 3); };
    if (name == u"thumb2") return [clip] { thumbSheet(clip, 2); };
    if (name == u"facefind") return [clip] { faceSheet(clip); };
    if (name == u"grabs4") return [clip, duration] { candidateGrabs(clip, duration, 4); };
    if (name == u"grabs2") return [clip, duration] { candidateGrabs(clip, duration, 2); };
    if (name == u"grabs") return [clip, duration] { sixteenGrabs(clip, duration); };
    return {};
}

void pairs(const QString& name, const std::function<void()>& sheet, const std::function<void()>& grabs, int runs) {
    sheet();
    grabs();
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        sheet();
        const double a = secondsSince(start);
        start = Clock::now();
        grabs();
        const double b = secondsSince(start);
        ratios.push_back(a / b);
        std::printf("%s pair %d: sheet %.2f s, sixteen exact grabs %.2f s, ratio %.2f\n", qPrintable(name), i + 1, a, b,
                    a / b);
        std::fflush(stdout);
    }
    std::printf("%s ratio sheet / sixteen exact grabs: min %.2f, median %.2f (%d pairs)\n", qPrintable(name),
                *std::min_element(ratios.begin(), ratios.end()), median(ratios), runs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bench::useOwnSettings();
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);

    const QString clip = sparseClip();
    const double duration = MediaAsset(clip).duration().seconds();
    // The sheets land beside the clip; the face detector loads once, as in the app.
    FaceDetector::shared();

    if (!arguments.isEmpty() && arguments.first() == u"once") {
        const auto run = arguments.size() > 1 ? caseRun(arguments[1], clip, duration) : std::function<void()>{};
        if (!run) {
            std::fprintf(stderr, "usage: SparseKeyFrameSheetBench once thumb4|thumb3|thumb2|facefind|grabs4|grabs2|grabs\n");
            return 2;
        }
        run();
        return 0;
    }

    int runs = 5;
    if (!arguments.isEmpty() && arguments.first().toInt() > 0) runs = arguments.takeFirst().toInt();
    if (arguments.isEmpty()) {
        arguments = {QStringLiteral("thumb4"), QStringLiteral("thumb3"), QStringLiteral("thumb2"), QStringLiteral("facefind")};
    }
    const auto grabs = caseRun(QStringLiteral("grabs"), clip, duration);
    for (const QString& name : arguments) {
        const auto sheet = caseRun(name, clip, duration);
        if (!sheet) {
            std::fprintf(stderr, "unknown case %s\n", qPrintable(name));
            return 2;
        }
        pairs(name, sheet, grabs, runs);
    }
    return 0;
}
