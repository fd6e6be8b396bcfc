/*
 * Turns a video into one JPEG grid by sampling stretches of its timeline and keeping the best
 * scoring picture of each. writeSheet() reads the duration, size and grid, sampleFrames() turns
 * the profile's tuning into windows with five candidate times each, and every grabbed picture
 * passes through rank() into its window's WindowChoice. The threads that deliver frames share
 * those choices, so they are touched under one mutex, while the measuring stays outside it. The
 * output is written last, once each window has given a picture.
 */
#include "Engines/ContactSheets/VideoThumbExporter.h"

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Engines/Shared/EngineOutput.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Models/VideoJob.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/VideoErrors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>

namespace kivo::VideoThumbExporter {

namespace {

using namespace VideoContactSheetExporterBase;

// Both bounds are fractions of the duration, not seconds: {0.06, 0.18} in a 100 s video covers 6 s
// to 18 s.
struct TimelineWindow {
    double start;
    double end;
};

struct RankedFrame {
    MediaTime time;
    Frame image;
    double score;
    double luma;
    double edge;
    double texture;
    // Stands in for the person signal in relaxedPenalty() when presence is empty.
    double center;
    std::optional<double> presence;  // subjectPresence of the image
};

// Everything a profile (and, for adult, its preset) tunes.
struct ProfileTuning {
    std::array<TimelineWindow, 4> windows;
    std::array<TimelineWindow, 4> zeroDurationWindows;
    ScoreWeights weights;
    // The position term is 1 - slope * |p - centre|, with p the place in the video as a fraction,
    // so a larger slope pulls the choice harder towards the centre.
    double positionSlope;
    double positionCentre;
    double tolerance;
    // From the threshold upwards the presence term climbs from 0 by the slope until it meets the
    // cap; below the threshold the fixed miss value, negative in each profile, applies instead.
    double presenceThreshold;
    double presenceSlope;
    double presenceCap;
    double presenceMiss;
    double strictFloor;
    // The relaxed values decide only in a window where no candidate passes the strict filter.
    double relaxedPresenceTarget;
    double relaxedPresenceWeight;
    double relaxedScoreFloor;
    double relaxedShortfallWeight;
    double lowPersonWeight;  // relaxed low-person term = weight * max(0, target - presence)
    double lowPersonTarget;
};

// The initialisers are positional: the fourteen numbers after the weights run in field order from
// positionSlope to lowPersonTarget. A field inserted or moved in ProfileTuning without the same
// change here puts numbers into the wrong fields and still compiles.
ProfileTuning tuningFor(ThumbSelectionProfile profile) {
    switch (profile) {
        case ThumbSelectionProfile::thumb:
            // The two closing zeros switch the low-person term off for this profile.
            return {{{{0.06, 0.18}, {0.24, 0.42}, {0.52, 0.72}, {0.78, 0.96}}},
                    {{{0.06, 0.16}, {0.24, 0.40}, {0.52, 0.70}, {0.78, 0.94}}},
                    {0.58, 2.2, 1.3, 1.95, 0.72, 0.95},
                    0.35, 0.5, 0.45, 0.1, 54, 30, -10, 1.3, 0.08, 10, 1.1, 1.2, 0, 0};
        case ThumbSelectionProfile::face:
            return {{{{0.04, 0.16}, {0.20, 0.40}, {0.48, 0.70}, {0.74, 0.94}}},
                    {{{0.04, 0.18}, {0.22, 0.44}, {0.50, 0.74}, {0.76, 0.96}}},
                    {0.56, 1.7, 1.0, 1.15, 1.15, 2.65},
                    0.42, 0.58, 0.28, 0.18, 92, 30, -18, 1.5, 0.14, 10, 1.1, 1.2, 3, 0.14};
        case ThumbSelectionProfile::adult: break;
    }
    // The empty braces and the first two zeros are placeholders: windows, weights, slope and
    // centre come from the preset switch below. A new preset needs its own case there, or its
    // windows stay at zero.
    ProfileTuning adult{{},
                        {{{0.08, 0.20}, {0.26, 0.42}, {0.56, 0.76}, {0.82, 0.96}}},
                        {},
                        0, 0, 0.45, 0.24, 132, 42, -32, 1.9, 0.22, 18, 1.8, 1.8, 6, 0.22};
    switch (adultModePreset()) {
        case AdultModePreset::balanced:
            adult.windows = {{{0.08, 0.22}, {0.28, 0.46}, {0.54, 0.76}, {0.80, 0.96}}};
            adult.weights = {0.56, 1.9, 1.1, 1.25, 1.05, 3.0};
            adult.positionSlope = 0.42, adult.positionCentre = 0.5;
            break;
        case AdultModePreset::humanFirst:
            adult.windows = {{{0.12, 0.28}, {0.36, 0.54}, {0.60, 0.80}, {0.84, 0.98}}};
            adult.weights = {0.56, 1.9, 1.1, 1.35, 1.2, 3.4};
            adult.positionSlope = 0.6, adult.positionCentre = 0.38;
            break;
        case AdultModePreset::strictHuman:
            adult.windows = {{{0.16, 0.32}, {0.44, 0.62}, {0.70, 0.88}, {0.90, 0.99}}};
            adult.weights = {0.56, 1.9, 1.1, 1.55, 1.45, 4.2};
            adult.positionSlope = 0.98, adult.positionCentre = 0.22;
            break;
        case AdultModePreset::showcase:
            adult.windows = {{{0.20, 0.30}, {0.40, 0.52}, {0.58, 0.72}, {0.82, 0.94}}};
            adult.weights = {0.56, 1.9, 1.1, 1.9, 1.85, 5.5};
            adult.positionSlope = 0.92, adult.positionCentre = 0.42;
            break;
    }
    return adult;
}

// With a known duration this gives one window per requested frame, the profile's own first; a
// frameCount of 0 gives an empty list. The order of the list is the order of the pictures handed
// to the collage.
std::vector<TimelineWindow> windowsFor(const ProfileTuning& tuning, double duration, int frameCount) {
    std::vector<TimelineWindow> windows;
    if (duration > 0) {
        const int n = frameCount;
        for (int i = 0; i < std::min(n, 4); ++i) windows.push_back(tuning.windows[static_cast<std::size_t>(i)]);
        const int added = n - 4;
        // Frames beyond four get windows spread evenly over the whole video and appended after the
        // profile's four, not merged by time. For six frames, added is 2, the centres are 1/3 and
        // 2/3, and the windows are about 0.273 to 0.393 and 0.607 to 0.727.
        for (int k = 1; k <= added; ++k) {
            const double c = static_cast<double>(k) / (added + 1);
            windows.push_back({std::max(c - 0.06, 0.04), std::min(c + 0.06, 0.96)});
        }
    } else {
        // Without a duration there are at least one and at most four windows, whatever frameCount
        // asks for.
        const int n = std::min(4, std::max(1, frameCount));
        for (int i = 0; i < n; ++i) windows.push_back(tuning.zeroDurationWindows[static_cast<std::size_t>(i)]);
    }
    return windows;
}

// Takes both ends, the middle and the two quarter points: {0.06, 0.18} over 100 s gives 6, 9, 12,
// 15 and 18 s. The times rise, so a candidate's index also tells its time order, which
// WindowChoice uses for ties.
std::array<double, 5> candidateSeconds(const TimelineWindow& window, double duration) {
    const double mid = (window.start + window.end) / 2;
    const std::array<double, 5> fractions{window.start, (window.start + mid) / 2, mid, (mid + window.end) / 2, window.end};
    std::array<double, 5> seconds{};
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        // The clamp also holds back windows that reach further, such as one ending at 0.99, which
        // stops at 0.96.
        const double t = std::clamp(fractions[i], 0.04, 0.96) * duration;
        // The outer max has the last word: with a duration of 0 the inner min gives -0.1 and every
        // candidate lands on 0.1 s.
        seconds[i] = std::max(std::min(t, duration - 0.1), 0.1);
    }
    return seconds;
}

// Adds up how far a frame falls short of each target; 0 means it misses none and lower is better.
// A luma of 0.05, for example, adds 20 * 0.05 = 1.
double relaxedPenalty(const RankedFrame& frame, const ProfileTuning& tuning) {
    // A missing signal falls back to the centre measure here, whereas rank() counts it as 0.
    const double presence = frame.presence.value_or(frame.center);
    double penalty = 0;
    if (frame.luma < 0.1) penalty += 20 * (0.1 - frame.luma);
    penalty += tuning.relaxedPresenceWeight * std::max(0.0, tuning.relaxedPresenceTarget - presence);
    if (frame.texture < 0.02) penalty += 20 * (0.02 - frame.texture);
    penalty += tuning.relaxedShortfallWeight * std::max(0.0, tuning.relaxedScoreFloor - frame.score);
    penalty += tuning.lowPersonWeight * std::max(0.0, tuning.lowPersonTarget - presence);
    return penalty;
}

// The time is the requested one, not that of the picture actually grabbed, which may differ within
// the tolerance. The score is the sum of the position term, scoreFrame() and the presence term.
RankedFrame rank(const MediaTime& time, Frame image, double duration, double targetTime, const ProfileTuning& tuning) {
    RankedFrame frame{time, std::move(image), 0, 0.5, 0, 0, 0, std::nullopt};
    // Each measure and the person signal are taken once, for the record and the score alike.
    const PictureMeasures measures = measurePicture(frame.image);
    const HumanSignal signal = humanSignal(frame.image);
    // A missing luma becomes a neutral 0.5 that passes the strict limits, but a missing texture or
    // centre becomes 0 and fails them, so an unmeasured picture can only be a relaxed choice.
    frame.luma = measures.luma.value_or(0.5);
    frame.edge = measures.edge.value_or(0);
    frame.texture = measures.texture.value_or(0);
    frame.center = measures.center.value_or(0);
    frame.presence = signal.score;
    const double presence = frame.presence.value_or(0);
    const double seconds = time.seconds();
    const double base = scoreFrame(measures, signal, seconds, duration, targetTime, tuning.weights);
    // With the thumb values a presence of 0.3 gives 54 * (0.3 - 0.1) = 10.8, the cap of 30 is met
    // near 0.66, and anything under 0.1 gives -10.
    const double presenceTerm = presence > 0 && presence >= tuning.presenceThreshold
                                    ? std::min(tuning.presenceSlope * (presence - tuning.presenceThreshold), tuning.presenceCap)
                                    : tuning.presenceMiss;
    // The lower bound of 0.1 keeps the division defined for a duration of 0.
    const double p = seconds / std::max(0.1, duration);
    const double positionTerm = 1 - tuning.positionSlope * std::abs(p - tuning.positionCentre);
    frame.score = positionTerm + base + presenceTerm;
    return frame;
}

bool passesStrictFilter(const RankedFrame& c, const ProfileTuning& tuning) {
    return c.luma >= 0.12 && c.luma <= 0.96 && c.texture >= 0.035 && c.center >= 0.06 && c.score >= tuning.strictFloor;
}

// The best frame of one window, found as its candidates come in (in any order): the strict
// candidate with the highest score, else the candidate with the lowest relaxed penalty (ties to
// the higher score); remaining ties go to the earlier candidate time, as a stable sort of the
// candidates in time order would.
class WindowChoice {
public:
    // Must be called with the caller's lock held, as the class has none. Frames arrive in any
    // order, so ties are settled by the candidate index and not by arrival: with equal scores
    // candidate 1 replaces candidate 3 and is never replaced by it.
    void offer(std::size_t candidate, RankedFrame frame, const ProfileTuning& tuning) {
        ++offered_;
        if (passesStrictFilter(frame, tuning)) {
            if (!strict_ || frame.score > strict_->frame.score ||
                (frame.score == strict_->frame.score && candidate < strict_->candidate)) {
                strict_ = Entry{candidate, std::move(frame), 0};
            }
            return;
        }
        if (strict_) return;  // a strict candidate always wins over relaxed ones
        const double penalty = relaxedPenalty(frame, tuning);
        if (!relaxed_ || penalty < relaxed_->penalty ||
            (penalty == relaxed_->penalty &&
             (frame.score > relaxed_->frame.score ||
              (frame.score == relaxed_->frame.score && candidate < relaxed_->candidate)))) {
            relaxed_ = Entry{candidate, std::move(frame), penalty};
        }
    }
    // Every candidate offered or failed.
    void skip() { ++offered_; }
    bool complete(std::size_t candidates) const { return offered_ == candidates; }
    // The chosen picture; none when no candidate could be grabbed.
    std::optional<Frame> best() const {
        if (strict_) return strict_->frame.image;
        if (relaxed_) return relaxed_->frame.image;
        return std::nullopt;
    }
    // Frees the pictures once the choice is taken.
    std::optional<Frame> take() {
        // The choice has to be fetched before the resets, which empty both entries; a second
        // take() therefore gives none.
        std::optional<Frame> chosen = best();
        strict_.reset();
        relaxed_.reset();
        return chosen;
    }

private:
    struct Entry {
        std::size_t candidate;
        RankedFrame frame;
        // Compared between relaxed entries only; strict entries carry 0.
        double penalty;
    };
    std::optional<Entry> strict_;
    std::optional<Entry> relaxed_;
    // Counts failed grabs too and is not reset by take(), so complete() stays true afterwards.
    std::size_t offered_ = 0;
};

// Every window's five candidates are grabbed in one batch (each the frame nearest its time within
// the profile's tolerance) and scored as they arrive, on several threads; each window keeps only
// its best so far. Progress follows the windows in order, as each one and those before it are done.
std::vector<Frame> sampleFrames(const MediaAsset& asset, double duration, int frameCount, const Progress& progress) {
    const ProfileTuning tuning = tuningFor(thumbSelectionProfile());
    const ImageGenerator generator = makeImageGenerator(asset, QSize(1280, 1280), tuning.tolerance);
    const std::vector<TimelineWindow> windows = windowsFor(tuning, duration, frameCount);
    if (windows.empty()) return {};

    // Must equal the number of times candidateSeconds() returns, because the callback finds window
    // and candidate from the flat index alone.
    constexpr std::size_t perWindow = 5;
    std::vector<MediaTime> times;
    for (const TimelineWindow& window : windows) {
        for (double t : candidateSeconds(window, duration)) times.push_back(MediaTime::fromSeconds(t, 600));
    }

    std::mutex mutex;
    // Sized in full before the grab starts, so no element moves while callbacks use it.
    std::vector<WindowChoice> choices(windows.size());
    std::vector<std::optional<Frame>> chosen(windows.size());
    std::size_t reported = 0;  // windows before this one are chosen and reported
    // The callback works on locals of this function by reference, so it relies on frames() not
    // returning before the last callback has ended.
    frames(times, generator, [&](std::size_t index, std::optional<Frame> image) {
        // Index 7, for example, is candidate 2 of window 1.
        const std::size_t w = index / perWindow;
        std::optional<RankedFrame> ranked;
        if (image) {
            const TimelineWindow& window = windows[w];
            const double mid = (window.start + window.end) / 2;
            ranked = rank(times[index], std::move(*image), duration, mid * duration, tuning);
        }
        // Taken only after rank(), so pictures are measured in parallel and just the bookkeeping
        // is serial. Progress is also sent under this lock, which keeps its values in rising
        // order.
        std::lock_guard lock(mutex);
        if (ranked) choices[w].offer(index % perWindow, std::move(*ranked), tuning);
        else choices[w].skip();
        // One callback may settle several windows: if window 1 was complete before window 0, the
        // last candidate of window 0 reports both.
        for (; reported < windows.size() && choices[reported].complete(perWindow); ++reported) {
            chosen[reported] = choices[reported].take();
            // A window without any frame ends the export (below); nothing more is reported.
            if (!chosen[reported]) break;
            // Four windows give 0.2125, 0.425, 0.6375 and 0.85; the rest is left for composing and
            // writing.
            if (progress) progress(static_cast<double>(reported + 1) / static_cast<double>(windows.size()) * 0.85);
        }
    });

    std::vector<Frame> images;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        if (!chosen[w] && choices[w].complete(perWindow)) chosen[w] = choices[w].take();
        // Reached when every candidate of the window failed or some were never handed in; one such
        // window fails the whole sheet.
        if (!chosen[w]) {
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                       QStringLiteral("no frame could be read for the sheet"));
        }
        images.push_back(std::move(*chosen[w]));
    }
    return images;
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

}  // namespace

static QString writeSheet(const QString& input, const RunEvents& events) {
    const Progress& progress = events.progress;
    const MediaAsset asset(input);
    const MediaTime length = asset.duration();
    // A length that is not numeric counts as 0, which selects the zero-duration windows.
    const double duration = length.isNumeric() ? length.seconds() : 0;
    const QString output =
        EngineOutput::planned(input, QStringLiteral("jpg"), QStringLiteral("kivoVideo.thumb.exportSuffix"), events);
    // Throws for a file without a video track, so that error comes before the completeness check
    // and any grabbing.
    const QSizeF sourceSize = sourceRenderSize(asset);
    SourceCompleteness::checkWhole(input);
    const GridLayout grid = gridLayout(AppMode::thumb, sourceSize);
    const double quality = exportQuality(AppMode::thumb);

    // May hold fewer pictures than the grid asks for when the duration is 0, since at most four
    // windows exist then.
    const std::vector<Frame> images = sampleFrames(asset, duration, grid.frameCount, progress);

    const QImage sheet = composeCollage(images, grid.columns, grid.rows, clampedCanvasSize(sourceSize), FitMode::cover);
    writeJPEG(sheet, output, quality, input);
    if (progress) progress(1.0);
    return output;
}

QString exportSheet(const QString& input, const RunEvents& events) {
    return Log::reportingFailure(lcSheets(), events, input, [&] { return writeSheet(input, events); });
}

}  // namespace kivo::VideoThumbExporter
