// Frame grabbing, the frame measures and the frame score of the contact sheets.

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"

#include "Platform/Foundation/BlockingQueue.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Render/ImageFilters.h"
#include "Platform/Vision/HumanDetector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kivo::VideoContactSheetExporterBase {

namespace {

// Luma of the pixel at byte offset o (B, G, R order); 0 past the end of the bytes.
double pixelLuma(const std::uint8_t* bytes, std::size_t length, std::size_t o) {
    // The red byte at o + 2 is the furthest one read, so checking it alone covers all three reads.
    // The weights add up to 1, so white gives 1.0.
    if (o + 2 >= length) return 0;
    return bytes[o + 2] / 255.0 * 0.2126 + bytes[o + 1] / 255.0 * 0.7152 + bytes[o] / 255.0 * 0.0722;
}

// A view that borrows the frame's bytes and owns nothing, so the frame must outlive it. Pixels are
// four bytes wide; the fourth byte is never read.
struct PixelReader {
    const std::uint8_t* bytes;
    std::size_t length;
    std::size_t stride;
    double at(int x, int y) const {
        // The casts come before the multiplication, so the offset of a large picture is computed
        // in size_t and not in int.
        return pixelLuma(bytes, length, static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4);
    }
};

PixelReader readerOf(const Frame& image) { return {image.data(), image.byteCount(), static_cast<std::size_t>(image.stride())}; }

// Mean neighbour difference over about 48 x 48 points of a rectangle.
double sampleTexture(const PixelReader& pixels, int W, int H, int minX, int minY, int maxX, int maxY) {
    // The step comes from the whole picture, not from the rectangle. At width 1920 it is 40, so
    // the middle half gets about 24 columns at the same spacing as the full picture, which keeps
    // centerSubjectness's two samples comparable.
    const int sx = std::max(1, W / 48), sy = std::max(1, H / 48);
    double sum = 0;
    int count = 0;
    // The last row and column are never starting points, so a sampled point has a real neighbour
    // on both sides. A picture one pixel wide or high therefore yields no points and a texture of
    // 0.
    for (int y = std::max(0, minY); y < std::min(H - 1, maxY); y += sy) {
        for (int x = std::max(0, minX); x < std::min(W - 1, maxX); x += sx) {
            const double f = pixels.at(x, y);
            const double i = pixels.at(std::min(W - 1, x + sx), y);
            const double j = pixels.at(x, std::min(H - 1, y + sy));
            sum += std::abs(f - i) + std::abs(f - j);
            ++count;
        }
    }
    if (count == 0) return 0;
    return std::max(0.0, std::min(1.0, 2.2 * sum / count));
}

// The columns of the person and score tuning tables.
enum class Column { off, balanced, humanFirst, strictHuman, showcase };

// Reads the settings in force on each call. With adult mode off the preset is not looked at.
Column currentColumn() {
    if (!adultModeEnabled()) return Column::off;
    switch (adultModePreset()) {
        case AdultModePreset::balanced: return Column::balanced;
        case AdultModePreset::humanFirst: return Column::humanFirst;
        case AdultModePreset::strictHuman: return Column::strictHuman;
        case AdultModePreset::showcase: return Column::showcase;
    }
    return Column::showcase;
}

// One row of person tuning. centreWeight and sizeWeight add up to 1 in each row, while
// centreFactor shrinks the centre part further, so the best possible value is below 1: 0.3 * 0.3 +
// 0.7 = 0.79 for balanced. referenceArea is the share of the picture at which the size part is
// full.
struct PersonTuning {
    double centreFactor, centreWeight, sizeWeight, referenceArea;
};

PersonTuning personTuning(Column column) {
    switch (column) {
        case Column::off:
        case Column::balanced: return {0.3, 0.3, 0.7, 0.07};
        case Column::humanFirst: return {0.58, 0.16, 0.84, 0.04};
        case Column::strictHuman: return {0.82, 0.08, 0.92, 0.024};
        case Column::showcase: return {0.7, 0.12, 0.88, 0.03};
    }
    return {0.3, 0.3, 0.7, 0.07};
}

// One row of score tuning. A centre value between centreFloor and centreThreshold neither gains
// nor loses. personThreshold serves both as the start of the gain and as the limit of the
// shortfall, so the person part has no such neutral band.
struct ScoreTuning {
    double centreThreshold, centreFloor, centreShortfallWeight, textureFloor, textureShortfallWeight, personThreshold,
        personGainWeight, personShortfallWeight, personMultiplier, texturePenaltyMultiplier, noPersonPenalty;
};

ScoreTuning scoreTuning(Column column) {
    switch (column) {
        // Off and balanced share their first nine values; they differ in the texture penalty
        // multiplier and the penalty for a frame without a person.
        case Column::off: return {0.1, 0.05, 180, 0.025, 300, 0.09, 44, 520, 0.82, 1.0, 0};
        case Column::balanced: return {0.1, 0.05, 180, 0.025, 300, 0.09, 44, 520, 0.82, 1.12, 1};
        case Column::humanFirst: return {0.15, 0.09, 420, 0.035, 620, 0.18, 88, 920, 1.05, 1.12, 7};
        case Column::strictHuman: return {0.2, 0.13, 620, 0.05, 980, 0.24, 122, 1260, 1.25, 1.35, 14};
        case Column::showcase: return {0.2, 0.13, 640, 0.045, 980, 0.18, 168, 1420, 1.56, 1.4, 14};
    }
    return scoreTuning(Column::off);
}

HumanSignal humanSignal(const Frame& image, Column column) {
    if (image.isNull()) return {};
    std::vector<HumanObservation> people;
    try {
        people = HumanDetector::shared()->detect(image);
    } catch (...) {
        // A detector failure reads the same as a frame without people, so one bad frame does not
        // end the scoring.
        return {};
    }
    const PersonTuning tuning = personTuning(column);
    const double W = image.width(), H = image.height();
    std::optional<double> best;
    for (const HumanObservation& person : people) {
        const QRectF& b = person.boundingBox;
        // The detector's box is in fractions with y growing upwards; this turns it into pixels
        // with y growing downwards. A box from 0.2 to 0.7 of the height gets its top edge at (1 -
        // 0.7) * H = 0.3 * H.
        const QRectF box(b.left() * W, (1 - b.bottom()) * H, b.width() * W, b.height() * H);
        const double areaRatio = box.width() * box.height() / std::max(W * H, 1.0);
        // People covering less than 1% of the picture are not counted. If all are that small, the
        // result is the same as for nobody.
        if (areaRatio < 0.01) continue;
        // Each axis runs from 0 at the middle to 1 at the edge, so a corner lies at the square
        // root of 2. Dividing by that below gives a centre score of 1 in the middle and 0 in a
        // corner.
        const double distance = std::hypot(2 * std::abs(box.center().x() / std::max(W, 1.0) - 0.5),
                                           2 * std::abs(box.center().y() / std::max(H, 1.0) - 0.5));
        const double centreScore = std::max(0.0, 1 - std::min(distance / std::sqrt(2.0), 1.0));
        // The square root makes the score follow the person's linear size. With a reference area
        // of 0.07, an area of 0.0175 gives sqrt(0.25) = 0.5; a centred person of that size then
        // scores 0.09 + 0.35 = 0.44 under balanced.
        const double sizeScore = std::min(1.0, std::sqrt(areaRatio / tuning.referenceArea));
        const double value = tuning.centreWeight * (centreScore * tuning.centreFactor) + tuning.sizeWeight * sizeScore;
        // The best single person counts, so a crowd earns nothing extra.
        best = best ? std::max(*best, value) : value;
    }
    if (!best) return {};
    return {best, true};
}

}  // namespace

// --- Frames -----------------------------------------------------------------------------------

ImageGenerator makeImageGenerator(const MediaAsset& asset, QSize maximumSize, double timeTolerance) {
    ImageGenerator generator(asset);
    generator.appliesPreferredTrackTransform = true;
    generator.maximumSize = maximumSize;
    generator.requestedTimeToleranceBefore = MediaTime::fromSeconds(timeTolerance, 600);
    generator.requestedTimeToleranceAfter = MediaTime::fromSeconds(timeTolerance, 600);
    return generator;
}

std::vector<MediaTime> timelineTimes(double duration, int count, double startFraction, double endFraction) {
    std::vector<MediaTime> times;
    if (count <= 0) return times;
    const double d = duration <= 0.1 ? 0.1 : duration;
    double s = d * startFraction;
    double e = d * endFraction;
    // The start is held at 0.12 s or later and the end never before it, so the step cannot be
    // negative. A duration of 100 with four times and the default fractions gives 5, 35, 65 and
    // 95.
    s = std::max(s, 0.12);
    e = std::max(e, s);
    // A single time is the middle of the duration whatever the fractions; this branch also keeps
    // count - 1 below from being a zero divisor.
    if (count == 1) {
        times.push_back(MediaTime::fromSeconds(d * 0.5, 600));
        return times;
    }
    const double step = (e - s) / (count - 1);
    for (int i = 0; i < count; ++i) {
        // The lower limit is applied last and wins when the duration is under 0.2 s. Such a short
        // clip gets 0.1 for each time, so the times can repeat.
        const double t = std::max(std::min(s + step * i, d - 0.1), 0.1);
        times.push_back(MediaTime::fromSeconds(t, 600));
    }
    return times;
}

std::optional<Frame> frame(const MediaTime& time, ImageGenerator& generator) {
    try {
        Frame picture = generator.copyImage(time);
        if (picture.isNull()) return std::nullopt;
        return picture;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

void frames(const std::vector<MediaTime>& times, const ImageGenerator& generator, const FrameDelivery& deliver) {
    if (times.empty()) return;
    // The grabs run on one side and the deliveries (the scoring) on the other, frame by frame, so
    // a decoder never waits for the scoring of the frames it found, nor the scoring for a slow
    // stretch of decoding.
    struct Item {
        std::size_t index;
        std::optional<Frame> frame;
    };
    const std::size_t width = Task::machineWidth();
    BlockingQueue<Item> queue(width);
    // Held until the function returns, and declared after the queue so that it is destroyed before
    // it.
    const auto wake = queue.closeOnCancel(Task::currentCancellation());
    Task::concurrentForEach(
        width + 1,
        [&](std::size_t worker) {
            // Worker 0 grabs; the other `width` workers deliver until pop gives nothing more.
            if (worker > 0) {
                try {
                    while (std::optional<Item> item = queue.pop()) deliver(item->index, std::move(item->frame));
                } catch (...) {
                    queue.abort();  // the grabs stop at their next frame
                    throw;
                }
                return;
            }
            // Tells a file that failed before its first frame from one that failed midway, which
            // the handler below treats differently.
            std::atomic<bool> handedOut{false};
            try {
                generator.copyImages(times, [&](std::size_t index, std::optional<Frame> picture, MediaTime) {
                    handedOut = true;
                    if (picture && picture->isNull()) picture.reset();
                    // A refused push means the queue has been shut, by a failed delivery or a
                    // cancellation. Throwing from the callback is what stops the grabbing.
                    if (!queue.push({index, std::move(picture)})) throw CancellationError();
                });
            } catch (const CancellationError&) {
                // The queue is closed before the error goes on, or the delivery workers would keep
                // waiting in pop.
                queue.close();
                throw;
            } catch (...) {
                // Some times have already been delivered, so reporting none for all of them would
                // break the once-per-time promise. The error goes to the caller instead.
                if (handedOut) {
                    queue.close();
                    throw;
                }
                // The file cannot be read: nothing can be grabbed at any time.
                for (std::size_t i = 0; i < times.size(); ++i) {
                    if (!queue.push({i, std::nullopt})) break;
                }
            }
            queue.close();
        },
        width + 1);
}

// --- Measures ---------------------------------------------------------------------------------

std::optional<double> averageLuma(const Frame& image) {
    // Luma is linear in the channels, so the luma of the mean colour equals the mean of the pixel
    // lumas, apart from rounding.
    const auto mean = ImageFilters::areaAverage(image);
    if (!mean) return std::nullopt;
    return mean->r / 255.0 * 0.2126 + mean->g / 255.0 * 0.7152 + mean->b / 255.0 * 0.0722;
}

std::optional<double> averageEdgeStrength(const Frame& image) {
    if (image.isNull()) return std::nullopt;
    // Grey, then the signed 3x3 outline kernel, averaged over the picture; the one-pixel 8-bit
    // render clamps a negative mean to 0. The grey picture's three colour channels are equal, so
    // the measure is taken on one channel: the same numbers as ImageFilters::greyscale,
    // convolve3x3 and areaAverage give, for a quarter of the work.
    const cv::Mat bgra = image.mat();
    cv::Mat grey(bgra.rows, bgra.cols, CV_32F);
    const float unit = static_cast<float>(1.0 / 255.0);
    for (int y = 0; y < bgra.rows; ++y) {
        const auto* in = bgra.ptr<cv::Vec4b>(y);
        auto* out = grey.ptr<float>(y);
        for (int x = 0; x < bgra.cols; ++x) {
            const float b = static_cast<float>(in[x][0]) * unit;
            const float g = static_cast<float>(in[x][1]) * unit;
            const float r = static_cast<float>(in[x][2]) * unit;
            // These weights differ slightly from pixelLuma's because they follow the greyscale
            // filter named above; the two sets are not interchangeable.
            out[x] = 0.2125f * r + 0.7154f * g + 0.0721f * b;
        }
    }
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << -1, -1, -1, -1, 8, -1, -1, -1, -1);
    cv::Mat response;
    // The kernel adds up to 0 and the border repeats the edge pixels, so a flat picture responds
    // with 0 right up to its rim.
    cv::filter2D(grey, response, CV_32F, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
    const double mean = cv::mean(response)[0];
    return std::clamp(static_cast<int>(std::lround(mean * 255.0)), 0, 255) / 255.0;
}

std::optional<double> textureDensity(const Frame& image) {
    if (image.isNull()) return std::nullopt;
    const int W = image.width(), H = image.height();
    const int sx = std::max(1, W / 96), sy = std::max(1, H / 96);
    // Holds for a picture one pixel high. One that is a single pixel wide passes here but yields
    // no points, and gets none at the count check.
    if (H - sy <= 0) return std::nullopt;
    const PixelReader pixels = readerOf(image);
    double sum = 0, peak = 0;
    int count = 0;
    for (int y = 0; y < H - sy; y += sy) {
        for (int x = 0; x < W - sx; x += sx) {
            const double o = pixels.at(x, y);
            const double r = pixels.at(std::min(x + sx, W - 1), y);
            const double b = pixels.at(x, std::min(y + sy, H - 1));
            const double g = pixels.at(std::min(x + sx, W - 1), std::min(y + sy, H - 1));
            const double A = std::abs(o - r), B = std::abs(o - b), C = std::abs(o - g);
            sum += A + B + C;
            peak += std::max({A, B, C});
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    // Peak is the largest of a point's three differences, sum is all three. Differences of 0.1,
    // 0.05 and 0.1 at every point give 1.4 * 0.1 + 1.8 * 0.25 = 0.59.
    return std::max(0.0, std::min(1.0, 1.4 * peak / count + 1.8 * sum / count));
}

std::optional<double> centerSubjectness(const Frame& image) {
    if (image.isNull()) return std::nullopt;
    const int W = image.width(), H = image.height();
    const PixelReader pixels = readerOf(image);
    const double c = sampleTexture(pixels, W, H, W / 4, H / 4, W / 4 + W / 2, H / 4 + H / 2);
    const double f = sampleTexture(pixels, W, H, 0, 0, W, H);
    // The whole picture adds something only where it is busier than its middle. A centre of 0.2 in
    // a picture of 0.4 gives 0.27 + 0.05 = 0.32.
    return std::max(0.0, std::min(1.0, 1.35 * c + 0.25 * std::max(0.0, f - c)));
}

HumanSignal humanSignal(const Frame& image) { return humanSignal(image, currentColumn()); }

std::optional<double> subjectPresence(const Frame& image) { return humanSignal(image).score; }

// None of these four depends on the settings, so a kept record stays valid when the preset
// changes; the human signal does not.
PictureMeasures measurePicture(const Frame& image) {
    return {averageLuma(image), averageEdgeStrength(image), textureDensity(image), centerSubjectness(image)};
}

double scoreFrame(const Frame& image, double time, double duration, std::optional<double> targetTime,
                  const ScoreWeights& w) {
    const PictureMeasures measures = measurePicture(image);
    return scoreFrame(measures, humanSignal(image, currentColumn()), time, duration, targetTime, w);
}

double scoreFrame(const PictureMeasures& measures, const HumanSignal& signal, double time, double duration,
                  std::optional<double> targetTime, const ScoreWeights& w) {
    const Column column = currentColumn();
    const bool adult = column != Column::off;
    const ScoreTuning k = scoreTuning(column);

    // A missing luma counts as ideal brightness, while the other missing measures count as 0 and
    // so incur their shortfalls.
    const double lum = measures.luma.value_or(w.brightnessCenter);
    const double edge = measures.edge.value_or(0);
    const double tex = measures.texture.value_or(0);
    const double cen = measures.center.value_or(0);
    // When nobody was counted, the centre measure stands in for the person score; the separate
    // noPerson penalty still applies in adult mode.
    const double hs = signal.score.value_or(cen);

    // Falls from 1 at the target without a lower limit. For a duration of 100 the scale is 18 s,
    // so 9 s away gives 0.5 and 36 s away gives -1.
    const double target = targetTime ? 1 - std::abs(time - *targetTime) / std::max(1.0, 0.18 * duration) : 1.0;
    // 1 in the middle of the video and 0.85 at either end, a mild preference.
    const double position = 1 - 0.3 * std::abs(time / std::max(0.1, duration) - 0.5);
    const double brightness = std::max(0.0, 1 - 2.6 * std::abs(lum - w.brightnessCenter));
    const double dark = lum < 0.22 ? 6 * (0.22 - lum) : 0;
    const double glare = lum > 0.95 ? 4 * (lum - 0.95) : 0;
    const double textureGain = std::max(0.0, (tex - 0.06) * (adult ? 54 : 48));
    const double textureShortfall = tex < k.textureFloor ? k.textureShortfallWeight * (k.textureFloor - tex) : 0;
    const double centreGain = std::max(0.0, (cen - k.centreThreshold) * (adult ? 36 : 27));
    const double centreShortfall = cen < k.centreFloor ? k.centreShortfallWeight * (k.centreFloor - cen) : 0;
    // Under showcase a person score of 0.28 gains 168 * 0.1 * 1.18 * 1.56, about 30.9, whereas one
    // of 0.08 loses 1420 * 0.1 = 142 through the shortfall.
    const double personGain =
        std::max(0.0, k.personGainWeight * (hs - k.personThreshold)) * (adult ? 1.18 : 1.0) * k.personMultiplier;
    const double personShortfall = hs < k.personThreshold ? k.personShortfallWeight * (k.personThreshold - hs) : 0;
    const double noPerson = adult && !signal.detected ? k.noPersonPenalty : 0;

    // The caller's weights scale gains only; the penalties are subtracted unweighted, so the
    // result has no fixed range and can fall far below 0.
    return target + position + w.edgeWeight * edge + w.brightnessWeight * brightness + w.textureWeight * textureGain +
           w.centerWeight * centreGain + w.subjectWeight * personGain - dark - glare -
           k.texturePenaltyMultiplier * textureShortfall - centreShortfall - personShortfall - noPerson;
}

}  // namespace kivo::VideoContactSheetExporterBase
