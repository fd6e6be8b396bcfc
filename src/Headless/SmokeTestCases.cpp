#include "Headless/SmokeTestCases.h"

#include <QFileInfo>

namespace kivo::SmokeTestCases {

namespace {

QString missingEngine(const QString& what) { return QStringLiteral("The %1 engine is not part of this build.").arg(what); }

}  // namespace

// Cases whose engines this build does not have yet fail with a clear line.

void watermark(const Context& context) {
    context.log(QStringLiteral("smoke case failed: ") + QFileInfo(context.inputs.first()).fileName() + QLatin1Char(' ') +
                missingEngine(QStringLiteral("watermark")));
}

}  // namespace kivo::SmokeTestCases
