/*
 * Turns the fixture texts into a window size, a queue count and a list of file paths; a text that
 * does not parse gives nullopt, not a default.
 */
#include "Views/Shell/VisualFixtures.h"

#include <QDir>

namespace kivo::VisualFixtures {

std::optional<QSize> windowSize(const QString& value) {
    const QString word = value.toLower();
    if (word == u"wide") return QSize(1600, 1000);
    // 1180 equals ShellLayout::inspectorBreakpoint, the narrowest shell that keeps the inspector
    // inline.
    if (word == u"medium") return QSize(1180, 820);
    if (word == u"narrow") return QSize(980, 680);
    return std::nullopt;
}

std::optional<int> queueCount(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    qsizetype i = 0;
    if (value[0] == u'+' || value[0] == u'-') i = 1;
    if (i == value.size()) return std::nullopt;
    for (qsizetype k = i; k < value.size(); ++k) {
        // Checked by hand because toLongLong also accepts spaces around the number.
        if (value[k] < u'0' || value[k] > u'9') return std::nullopt;
    }
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    // "-5" passes the digit check and is refused here, as is a number too large for qlonglong; the
    // upper bound keeps the cast to int in range.
    if (!ok || n <= 0 || n > 100000) return std::nullopt;
    return int(n);
}

QStringList placeholderPaths(int count) {
    static const QString longName =
        QStringLiteral("Campaign_2026_Final_Approved_Vertical_Master_With_A_Very_Long_Filename_For_Layout_Validation");
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("kivovideo-visual-fixtures"));
    QStringList paths;
    for (int n = 1; n <= count; ++n) {
        const QString number = QStringLiteral("%1").arg(n, 3, 10, QLatin1Char('0'));
        paths << QDir(folder).filePath(number + u'_' + longName + u'_' + number + QStringLiteral(".mp4"));
    }
    return paths;
}

}  // namespace kivo::VisualFixtures
