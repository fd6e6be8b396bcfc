// The contact-sheet smoke cases: a thumb sheet or a face sheet of each input, checked by the size
// of the JPEG. The face exporter's own "facefind" lines go to standard output only.

#include "Headless/SmokeTestCases.h"

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>
#include <QImageReader>

#include <cstdio>
#include <functional>

namespace kivo::SmokeTestCases {

namespace {

void printLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// "size=WxH" of a written sheet; throws exportFailed when it cannot be read or has an empty side.
QString sheetSize(const QString& path) {
    QImageReader reader(path);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, path + QStringLiteral(": no picture size"));
    }
    return QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
}

// Each input in turn through `exportSheet` (absolute input path -> sheet path); `name` is the
// case's word in its lines. The first failure ends the case.
void sheetOfEachInput(const Context& context, const QString& name,
                      const std::function<QString(const QString& input)>& exportSheet) {
    try {
        const int count = static_cast<int>(context.inputs.size());
        for (int i = 0; i < count; ++i) {
            const QString input = QFileInfo(context.inputs[i]).absoluteFilePath();
            context.log(QStringLiteral("smoke ") + name + QStringLiteral(" %1/%2: ").arg(i + 1).arg(count) +
                        QFileInfo(input).fileName());
            const QString output = exportSheet(input);
            context.log(QStringLiteral("smoke ") + name + QStringLiteral(" output=") + output + QStringLiteral(" size=") +
                        sheetSize(output));
            context.log(QStringLiteral("smoke case ok: ") + name);
        }
    } catch (const std::exception& error) {
        context.log(QStringLiteral("smoke case failed: ") + name + QLatin1Char(' ') + describe(error));
    }
}

}  // namespace

void thumb(const Context& context) {
    sheetOfEachInput(context, QStringLiteral("thumb"), [&](const QString& input) {
        return VideoThumbExporter::exportSheet(input, SmokeTestHarness::traceEvents(context.log));
    });
}

void faceFind(const Context& context) {
    sheetOfEachInput(context, QStringLiteral("facefind"), [&](const QString& input) {
        return FaceFindExporter::exportSheet(input, SmokeTestHarness::traceEvents(context.log), printLine);
    });
}

}  // namespace kivo::SmokeTestCases
