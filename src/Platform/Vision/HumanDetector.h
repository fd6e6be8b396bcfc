#pragma once

// Boxes of people (head and upper body) in one picture, behind an interface.
//
// The built-in detector works on the picture scaled to at most 640 pixels on its longer side and
// joins two sources: OpenCV's HOG people detector (whole standing people, of whom the upper part
// is kept) and boxes grown from faces (the shared FaceDetector): a face gives the head and
// shoulders below it. Results are remembered for the last few pictures, since scoring asks about
// the same picture several times.

#include "Platform/Media/Frame.h"
#include "Platform/Vision/FaceDetector.h"

#include <QRectF>

#include <memory>
#include <vector>

namespace kivo {

struct HumanObservation {
    QRectF boundingBox;  // normalised to the picture, bottom-left origin
    float confidence = 0;
};

class HumanDetector {
public:
    virtual ~HumanDetector() = default;
    // People in an upright picture. Safe from several threads; deterministic. Never throws: a
    // detector that cannot run finds nobody.
    virtual std::vector<HumanObservation> detect(const Frame& picture) const = 0;

    static std::shared_ptr<const HumanDetector> shared();
    static void setSharedForTesting(std::shared_ptr<const HumanDetector> detector);
};

class HogHumanDetector : public HumanDetector {
public:
    static constexpr int kWorkingSize = 640;

    // `faces` may be null (then only the HOG detector runs).
    explicit HogHumanDetector(std::shared_ptr<const FaceDetector> faces);
    ~HogHumanDetector() override;

    std::vector<HumanObservation> detect(const Frame& picture) const override;

    // The head-and-shoulders box grown from a face box (both normalised, bottom-left origin),
    // clipped to the picture.
    static QRectF upperBodyFromFace(const QRectF& face, double pictureWidth, double pictureHeight);

private:
    std::vector<HumanObservation> detectUncached(const Frame& picture) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
