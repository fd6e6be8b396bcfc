// The face-find smoke case: a face sheet of each input, checked by the size of the JPEG. The
// exporter's own "facefind" lines go to standard output only.

#include "Headless/SmokeTestCases.h"

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>
#include <QImageReader>

#include <cstdio>

namespace kivo::SmokeTestCases {

namespace {

// Given to the exporter as its line callback. The flush sends each line out at once; without it,
// lines would wait in the stdio buffer when standard output is a pipe or a file.
void printLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

QString faceSheetSize(const QString& path) {
    // The reader normally takes the size from the picture's header without decoding the pixels. A
    // file it cannot read gives an invalid size, which the check below turns into an exception; a
    // sheet of 1920 by 1080 gives "1920x1080".
    const QSize size = QImageReader(path).size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, path + QStringLiteral(": no picture size"));
    }
    return QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
}

}  // namespace

void faceFind(const Context& context) {
    // One try holds the whole loop, so the first failure ends the case: with three inputs and a
    // failure in the second, the log gets one ok line and one failure line, and the third is never
    // started.
    try {
        const int count = static_cast<int>(context.inputs.size());
        for (int i = 0; i < count; ++i) {
            const QString input = QFileInfo(context.inputs[i]).absoluteFilePath();
            context.log(QStringLiteral("smoke facefind %1/%2: ").arg(i + 1).arg(count) + QFileInfo(input).fileName());
            const QString output =
                FaceFindExporter::exportSheet(input, SmokeTestHarness::traceEvents(context.log), printLine);
            context.log(QStringLiteral("smoke facefind output=") + output + QStringLiteral(" size=") + faceSheetSize(output));
            context.log(QStringLiteral("smoke case ok: facefind"));
        }
    } catch (const std::exception& error) {
        context.log(QStringLiteral("smoke case failed: facefind ") + describe(error));
    }
}

}  // namespace kivo::SmokeTestCases
