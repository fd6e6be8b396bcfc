/*
 * Builds the wording of the Encode screen and its queue from counts and the chosen preset, without
 * keeping any state.
 */
#include "Modes/Encode/EncodePresenters.h"

namespace kivo::EncodePresenters {

QString initialStatus() { return QStringLiteral("Drop videos"); }

BatchQueueController::Texts texts() {
    BatchQueueController::Texts texts;
    // A text for batch starts is not set here; accepted files are announced by their number
    // instead.
    texts.queued = [](int count) { return QStringLiteral("Queued ") + QString::number(count) + QStringLiteral(" video(s)"); };
    texts.file = [](int position, int count) {
        return QStringLiteral("Encoding ") + QString::number(position) + QLatin1Char('/') + QString::number(count);
    };
    texts.left = [](int waiting) { return QStringLiteral("Queued ") + QString::number(waiting) + QStringLiteral(" left"); };
    texts.finished = [](int errors, int total) {
        // One failure replaces the total, and the number of errors is not shown: 1 of 5 reads
        // "Completed with errors".
        return errors > 0 ? QStringLiteral("Completed with errors")
                          : QStringLiteral("Completed ") + QString::number(total) + QStringLiteral(" video(s)");
    };
    return texts;
}

QStringList chips(VideoEncodePreset preset, int queueCount) {
    return {title(preset), QStringLiteral("Queue ") + QString::number(queueCount), QStringLiteral("Batch")};
}

}  // namespace kivo::EncodePresenters
