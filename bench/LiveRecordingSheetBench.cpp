// Thumb and Face Find of a live recording against the same content as MP4: a 10-minute testsrc2
// clip with a sine tone (30 fps, a key frame every 2 s as a camera writes them, x264 ultrafast),
// and the same streams copied into Matroska through a pipe, as live recorders and browsers write
// it (`ffmpeg -i long.mp4 -c copy -f matroska - > live.mkv`: no cues, no duration, so its
// demuxer knows only the key frames it has read so far, and its length is read from its tail).
// The picture starts 0.021 s after the sound, so each Thumb time falls just before a key frame:
// the MP4's grab takes that key frame, inside the time's window, where the live file's takes the
// picture shown at the time, decoded from the key frame 2 s before it (its most costly case).
//
// Each case runs its pairs in turn (MP4, live, MP4, live, ...) after one warm-up of each, and
// prints every pair with the pictures each sheet decoded, then the minimum and median of the
// ratio live / MP4. The goal: at most 1.5 for both.
//
//   LiveRecordingSheetBench [RUNS] [720] [thumb|facefind]...  (3 runs, 1080p, both cases)
//   LiveRecordingSheetBench once [720] thumb|facefind mp4|live (one sheet, for timing the whole
//                                                              process from outside)

#include "BenchSupport.h"

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Media/ImageGenerator.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Vision/FaceDetector.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace kivo;
namespace Base = kivo::VideoContactSheetExporterBase;

namespace {

using bench::Clock;
using bench::median;
using bench::secondsSince;

// The 10-minute clip, made once.
QString longClip(bool hd720) {
    QStringList extra{QStringLiteral("-g"), QStringLiteral("60"), QStringLiteral("-threads"), QStringLiteral("2")};
    if (hd720) extra << QStringLiteral("-s") << QStringLiteral("1280x720");
    return bench::generatedClip({hd720 ? QStringLiteral("kivo-bench/sheet-720p-600s-gop2s.mp4")
                                       : QStringLiteral("kivo-bench/sheet-1080p-600s-gop2s.mp4"),
                                 30, 600, 440, QStringLiteral("ultrafast"), extra});
}

// `source`'s streams copied into Matroska written to a pipe, beside it; made once.
QString liveCopy(const QString& source) {
    const QString file = source.chopped(4) + QStringLiteral("-live.mkv");
    if (QFileInfo(file).size() > 0) return file;
    const QString partial = file + QStringLiteral(".part");
    QFile out(partial);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(partial));
        std::exit(1);
    }
    ChildProcess ffmpeg({bench::ffmpeg(),
                         {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), source,
                          QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("matroska"),
                          QStringLiteral("pipe:1")},
                         {}});
    bool written = true;
    ffmpeg.setStdoutHandler([&](const QByteArray& chunk) { written = written && out.write(chunk) == chunk.size(); });
    ffmpeg.start();
    const ChildExitStatus status = ffmpeg.waitForExit();
    out.close();
    if (!status.success() || !written || !QFile::rename(partial, file)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(file));
        std::exit(1);
    }
    return file;
}

// The sheets as the Thumb view makes them (thumb profile, and face, adult mode off), on the
// default grids.
QString thumbSheet(const QString& clip) {
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.thumb.gridSideCount"));
    return Base::withThumbSelectionProfile(Base::ThumbSelectionProfile::thumb, [&] {
        return Base::withAdultModeEnabled(false, std::nullopt, [&] { return VideoThumbExporter::exportSheet(clip); });
    });
}

QString faceSheet(const QString& clip) {
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.faceFind.gridSideCount"));
    return Base::withThumbSelectionProfile(Base::ThumbSelectionProfile::face, [&] {
        return Base::withAdultModeEnabled(false, std::nullopt, [&] { return FaceFindExporter::exportSheet(clip, {}, [](const QString&) {}); });
    });
}

std::function<QString(const QString&)> caseRun(const QString& name) {
    if (name == u"thumb") return thumbSheet;
    if (name == u"facefind") return faceSheet;
    return {};
}

struct Timed {
    double seconds = 0;
    std::uint64_t pictures = 0;
    QString sheet;
};

Timed timed(const std::function<QString(const QString&)>& sheet, const QString& clip) {
    const std::uint64_t before = ImageGenerator::decodedPictures();
    const auto start = Clock::now();
    Timed result;
    result.sheet = sheet(clip);
    result.seconds = secondsSince(start);
    result.pictures = ImageGenerator::decodedPictures() - before;
    return result;
}

void pairs(const QString& name, const std::function<QString(const QString&)>& sheet, const QString& mp4,
           const QString& live, int runs) {
    sheet(mp4);
    sheet(live);
    std::vector<double> ratios;
    bool samePictures = true;
    for (int i = 0; i < runs; ++i) {
        const Timed a = timed(sheet, mp4);
        const Timed b = timed(sheet, live);
        ratios.push_back(b.seconds / a.seconds);
        samePictures = samePictures && QImage(a.sheet) == QImage(b.sheet);
        std::printf("%s pair %d: MP4 %.2f s (%llu pictures decoded), live %.2f s (%llu pictures), ratio %.2f\n",
                    qPrintable(name), i + 1, a.seconds, static_cast<unsigned long long>(a.pictures), b.seconds,
                    static_cast<unsigned long long>(b.pictures), b.seconds / a.seconds);
        std::fflush(stdout);
    }
    const double middle = median(ratios);
    std::printf("%s ratio live / MP4: min %.2f, median %.2f (%d pairs; goal at most 1.5: %s); sheets %s\n",
                qPrintable(name), *std::min_element(ratios.begin(), ratios.end()), middle, runs,
                middle <= 1.5 ? "met" : "missed", samePictures ? "the same pixels" : "differ");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bench::useOwnSettings();
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);

    const bool once = !arguments.isEmpty() && arguments.first() == u"once";
    if (once) arguments.removeFirst();
    int runs = 3;
    if (!once && !arguments.isEmpty() && arguments.first().toInt() > 0 && arguments.first() != u"720") {
        runs = arguments.takeFirst().toInt();
    }
    const bool hd720 = !arguments.isEmpty() && arguments.first() == u"720";
    if (hd720) arguments.removeFirst();

    const QString mp4 = longClip(hd720);
    const QString live = liveCopy(mp4);
    // The face detector loads once, as in the app.
    FaceDetector::shared();

    if (once) {
        const auto sheet = arguments.size() == 2 ? caseRun(arguments[0]) : std::function<QString(const QString&)>{};
        if (!sheet || (arguments[1] != u"mp4" && arguments[1] != u"live")) {
            std::fprintf(stderr, "usage: LiveRecordingSheetBench once [720] thumb|facefind mp4|live\n");
            return 2;
        }
        sheet(arguments[1] == u"mp4" ? mp4 : live);
        return 0;
    }

    std::printf("MP4 %s: %.2f s; live copy %s: %.2f s (length read from its tail)\n", qPrintable(QFileInfo(mp4).fileName()),
                MediaAsset(mp4).duration().seconds(), qPrintable(QFileInfo(live).fileName()),
                MediaAsset(live).duration().seconds());
    if (arguments.isEmpty()) arguments = {QStringLiteral("thumb"), QStringLiteral("facefind")};
    for (const QString& name : arguments) {
        const auto sheet = caseRun(name);
        if (!sheet) {
            std::fprintf(stderr, "unknown case %s\n", qPrintable(name));
            return 2;
        }
        const std::uint64_t tailReads = libav::InputFile::tailMeasurements();
        pairs(name, sheet, mp4, live, runs);
        std::printf("%s: the live file's length read from its tail %llu times\n", qPrintable(name),
                    static_cast<unsigned long long>(libav::InputFile::tailMeasurements() - tailReads));
    }
    return 0;
}
