// test-label: ui
// A failure's words in a narrow place: a capped cause keeps its first lines whole from the top and
// ends with "…" where it is cut; a file's long name gives way before what is said about the file.

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/DesignSystem/WrappedTextLines.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>

#include <gtest/gtest.h>

using namespace kivo;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

const QChar kEllipsis(0x2026);

// A name of 200 characters, as downloaded videos often carry.
QString longName() {
    QString name;
    while (name.size() < 196) name += QStringLiteral("a_very_long_downloaded_video_name_");
    return name.left(196) + QStringLiteral(".mp4");
}

QString cutShortSentence() {
    return QStringLiteral("\u201c") + longName() +
           QStringLiteral("\u201d is cut short: its data stops at 0.7 s of the 4.0 s it should last, so it cannot be "
                          "read to its end.");
}

// True when some pixel of the rows [top, bottom) is the label's red.
bool hasRedIn(const QImage& image, int top, int bottom) {
    for (int y = std::max(top, 0); y < std::min(bottom, image.height()); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 0 && c.red() > 150 && c.red() > c.green() + 60) return true;
        }
    }
    return false;
}

}  // namespace

TEST(FailureLabel, AFiveLineCauseShowsItsFirstLinesWholeFromTheTopAndEndsWithAnEllipsis) {
    QString cause;
    for (int i = 1; i <= 5; ++i) {
        cause += QStringLiteral("Sentence %1 of a cause long enough to fill one line of the label by itself. ").arg(i);
    }
    cause = cause.trimmed();
    FailureLabel label;
    label.resize(360, 200);  // more room than three lines need
    label.showMessage(cause);
    const QStringList whole = TextFitting::wrappedLines(cause, label.font(), label.width(), 99);
    ASSERT_GE(whole.size(), 5) << "the cause takes five lines or more at this width";

    const QStringList shown = label.lines(label.width());
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0], whole[0]) << "the first line whole";
    EXPECT_EQ(shown[1], whole[1]);
    EXPECT_TRUE(shown[2].endsWith(kEllipsis)) << shown[2].toStdString();
    EXPECT_EQ(label.toolTip(), cause);
    EXPECT_EQ(label.text(), cause);
    const int lineHeight = QFontMetrics(label.font()).lineSpacing();
    EXPECT_EQ(label.heightForWidth(label.width()), 3 * lineHeight);
    EXPECT_LE(label.maximumHeight(), 3 * lineHeight);
    EXPECT_EQ(label.minimumSizeHint().width(), 0) << "the text never asks for width";

    // Drawn from the top: the first line's red stands in the label's first line, even when the
    // label is taller than its lines.
    const QImage image = label.grab().toImage();
    EXPECT_TRUE(hasRedIn(image, 0, lineHeight));
    EXPECT_FALSE(hasRedIn(image, 3 * lineHeight + 2, image.height())) << "nothing below the third line";
}

TEST(FailureLabel, ALongNameGivesWayInItsMiddleBeforeTheReason) {
    const QString sentence = cutShortSentence();
    struct Case {
        const char* what;
        int width;
        int lines;
    } cases[] = {{"the stage's error line", 520, 3}, {"a narrow error line", 300, 2}, {"one line", 420, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QFont font = DesignPainting::font(12, QFont::Medium);
        const QStringList shown = TextFitting::wrappedLines(sentence, font, c.width, c.lines);
        ASSERT_LE(shown.size(), c.lines);
        const QString joined = shown.join(QLatin1Char(' '));
        EXPECT_TRUE(joined.startsWith(QStringLiteral("\u201ca_very"))) << joined.toStdString();
        EXPECT_TRUE(joined.contains(QStringLiteral(".mp4\u201d is cut short"))) << "the name keeps its end, the reason follows";
        EXPECT_TRUE(joined.contains(kEllipsis));
        const QFontMetrics metrics(font);
        for (const QString& line : shown) EXPECT_LE(metrics.horizontalAdvance(line), c.width) << line.toStdString();
    }
    // The queue's failed row: one line, the reason after the shortened name.
    const QFontMetricsF metrics(DesignPainting::font(9.5, QFont::Medium));
    const QString row = TextFitting::fittedLine(sentence, metrics, 480);
    EXPECT_TRUE(row.contains(QStringLiteral("\u201d is cut short: its data stops at 0.7 s"))) << row.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(row), 480);
    // A text that fits, or names no file in quotes, is left as it is (then elided at its end).
    EXPECT_EQ(TextFitting::fittedLine(QStringLiteral("\u201cclip.mp4\u201d is cut short."), metrics, 480),
              QStringLiteral("\u201cclip.mp4\u201d is cut short."));
    EXPECT_TRUE(TextFitting::fittedLine(QString(300, u'x'), metrics, 200).endsWith(kEllipsis));
}
