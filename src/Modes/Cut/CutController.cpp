/*
 * Plugs video cutting into the shared batch queue. jobFor() packs one input, the engine and the
 * current length into a job, and setCutDuration() changes the length that later jobs pick up. The
 * subtitle and the chips both show that length through wholeSeconds(), so they agree on the
 * rounded number.
 */
#include "Modes/Cut/CutController.h"

#include "Models/VideoJob.h"
#include "Platform/Foundation/FileOps.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo {

namespace {

BatchQueueController::Texts cutTexts() {
    BatchQueueController::Texts texts;
    texts.started = [](int) { return QStringLiteral("Processing..."); };
    texts.file = [](int position, int count) {
        return QStringLiteral("Cutting ") + QString::number(position) + QLatin1Char('/') + QString::number(count);
    };
    texts.finished = [](int errors, int total) {
        // The total appears only when nothing failed: 2 errors among 5 files read "Completed with
        // 2 error(s)".
        return errors > 0 ? QStringLiteral("Completed with ") + QString::number(errors) + QStringLiteral(" error(s)")
                          : QStringLiteral("Saved ") + QString::number(total) + QStringLiteral(" video(s)");
    };
    return texts;
}

}  // namespace

CutController::CutController(AppChromeState& chrome, Engine engine)
    : BatchQueueController(chrome, QStringLiteral("Drop videos"), Policy::chain, cutTexts(), "cut"),
      engine_(engine ? std::move(engine) : Engine(&VideoCutter::cut)) {}

void CutController::setCutDuration(double seconds) {
    // NaN equals nothing, itself included, so the comparison alone would let it through. An
    // unchanged length emits no signal.
    if (!std::isfinite(seconds) || seconds == cutDuration_) return;
    cutDuration_ = seconds;
    emit changed();
}

qint64 CutController::wholeSeconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    const double rounded = std::round(seconds);
    // Casting a double outside the range of qint64, which ends near 9.22e18, is undefined, so
    // values from 9.0e18 on, of either sign, become the extreme value instead. 20.5 gives 21,
    // -20.5 gives -21.
    constexpr double limit = 9.0e18;
    if (rounded >= limit) return std::numeric_limits<qint64>::max();
    if (rounded <= -limit) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(rounded);
}

BatchQueueController::FileJob CutController::jobFor(const QString& input) {
    // The length in force now; a later change applies from the next file on.
    const VideoCutter::Settings settings{cutDuration_};
    // The job captures copies, so a change of cutDuration_ during the cut cannot reach it.
    FileJob job;
    // The engine names its output and leaves nothing under that name when it fails.
    job.work = [engine = engine_, input, settings](const RunEvents& events) { return engine(input, settings, events); };
    return job;
}

QString CutController::subtitle() const {
    return QStringLiteral("First ") + QString::number(wholeSeconds(cutDuration_)) + QStringLiteral(" seconds, batch export.");
}

QStringList CutController::chips() const {
    return {QStringLiteral("Auto"), QString::number(wholeSeconds(cutDuration_)) + QLatin1Char('s'), QStringLiteral("Batch")};
}

std::optional<QString> CutController::dropCardDetail() const {
    // back() must not be called on an empty list.
    if (batchURLs().isEmpty()) return std::nullopt;
    return QFileInfo(batchURLs().back()).fileName();
}

}  // namespace kivo
