#include "Engines/Watermark/WatermarkLogoCache.h"

#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

#include <cmath>

namespace kivo::WatermarkLogoCache {

namespace {

const QString filePrefix = QStringLiteral("kivo-watermark-cache-");
constexpr qsizetype longestKey = 160;

QString rounded(double value) { return QString::number(static_cast<qint64>(std::llround(value))); }

QImage loadLogo(const std::optional<QString>& logoPath) {
    if (logoPath) {
        QImage image(*logoPath);
        if (!image.isNull()) return image;
    }
    return builtInLogo();
}

}  // namespace

QString cacheFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.cache");
    const QString folder = base + QStringLiteral("/kivo-video/watermark-logos");
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder;
}

QString cacheFileName(const std::optional<QString>& logoPath, const WatermarkSourceInfo& sourceInfo,
                      const WatermarkSettings& settings) {
    const WatermarkAppearance& appearance = settings.appearance;
    QString key = QStringList{logoPath.value_or(QStringLiteral("kivo-logo")), rounded(sourceInfo.size.width()),
                              rounded(sourceInfo.size.height()), rounded(appearance.scalePercent),
                              appearance.smartSizingEnabled ? QStringLiteral("smart") : QStringLiteral("manual")}
                      .join(QLatin1Char('_'));
    key.replace(QLatin1Char('/'), QLatin1Char('_'));
    static const QString unsafe = QStringLiteral("%*?[");
    const bool plain = key.size() <= longestKey &&
                       std::none_of(key.cbegin(), key.cend(), [](QChar c) { return unsafe.contains(c) || c.unicode() < 0x20; });
    if (!plain) key = QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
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
    const QFileInfo cached(target);
    if (cached.exists()) {
        const QFileInfo logo(logoPath.value_or(QString()));
        const bool stale = logoPath && logo.exists() && logo.lastModified() > cached.lastModified();
        if (!stale) return target;
    }

    const QImage logo = loadLogo(logoPath);
    if (logo.isNull()) throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
    const int width = WatermarkRenderEngine::logoWidth(sourceInfo, settings.appearance);
    double aspect = logo.height() > 0 ? static_cast<double>(logo.width()) / logo.height() : 1.0;
    aspect = std::max(aspect, 0.01);
    const int height = static_cast<int>(std::max(std::round(width / aspect), 64.0));

    const QImage drawn = logo.convertToFormat(QImage::Format_ARGB32)
                             .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (drawn.isNull() || !drawn.save(&buffer, "PNG")) throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
    FileOps::writeFileAtomically(target, png);
    return target;
}

}  // namespace kivo::WatermarkLogoCache
