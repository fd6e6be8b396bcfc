#pragma once

// How the face sheet rates one sampled frame: the faces the detector found are filtered by size,
// confidence and framing, measured from their boxes and landmarks, scored one by one, and the
// best face's score joins the frame's base score and frame-level bonuses into one frame score.

#include "Platform/Media/Frame.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Vision/FaceDetector.h"

#include <QRectF>
#include <QSize>

#include <optional>
#include <vector>

namespace kivo::FaceFindExporter {

// A candidate frame of the face sheet (plain frames have no faces and no face box).
struct RankedFrame {
    MediaTime time;
    Frame image;
    double score = 0;
    int faceCount = 0;
    std::optional<QRectF> primaryFaceRect;  // pixels of `image`, top-left origin
    double luma = 0.5;
    double edge = 0;
    double texture = 0;
    double center = 0;
};

// One face that passed the filter.
struct FaceDetectionResult {
    QRectF boundingBox;  // pixels, top-left origin
    float confidence = 0;
    double faceAreaRatio = 0;
    double edgeDistance = 0;
    double centerDistance = 0;
    double eyeOpenScore = 0;
    double landmarkClarity = 0;
    double faceCompleteness = 0;
    std::optional<float> yaw;
    std::optional<float> pitch;
    std::optional<float> roll;
};

// The whole-frame measures the face scores read (none where a measure yields nothing).
struct FrameMeasures {
    std::optional<double> luma;
    std::optional<double> edge;
    std::optional<double> texture;
    std::optional<double> center;
    std::optional<double> subject;
};

// The frame's measures, taken on the picture.
FrameMeasures measureFrame(const Frame& image);

// The faces of a detection that pass the filter, in detection order, with their measures.
std::vector<FaceDetectionResult> keptFaces(const FaceDetection& detection, QSize imageSize);

// 0...110.
double faceQualityScore(const FaceDetectionResult& face, const FrameMeasures& measures);

// The frame record for a detection, or none when no face qualifies. Pure: the picture is only
// carried into the record.
std::optional<RankedFrame> scoreDetection(const FaceDetection& detection, const Frame& image, const MediaTime& time,
                                          double baseScore, const FrameMeasures& measures);

// Detects faces on the picture (FaceDetector::shared()), measures it and scores it. Never
// throws: a detector that fails gives none.
std::optional<RankedFrame> faceDetectionScore(const Frame& image, const MediaTime& time, double baseScore);

}  // namespace kivo::FaceFindExporter
