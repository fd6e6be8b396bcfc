// test-label: ui
// The shared drawing helpers' kept pictures: a shadow is drawn the same whether its picture is
// kept, taken from where it was kept, or too large to be kept at all.

#include "Views/DesignSystem/DesignPainting.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace kivo;

namespace {

// A transparent picture of `points` at `dpr` device pixels a point.
QImage canvas(QSizeF points, double dpr) {
    QImage image((points * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
}

// The pixel of `image` that covers `point` (in points).
QRgb at(const QImage& image, QPointF point) {
    const double dpr = image.devicePixelRatio();
    return image.pixel(int(point.x() * dpr), int(point.y() * dpr));
}

int largestChannelDifference(QRgb a, QRgb b) {
    return std::max({std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// A card of 960 x 840 points with the surfaces' shadow (radius 22, 12 points down), in a colour
// at half strength, on a transparent picture at `dpr`.
struct CardShadow {
    static constexpr double radius = 22;
    static inline const QRectF card{40, 40, 960, 840};
    static inline const QPointF offset{0, 12};
    static inline const QColor colour{200, 40, 10, 128};
    static QImage draw(double dpr) {
        QImage image = canvas(QSizeF(1040, 940), dpr);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        DesignPainting::drawShadow(painter, DesignPainting::roundedRect(card, 22), colour, radius, offset);
        painter.end();
        return image;
    }
};

// A small shadow of its own, kept between drawings.
QImage smallShadow() {
    QImage image = canvas(QSizeF(120, 100), 2);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    DesignPainting::drawShadow(painter, DesignPainting::roundedRect(QRectF(30, 20, 60, 40), 10), QColor(0, 0, 0, 90),
                               10, QPointF(0, 5));
    painter.end();
    return image;
}

}  // namespace

// At 4 device pixels a point the card's shadow is a picture of 4032 x 3552 pixels (55,944 KiB),
// more than the 48 MiB the shadows' cache holds: it is drawn from the drawing's own picture, as
// the same shadow at 2 pixels a point (blurred the same, kept) is drawn.
TEST(DesignPaintingShadow, AShadowLargerThanItsCacheIsDrawnAsAKeptOneIs) {
    const QImage kept = smallShadow();
    const QImage large = CardShadow::draw(4);
    const QImage reference = CardShadow::draw(2);
    ASSERT_GT(qsizetype(4032) * 3552 * 4, qsizetype(48) * 1024 * 1024) << "the case is larger than the cache";

    // The shadow's colour at its strength under the card, fading across the card's edge, nothing
    // beyond its reach.
    const QPointF centre = CardShadow::card.center() + CardShadow::offset;
    const QRgb middle = at(large, centre);
    EXPECT_NEAR(qAlpha(middle), 128, 2);
    const QColor shown = QColor::fromRgba(qUnpremultiply(middle));
    EXPECT_NEAR(shown.red(), 200, 3);
    EXPECT_NEAR(shown.green(), 40, 3);
    EXPECT_NEAR(shown.blue(), 10, 3);
    const double left = CardShadow::card.left();
    const int inside = qAlpha(at(large, QPointF(left + 11, centre.y())));
    const int edge = qAlpha(at(large, QPointF(left, centre.y())));
    const int outside = qAlpha(at(large, QPointF(left - 11, centre.y())));
    EXPECT_GT(inside, edge);
    EXPECT_GT(edge, outside);
    EXPECT_NEAR(edge, 64, 16) << "half strength on the edge";
    EXPECT_EQ(qAlpha(at(large, QPointF(1035, 935))), 0) << "nothing drawn beyond the shadow's picture";
    EXPECT_EQ(qAlpha(at(large, QPointF(520, 5))), 0);

    // Point for point as the kept shadow at 2 pixels a point.
    int worst = 0;
    QPointF worstAt;
    for (double y = 0.5; y < 940; y += 7) {
        for (double x = 0.5; x < 1040; x += 7) {
            const int difference = largestChannelDifference(at(large, QPointF(x, y)), at(reference, QPointF(x, y)));
            if (difference > worst) {
                worst = difference;
                worstAt = QPointF(x, y);
            }
        }
    }
    EXPECT_LE(worst, 3) << "at " << worstAt.x() << ", " << worstAt.y();

    // Drawn again (not kept, blurred anew): the same pixels; and the shadows kept before are
    // still there to draw.
    EXPECT_EQ(CardShadow::draw(4), large);
    EXPECT_EQ(smallShadow(), kept);
}
