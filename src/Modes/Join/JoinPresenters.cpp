/*
 * Turns clips and join jobs into the texts, chips and row models of the Join screen. The functions
 * read their arguments and return new values, keeping no state between calls. For the queue panel,
 * present() splits the jobs by phase: waiting and finished ones become rows through row(), and an
 * active one becomes the running card with its log excerpt. The button text comes last because it
 * depends on what was found running and waiting.
 */
#include "Modes/Join/JoinPresenters.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

// Pads without cutting: 7 gives "07", while 125 stays "125".
QString twoDigits(long long value) { return QString::number(value).rightJustified(2, QLatin1Char('0')); }

}  // namespace

QString JoinTimeText::minutesAndSeconds(double seconds) {
    // Rounding comes before the split into minutes and seconds, so 59.6 gives "01:00" and not
    // "00:60".
    const long long total = std::llround(seconds);
    const bool negative = total < 0;
    // The split works on the magnitude, so the sign appears once in front: -75 gives "-01:15".
    const long long magnitude = negative ? -total : total;
    return (negative ? QStringLiteral("-") : QString()) + twoDigits(magnitude / 60) + QLatin1Char(':') +
           twoDigits(magnitude % 60);
}

ChipText VideoRowPresenter::orderChip(const VideoItem& item) {
    if (!item.detectedOrder) return {QStringLiteral("Order"), QStringLiteral("Manual")};
    const long long order = *item.detectedOrder;
    return {QStringLiteral("Auto"), order < 0 ? QString::number(order) : twoDigits(order)};
}

std::optional<ChipText> VideoRowPresenter::rotationChip(const VideoItem& item) {
    if (isIdentity(item.rotation)) return std::nullopt;
    return ChipText{QStringLiteral("Rot"), title(item.rotation)};
}

std::optional<ChipText> VideoRowPresenter::durationChip(const VideoItem& item) {
    if (!item.duration) return std::nullopt;
    const double d = *item.duration;
    // An unknown duration has no chip, but a known, unusable one shows dashes. This test also
    // keeps NaN and infinity away from llround.
    if (!std::isfinite(d) || d <= 0) return ChipText{QStringLiteral("Dur"), QStringLiteral("--:--")};
    return ChipText{QStringLiteral("Dur"), JoinTimeText::minutesAndSeconds(d)};
}

std::optional<QString> VideoRowPresenter::aspectBadge(const VideoItem& item) {
    if (!item.aspectKind) return std::nullopt;
    return label(*item.aspectKind);
}

QString VideoRowPresenter::folderName(const VideoItem& item) {
    // cleanPath drops a trailing slash; without that, fileName() of "/clips/day1/" would be empty
    // instead of "day1".
    QString folder = QDir::cleanPath(item.sourceDirectory);
    return QFileInfo(folder).fileName();
}

ChipText JoinListHeaderPresenter::clipsChip(const std::vector<VideoItem>& items) {
    return {QStringLiteral("Clips"), QString::number(items.size())};
}

std::optional<ChipText> JoinListHeaderPresenter::leadChip(const std::vector<VideoItem>& items) {
    if (items.empty()) return std::nullopt;
    const VideoItem& first = items.front();
    return ChipText{QStringLiteral("Lead"),
                    first.detectedOrder ? QString::number(*first.detectedOrder) : QStringLiteral("Manual")};
}

QString JoinQueuePanelPresenter::percentText(double progress) {
    // NaN and infinity count as 0, since llround has no defined result for them. 0.426 gives
    // "43%".
    const double percent = std::isfinite(progress) ? progress * 100 : 0;
    return QString::number(std::llround(percent)) + QLatin1Char('%');
}

QString JoinQueuePanelPresenter::groupTitle(const QString& title) { return title.toUpper(); }

// The phase alone picks symbol, tint and buttons. Only a failed job fills in the reason; elsewhere
// it stays empty.
JobRowModel JoinQueuePanelPresenter::row(const JoinJob& job) {
    JobRowModel row;
    row.id = job.id;
    row.title = job.shownName();
    row.subtitle = QString::number(job.clipCount()) + QStringLiteral(" clips \u2022 ") + job.status;
    row.outputURL = job.outputURL;
    switch (job.phase) {
    case JoinJob::Phase::queued:
        row.symbol = QStringLiteral("clock");
        row.tint = JobTint::secondary;
        row.actions = {JobRowAction::moveUp, JobRowAction::moveDown};
        break;
    case JoinJob::Phase::preparing:
    case JoinJob::Phase::running:
    case JoinJob::Phase::validating:
    case JoinJob::Phase::completed:
        row.symbol = job.phase == JoinJob::Phase::completed ? QStringLiteral("checkmark")
                                                            : QStringLiteral("waveform.path.ecg");
        row.tint = job.phase == JoinJob::Phase::completed ? JobTint::mint : JobTint::accent;
        // Reveal needs a file to point at, so a job without an output URL gets no buttons here.
        if (job.outputURL) row.actions = {JobRowAction::reveal};
        break;
    case JoinJob::Phase::failed:
        row.symbol = QStringLiteral("exclamationmark");
        row.tint = JobTint::red;
        row.actions = {JobRowAction::retry};
        row.reason = job.detail.value_or(QString());
        break;
    case JoinJob::Phase::cancelled:
        row.symbol = QStringLiteral("xmark");
        row.tint = JobTint::orange;
        row.actions = {JobRowAction::retry};
        break;
    }
    return row;
}

JoinQueuePanelModel JoinQueuePanelPresenter::present(const std::vector<JoinJob>& jobs, bool hasClips) {
    JoinQueuePanelModel model;
    // The first active job in list order becomes the running card.
    const auto runningIt = std::find_if(jobs.begin(), jobs.end(), [](const JoinJob& job) { return isActive(job.phase); });
    // Holds pointers into `jobs`, which stay valid because the list is not changed during this
    // call.
    std::vector<const JoinJob*> finished;
    for (const JoinJob& job : jobs) {
        if (job.phase == JoinJob::Phase::queued) model.next.push_back(row(job));
        if (isTerminal(job.phase)) finished.push_back(&job);
    }
    model.recentCount = static_cast<int>(finished.size());
    // Starts three from the end: with 5 finished jobs it shows indices 2, 3 and 4. The size is
    // compared first because the unsigned subtraction would wrap with fewer than three.
    for (std::size_t i = finished.size() > 3 ? finished.size() - 3 : 0; i < finished.size(); ++i) {
        model.recent.push_back(row(*finished[i]));
    }
    if (runningIt != jobs.end()) {
        const JoinJob& job = *runningIt;
        RunningCardModel card;
        card.id = job.id;
        card.chip = job.phase == JoinJob::Phase::validating ? QStringLiteral("Validating") : QStringLiteral("Running");
        card.status = job.status;
        card.fileName = job.shownName();
        card.clipsText = QString::number(job.clipCount()) + QStringLiteral(" clips");
        card.percentText = percentText(job.progress);
        // NaN would pass through clamp unchanged, so finiteness is tested first. The bar stays
        // within 0...1.
        card.fill = std::isfinite(job.progress) ? std::clamp(job.progress, 0.0, 1.0) : 0.0;
        card.cancelHelp = QStringLiteral("Cancel current join");
        model.running = card;
        if (!job.logLines.isEmpty()) {
            TechnicalDetailsModel details;
            details.lineCount = static_cast<int>(job.logLines.size());
            details.headline = job.detail.value_or(job.status);
            // With 30 log lines this starts at 18 and keeps the last 12; with 12 or fewer the
            // start is 0 and all are kept.
            details.lines = job.logLines.mid(std::max<qsizetype>(0, job.logLines.size() - 12));
            model.details = details;
        }
    }
    if (hasClips) {
        // A running or a waiting job is enough for the queue wording; finished jobs do not count.
        const bool busy = model.running.has_value() || !model.next.empty();
        model.primaryButton = busy ? QStringLiteral("Add to Queue") : QStringLiteral("Join");
    }
    return model;
}

}  // namespace kivo
