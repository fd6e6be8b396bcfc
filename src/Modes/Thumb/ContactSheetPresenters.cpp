/*
 * Maps a choice, a preset or the Face Find flag to the wording on the screens and in the queue.
 * The functions keep no state: the controller passes in what it has read from its settings, and
 * the same arguments give the same text. queueTexts() differs in that it returns callbacks, which
 * the queue calls later with its own numbers.
 */
#include "Modes/Thumb/ContactSheetPresenters.h"

#include <QFileInfo>

namespace kivo::ContactSheetPresenters {

QString choiceTitle(ModeChoice choice) {
    switch (choice) {
    case ModeChoice::thumb: return QStringLiteral("Thumb");
    case ModeChoice::face: return QStringLiteral("Face");
    case ModeChoice::adult: return QStringLiteral("Adult");
    }
    // Only a value outside the enum gets here; it reads as Thumb, the same fallback the controller
    // uses for an unknown stored choice.
    return QStringLiteral("Thumb");
}

QString choiceSubtitle(ModeChoice choice) {
    switch (choice) {
    case ModeChoice::thumb: return QStringLiteral("Best frames, spaced across the video");
    case ModeChoice::face: return QStringLiteral("Prefer clear faces and human subjects");
    case ModeChoice::adult: return QStringLiteral("Human-first with stronger adult presets");
    }
    return {};
}

QString choiceDetail(ModeChoice choice, ContactSheetController::AdultModePreset preset) {
    switch (choice) {
    case ModeChoice::thumb: return QStringLiteral("Grided by best frames");
    case ModeChoice::face: return QStringLiteral("Face-first export");
    case ModeChoice::adult: return QStringLiteral("Preset: ") + VideoContactSheetExporterBase::title(preset);
    }
    return {};
}

QString icon(bool faceFind) {
    return faceFind ? QStringLiteral("person.3.sequence") : QStringLiteral("square.grid.2x2");
}

QString dropTitle(bool faceFind, bool isTargeted) {
    if (!isTargeted) return QStringLiteral("Drop videos");
    return faceFind ? QStringLiteral("Drop to find faces") : QStringLiteral("Drop to build thumbs");
}

QString subtitle(bool faceFind, ModeChoice choice) {
    // Face Find has no choice to describe, so the argument is ignored there.
    return faceFind ? QStringLiteral("Auto 3x3 face-sheet export.") : choiceSubtitle(choice);
}

QStringList chips(bool faceFind, ModeChoice choice, int gridSide) {
    if (faceFind) return {QStringLiteral("Face"), QStringLiteral("3x3"), QStringLiteral("Batch")};
    // The side is used for both dimensions, so 4 gives "4x4".
    const QString side = QString::number(gridSide);
    return {choiceTitle(choice), side + QLatin1Char('x') + side, QStringLiteral("Batch")};
}

std::optional<QString> scanDetail(int lastScanCount, const QStringList& batch) {
    // A count of at least 1 wins over the batch: 3 gives "Scanned 3 video(s)", even with files
    // queued.
    if (lastScanCount >= 1) return QStringLiteral("Scanned ") + QString::number(lastScanCount) + QStringLiteral(" video(s)");
    // Has to come before front(), which needs a list that is not empty.
    if (batch.isEmpty()) return std::nullopt;
    return QFileInfo(batch.front()).fileName();
}

QString initialStatus(bool faceFind) {
    return faceFind ? QStringLiteral("Drop videos to find faces") : QStringLiteral("Drop videos to build thumbs");
}

BatchQueueController::Texts queueTexts(bool faceFind) {
    // Only started, file and finished are filled in; the other texts stay as Texts creates them.
    BatchQueueController::Texts texts;
    const QString started = faceFind ? QStringLiteral("Finding faces...") : QStringLiteral("Building thumbs...");
    // The callbacks outlive this function, so they own copies of their strings.
    texts.started = [started](int) { return started; };
    const QString verb = faceFind ? QStringLiteral("Finding ") : QStringLiteral("Building ");
    // For the second of five files this gives "Building 2/5" or "Finding 2/5".
    texts.file = [verb](int position, int count) {
        return verb + QString::number(position) + QLatin1Char('/') + QString::number(count);
    };
    const QString saved = faceFind ? QStringLiteral("Saved face sheets") : QStringLiteral("Saved thumbs");
    // One error is enough for "Done with errors", however many sheets were saved; the second
    // argument is not used.
    texts.finished = [saved](int errors, int) { return errors > 0 ? QStringLiteral("Done with errors") : saved; };
    return texts;
}

}  // namespace kivo::ContactSheetPresenters
