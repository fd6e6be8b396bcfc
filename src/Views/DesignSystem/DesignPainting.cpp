#include "Views/DesignSystem/DesignPainting.h"

#include <QFontMetricsF>
#include <QCache>
#include <QImage>
#include <QWidget>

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
    uchar* const bits = image.bits();  // detached once, here
    const qsizetype stride = image.bytesPerLine();
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w;
        const int inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto at = [&](int i) -> uchar& {
                return horizontal ? bits[o * stride + i] : bits[i * stride + o];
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

// The pictures below are kept in caches whose costs are KiB. A caller draws its own copy of a
// picture (a QImage shares its pixels, so the copy costs nothing): an insert may delete what it
// is handed (a picture costlier than the whole cache) or what the cache held, so no pointer into
// a cache is kept past one.
QImage keptPicture(const QCache<QString, QImage>& cache, const QString& key) {
    const QImage* kept = cache.object(key);
    return kept ? *kept : QImage();
}

// Keeps `picture` under `key` when it fits the cache at all; a larger one is drawn once and not
// kept (the cache would delete it at once).
void keep(QCache<QString, QImage>& cache, const QString& key, const QImage& picture) {
    const qsizetype cost = std::max<qsizetype>(1, picture.sizeInBytes() / 1024);
    if (cost > cache.maxCost()) return;
    cache.insert(key, new QImage(picture), cost);
}

// A filled and outlined shape drawn on a widget is kept as a picture and copied on later paints:
// the widget's own painting hands every antialiased fill of more than a few dozen lines to Qt's
// painting threads and waits for them, and a busy machine can delay them by tens of
// milliseconds. Kept are shapes of one colour (no gradient) drawn without rotation or scaling, at
// their place within a pixel, so the copy shows the same pixels as the shape drawn anew.
enum class Shape { rounded, capsule, circle };

void paintShape(QPainter& painter, Shape shape, const QRectF& rect, double radius, const QBrush& fill,
                const QColor& outline) {
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    switch (shape) {
    case Shape::rounded:
        fillAndOutline(painter, roundedRect(rect, radius), roundedRect(inner, radius - 0.5), fill, outline);
        return;
    case Shape::capsule: fillAndOutline(painter, capsule(rect), capsule(inner), fill, outline); return;
    case Shape::circle: {
        QPainterPath outer;
        outer.addEllipse(rect);
        QPainterPath innerPath;
        innerPath.addEllipse(inner);
        fillAndOutline(painter, outer, innerPath, fill, outline);
        return;
    }
    }
}

bool drawKeptShape(QPainter& painter, Shape shape, const QRectF& rect, double radius, const QBrush& fill,
                   const QColor& outline) {
    QPaintDevice* device = painter.device();
    if (!device || device->devType() != QInternal::Widget) return false;  // pictures keep their own
    if (fill.style() != Qt::SolidPattern && fill.style() != Qt::NoBrush) return false;
    if (painter.worldTransform().type() > QTransform::TxTranslate) return false;
    if (painter.compositionMode() != QPainter::CompositionMode_SourceOver) return false;
    const double dpr = device->devicePixelRatioF();
    const QSizeF devicePixels = rect.size() * dpr;
    if (rect.isEmpty() || devicePixels.width() * devicePixels.height() > 512.0 * 512.0) return false;
    // Whole pixels are copied; the shape is drawn into its picture at the same place within a
    // pixel (to 1/16), which is what a direct drawing would cover.
    const QPointF shift(painter.worldTransform().dx(), painter.worldTransform().dy());
    const QPointF topLeft = (rect.topLeft() + shift) * dpr;
    const QPointF whole(std::floor(topLeft.x()), std::floor(topLeft.y()));
    const QPointF phase(std::round((topLeft.x() - whole.x()) * 16) / 16, std::round((topLeft.y() - whole.y()) * 16) / 16);
    const QString key = QStringLiteral("%1:%2x%3:%4:%5:%6:%7:%8:%9")
                            .arg(int(shape))
                            .arg(rect.width())
                            .arg(rect.height())
                            .arg(radius)
                            .arg(fill.style() == Qt::NoBrush ? 0u : fill.color().rgba())
                            .arg(outline.rgba())
                            .arg(dpr)
                            .arg(phase.x())
                            .arg(phase.y());
    // Costs in KiB: about 24 MiB of shapes at most.
    static QCache<QString, QImage> cache(24 * 1024);
    QImage picture = keptPicture(cache, key);
    if (picture.isNull()) {
        const QSize pixels(int(std::ceil(phase.x() + devicePixels.width())) + 1,
                           int(std::ceil(phase.y() + devicePixels.height())) + 1);
        picture = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        picture.setDevicePixelRatio(dpr);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setRenderHints(painter.renderHints());
        paintShape(p, shape, QRectF(phase / dpr, rect.size()), radius, fill, outline);
        p.end();
        keep(cache, key, picture);
    }
    painter.drawImage(whole / dpr - shift, picture);
    return true;
}

}  // namespace

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QBrush& fill, const QColor& outline) {
    if (drawKeptShape(painter, Shape::rounded, rect, radius, fill, outline)) return;
    paintShape(painter, Shape::rounded, rect, radius, fill, outline);
}

void fillCapsule(QPainter& painter, const QRectF& rect, const QBrush& fill, const QColor& outline) {
    if (drawKeptShape(painter, Shape::capsule, rect, 0, fill, outline)) return;
    paintShape(painter, Shape::capsule, rect, 0, fill, outline);
}

void fillCircle(QPainter& painter, const QRectF& rect, const QBrush& fill, const QColor& outline) {
    if (drawKeptShape(painter, Shape::circle, rect, 0, fill, outline)) return;
    paintShape(painter, Shape::circle, rect, 0, fill, outline);
}

void drawShadow(QPainter& painter, const QPainterPath& path, const QColor& colour, double radius, QPointF offset) {
    if (colour.alpha() == 0 || path.isEmpty()) return;
    const double dpr = std::clamp(painter.device()->devicePixelRatioF(), 1.0, 4.0);
    // Blurred at half resolution (a blur hides the difference): a blur radius of r spreads about
    // r points; three box passes of r/2 come close to that gaussian.
    const double scale = std::min(dpr, 2.0) * 0.5;
    const int spread = int(std::ceil(radius)) + 2;
    const QRectF bounds = path.boundingRect().adjusted(-spread, -spread, spread, spread);
    // Kept in the colour at full strength and drawn at the colour's alpha, so a shadow whose
    // strength animates is blurred once.
    QColor solid = colour;
    solid.setAlpha(255);
    const QSize pixels(std::max(1, int(std::lround(bounds.width() * dpr))),
                       std::max(1, int(std::lround(bounds.height() * dpr))));
    const QString key = QStringLiteral("%1x%2:%3:%4:%5:%6")
                            .arg(bounds.width())
                            .arg(bounds.height())
                            .arg(path.elementCount())
                            .arg(radius)
                            .arg(solid.rgba())
                            .arg(dpr);
    // Costs in KiB: about 48 MiB of shadows at most. A larger shadow (a large surface on a
    // screen of 3 or 4 device pixels a point) is blurred at each drawing and not kept.
    static QCache<QString, QImage> cache(48 * 1024);
    QImage shadow = keptPicture(cache, key);
    if (shadow.isNull()) {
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
        QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
        tinted.fill(Qt::transparent);
        {
            QPainter p(&tinted);
            p.drawImage(0, 0, mask);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(tinted.rect(), solid);
        }
        // Brought to the painter's pixels once, the way the painter would stretch it.
        shadow = tinted.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        shadow.setDevicePixelRatio(dpr);
        keep(cache, key, shadow);
    }
    const QRectF target = bounds.translated(offset);
    painter.save();
    painter.setOpacity(painter.opacity() * colour.alphaF());
    const QTransform& transform = painter.worldTransform();
    if (transform.type() <= QTransform::TxTranslate) {
        // Placed on whole pixels: a copy, no resampling.
        const QPointF shift(transform.dx(), transform.dy());
        const QPointF device = (target.topLeft() + shift) * dpr;
        painter.drawImage(QPointF(std::round(device.x()), std::round(device.y())) / dpr - shift, shadow);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, shadow);
    }
    painter.restore();
}

void PaintLayer::draw(QPainter& painter, const QWidget& widget, const std::function<void(QPainter&)>& paint) {
    const double dpr = widget.devicePixelRatioF();
    const QSize pixels = (QSizeF(widget.size()) * dpr).toSize();
    if (!valid_ || pixmap_.size() != pixels || pixmap_.devicePixelRatio() != dpr) {
        if (pixmap_.size() != pixels) pixmap_ = QPixmap(pixels.expandedTo(QSize(1, 1)));
        pixmap_.setDevicePixelRatio(dpr);
        pixmap_.fill(Qt::transparent);
        QPainter layer(&pixmap_);
        layer.setRenderHints(painter.renderHints());
        paint(layer);
        valid_ = true;
    }
    painter.drawPixmap(QPointF(0, 0), pixmap_);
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
