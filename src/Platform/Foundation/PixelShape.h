#pragma once

#include <QSize>
#include <QSizeF>
#include <QStringView>

#include <optional>

namespace kivo {

// The shape of one stored pixel (width : height), the sample aspect ratio every player applies:
// a PAL DVD stores 720x576 and shows it 16:9 with 64:45 pixels, HDV stores 1440x1080 with 4:3
// pixels. A missing, zero or negative ratio is square.
struct PixelShape {
    int num = 1;
    int den = 1;

    PixelShape() = default;
    // Reduced; a ratio that is not positive on both sides becomes 1:1.
    PixelShape(long long numerator, long long denominator);

    bool isSquare() const { return num == den; }
    double ratio() const { return static_cast<double>(num) / den; }

    // "64:45" or "64/45" as ffprobe writes "sample_aspect_ratio"; "0:1", "N/A" or anything
    // unreadable is square.
    static PixelShape parse(QStringView text);

    // The size a player shows `stored` pixels at: the height kept, the width stretched or
    // narrowed by the ratio and rounded to an even count (at least 2). Square pixels give
    // `stored` unchanged, whatever its parity.
    QSize shown(QSize stored) const;
    QSizeF shown(QSizeF stored) const;

    friend bool operator==(const PixelShape&, const PixelShape&) = default;
};

}  // namespace kivo
