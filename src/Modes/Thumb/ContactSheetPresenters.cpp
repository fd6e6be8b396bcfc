#include "Modes/Thumb/ContactSheetPresenters.h"

namespace kivo::ContactSheetPresenters {

QString initialStatus(bool faceFind) {
    return faceFind ? QStringLiteral("Drop videos to find faces") : QStringLiteral("Drop videos to build thumbs");
}

BatchQueueController::Texts queueTexts(bool faceFind) {
    BatchQueueController::Texts texts;
    const QString started = faceFind ? QStringLiteral("Finding faces...") : QStringLiteral("Building thumbs...");
    texts.started = [started](int) { return started; };
    const QString verb = faceFind ? QStringLiteral("Finding ") : QStringLiteral("Building ");
    texts.file = [verb](int position, int count) {
        return verb + QString::number(position) + QLatin1Char('/') + QString::number(count);
    };
    const QString saved = faceFind ? QStringLiteral("Saved face sheets") : QStringLiteral("Saved thumbs");
    texts.finished = [saved](int errors, int) { return errors > 0 ? QStringLiteral("Done with errors") : saved; };
    return texts;
}

}  // namespace kivo::ContactSheetPresenters
