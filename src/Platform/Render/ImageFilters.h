#pragma once

// Small image filters over BGRA frames, computed on the CPU with OpenCV and without colour
// management: the filter values are taken on the stored 8-bit values as they are.
//
// - areaAverage: the mean of every channel over the whole picture, rendered to one 8-bit pixel
//   (rounded and clamped to 0...255, as a one-pixel 8-bit render would give it).
// - greyscale: colour controls with saturation 0 (each pixel's Rec. 709 luminance in all three
//   colour channels), in floating point.
// - convolve3x3: a 3x3 convolution with a bias, in floating point (signed response), edge pixels
//   repeated beyond the border so a flat picture gives a flat response.

#include "Platform/Media/Frame.h"

#include <opencv2/core.hpp>

#include <array>
#include <optional>

namespace kivo::ImageFilters {

struct Pixel8 {
    int r = 0;
    int g = 0;
    int b = 0;
    int a = 0;
};

// None for a null or empty picture. `picture` is CV_8UC4 (B, G, R, A) or CV_32FC4 in the same
// order with values on the 0...1 scale.
std::optional<Pixel8> areaAverage(const cv::Mat& picture);
inline std::optional<Pixel8> areaAverage(const Frame& frame) { return areaAverage(frame.mat()); }

// CV_32FC4 (B, G, R, A on 0...1): grey = 0.2125 R + 0.7154 G + 0.0721 B in B, G and R; alpha kept.
cv::Mat greyscale(const Frame& frame);

// Row-major weights; each colour channel convolved on its own, alpha kept.
cv::Mat convolve3x3(const cv::Mat& picture, const std::array<float, 9>& weights, float bias);

}  // namespace kivo::ImageFilters
