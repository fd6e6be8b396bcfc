/*
 * Finds faces in a picture with dlib and gives each one a box, a confidence, landmark regions and
 * a roll and yaw. The constructor loads the landmark model and throws when it is unusable, so
 * detect can rely on it. detect makes a grey copy, scans it with a HOG detector borrowed from a
 * pool, sorts the hits and fits 68 points to each. dlib's pixels count downwards from the top:
 * boxes and regions are flipped to a bottom-left origin on the way out, while the angles come from
 * the unflipped points. Entry i of faces and entry i of landmarks describe the same face.
 */
#include "Platform/Vision/FaceDetector.h"

#include "Platform/Foundation/Error.h"

#include <QFileInfo>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

namespace kivo {

namespace {

PlatformError detectorError(const QString& message) { return PlatformError(PlatformErrorCode::faceDetector, message); }

std::mutex sharedMutex;
std::shared_ptr<const FaceDetector> sharedDetector;

// A box in pixels (top-left origin) as a normalised bottom-left-origin box.
QRectF normalisedBox(const dlib::rectangle& r, int width, int height) {
    // A size of zero counts as 1, so the divisions stay finite. In a 100 by 200 picture, a hit at
    // left 10, top 20, 30 wide and 40 high gives x 0.1, y 1 - 60/200 = 0.7, width 0.3 and height
    // 0.2. The y is the box's lower edge.
    const double w = std::max(1, width), h = std::max(1, height);
    const double left = r.left(), top = r.top();
    const double boxWidth = r.width(), boxHeight = r.height();
    return QRectF(left / w, 1.0 - (top + boxHeight) / h, boxWidth / w, boxHeight / h);
}

// Points [first, last] of a 68-point shape as fractions of the face box, bottom-left origin.
FaceLandmarkRegion region(const dlib::full_object_detection& shape, unsigned first, unsigned last) {
    // This is the rectangle the shape was fitted in, the same one the face's bounding box is made
    // from. With left 100, top 50 and sides of 80, the point (120, 70) becomes (0.25, 0.75). A
    // fitted point may lie outside the box and then falls outside 0...1.
    const dlib::rectangle box = shape.get_rect();
    const double w = std::max<double>(1, static_cast<double>(box.width()));
    const double h = std::max<double>(1, static_cast<double>(box.height()));
    FaceLandmarkRegion result;
    for (unsigned i = first; i <= last && i < shape.num_parts(); ++i) {
        const dlib::point p = shape.part(i);
        result.normalizedPoints.emplace_back((static_cast<double>(p.x()) - static_cast<double>(box.left())) / w,
                                             1.0 - (static_cast<double>(p.y()) - static_cast<double>(box.top())) / h);
    }
    return result;
}

dlib::dpoint centre(const dlib::full_object_detection& shape, unsigned first, unsigned last) {
    dlib::dpoint sum(0, 0);
    // Both ends are included, so 36 to 41 averages six points. Unlike region, this does not check
    // the range against the shape: the caller must know that the points exist.
    for (unsigned i = first; i <= last; ++i) sum += dlib::dpoint(shape.part(i));
    return sum / static_cast<double>(last - first + 1);
}

}  // namespace

std::shared_ptr<const FaceDetector> FaceDetector::shared() {
    std::lock_guard lock(sharedMutex);
    // The model loads under the lock, so simultaneous first callers wait and share one detector.
    // If the constructor throws, the pointer stays null and the next call tries again.
    if (!sharedDetector) sharedDetector = std::make_shared<DlibFaceDetector>();
    return sharedDetector;
}

void FaceDetector::setSharedForTesting(std::shared_ptr<const FaceDetector> detector) {
    std::lock_guard lock(sharedMutex);
    // Callers that already hold the former detector keep it alive. Setting null makes the next
    // shared() build the dlib detector again.
    sharedDetector = std::move(detector);
}

struct DlibFaceDetector::Impl {
    // Serves as the source for copies and is not scanned with itself, so its state stays as first
    // made.
    dlib::frontal_face_detector prototype = dlib::get_frontal_face_detector();
    dlib::shape_predictor predictor;
    // The HOG scanner keeps per-call state: each concurrent caller borrows its own copy.
    mutable std::mutex poolMutex;
    // Starts empty and grows to the largest number of scans that ran at once; copies are kept for
    // reuse until the detector is destroyed.
    mutable std::vector<std::unique_ptr<dlib::frontal_face_detector>> pool;

    std::unique_ptr<dlib::frontal_face_detector> borrow() const {
        std::lock_guard lock(poolMutex);
        if (pool.empty()) return std::make_unique<dlib::frontal_face_detector>(prototype);
        auto detector = std::move(pool.back());
        pool.pop_back();
        return detector;
    }
    void giveBack(std::unique_ptr<dlib::frontal_face_detector> detector) const {
        std::lock_guard lock(poolMutex);
        pool.push_back(std::move(detector));
    }
};

QString DlibFaceDetector::defaultLandmarkModelPath() {
    return QStringLiteral("/usr/share/dlib/shape_predictor_68_face_landmarks.dat");
}

DlibFaceDetector::DlibFaceDetector(const QString& landmarkModelPath) : impl_(std::make_unique<Impl>()) {
    std::ifstream in(QFileInfo(landmarkModelPath).absoluteFilePath().toStdString(), std::ios::binary);
    if (!in) {
        throw detectorError(QStringLiteral("The face landmark model \u201c%1\u201d cannot be read.").arg(landmarkModelPath));
    }
    try {
        // dlib reports a bad or truncated file by throwing; the catch turns that into the same
        // error type as an unreadable file.
        dlib::deserialize(impl_->predictor, in);
    } catch (const std::exception& e) {
        throw detectorError(QStringLiteral("The face landmark model \u201c%1\u201d is damaged: %2")
                                .arg(landmarkModelPath, QString::fromLocal8Bit(e.what())));
    }
    // A model with another number of points can load without error, but the fixed point ranges in
    // detect hold for the 68-point layout.
    if (impl_->predictor.num_parts() != 68) {
        throw detectorError(QStringLiteral("The face landmark model \u201c%1\u201d is not a 68-point model.").arg(landmarkModelPath));
    }
}

DlibFaceDetector::~DlibFaceDetector() = default;

float DlibFaceDetector::confidenceForScore(double score) {
    // NaN and infinite scores give 0 before they reach the exponential. For finite ones, a score
    // of 0 gives about 0.14, 0.3 gives 0.5 and 0.6 gives about 0.86.
    if (!std::isfinite(score)) return 0;
    return static_cast<float>(1.0 / (1.0 + std::exp(-6.0 * (score - 0.3))));
}

FaceDetection DlibFaceDetector::detect(const Frame& picture) const {
    FaceDetection result;
    if (picture.isNull()) return result;
    cv::Mat grey;
    cv::cvtColor(picture.mat(), grey, cv::COLOR_BGRA2GRAY);
    // Wraps the pixels of grey without copying them, so grey has to live as long as image is used.
    const dlib::cv_image<unsigned char> image(grey);

    std::vector<dlib::rect_detection> detections;
    // The pool's lock is held for the borrowing and the return, not for the scan, so scans can run
    // side by side. If the scan throws, the borrowed copy is destroyed and a later caller makes a
    // new one.
    auto detector = impl_->borrow();
    (*detector)(image, detections, 0.0);
    impl_->giveBack(std::move(detector));
    // Strongest first, then by position, so the order never depends on anything but the picture.
    std::stable_sort(detections.begin(), detections.end(), [](const auto& a, const auto& b) {
        if (a.detection_confidence != b.detection_confidence) return a.detection_confidence > b.detection_confidence;
        if (a.rect.top() != b.rect.top()) return a.rect.top() < b.rect.top();
        return a.rect.left() < b.rect.left();
    });

    for (const dlib::rect_detection& detection : detections) {
        const dlib::full_object_detection shape = impl_->predictor(image, detection.rect);
        FaceObservation face;
        face.boundingBox = normalisedBox(detection.rect, picture.width(), picture.height());
        face.confidence = confidenceForScore(detection.detection_confidence);

        FaceLandmarksObservation marks;
        marks.boundingBox = face.boundingBox;
        // Makes the fixed indices below valid, including those in centre and part(30). Otherwise
        // landmarks, roll and yaw stay unset.
        if (shape.num_parts() == 68) {
            FaceLandmarks landmarks;
            landmarks.faceContour = region(shape, 0, 16);
            landmarks.nose = region(shape, 27, 35);
            landmarks.leftEye = region(shape, 36, 41);
            landmarks.rightEye = region(shape, 42, 47);
            landmarks.outerLips = region(shape, 48, 59);
            marks.landmarks = std::move(landmarks);

            // Roll from the eye line; yaw from the nose tip against the eyes' midpoint, measured
            // along the eye line in units of half the eye distance.
            const dlib::dpoint left = centre(shape, 36, 41), right = centre(shape, 42, 47);
            const dlib::dpoint eyeLine = right - left;
            const double eyeDistance = std::hypot(eyeLine.x(), eyeLine.y());
            // Coinciding eye centres give no direction and would divide by zero, so both angles
            // stay unset.
            if (eyeDistance > 0) {
                // Pixel y grows downwards, so roll is positive when the eye on the picture's right
                // is the lower one and 0 when the eyes are level.
                face.roll = static_cast<float>(std::atan2(eyeLine.y(), eyeLine.x()));
                const dlib::dpoint nose = dlib::dpoint(shape.part(30)) - (left + right) / 2.0;
                const double along = (nose.x() * eyeLine.x() + nose.y() * eyeLine.y()) / eyeDistance;
                // With eyes 60 pixels apart and the nose tip 15 pixels right of their midpoint,
                // the ratio is 15/30 = 0.5 and the yaw about 0.52 radians. The clamp matters for
                // strong profiles, where the ratio can pass 1 and asin would return NaN.
                face.yaw = static_cast<float>(std::asin(std::clamp(along / (eyeDistance / 2), -1.0, 1.0)));
            }
        }
        result.faces.push_back(face);
        result.landmarks.push_back(std::move(marks));
    }
    return result;
}

}  // namespace kivo
