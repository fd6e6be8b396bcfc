// Writes a PNG of every mode's inspector setup card (wide and compact, idle and mid-run with
// results), for looking at them against the design. Usage: kivo-inspector-gallery [output folder]
// (default: ./inspector-gallery).

#include "Library/EncodeModuleState.h"
#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/VedeBackground.h"
#include "Views/DesignSystem/VedeSurface.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Inspector/InspectorSetupCards.h"
#include "gallery/GalleryWindow.h"

#include <QFile>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdio>

using namespace kivo;

namespace {

// The card in an inspector-like column (primary surface, accent border) on the mode background.
void save(const QString& path, AppMode mode, QWidget* card, int width) {
    // The surface and the card become children of this local canvas and are destroyed with it on
    // return, so a card can be saved only once.
    VedeBackground canvas(mode);
    auto* layout = new QVBoxLayout(&canvas);
    layout->setContentsMargins(24, 24, 24, 24);
    VedeSurfaceStyle style;
    style.cornerRadius = 24;
    style.padding = 14;
    style.borderColor = withOpacity(KivoV2::accent(mode), 0.18);
    auto* column = new VedeSurface(style);
    column->contentLayout()->addWidget(card);
    column->contentLayout()->addStretch();
    layout->addWidget(column);
    // The extra width is twice the 24 margin (48) plus twice the 14 padding (28), so a 380 card
    // gets a 456 canvas and a 300 card 376. The height of 200 is provisional.
    canvas.resize(width + 48 + 28, 200);
    canvas.setAttribute(Qt::WA_DontShowOnScreen);
    canvas.show();
    QApplication::processEvents();
    // The size hint is read only after a first round of events, when the card has been laid out at
    // its real width. Short cards keep the minimum of 200.
    canvas.resize(width + 48 + 28, std::max(200, canvas.sizeHint().height() + 40));
    QApplication::processEvents();
    canvas.grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char* argv[]) {
    const gallery::GalleryApplication app(argc, argv, "inspector-gallery");
    const QString& outputDir = app.folder();

    WatermarkModuleState watermark;
    OptimizeModuleState optimize;
    IntroOutroModuleState introOutro;
    EncodeModuleState encode;
    // Settings live in a file of their own in the output folder, so the values set below stay out
    // of the user's settings.
    UserDefaults defaults(QDir(outputDir).filePath(QStringLiteral("gallery-settings.ini")));
    gallery::NoDesktop services;
    InspectorContext context{watermark, optimize, introOutro, encode, defaults, services};

    const auto shoot = [&](const QString& suffix) {
        for (AppMode mode : allAppModes()) {
            for (bool compact : {false, true}) {
                // The suffix comes last, as in watermarkHidden-compact-busy.png, and keeps the
                // second round from overwriting the first.
                const QString name = rawValue(mode) + (compact ? QStringLiteral("-compact") : QString()) + suffix;
                QWidget* card = makeModuleInspector(rawValue(mode), compact, context);
                save(QDir(outputDir).filePath(name + QStringLiteral(".png")), mode, card, compact ? 300 : 380);
            }
        }
    };
    // Has to run before the states below are changed, since the idle pictures need them as they
    // were built.
    shoot(QString());

    // Mid-run, with an error and results, and a logo chosen.
    watermark.setLogo(QStringLiteral("/brand/mark.png"));
    watermark.setIsProcessing(true);
    watermark.setProgress(0.424);
    watermark.setStatusText(QStringLiteral("Rendering hidden bursts"));
    optimize.setIsProcessing(true);
    optimize.setProgress(0.6);
    optimize.setStatusText(QStringLiteral("Optimizing 3/6"));
    optimize.setErrorMessage(QStringLiteral("clip2.mp4: the encoder stopped with an error; the source is untouched."));
    optimize.updateSettings([](VideoOptimizer::Settings& s) { s.minimumVisualQuality = 0.98; });
    std::vector<VideoOptimizer::Result> stats;
    // Six results that differ only in their path: going from 1,572,864,000 bytes to 524,288,000
    // leaves exactly a third of the original.
    for (int i = 1; i <= 6; ++i) {
        VideoOptimizer::Result r;
        r.inputURL = QStringLiteral("/videos/holiday clip %1.mp4").arg(i);
        r.originalSize = 1'572'864'000;
        r.optimizedSize = 524'288'000;
        stats.push_back(r);
    }
    optimize.setStats(stats);
    // One finished file, 700 MiB down to 670 MiB, next to a failure message, so the state holds
    // both a result and an error.
    introOutro.setResults({IntroOutroOverlayResult(QStringLiteral("/in/interview.mov"), QStringLiteral("/in/interview_logo.mov"),
                                                   734'003'200, 702'545'920, 12, QStringLiteral("segment-copy"),
                                                   std::nullopt, std::nullopt, 0, 0)});
    introOutro.setStatusText(QStringLiteral("Done with errors"));
    introOutro.setErrorMessage(QStringLiteral("1 file failed"));
    // Written before the second round because the cards are built inside shoot.
    defaults.setValue(QStringLiteral("kivoVideo.thumb.gridSideCount"), 4);
    defaults.setValue(QStringLiteral("kivoVideo.thumb.exportQuality"), 0.9);
    shoot(QStringLiteral("-busy"));
    QFile::remove(defaults.fileName());
    return 0;
}
