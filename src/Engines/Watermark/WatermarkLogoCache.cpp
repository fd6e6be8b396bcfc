#include "Engines/Watermark/WatermarkLogoCache.h"

#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Render/LogoImage.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

#include <cmath>

#include <sys/stat.h>

namespace kivo::WatermarkLogoCache {

namespace {

const QString filePrefix = QStringLiteral("kivo-watermark-cache-");
const QString builtInKey = QStringLiteral("kivo-logo");
// The PNG text entry that records which logo file a cached picture was made from.
const QString sourceTextKey = QStringLiteral("kivo-logo-source");

QString rounded(double value) { return QString::number(static_cast<qint64>(std::llround(value))); }

// What identifies the logo file as it is now: its size, modification and change times, device
// and inode. A logo replaced by an older file (mv, cp -p, unzip) differs in at least one of them.
QString sourceFacts(const std::optional<QString>& logoPath) {
    if (!logoPath) return builtInKey;
    struct stat facts {};
    if (::stat(QFile::encodeName(*logoPath).constData(), &facts) != 0) return {};
    return QStringLiteral("size=%1 mtime=%2.%3 ctime=%4.%5 dev=%6 ino=%7")
        .arg(static_cast<qint64>(facts.st_size))
        .arg(static_cast<qint64>(facts.st_mtim.tv_sec))
        .arg(static_cast<qint64>(facts.st_mtim.tv_nsec))
        .arg(static_cast<qint64>(facts.st_ctim.tv_sec))
        .arg(static_cast<qint64>(facts.st_ctim.tv_nsec))
        .arg(static_cast<quint64>(facts.st_dev))
        .arg(static_cast<quint64>(facts.st_ino));
}

// The cached picture made from exactly this logo file, if there is one.
bool isFresh(const QString& cached, const QString& facts) {
    if (facts.isEmpty() || !FileOps::isRegularFile(cached)) return false;
    QImageReader reader(cached);
    return reader.canRead() && reader.text(sourceTextKey) == facts;
}

}  // namespace

QString cacheFolder() { return FileOps::writableCacheFolder(QStringLiteral("watermark-logos")); }

QString cacheFileName(const std::optional<QString>& logoPath, const WatermarkSourceInfo& sourceInfo,
                      const WatermarkSettings& settings) {
    const WatermarkAppearance& appearance = settings.appearance;
    // Paths are told apart by a digest: "/a_b.png" and "/a/b.png" never share an entry.
    const QString logoKey =
        logoPath ? QString::fromLatin1(QCryptographicHash::hash(logoPath->toUtf8(), QCryptographicHash::Sha256).toHex())
                 : builtInKey;
    QStringList parts{logoKey, rounded(sourceInfo.size.width()), rounded(sourceInfo.size.height()),
                      rounded(appearance.scalePercent),
                      appearance.smartSizingEnabled ? QStringLiteral("smart") : QStringLiteral("manual")};
    // Pixels that are not square get a logo of their own shape.
    if (!sourceInfo.pixelAspect.isSquare()) {
        parts << QStringLiteral("sar%1-%2").arg(sourceInfo.pixelAspect.num).arg(sourceInfo.pixelAspect.den);
    }
    const QString key = parts.join(QLatin1Char('_'));
    return filePrefix + key + QStringLiteral(".png");
}

QImage builtInLogo() {
    QImage image(512, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(8, 8, 496, 240), 48, 48);
    painter.fillPath(frame, QColor(255, 255, 255, 210));
    QPainterPath play;
    play.moveTo(196, 64);
    play.lineTo(340, 128);
    play.lineTo(196, 192);
    play.closeSubpath();
    painter.fillPath(play, QColor(32, 48, 96, 230));
    painter.end();
    return image;
}

QString cachedWatermarkLogoURL(const std::optional<QString>& logoPath, const WatermarkSourceInfo& sourceInfo,
                               const WatermarkSettings& settings) {
    const QString target = QDir(cacheFolder()).filePath(cacheFileName(logoPath, sourceInfo, settings));
    const QString facts = sourceFacts(logoPath);
    if (isFresh(target, facts)) return target;

    const QImage logo = logoPath ? LogoImage::readChosen(*logoPath) : builtInLogo();
    if (logo.isNull()) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   logoPath ? *logoPath + QStringLiteral(": the logo cannot be read")
                                            : QStringLiteral("the built-in logo cannot be drawn"));
    }
    // The logo keeps its shape: the minimum (64 pixels) bounds its longer side, so a wide logo
    // is never stretched to a minimum height.
    double aspect = logo.height() > 0 ? static_cast<double>(logo.width()) / logo.height() : 1.0;
    aspect = std::max(aspect, 0.01);
    // Sized on the shown frame; on pixels that are not square it is then stored narrower (or
    // wider) by their shape, so it is shown with its own shape.
    double drawWidth = WatermarkRenderEngine::logoWidth(sourceInfo.shownSize(), settings.appearance);
    double drawHeight = drawWidth / aspect;
    if (const double longer = std::max(drawWidth, drawHeight); longer < 64.0) {
        drawWidth *= 64.0 / longer;
        drawHeight *= 64.0 / longer;
    }
    drawWidth /= sourceInfo.pixelAspect.ratio();
    const int width = std::max(static_cast<int>(std::lround(drawWidth)), 1);
    const int height = std::max(static_cast<int>(std::lround(drawHeight)), 1);

    QImage drawn = logo.convertToFormat(QImage::Format_ARGB32)
                       .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    drawn.setText(sourceTextKey, facts);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (drawn.isNull() || !drawn.save(&buffer, "PNG")) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   QStringLiteral("the logo could not be scaled to %1 pixels wide").arg(width));
    }
    FileOps::writeFileAtomically(target, png);
    return target;
}

}  // namespace kivo::WatermarkLogoCache
