/*
 * Reduces a BGRA picture to its average colour, turns it grey or runs a 3x3 filter over it. The
 * three functions are independent and keep no state; 8-bit values are brought to the 0...1 scale,
 * and an empty picture gives an empty result instead of an error.
 */
#include "Platform/Render/ImageFilters.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kivo::ImageFilters {

namespace {

int toByte(double unit) { return std::clamp(static_cast<int>(std::lround(unit * 255.0)), 0, 255); }

}  // namespace

std::optional<Pixel8> areaAverage(const cv::Mat& picture) {
    if (picture.empty() || picture.channels() != 4) return std::nullopt;
    const cv::Scalar mean = cv::mean(picture);
    const double scale = picture.depth() == CV_8U ? 1.0 / 255.0 : 1.0;
    // OpenCV holds the mean as B, G, R, A, so indices 2 and 0 trade places here. An 8-bit mean of
    // 127.6 comes back as 128.
    return Pixel8{toByte(mean[2] * scale), toByte(mean[1] * scale), toByte(mean[0] * scale), toByte(mean[3] * scale)};
}

cv::Mat greyscale(const Frame& frame) {
    if (frame.isNull()) return {};
    cv::Mat unit;
    frame.mat().convertTo(unit, CV_32FC4, 1.0 / 255.0);
    for (int y = 0; y < unit.rows; ++y) {
        auto* row = unit.ptr<cv::Vec4f>(y);
        for (int x = 0; x < unit.cols; ++x) {
            const float grey = 0.2125f * row[x][2] + 0.7154f * row[x][1] + 0.0721f * row[x][0];
            row[x][0] = row[x][1] = row[x][2] = grey;
        }
    }
    return unit;
}

cv::Mat convolve3x3(const cv::Mat& picture, const std::array<float, 9>& weights, float bias) {
    if (picture.empty()) return {};
    cv::Mat source;
    picture.convertTo(source, CV_32FC4, picture.depth() == CV_8U ? 1.0 / 255.0 : 1.0);
    cv::Mat kernel(3, 3, CV_32F);
    for (int i = 0; i < 9; ++i) kernel.at<float>(i / 3, i % 3) = weights[static_cast<std::size_t>(i)];
    cv::Mat result;
    // The bias is added on the 0...1 scale and nothing is clamped, so negative responses survive.
    // Alpha passes through the filter too, which is why the source's alpha is written back
    // afterwards.
    cv::filter2D(source, result, CV_32F, kernel, cv::Point(-1, -1), bias, cv::BORDER_REPLICATE);
    // Alpha is not filtered.
    const int fromTo[] = {3, 3};
    cv::mixChannels(&source, 1, &result, 1, fromTo, 1);
    return result;
}

}  // namespace kivo::ImageFilters
