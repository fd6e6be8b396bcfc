#pragma once

// Faces and their landmark regions in one picture, behind an interface so the detector (and the
// landmark model it loads) can be swapped.
//
// Coordinates follow one convention throughout: a face's bounding box is normalised to the
// picture (0...1 on both axes) with the origin at the bottom-left corner; landmark points are
// fractions of their face's box, also with the origin at the bottom-left.
//
// The built-in detector runs dlib's HOG frontal face detector for the boxes and the 68-point
// shape predictor (the model file of Debian's libdlib-data) for the landmarks. The model's
// training data carries non-commercial terms upstream: keep it replaceable through this interface.

#include "Platform/Media/Frame.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kivo {

struct FaceLandmarkRegion {
    std::vector<QPointF> normalizedPoints;
    int pointCount() const { return static_cast<int>(normalizedPoints.size()); }
};

struct FaceLandmarks {
    std::optional<FaceLandmarkRegion> leftEye;  // the eye on the picture's left
    std::optional<FaceLandmarkRegion> rightEye;
    std::optional<FaceLandmarkRegion> nose;
    std::optional<FaceLandmarkRegion> outerLips;
    std::optional<FaceLandmarkRegion> faceContour;
};

// One face from the rectangle detector.
struct FaceObservation {
    QRectF boundingBox;  // normalised, bottom-left origin
    float confidence = 0;  // 0...1
    // Head pose in radians, when the detector gives it.
    std::optional<float> yaw;
    std::optional<float> pitch;
    std::optional<float> roll;
};

// One face from the landmark detector, with its own box.
struct FaceLandmarksObservation {
    QRectF boundingBox;  // normalised, bottom-left origin
    std::optional<FaceLandmarks> landmarks;
};

struct FaceDetection {
    std::vector<FaceObservation> faces;
    std::vector<FaceLandmarksObservation> landmarks;
};

class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    // Faces in an upright picture. Safe to call from several threads at once on one detector;
    // the same picture always gives the same result. Throws kivo::Error when the detector cannot
    // run (for example its model file is missing).
    virtual FaceDetection detect(const Frame& picture) const = 0;

    // The detector the engines use: the dlib one, made on first use. Tests may replace it.
    static std::shared_ptr<const FaceDetector> shared();
    static void setSharedForTesting(std::shared_ptr<const FaceDetector> detector);
};

// The dlib-based detector.
class DlibFaceDetector : public FaceDetector {
public:
    // The 68-point landmark model shipped by libdlib-data.
    static QString defaultLandmarkModelPath();

    // Loads the landmark model (about 100 MB; a second or so). Throws kivo::Error when it cannot
    // be read.
    explicit DlibFaceDetector(const QString& landmarkModelPath = defaultLandmarkModelPath());
    ~DlibFaceDetector() override;

    FaceDetection detect(const Frame& picture) const override;

    // The 0...1 confidence given to a HOG detection score: a logistic curve centred on a score
    // of 0.3, so weak hits near the detector's threshold stay below 0.66 and clear frontal faces
    // (scores around 0.6 and above) pass it.
    static float confidenceForScore(double score);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
