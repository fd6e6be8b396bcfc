// Shows one of the Join preview pieces in a real window so it can be looked at or grabbed
// (under Xvfb: DISPLAY=:N QT_QPA_PLATFORM=xcb kivo-preview-gallery trim clip.mp4 &, then
// ffmpeg -f x11grab). Quits after the given seconds (default 8).
//   kivo-preview-gallery trim  <video> [seconds]   the trim sheet over a dark window
//   kivo-preview-gallery panel <video> [seconds]   the preview tool window playing the file
//   kivo-preview-gallery sheet <video> [seconds]   the preview sheet, clip turned left

#include "Library/VideoLibraryViewModel.h"
#include "Modes/Join/PreviewPanelController.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Modes/Join/JoinTrimSheet.h"
#include "Views/Modes/Join/PreviewPanelWindow.h"
#include "Views/Modes/Join/VideoPreviewSheet.h"

#include <QApplication>
#include <QFileInfo>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

#include <cstdio>

using namespace kivo;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The application's look: Fusion with the dark palette.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette dark;
    dark.setColor(QPalette::Window, VedeTheme::background());
    dark.setColor(QPalette::WindowText, VedeTheme::textPrimary());
    dark.setColor(QPalette::Base, VedeTheme::surfaceRaised());
    dark.setColor(QPalette::Text, VedeTheme::textPrimary());
    dark.setColor(QPalette::Button, VedeTheme::surfaceRaised());
    dark.setColor(QPalette::ButtonText, VedeTheme::textPrimary());
    dark.setColor(QPalette::Highlight, VedeTheme::blue());
    QApplication::setPalette(dark);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s trim|panel|sheet <video> [seconds]\n", argv[0]);
        return 2;
    }
    const QString what = QString::fromLocal8Bit(argv[1]);
    const QString path = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 8;
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);

    QWidget window;
    window.setWindowTitle(QStringLiteral("kivo video"));
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, color(VedeSurfaceLevel::secondary));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.setGeometry(40, 40, 1200, 800);

    VideoLibraryViewModel library;
    if (what == QLatin1String("trim")) {
        window.show();
        library.addURLs({path});
        QTimer::singleShot(800, &window, [&] {
            if (!library.items().empty()) JoinTrimSheet::open(library, library.items().front().id, &window);
        });
    } else if (what == QLatin1String("panel")) {
        window.show();
        PreviewPanelWindow::installAsSharedPanel(&window);
        QTimer::singleShot(300, &window, [path] { PreviewPanelController::shared().preview(path); });
    } else if (what == QLatin1String("sheet")) {
        VideoItem item(path, QFileInfo(path).completeBaseName(), QFileInfo(path).absolutePath(), std::nullopt,
                       std::nullopt, {}, 0, VideoItem::Rotation::left);
        auto* sheet = new VideoPreviewSheet(item, &window);
        sheet->setWindowFlag(Qt::Window);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->move(60, 60);
        sheet->show();
    } else {
        return 2;
    }
    return QApplication::exec();
}
