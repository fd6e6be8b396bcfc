#include "Platform/Render/LogoImage.h"

#include "Platform/Foundation/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeDatabase>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>

namespace kivo::LogoImage {

namespace {

QSize fitted(const QSize& size, int largestSide) {
    const int longer = std::max(size.width(), size.height());
    if (longer <= largestSide) return size;
    const double scale = static_cast<double>(largestSide) / longer;
    return QSize(std::max(1, static_cast<int>(std::lround(size.width() * scale))),
                 std::max(1, static_cast<int>(std::lround(size.height() * scale))));
}

// Qt's readers scale PNG and JPEG pictures while decoding, so only the smaller picture is ever
// held; the size limit then applies to that.
QImage readWithQt(const QString& path, int largestSide) {
    QImageReader reader(path);
    const QSize size = reader.size();
    if (size.isValid()) {
        const QSize target = fitted(size, largestSide);
        if (target != size) reader.setScaledSize(target);
    }
    QImage image = reader.read();
    if (!image.isNull() && std::max(image.width(), image.height()) > largestSide) {
        image = image.scaled(fitted(image.size(), largestSide), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

// Whether the file's content (not its name) is a picture of some kind. Only such files are worth
// OpenCV's try: its readers start with the whole set of its codecs (GDAL's among them), which is
// slow and needless for a text file named logo.png.
bool contentIsPicture(const QString& path) {
    return QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchContent).name().startsWith(QLatin1String("image/"));
}

using PictureReader = decltype(&cv::imread);

// OpenCV's picture readers, loaded the first time a logo needs them (null when they cannot be):
// they bring some eighty libraries with them, which would otherwise load at every start.
PictureReader openCVPictureReader() {
    static const PictureReader reader = []() -> PictureReader {
        void* library = dlopen(KIVO_OPENCV_IMGCODECS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        // cv::imread(const std::string&, int), by its name in the library's C++ ABI.
        return reinterpret_cast<PictureReader>(
            dlsym(library, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi"));
    }();
    return reader;
}

// Pictures Qt cannot read: formats it cannot scale while reading, above its size limit, or that
// it has no reader for (TIFF, WebP). OpenCV reads them whole (with their alpha), then they are
// scaled down.
QImage readWithOpenCV(const QString& path, int largestSide) {
    const PictureReader imread = openCVPictureReader();
    if (!imread) return {};
    cv::Mat picture;
    try {
        picture = imread(QFile::encodeName(path).toStdString(), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        return {};
    }
    if (picture.empty() || picture.depth() != CV_8U) return {};
    cv::Mat bgra;
    switch (picture.channels()) {
        case 1: cv::cvtColor(picture, bgra, cv::COLOR_GRAY2BGRA); break;
        case 3: cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA); break;
        case 4: bgra = picture; break;
        default: return {};
    }
    const QSize target = fitted(QSize(bgra.cols, bgra.rows), largestSide);
    if (target.width() != bgra.cols || target.height() != bgra.rows) {
        cv::Mat smaller;
        cv::resize(bgra, smaller, cv::Size(target.width(), target.height()), 0, 0, cv::INTER_AREA);
        bgra = smaller;
    }
    const QImage view(bgra.data, bgra.cols, bgra.rows, static_cast<qsizetype>(bgra.step), QImage::Format_ARGB32);
    return view.copy();
}

}  // namespace

QImage read(const QString& path, int largestSide) {
    if (path.isEmpty() || !QFileInfo(path).isFile()) return {};
    largestSide = std::max(largestSide, 1);
    QImage image = readWithQt(path, largestSide);
    if (image.isNull() && contentIsPicture(path)) image = readWithOpenCV(path, largestSide);
    return image;
}

QImage readChosen(const QString& path, int largestSide) {
    QImage image = read(path, largestSide);
    if (image.isNull()) {
        throw PlatformError(PlatformErrorCode::unreadableImage,
                            QStringLiteral("The logo \u201c%1\u201d cannot be read as a picture.").arg(QFileInfo(path).fileName()),
                            path);
    }
    return image;
}

}  // namespace kivo::LogoImage
