/*
 * Builds the wording of the Cut screen and its queue from plain numbers, without keeping any
 * state.
 */
#include "Modes/Cut/CutPresenters.h"

namespace kivo::CutPresenters {

QString initialStatus() { return QStringLiteral("Drop videos"); }

BatchQueueController::Texts queueTexts() {
    BatchQueueController::Texts texts;
    // None of these functions captures anything, so the returned texts stay valid wherever they
    // are kept.
    texts.started = [](int) { return QStringLiteral("Processing..."); };
    texts.file = [](int position, int count) {
        return QStringLiteral("Cutting ") + QString::number(position) + QLatin1Char('/') + QString::number(count);
    };
    texts.finished = [](int errors, int total) {
        // One error is enough to hide the total: 1 failure among 5 files reads "Completed with 1
        // error(s)".
        return errors > 0 ? QStringLiteral("Completed with ") + QString::number(errors) + QStringLiteral(" error(s)")
                          : QStringLiteral("Saved ") + QString::number(total) + QStringLiteral(" video(s)");
    };
    return texts;
}

QString subtitle(qint64 seconds) {
    return QStringLiteral("First ") + QString::number(seconds) + QStringLiteral(" seconds, batch export.");
}

QStringList chips(qint64 seconds) {
    return {QStringLiteral("Auto"), QString::number(seconds) + QLatin1Char('s'), QStringLiteral("Batch")};
}

}  // namespace kivo::CutPresenters
