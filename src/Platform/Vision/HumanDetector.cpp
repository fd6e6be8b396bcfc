/*
 * Finds people from two sources, the upper part of OpenCV's HOG people hits and boxes grown from
 * faces, both run on the same reduced picture. detect answers from a small cache when it can and
 * otherwise calls detectUncached. The two sources are appended one after the other without
 * merging, so a person found by both appears twice. A face detector that cannot be made or run is
 * left out, and the outline search still works.
 */
#include "Platform/Vision/HumanDetector.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

namespace kivo {

namespace {

std::mutex sharedMutex;
std::shared_ptr<const HumanDetector> sharedDetector;

// Limits memory as well as entries, since each remembered picture keeps its pixels alive.
constexpr std::size_t kRemembered = 12;

}  // namespace

std::shared_ptr<const HumanDetector> HumanDetector::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedDetector) {
        std::shared_ptr<const FaceDetector> faces;
        try {
            // Takes the face detector's mutex while this one is held. Code running under that
            // other mutex must not call back into this function, or the two could deadlock.
            faces = FaceDetector::shared();
        } catch (...) {
            // Without the landmark model people are still found by their outline.
        }
        // The outcome is kept: a detector made without faces stays in use until it is replaced
        // through setSharedForTesting.
        sharedDetector = std::make_shared<HogHumanDetector>(std::move(faces));
    }
    return sharedDetector;
}

void HumanDetector::setSharedForTesting(std::shared_ptr<const HumanDetector> detector) {
    std::lock_guard lock(sharedMutex);
    sharedDetector = std::move(detector);
}

struct HogHumanDetector::Impl {
    std::shared_ptr<const FaceDetector> faces;
    cv::HOGDescriptor prototype;

    // Pictures seen lately (the Frame keeps its bytes alive, so its address stays unique).
    struct Remembered {
        Frame picture;
        std::vector<HumanObservation> result;
    };
    mutable std::mutex cacheMutex;
    // Oldest entry at the front; a hit does not move its entry.
    mutable std::deque<Remembered> cache;
};

HogHumanDetector::HogHumanDetector(std::shared_ptr<const FaceDetector> faces) : impl_(std::make_unique<Impl>()) {
    impl_->faces = std::move(faces);
    impl_->prototype.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
}

HogHumanDetector::~HogHumanDetector() = default;

QRectF HogHumanDetector::upperBodyFromFace(const QRectF& face, double pictureWidth, double pictureHeight) {
    // In top-left pixel terms: one face width to each side, from half a face above the face to
    // two faces below it.
    const double w = face.width() * pictureWidth, h = face.height() * pictureHeight;
    // With a bottom-left origin, QRectF's bottom() is the face's upper edge. In a 400 by 400
    // picture, a face at (0.4, 0.5) with sides of 0.2 is 80 pixels wide, starting 120 from the
    // top. Its body box starts at left 80, top 80 and measures 240 by 280, which is returned as
    // (0.2, 0.1, 0.6, 0.7).
    const double left = face.left() * pictureWidth - w;
    const double top = (1.0 - face.bottom()) * pictureHeight - 0.5 * h;
    QRectF box(left, top, 3 * w, 3.5 * h);
    box = box.intersected(QRectF(0, 0, pictureWidth, pictureHeight));
    // Also covers a picture without area, so the divisions below cannot meet a zero.
    if (box.isEmpty()) return {};
    return QRectF(box.left() / pictureWidth, 1.0 - box.bottom() / pictureHeight, box.width() / pictureWidth,
                  box.height() / pictureHeight);
}

std::vector<HumanObservation> HogHumanDetector::detect(const Frame& picture) const {
    if (picture.isNull()) return {};
    {
        std::lock_guard lock(impl_->cacheMutex);
        for (const auto& entry : impl_->cache) {
            // Compares the memory, not the pixels: an equal picture in another buffer is a miss,
            // and a frame redrawn in place would still get its earlier answer.
            if (entry.picture.data() == picture.data() && entry.picture.size() == picture.size() &&
                entry.picture.stride() == picture.stride()) {
                return entry.result;
            }
        }
    }
    // Runs without the lock so that other pictures need not wait. Two threads may score the same
    // picture at once, which costs time and a second cache entry but gives the same result.
    std::vector<HumanObservation> result = detectUncached(picture);
    std::lock_guard lock(impl_->cacheMutex);
    impl_->cache.push_back({picture, result});
    while (impl_->cache.size() > kRemembered) impl_->cache.pop_front();
    return result;
}

std::vector<HumanObservation> HogHumanDetector::detectUncached(const Frame& picture) const {
    std::vector<HumanObservation> result;
    // Never enlarges: 1920 by 1080 becomes 640 by 360, and a picture within 640 keeps its size.
    // For a very thin one, such as 4000 by 3, the short side would round to 0 and is held at 1.
    const double scale = std::min(1.0, static_cast<double>(kWorkingSize) / std::max(picture.width(), picture.height()));
    const int width = std::max(1, static_cast<int>(std::lround(picture.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(picture.height() * scale)));
    Frame small(width, height);
    // A header over the pixels of small. Its size and type already fit, so cv::resize writes into
    // small instead of allocating; the face search below depends on that.
    cv::Mat target = small.mat();
    cv::resize(picture.mat(), target, target.size(), 0, 0, cv::INTER_AREA);

    // Whole people: the upper 60 % of each box is the head and upper body.
    const cv::HOGDescriptor& prototype = impl_->prototype;
    // The detection window must fit in the picture; a smaller one goes straight to the face
    // search.
    if (width >= prototype.winSize.width && height >= prototype.winSize.height) {
        cv::Mat grey;
        cv::cvtColor(target, grey, cv::COLOR_BGRA2GRAY);
        cv::HOGDescriptor hog = prototype;
        std::vector<cv::Rect> found;
        std::vector<double> weights;
        hog.detectMultiScale(grey, found, weights, 0.0, cv::Size(8, 8), cv::Size(8, 8), 1.08, 2.0);
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Hits can overhang the edges, so they are clipped first and the 60 % is taken of what
            // remains.
            const cv::Rect r = found[i] & cv::Rect(0, 0, width, height);
            if (r.empty()) continue;
            const double upper = r.height * 0.6;
            // The confidence is 0.5 + weight / 2, clamped: weight 0 gives 0.5, weight 1 or more
            // gives 1, and a missing weight gives 0.75.
            const double weight = i < weights.size() ? weights[i] : 0.5;
            result.push_back({QRectF(static_cast<double>(r.x) / width, 1.0 - (r.y + upper) / height,
                                     static_cast<double>(r.width) / width, upper / height),
                              static_cast<float>(std::clamp(0.5 + weight / 2, 0.0, 1.0))});
        }
    }

    // People seen close up: their faces.
    if (impl_->faces) {
        try {
            for (const FaceObservation& face : impl_->faces->detect(small).faces) {
                const QRectF body = upperBodyFromFace(face.boundingBox, width, height);
                if (!body.isEmpty()) result.push_back({body, face.confidence});
            }
        } catch (...) {
            // A face detector that cannot run adds nobody.
        }
    }
    return result;
}

}  // namespace kivo
