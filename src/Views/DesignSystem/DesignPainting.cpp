#include "Views/DesignSystem/DesignPainting.h"

#include <QFontMetricsF>
#include <QCache>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kivo::DesignPainting {

QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    const double r = std::min(radius, std::min(rect.width(), rect.height()) / 2.0);
    path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath capsule(const QRectF& rect) { return roundedRect(rect, std::min(rect.width(), rect.height()) / 2.0); }

namespace {

void fillAndOutline(QPainter& painter, const QPainterPath& fillPath, const QPainterPath& outlinePath,
                    const QBrush& fill, const QColor& outline) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(fillPath);
    if (outline.alpha() > 0) {
        QPen pen(outline, 1.0);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(outlinePath);
    }
    painter.restore();
}

// Three box blurs approximate a gaussian; works on an alpha-only image in place.
void boxBlurAlpha(QImage& image, int radius) {
    if (radius < 1) return;
    const int w = image.width();
    const int h = image.height();
    std::vector<int> line(std::max(w, h));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w;
        const int inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto at = [&](int i) -> uchar& {
                return horizontal ? image.scanLine(o)[i] : image.scanLine(i)[o];
            };
            for (int i = 0; i < inner; ++i) line[i] = at(i);
            int sum = 0;
            const int window = 2 * radius + 1;
            for (int i = -radius; i <= radius; ++i) sum += line[std::clamp(i, 0, inner - 1)];
            for (int i = 0; i < inner; ++i) {
                at(i) = uchar(sum / window);
                sum += line[std::min(i + radius + 1, inner - 1)] - line[std::max(i - radius, 0)];
            }
        }
    };
    for (int k = 0; k < 3; ++k) {
        pass(true);
        pass(false);
    }
}

}  // namespace

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QBrush& fill, const QColor& outline) {
    fillAndOutline(painter, roundedRect(rect, radius), roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5),
                   fill, outline);
}

void fillCapsule(QPainter& painter, const QRectF& rect, const QBrush& fill, const QColor& outline) {
    fillAndOutline(painter, capsule(rect), capsule(rect.adjusted(0.5, 0.5, -0.5, -0.5)), fill, outline);
}

void fillCircle(QPainter& painter, const QRectF& rect, const QBrush& fill, const QColor& outline) {
    QPainterPath outer;
    outer.addEllipse(rect);
    QPainterPath inner;
    inner.addEllipse(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    fillAndOutline(painter, outer, inner, fill, outline);
}

void drawShadow(QPainter& painter, const QPainterPath& path, const QColor& colour, double radius, QPointF offset) {
    if (colour.alpha() == 0 || path.isEmpty()) return;
    // Rendered at half resolution: a blur hides the difference. A blur radius of r spreads about r
    // points; three box passes of r/2 come close to that gaussian.
    const double scale = std::clamp(painter.device()->devicePixelRatioF(), 1.0, 2.0) * 0.5;
    const int spread = int(std::ceil(radius)) + 2;
    const QRectF bounds = path.boundingRect().adjusted(-spread, -spread, spread, spread);
    const QString key = QStringLiteral("%1x%2:%3:%4:%5:%6")
                            .arg(bounds.width())
                            .arg(bounds.height())
                            .arg(path.elementCount())
                            .arg(radius)
                            .arg(colour.rgba())
                            .arg(scale);
    static QCache<QString, QImage> cache(64);
    QImage* tinted = cache.object(key);
    if (!tinted) {
        QImage mask(std::max(1, int(bounds.width() * scale)), std::max(1, int(bounds.height() * scale)),
                    QImage::Format_Alpha8);
        mask.fill(0);
        {
            QPainter p(&mask);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(scale, scale);
            p.translate(-bounds.topLeft());
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawPath(path);
        }
        boxBlurAlpha(mask, std::max(1, int(radius * scale / 2.0)));
        tinted = new QImage(mask.size(), QImage::Format_ARGB32_Premultiplied);
        tinted->fill(Qt::transparent);
        {
            QPainter p(tinted);
            p.drawImage(0, 0, mask);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(tinted->rect(), colour);
        }
        cache.insert(key, tinted);
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(bounds.translated(offset), *tinted);
    painter.restore();
}

QFont font(double pixelSize, QFont::Weight weight, double letterSpacing) {
    QFont f;
    f.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    f.setWeight(weight);
    if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

double textWidth(const QFont& font, const QString& text) { return QFontMetricsF(font).horizontalAdvance(text); }

void drawElidedText(QPainter& painter, const QRectF& rect, const QString& text, Qt::Alignment alignment) {
    const QFontMetricsF metrics(painter.font());
    painter.drawText(rect, alignment | Qt::TextSingleLine, metrics.elidedText(text, Qt::ElideRight, rect.width()));
}

}  // namespace kivo::DesignPainting
