/*
 * Turns one video into a JPEG contact sheet: frames are sampled, scored, picked and composed into
 * a grid. exportSheet wraps writeSheet in failure reporting, and writeSheet feeds the records of
 * one or more sampling passes to the diverse selection. If that path fails with a standard
 * exception, a simpler sheet of the highest-scored plain frames is written to the same output path
 * instead. The passes share one runner and differ in their settings and sample counts. Their
 * progress ranges are fixed by hand, so changing one means checking the others; cancellation is
 * rethrown throughout and does not start the fallback.
 */
#include "Engines/ContactSheets/FaceFindExporter.h"

#include "Engines/ContactSheets/FaceFindSelection.h"
#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Engines/Shared/EngineOutput.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Models/VideoJob.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace kivo::FaceFindExporter {

namespace {

namespace Base = VideoContactSheetExporterBase;

const QString kSuffixKey = QStringLiteral("kivoVideo.faceFind.exportSuffix");

// Filled by position in settingsFor and generalFallbackFrames, so swapping two fields of the same
// type still compiles but mixes up their values. The fractions bound the part of the duration that
// is sampled, and a pass reports progress from progressFrom up to progressFrom + progressSpan.
struct PassSettings {
    int maximumSize;
    double tolerance;
    double startFraction;
    double endFraction;
    bool facesRequired;
    // When true, the sample's own time is given to the scorer as its target; otherwise the scorer
    // gets no target.
    bool targetIsSampleTime;
    Base::ScoreWeights weights;
    double progressFrom;
    double progressSpan;
};

// The primary pass covers progress 0 to 0.92, and the other passes each start at 0.92 because they
// run after it or in place of it. Only plain does without face scoring.
PassSettings settingsFor(Pass pass) {
    switch (pass) {
        case Pass::primary: return {1280, 0.35, 0.05, 0.95, true, false, {0.55, 1.9, 1.1, 1.2, 0.92, 1.95}, 0, 0.92};
        case Pass::dense: return {960, 0.48, 0.03, 0.97, true, true, {0.56, 1.7, 1.0, 1.25, 1.0, 1.75}, 0.92, 0.05};
        case Pass::strict: return {1280, 0.28, 0.05, 0.95, true, false, {0.55, 1.6, 0.95, 1.3, 1.05, 1.0}, 0.92, 0.04};
        case Pass::plain: return {1280, 0.45, 0.08, 0.92, false, false, {0.56, 1.8, 1.1, 1.15, 0.95, 1.85}, 0.92, 0.06};
    }
    // Reached only by a value that has no case above; plain has one, so this calls itself just
    // once.
    return settingsFor(Pass::plain);
}

// The upper bounds are inclusive: 120 s picks a, 121 s picks b, 900 s picks c, and anything longer
// picks e.
int byDuration(double d, int a, int b, int c, int e) { return d <= 120 ? a : d <= 300 ? b : d <= 900 ? c : e; }

// A plain record: the base score and the measures, no faces.
RankedFrame plainRecord(const MediaTime& time, const Frame& image, double baseScore, const Base::PictureMeasures& measures) {
    RankedFrame frame;
    frame.time = time;
    frame.image = image;
    frame.score = baseScore;
    // A measure that could not be taken gets a default: the middle value for luma, zero for the
    // others.
    frame.luma = measures.luma.value_or(0.5);
    frame.edge = measures.edge.value_or(0);
    frame.texture = measures.texture.value_or(0);
    frame.center = measures.center.value_or(0);
    return frame;
}

// One sampling pass: the frames are grabbed in one batch (each the frame nearest its sample time
// within the pass's tolerance) and scored as they arrive, on several threads (faces are found
// independently per frame); the records are kept in sample order. Progress follows the sample
// order, as each frame and those before it are done; skipped grabs report none.
std::vector<RankedFrame> runPass(const MediaAsset& asset, double duration, int count, const PassSettings& settings,
                                 double progressFrom, double progressSpan, const Progress& progress) {
    const ImageGenerator generator =
        Base::makeImageGenerator(asset, QSize(settings.maximumSize, settings.maximumSize), settings.tolerance);
    const std::vector<MediaTime> times = Base::timelineTimes(duration, count, settings.startFraction, settings.endFraction);
    // At least 1, so the progress division below is never by zero.
    const double n = times.size() <= 1 ? 1.0 : static_cast<double>(times.size());

    // Guards the four variables below, which the callback changes from several threads. Measuring
    // and scoring stay outside the lock so that they can run in parallel.
    std::mutex resultsMutex;
    std::vector<std::optional<RankedFrame>> results(times.size());
    std::vector<bool> done(times.size(), false);
    // Kept apart from results, so that progress depends on the grab and not on whether scoring
    // gave a record.
    std::vector<bool> grabbed(times.size(), false);
    std::size_t reported = 0;  // the frames before this one are done and reported, in order
    Base::frames(times, generator, [&](std::size_t i, std::optional<Frame> image) {
        const MediaTime time = times[i];
        std::optional<RankedFrame> record;
        if (image) {
            const double seconds = time.seconds();
            const std::optional<double> target =
                settings.targetIsSampleTime ? std::optional<double>(seconds) : std::nullopt;
            const Base::PictureMeasures measures = Base::measurePicture(*image);
            const double base = Base::scoreFrame(measures, Base::humanSignal(*image), seconds, duration, target, settings.weights);
            record = settings.facesRequired ? faceDetectionScore(*image, time, base)
                                            : plainRecord(time, *image, base, measures);
        }
        // Needed even though each call writes its own index: vector<bool> packs its elements into
        // shared words, and the reporting loop reads its neighbours' flags.
        std::lock_guard lock(resultsMutex);
        results[i] = std::move(record);
        grabbed[i] = image.has_value();
        done[i] = true;
        // Moves over the unbroken run of finished frames. If frames 0 and 2 finish first, reported
        // stops at 1; once frame 1 is done, 1 and 2 are reported together. With 28 times in the
        // primary pass, the 14th frame reports 0.92 * 14 / 28 = 0.46. The callback runs under the
        // lock, so its calls come one at a time and in rising order, but a slow one holds up the
        // other threads.
        for (; reported < times.size() && done[reported]; ++reported) {
            if (progress && grabbed[reported]) progress(progressFrom + progressSpan * static_cast<double>(reported + 1) / n);
        }
    });
    std::vector<RankedFrame> records;
    for (std::optional<RankedFrame>& record : results) {
        if (record) records.push_back(std::move(*record));
    }
    return records;
}

std::vector<RankedFrame> runPass(const MediaAsset& asset, double duration, Pass pass, const Progress& progress) {
    const PassSettings settings = settingsFor(pass);
    return runPass(asset, duration, sampleCount(pass, duration), settings, settings.progressFrom, settings.progressSpan,
                   progress);
}

// The general pool of the selection: plain frames with their own sampling and weights.
std::vector<RankedFrame> generalFallbackFrames(const MediaAsset& asset, double duration, const Progress& progress) {
    // Ends at 0.99, leaving 1.0 for the moment the sheet has been written.
    PassSettings settings{1280, 0.32, 0.06, 0.94, false, true, {0.56, 1.8, 1.08, 1.18, 0.98, 1.8}, 0.96, 0.03};
    return runPass(asset, duration, byDuration(duration, 16, 14, 12, 10), settings, settings.progressFrom,
                   settings.progressSpan, progress);
}

// Goes from pass to pass only as far as needed. Six primary records are enough; with fewer, the
// dense pass is added to them. Strict runs only if both gave nothing, and plain only if strict
// gave nothing too. The result can still be empty, which the caller has to handle.
std::vector<RankedFrame> sampleFrames(const MediaAsset& asset, double duration, const Progress& progress) {
    std::vector<RankedFrame> primary = runPass(asset, duration, Pass::primary, progress);
    if (primary.size() >= 6) return primary;

    std::vector<RankedFrame> merged = primary;
    const std::vector<RankedFrame> dense = runPass(asset, duration, Pass::dense, progress);
    if (!dense.empty()) {
        // Compares sample times in whole milliseconds: 12.3401 s and 12.3404 s both become 12340
        // and count as the same sample.
        auto key = [](const RankedFrame& f) { return std::llround(f.time.seconds() * 1000); };
        std::vector<long long> seen;
        for (const RankedFrame& f : primary) seen.push_back(key(f));
        for (const RankedFrame& f : dense) {
            if (std::find(seen.begin(), seen.end(), key(f)) != seen.end()) continue;
            seen.push_back(key(f));
            // Dense records go after the primary ones, so the merged list is not in time order.
            merged.push_back(f);
        }
    }
    if (!merged.empty()) return merged;

    std::vector<RankedFrame> strict = runPass(asset, duration, Pass::strict, progress);
    if (!strict.empty()) return strict;
    return runPass(asset, duration, Pass::plain, progress);
}

// An unreadable or non-numeric length does not stop the export but counts as 0.1 s, as does a
// length of zero or less.
double bestEffortDuration(const MediaAsset& asset) {
    try {
        const MediaTime length = asset.duration();
        if (length.isNumeric()) {
            const double seconds = length.seconds();
            if (std::isfinite(seconds) && seconds > 0) return seconds;
            return std::max(seconds, 0.1);
        }
    } catch (const CancellationError&) {
        // Has to come before the catch-all, which would otherwise turn a cancellation into a 0.1 s
        // duration.
        throw;
    } catch (...) {
    }
    return 0.1;
}

QSizeF sourceRenderSize(const MediaAsset& asset) {
    const std::optional<MediaTrack> track = asset.firstTrack(MediaType::video);
    if (!track) {
        throw withReason(VideoProcessingError(VideoProcessingErrorCode::missingInput,
                                              asset.path() + QStringLiteral(": no video track")),
                         noVideoTrackReason(asset.path()));
    }
    return track->shownSize();
}

QString outputFor(const QString& input, const RunEvents& events) {
    return EngineOutput::planned(input, QStringLiteral("jpg"), kSuffixKey, events);
}

QString fileName(const QString& path) { return QFileInfo(path).fileName(); }

QString sizeText(double width, double height) {
    // The casts drop any fraction, which is fine here because the text only goes to the console
    // lines.
    return QString::number(static_cast<long long>(width)) + QLatin1Char('x') +
           QString::number(static_cast<long long>(height));
}

// Makes the sheet from a single plain pass, without face scoring or the diverse selection, so
// frames close together in time can both be chosen. It opens the source again and works out size,
// grid and quality for itself, taking nothing from the failed attempt but the output path.
QString fallbackPath(const QString& input, const QString& output, const Progress& progress, const ConsoleLine& print) {
    const MediaAsset asset(input);
    const double duration = bestEffortDuration(asset);
    const QSizeF size = sourceRenderSize(asset);
    const Base::GridLayout grid = Base::gridLayout(AppMode::faceFind, size);
    const double quality = Base::exportQuality(AppMode::faceFind);

    std::vector<RankedFrame> plain = runPass(asset, duration, Pass::plain, progress);
    // Best score first; the stable sort keeps equal scores in sample order. The images are handed
    // to the collage in this order, not by time.
    std::stable_sort(plain.begin(), plain.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    // Only trims: with fewer frames than cells, the collage gets the shorter list.
    if (static_cast<int>(plain.size()) > grid.frameCount) plain.resize(static_cast<std::size_t>(grid.frameCount));
    print(QStringLiteral("facefind fallback selected ") + QString::number(plain.size()));
    // A video that gives no frame at all is a failure, not an all-black sheet.
    if (plain.empty()) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   input + QStringLiteral(": no frame could be read"));
    }

    std::vector<Frame> images;
    for (const RankedFrame& f : plain) images.push_back(f.image);
    const QImage sheet =
        Base::composeCollage(images, grid.columns, grid.rows, Base::clampedCanvasSize(size), Base::FitMode::cover);
    Base::writeJPEG(sheet, output, quality, input);
    if (progress) progress(1.0);
    return output;
}

}  // namespace

int sampleCount(Pass pass, double d) {
    switch (pass) {
        case Pass::primary: return byDuration(d, 28, 24, 20, 16);
        case Pass::dense: {
            const double chunks = std::ceil(d / 18);
            // Four samples for each started 18 s, held between 16 and 28: 100 s gives 6 chunks and
            // 24 samples, 60 s gives 16, and 200 s would give 48 but is cut to 28. A non-finite
            // duration counts as no chunks and gets 16.
            const double count = 4 * (std::isfinite(chunks) ? chunks : 0);
            return static_cast<int>(std::clamp(count, 16.0, 28.0));
        }
        case Pass::strict: return byDuration(d, 34, 30, 26, 22);
        case Pass::plain: return 9;
    }
    return 9;
}

// Whatever throws before the first try, such as planning the output or the completeness check,
// ends the export without trying the fallback.
static QString writeSheet(const QString& input, const RunEvents& events, const ConsoleLine& console) {
    const Progress& progress = events.progress;
    // Lets the code below, and the fallback it is passed to, print without checking whether a
    // console was given.
    const ConsoleLine print = [&](const QString& line) {
        if (console) console(line);
    };
    print(QStringLiteral("facefind export start ") + fileName(input));
    const MediaAsset asset(input);
    const double duration = bestEffortDuration(asset);
    print(QStringLiteral("facefind duration ") + Numbers::fixed(duration, 3));
    const QString output = outputFor(input, events);
    // A source cut short gives no sheet of its whole length, on either path.
    SourceCompleteness::checkWhole(input);

    try {
        const QSizeF size = sourceRenderSize(asset);
        print(QStringLiteral("facefind source size ") + sizeText(size.width(), size.height()));
        const Base::GridLayout grid = Base::gridLayout(AppMode::faceFind, size);
        print(QStringLiteral("facefind layout %1x%2 frames %3").arg(grid.columns).arg(grid.rows).arg(grid.frameCount));
        const double quality = Base::exportQuality(AppMode::faceFind);
        print(QStringLiteral("facefind quality ") + Numbers::fixed(quality, 2));

        const std::vector<RankedFrame> frames = sampleFrames(asset, duration, progress);
        print(QStringLiteral("facefind samples ") + QString::number(frames.size()));
        // The general pool is passed as a call, so its extra decoding pass costs nothing unless
        // the selection asks for it.
        const std::vector<RankedFrame> selected = selectDiverseFrames(
            frames, grid.frameCount, duration, [&] { return generalFallbackFrames(asset, duration, progress); });
        print(QStringLiteral("facefind selected %1 target %2").arg(selected.size()).arg(grid.frameCount));
        // Not one frame could be read: that is a failure, not an all-black sheet.
        if (selected.empty()) {
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                       input + QStringLiteral(": no frame could be read"));
        }

        std::vector<Frame> images;
        for (const RankedFrame& f : selected) images.push_back(f.image);
        const QSizeF canvas = Base::clampedCanvasSize(size);
        const QImage sheet = Base::composeCollage(images, grid.columns, grid.rows, canvas, Base::FitMode::cover);
        print(QStringLiteral("facefind canvas ready ") + sizeText(sheet.width(), sheet.height()));
        Base::writeJPEG(sheet, output, quality, input);
        print(QStringLiteral("facefind export done ") + fileName(output));
        if (progress) progress(1.0);
        return output;
    } catch (const CancellationError&) {
        // Rethrown ahead of the general handler, so a cancelled export does not go on to decode
        // another pass.
        throw;
    } catch (const std::exception& error) {
        // Only logged: control then continues to the fallback below.
        print(QStringLiteral("facefind export failed early ") + describe(error));
    }

    try {
        return fallbackPath(input, output, progress, print);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        print(QStringLiteral("facefind fallback path failed ") + describe(error));
        // The caller gets the fallback's error; the first one appears only in the console line
        // above.
        throw;
    }
}

// Returns the path of the written sheet.
QString exportSheet(const QString& input, const RunEvents& events, const ConsoleLine& console) {
    return Log::reportingFailure(lcSheets(), events, input, [&] { return writeSheet(input, events, console); });
}

}  // namespace kivo::FaceFindExporter
