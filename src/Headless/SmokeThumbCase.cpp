// The contact-sheet smoke case: a thumb sheet of each input, checked by the size of the JPEG.

#include "Headless/SmokeTestCases.h"

#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>
#include <QImageReader>

namespace kivo::SmokeTestCases {

namespace {

// "size=WxH" of a written sheet; throws exportFailed when it cannot be read or has an empty side.
QString sheetSize(const QString& path) {
    QImageReader reader(path);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, path + QStringLiteral(": no picture size"));
    }
    return QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
}

}  // namespace

void thumb(const Context& context) {
    try {
        const int count = static_cast<int>(context.inputs.size());
        for (int i = 0; i < count; ++i) {
            const QString input = QFileInfo(context.inputs[i]).absoluteFilePath();
            context.log(QStringLiteral("smoke thumb %1/%2: ").arg(i + 1).arg(count) + QFileInfo(input).fileName());
            const QString output = VideoThumbExporter::exportSheet(input, SmokeTestHarness::traceEvents(context.log));
            context.log(QStringLiteral("smoke thumb output=") + output + QStringLiteral(" size=") + sheetSize(output));
            context.log(QStringLiteral("smoke case ok: thumb"));
        }
    } catch (const std::exception& error) {
        context.log(QStringLiteral("smoke case failed: thumb ") + describe(error));
    }
}

}  // namespace kivo::SmokeTestCases
