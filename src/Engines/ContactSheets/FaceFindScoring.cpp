/*
 * Turns one sampled picture and the detector's answer for it into a ranked frame.
 * faceDetectionScore runs the detector and, if it reports faces, measures the picture and passes
 * both to scoreDetection. That has keptFaces drop unsuitable faces and fill in the rest from their
 * boxes and landmarks, rates each with faceQualityScore, and adds frame-level bonuses and
 * penalties to the best rating. Nothing is kept between calls, and a frame whose faces are all
 * dropped yields none rather than a low score.
 */
#include "Engines/ContactSheets/FaceFindScoring.h"

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"

#include <algorithm>
#include <cmath>

namespace kivo::FaceFindExporter {

namespace {

namespace Base = VideoContactSheetExporterBase;

// std::clamp hands a NaN back unchanged, because its comparisons are all false, so NaN becomes 0
// here before it can spread through a sum.
double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// A measure that is nothing, negative or not a number counts as 0.
double positiveOrZero(std::optional<double> v) { return v && std::isfinite(*v) && *v > 0 ? *v : 0.0; }

// The normalised box has its origin at the bottom left with y pointing up, so its bottom() is the
// upper edge and the flip gives the pixel top. With H = 1000, a box at y 0.6 of height 0.3 has
// bottom() 0.9 and lands at pixel top 100, 300 high.
QRectF pixelBox(const QRectF& normalised, double W, double H) {
    return QRectF(normalised.left() * W, (1 - normalised.bottom()) * H, normalised.width() * W,
                  normalised.height() * H);
}

// Points of a region as fractions of the face box, scaled by the picture's width and height.
std::vector<QPointF> normalizedPoints(const FaceLandmarkRegion& region, double Wn, double Hn) {
    std::vector<QPointF> points;
    points.reserve(region.normalizedPoints.size());
    for (const QPointF& p : region.normalizedPoints) points.emplace_back(p.x() * Wn, p.y() * Hn);
    return points;
}

// A single point, or points on one horizontal or vertical line, give a box without area; the
// callers reject it.
std::optional<QRectF> boundingBox(const std::vector<QPointF>& points) {
    if (points.empty()) return std::nullopt;
    double minX = points[0].x(), maxX = minX, minY = points[0].y(), maxY = minY;
    for (const QPointF& p : points) {
        minX = std::min(minX, p.x()), maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y()), maxY = std::max(maxY, p.y());
    }
    return QRectF(minX, minY, maxX - minX, maxY - minY);
}

// Shoelace formula: the modulo joins the last point to the first, and the absolute value makes the
// winding direction irrelevant. A 4 x 2 rectangle sums to 16 and gives 8.
double polygonArea(const std::vector<QPointF>& points) {
    if (points.size() < 3) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const QPointF& a = points[i];
        const QPointF& b = points[(i + 1) % points.size()];
        sum += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(sum) / 2;
}

// The region score V, or none when the points' box has no width or height.
std::optional<double> regionScore(const FaceLandmarkRegion& region, double Wn, double Hn, double faceArea) {
    const std::vector<QPointF> points = normalizedPoints(region, Wn, Hn);
    const std::optional<QRectF> box = boundingBox(points);
    // The negated comparisons also reject a box whose size is NaN.
    if (!box || !(box->width() > 0) || !(box->height() > 0)) return std::nullopt;
    const double A = box->width() * box->height();
    // 70% comes from the box size against the face, 30% from how much of the box the outline
    // fills, which is full from about 18% (1 / 5.5). A box of half the face area, filled to 10%,
    // gives 0.35 + 0.55 * 0.3 = 0.515.
    return std::min(A / faceArea, 1.0) * 0.7 + std::min(polygonArea(points) / std::max(A, 1.0) * 5.5, 1.0) * 0.3;
}

// Openness is the share of its box that the eye outline fills, times 7.5: a 10% fill gives 0.75,
// and about 13% or more gives 1. None means the eye could not be measured, which the caller treats
// differently from a closed eye's 0.
std::optional<double> landmarkOpenRatio(const std::optional<FaceLandmarkRegion>& region, double Wn, double Hn) {
    if (!region || region->pointCount() < 4) return std::nullopt;
    const std::vector<QPointF> points = normalizedPoints(*region, Wn, Hn);
    const std::optional<QRectF> box = boundingBox(points);
    if (!box || box->width() == 0 || box->height() == 0) return std::nullopt;
    return clamp01(polygonArea(points) / std::max(box->width() * box->height(), 1.0) * 7.5);
}

void measureLandmarks(FaceDetectionResult& face, const FaceLandmarks& marks, double Wn, double Hn) {
    const double faceArea = std::max(face.boundingBox.width() * face.boundingBox.height(), 1.0);

    // Only measurable eyes enter the average, so one eye at 0.8 with the other missing gives 0.8,
    // not 0.4.
    double eyes = 0;
    int eyeCount = 0;
    for (const auto* eye : {&marks.leftEye, &marks.rightEye}) {
        if (const auto ratio = landmarkOpenRatio(*eye, Wn, Hn)) eyes += *ratio, ++eyeCount;
    }
    face.eyeOpenScore = eyeCount > 0 ? clamp01(eyes / eyeCount) : 0;

    double clarity = 0;
    int regions = 0;
    for (const auto* region : {&marks.leftEye, &marks.rightEye, &marks.nose, &marks.outerLips, &marks.faceContour}) {
        if (!*region || (*region)->pointCount() < 1) continue;
        // An absent region is left out of the average, but a present one without a usable box
        // counts as 0 and pulls it down.
        clarity += clamp01(regionScore(**region, Wn, Hn, faceArea).value_or(0));
        ++regions;
    }
    face.landmarkClarity = regions > 0 ? clamp01(clarity / regions) : 0;

    // The contour adds at most 0.18 and the four features at most 0.82, so completeness tops out
    // at 1.
    double contour = 0;
    if (marks.faceContour && marks.faceContour->pointCount() >= 3) {
        if (const auto v = regionScore(*marks.faceContour, Wn, Hn, faceArea)) {
            const double vc = std::min(*v, 1.0);
            if (vc >= 0) contour = std::min(0.18 * vc, 0.18);
        }
    }
    double weighted = 0, weights = 0;
    const std::pair<const std::optional<FaceLandmarkRegion>*, double> features[] = {
        {&marks.leftEye, 0.3}, {&marks.rightEye, 0.3}, {&marks.nose, 0.2}, {&marks.outerLips, 0.2}};
    for (const auto& [region, weight] : features) {
        // The weight is added before the presence check, so a missing feature costs its share.
        // With perfect eyes and nose but no lips, the features give 0.82 * 0.8 = 0.656.
        weights += weight;
        if (!*region || (*region)->pointCount() < 1) continue;
        const auto v = regionScore(**region, Wn, Hn, faceArea);
        weighted += weight * (v ? clamp01(1.15 * *v) : 0);
    }
    face.faceCompleteness = weights > 0 ? clamp01(contour + 0.82 * (weighted / weights)) : 0;
}

double poseScore(const FaceDetectionResult& face) {
    auto term = [](const std::optional<float>& angle, double limit) {
        // An angle the detector did not report counts as facing straight ahead. A yaw of 22.5 with
        // the other two missing gives (0.5 + 1 + 1) / 3 = 0.83.
        return angle ? 1 - std::min(std::abs(static_cast<double>(*angle)) / limit, 1.0) : 1.0;
    };
    return clamp01((term(face.yaw, 45) + term(face.pitch, 30) + term(face.roll, 20)) / 3);
}

double band(double v, double low, double lowMid, double mid, double lowValue, double lowMidValue, double midValue,
            double gainFrom, double gainRate, double gainCap, double zeroValue) {
    // Zero, negative and NaN values leave here, before the steps. For texture, nothing measured
    // costs 18, a faint 0.01 costs 32, and 0.16 earns (0.16 - 0.06) * 120 = 12.
    if (!(v > 0)) return zeroValue;
    if (v < low) return lowValue;
    if (v < lowMid) return lowMidValue;
    if (v < mid) return midValue;
    return std::min((v - gainFrom) * gainRate, gainCap);
}

}  // namespace

// The values are matched to the fields of FrameMeasures by position, so both orders must change
// together.
FrameMeasures measureFrame(const Frame& image) {
    return {Base::averageLuma(image), Base::averageEdgeStrength(image), Base::textureDensity(image),
            Base::centerSubjectness(image), Base::subjectPresence(image)};
}

std::vector<FaceDetectionResult> keptFaces(const FaceDetection& detection, QSize imageSize) {
    const double W = imageSize.width(), H = imageSize.height();
    // The floor of 1 keeps an empty picture from causing a division by zero.
    const double Wn = std::max(W, 1.0), Hn = std::max(H, 1.0);
    std::vector<FaceDetectionResult> kept;
    for (const FaceObservation& observation : detection.faces) {
        FaceDetectionResult face;
        face.boundingBox = pixelBox(observation.boundingBox, W, H);
        const QRectF& b = face.boundingBox;
        const double w = b.width(), h = b.height();
        face.confidence = observation.confidence;
        face.faceAreaRatio = w * h / std::max(W * H, 1.0);
        const double margin = std::min({b.left(), b.top(), W - (b.left() + w), H - (b.top() + h)});
        // The smallest gap to a picture edge, full from a quarter of the shorter side: at 1920 x
        // 1080 a gap of 54 pixels gives 0.2, 270 or more gives 1, and a box reaching outside gives
        // 0.
        face.edgeDistance = clamp01(margin / (0.25 * std::max(std::min(W, H), 1.0)));
        // 0 in the middle of the picture and 1 in a corner; the middle of a side gives about 0.71.
        face.centerDistance = std::min(
            std::hypot(2 * std::abs(b.center().x() / Wn - 0.5), 2 * std::abs(b.center().y() / Hn - 0.5)) / std::sqrt(2.0),
            1.0);

        const double aspect = w / std::max(h, 1.0);
        // Each test is negated so that a NaN fails it. Width and area both have to pass: at 1920 x
        // 1080 the area limit is about 13,478 pixels, so a square face needs roughly 117 pixels a
        // side, not just 88.
        if (!(w >= 88) || !(face.faceAreaRatio >= 0.0065) || !(face.confidence >= 0.66f) ||
            !(face.centerDistance <= 0.78) || !(aspect >= 0.58) || !(aspect <= 1.65)) {
            continue;
        }
        face.yaw = observation.yaw;
        face.pitch = observation.pitch;
        face.roll = observation.roll;

        const QRectF grown = b.adjusted(-8, -8, 8, 8);
        // Landmarks are tied to a face by position: the first set whose box meets the face box,
        // grown by 8 pixels, is used and the search ends. With no match, or a match without
        // landmarks, the three landmark scores stay 0.
        for (const FaceLandmarksObservation& marks : detection.landmarks) {
            if (!pixelBox(marks.boundingBox, W, H).intersects(grown)) continue;
            if (marks.landmarks) measureLandmarks(face, *marks.landmarks, Wn, Hn);
            break;
        }
        kept.push_back(face);
    }
    return kept;
}

double faceQualityScore(const FaceDetectionResult& face, const FrameMeasures& measures) {
    // The weights add up to 1.10. The area term is full at 2% of the picture; a face covering 0.5%
    // gets half of it, 7 points.
    const double sum = 0.14 * std::min(std::sqrt(face.faceAreaRatio / 0.02), 1.0) +
                       0.14 * static_cast<double>(face.confidence) + 0.06 * face.edgeDistance +
                       0.10 * std::max(1 - face.centerDistance, 0.0) +
                       0.12 * std::min(positiveOrZero(measures.texture), 1.0) + 0.03 * poseScore(face) +
                       0.14 * std::min(positiveOrZero(measures.subject), 1.0) + 0.10 * face.eyeOpenScore +
                       0.11 * face.landmarkClarity + 0.16 * face.faceCompleteness;
    return 100 * sum;
}

std::optional<RankedFrame> scoreDetection(const FaceDetection& detection, const Frame& image, const MediaTime& time,
                                          double baseScore, const FrameMeasures& measures) {
    const QSize size = image.size();
    const std::vector<FaceDetectionResult> faces = keptFaces(detection, size);
    if (faces.empty()) return std::nullopt;

    std::size_t primary = 0;
    double best = faceQualityScore(faces[0], measures);
    double eyes = faces[0].eyeOpenScore, clarity = faces[0].landmarkClarity, complete = faces[0].faceCompleteness;
    for (std::size_t i = 1; i < faces.size(); ++i) {
        const double q = faceQualityScore(faces[i], measures);
        // The strict comparison leaves the earlier face as primary on a tie. The three maxima
        // below run over all kept faces and may come from different ones.
        if (q > best) best = q, primary = i;
        eyes = std::max(eyes, faces[i].eyeOpenScore);
        clarity = std::max(clarity, faces[i].landmarkClarity);
        complete = std::max(complete, faces[i].faceCompleteness);
    }
    const FaceDetectionResult& p = faces[primary];
    const double t = measures.texture.value_or(0), c = measures.center.value_or(0), s = measures.subject.value_or(0);
    const double Wn = std::max(size.width(), 1), Hn = std::max(size.height(), 1);

    double score = best + baseScore;
    // Each further face adds 3.25, and the cap of 16 is reached at six faces.
    score += std::min(3.25 * (static_cast<double>(faces.size()) - 1), 16.0);
    score += band(t, 0.04, 0.06, 0.06, -32, -18, -18, 0.06, 120, 20, -18);
    score += band(c, 0.08, 0.14, 0.14, -14, -6, -6, 0.14, 85, 10, -10);
    score += band(s, 0.12, 0.2, 0.2, -24, -12, -12, 0.2, 78, 20, -18);
    score += 18 * eyes + 18 * clarity + 24 * complete;
    score += 9 * std::max(1 - p.centerDistance, 0.0);
    // A face covering 1.2% of the picture earns 7, and the cap of 12 is met at about 3.5%.
    score += std::min(7 * std::sqrt(std::max(p.faceAreaRatio, 0.0) / 0.012), 12.0);
    score += std::min(5 * (p.boundingBox.width() / Wn + p.boundingBox.height() / Hn), 8.0);

    RankedFrame frame;
    frame.time = time;
    frame.image = image;
    frame.score = score;
    frame.faceCount = static_cast<int>(faces.size());
    frame.primaryFaceRect = p.boundingBox;
    frame.luma = measures.luma.value_or(0.5);
    frame.edge = measures.edge.value_or(0);
    frame.texture = t;
    frame.center = c;
    return frame;
}

std::optional<RankedFrame> faceDetectionScore(const Frame& image, const MediaTime& time, double baseScore) {
    try {
        const FaceDetection detection = FaceDetector::shared()->detect(image);
        // Leaving here spares the picture measures for frames without faces.
        if (detection.faces.empty()) return std::nullopt;
        return scoreDetection(detection, image, time, baseScore, measureFrame(image));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kivo::FaceFindExporter
