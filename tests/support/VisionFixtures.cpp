/*
 * Builds the input frames for detector tests. The photo-based builders get their file from one
 * path lookup, which records the test failure itself, so they just return an empty frame when the
 * path is empty or the image does not load. The synthetic builders draw every pixel and need no
 * file.
 */
#include "support/VisionFixtures.h"

#include <QFileInfo>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace kivo::test {

QString portraitPhotoPath() {
    const QString path = QStringLiteral("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");
    if (!QFileInfo::exists(path)) {
        ADD_FAILURE() << "The sample portrait is missing: run scripts/setup (package python-matplotlib-data).";
        return {};
    }
    return path;
}

Frame portraitPhoto() {
    const QString path = portraitPhotoPath();
    if (path.isEmpty()) return {};
    return Frame::fromImage(QImage(path));
}

Frame twoPortraits() {
    const QImage photo(portraitPhotoPath());
    if (photo.isNull()) return {};
    // A 512-pixel-wide photo gives a 1088-pixel canvas, with the second copy starting at x = 576
    // after a 64-pixel grey gap.
    QImage canvas(photo.width() * 2 + 64, photo.height(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::darkGray);
    QPainter painter(&canvas);
    painter.drawImage(0, 0, photo);
    painter.drawImage(photo.width() + 64, 0, photo);
    painter.end();
    return Frame::fromImage(canvas);
}

Frame testPattern(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue, Qt::black};
    QPainter painter(&image);
    for (int i = 0; i < 8; ++i) {
        // The extra pixel hides integer rounding: at width 100, bar 1 starts at 12 and bar 2 at
        // 25, so a 12-pixel bar would leave column 24 unpainted.
        painter.fillRect(QRect(i * width / 8, 0, width / 8 + 1, height * 2 / 3), bars[i]);
    }
    QLinearGradient ramp(0, 0, width, 0);
    ramp.setColorAt(0, Qt::black);
    ramp.setColorAt(1, Qt::white);
    // Taking the remainder rather than height / 3 leaves no row unpainted: height 100 splits into
    // 66 and 34.
    painter.fillRect(QRect(0, height * 2 / 3, width, height - height * 2 / 3), ramp);
    painter.end();
    return Frame::fromImage(image);
}

Frame flatFrame(int width, int height, int grey) {
    Frame frame(width, height);
    // Equal colour values make channel order irrelevant; 255 keeps alpha opaque.
    frame.mat().setTo(cv::Scalar(grey, grey, grey, 255));
    return frame;
}

}  // namespace kivo::test
