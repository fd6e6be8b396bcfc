// Contact sheets against plain frame grabs, each pair timed in one run:
//
//   thumb     a thumb sheet of a 60-minute 1080p H.264 clip, beside grabbing the same 20
//             candidate frames with one `ffmpeg -ss t -i in -frames:v 1` run per frame;
//   facefind  face find on a 10-minute 1080p clip (no faces, so every pass runs), beside the same
//             frame grabs done alone with the same generator settings;
//   detector  the face detector's time per 1280x720 frame (the sample portrait on a wide canvas).
//
// The long clips are a 60 s testsrc2 clip repeated by stream copy, made once in the temporary
// folder. Usage: ContactSheetBench [thumb|facefind|detector]... (all three by default).

#include "BenchSupport.h"

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Platform/Vision/FaceDetector.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdio>

using namespace kivo;
namespace Base = kivo::VideoContactSheetExporterBase;

namespace {

using bench::Clock;
using bench::secondsSince;

QString repeatedClip(int minutes) {
    const QString base = bench::generatedClip({QStringLiteral("kivo-bench/sheet-60s.mp4"), 30, 60});
    const QString file = QDir::temp().filePath(QStringLiteral("kivo-bench/sheet-%1min.mp4").arg(minutes));
    if (QFileInfo(file).size() > 0) return file;
    const QString partial = file + QStringLiteral(".part.mp4");
    const auto result = ChildProcess::run(
        bench::ffmpeg(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                          QStringLiteral("-stream_loop"), QString::number(minutes - 1), QStringLiteral("-i"), base,
                          QStringLiteral("-c"), QStringLiteral("copy"), partial});
    if (!result.status.success() || !QFile::rename(partial, file)) {
        std::fprintf(stderr, "cannot make %s: %s\n", qPrintable(file), result.standardError.constData());
        std::exit(1);
    }
    return file;
}

// The thumb profile's candidate times for a 2x2 sheet.
std::vector<double> thumbCandidateTimes(double d) {
    const double windows[4][2] = {{0.06, 0.18}, {0.24, 0.42}, {0.52, 0.72}, {0.78, 0.96}};
    std::vector<double> times;
    for (const auto& w : windows) {
        const double mid = (w[0] + w[1]) / 2;
        for (double f : {w[0], (w[0] + mid) / 2, mid, (mid + w[1]) / 2, w[1]}) times.push_back(f * d);
    }
    return times;
}

void thumbBench() {
    const QString clip = repeatedClip(60);
    const double duration = MediaAsset(clip).duration().seconds();
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.thumb.gridSideCount"));

    auto start = Clock::now();
    VideoThumbExporter::exportSheet(clip);
    const double sheet = secondsSince(start);

    const QString ffmpeg = bench::ffmpeg();
    start = Clock::now();
    for (double t : thumbCandidateTimes(duration)) {
        ChildProcess::run(ffmpeg, {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                   QStringLiteral("-ss"), QString::number(t, 'f', 3), QStringLiteral("-i"), clip,
                                   QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"),
                                   QStringLiteral("null"), QStringLiteral("-")});
    }
    const double grabs = secondsSince(start);
    std::printf("thumb 60 min 1080p: sheet %.2f s, 20 ffmpeg grabs %.2f s, ratio %.2f\n", sheet, grabs, sheet / grabs);
}

void faceFindBench() {
    const QString clip = repeatedClip(10);
    const double d = MediaAsset(clip).duration().seconds();
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.faceFind.gridSideCount"));

    auto start = Clock::now();
    FaceFindExporter::exportSheet(clip);
    const double whole = secondsSince(start);

    // The same grabs: primary, dense, strict and plain passes with their sizes and tolerances.
    struct PassGrabs {
        FaceFindExporter::Pass pass;
        int size;
        double tolerance, from, to;
    };
    const PassGrabs passes[] = {{FaceFindExporter::Pass::primary, 1280, 0.35, 0.05, 0.95},
                                {FaceFindExporter::Pass::dense, 960, 0.48, 0.03, 0.97},
                                {FaceFindExporter::Pass::strict, 1280, 0.28, 0.05, 0.95},
                                {FaceFindExporter::Pass::plain, 1280, 0.45, 0.08, 0.92}};
    int count = 0;
    start = Clock::now();
    for (const PassGrabs& p : passes) {
        ImageGenerator generator = Base::makeImageGenerator(MediaAsset(clip), QSize(p.size, p.size), p.tolerance);
        for (const MediaTime& t : Base::timelineTimes(d, FaceFindExporter::sampleCount(p.pass, d), p.from, p.to)) {
            Base::frame(t, generator);
            ++count;
        }
    }
    const double grabs = secondsSince(start);
    std::printf("facefind 10 min 1080p: export %.2f s, the same %d grabs alone %.2f s, ratio %.2f\n", whole, count,
                grabs, whole / grabs);
}

void detectorBench() {
    QImage canvas(1280, 720, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::darkGray);
    const QImage photo(QStringLiteral("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"));
    QPainter painter(&canvas);
    if (!photo.isNull()) painter.drawImage(QRect(640 - 307, 0, 614, 720), photo);
    painter.end();
    const Frame frame = Frame::fromImage(canvas);
    const auto detector = FaceDetector::shared();
    detector->detect(frame);
    constexpr int runs = 20;
    const auto start = Clock::now();
    std::size_t faces = 0;
    for (int i = 0; i < runs; ++i) faces += detector->detect(frame).faces.size();
    std::printf("face detector 1280x720: %.1f ms per frame (%zu faces per frame)\n", secondsSince(start) / runs * 1000,
                faces / runs);
}

}  // namespace

int main(int argc, char** argv) {
    bench::useOwnSettings();
    QCoreApplication app(argc, argv);
    QStringList which = app.arguments().mid(1);
    if (which.isEmpty()) which = {QStringLiteral("detector"), QStringLiteral("thumb"), QStringLiteral("facefind")};
    for (const QString& name : which) {
        if (name == u"thumb") thumbBench();
        if (name == u"facefind") faceFindBench();
        if (name == u"detector") detectorBench();
    }
    return 0;
}
