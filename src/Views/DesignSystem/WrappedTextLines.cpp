/*
 * Fits text into a width and a number of lines, and draws it in two widgets. The text first gets
 * uniform line breaks, then its longest quoted name is shortened if the whole does not fit, and
 * finally it is laid out and its last line elided. Both widgets take their height and their
 * painting from the same lines() call, so the space they ask for matches what they draw.
 */
#include "Views/DesignSystem/WrappedTextLines.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace kivo {

namespace TextFitting {

namespace {

constexpr QChar kEllipsis(0x2026);
// A shortened name keeps this many letters on each side of its "…".
constexpr qsizetype kKeptEachSide = 6;

// Line breaks of the text break its lines.
QString withLineSeparators(QString text) {
    // The pair must go first: replaced one by one, "\r\n" would become two separators and leave an
    // empty line.
    text.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    text.replace(QLatin1Char('\r'), QChar::LineSeparator);
    return text;
}

// Lays `text` out at `width`; calls `line` with each line's start and length until it returns false.
void layOut(const QString& text, const QFont& font, int width,
            const std::function<bool(qsizetype start, qsizetype length)>& line) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        // createLine() gives an invalid line once the text is used up. A valid line has its extent
        // only after setLineWidth(), so the callback must come after it.
        QTextLine next = layout.createLine();
        if (!next.isValid()) break;
        next.setLineWidth(width);
        if (!line(next.textStart(), next.textLength())) break;
    }
    layout.endLayout();
}

bool fitsLines(const QString& text, const QFont& font, int width, int maximumLines) {
    int count = 0;
    // Stops at the first line too many: with a limit of 3 the count reaches 4 and the rest of a
    // long text is never laid out.
    layOut(text, font, width, [&](qsizetype, qsizetype) { return ++count <= maximumLines; });
    return count <= maximumLines;
}

}  // namespace

QString shortenQuotedName(const QString& text, const std::function<bool(const QString&)>& fits) {
    if (fits(text)) return text;
    // The longest name between “ and ”.
    qsizetype nameStart = -1;
    qsizetype nameLength = 0;
    // Each opening quote is paired with the next closing one after it. Only a longer name replaces
    // the one found, so the first of equally long names wins; an opening quote without a closing
    // one ends the search.
    for (qsizetype open = text.indexOf(QChar(0x201c)); open >= 0; open = text.indexOf(QChar(0x201c), open + 1)) {
        const qsizetype close = text.indexOf(QChar(0x201d), open + 1);
        if (close < 0) break;
        if (close - open - 1 > nameLength) {
            nameStart = open + 1;
            nameLength = close - open - 1;
        }
    }
    const qsizetype least = 2 * kKeptEachSide;
    // The shortest form is 12 letters plus the "…", 13 characters, so a name of 13 or fewer would
    // gain nothing.
    if (nameStart < 0 || nameLength <= least + 1) return text;
    const QString name = text.mid(nameStart, nameLength);
    // An odd count gives the extra letter to the front: 13 kept letters are 7 before the "…" and 6
    // after it.
    const auto shortened = [&](qsizetype kept) {
        return text.left(nameStart) + name.left(kept - kept / 2) + kEllipsis + name.right(kept / 2) +
               text.mid(nameStart + nameLength);
    };
    // The most letters of the name that still let the text fit.
    qsizetype low = least;
    // The whole name is known not to fit, so at least one letter must go.
    qsizetype high = nameLength - 1;
    // Even the shortest form may be too long. It is returned all the same, and the callers here
    // then elide the end.
    if (!fits(shortened(low))) return shortened(low);
    // Binary search in which shortened(low) is known to fit and nothing above high is still a
    // candidate. For a name of 40 letters it starts with 12 to 39 and tries 26. The middle is
    // rounded up because with low 12 and high 13 a middle of 12 would leave low unchanged and loop
    // forever.
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (fits(shortened(middle))) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return shortened(low);
}

// Empty text or a width of zero or less gives no lines, and a limit below 1 counts as 1. With a
// limit of 1 the first line is already the last, so the whole text is elided into it.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maximumLines) {
    QStringList shown;
    if (text.isEmpty() || width <= 0) return shown;
    maximumLines = std::max(maximumLines, 1);
    const QString fitted = shortenQuotedName(withLineSeparators(text), [&](const QString& candidate) {
        return fitsLines(candidate, font, width, maximumLines);
    });
    const QFontMetrics metrics(font);
    layOut(fitted, font, width, [&](qsizetype start, qsizetype length) {
        // The last allowed line takes all the remaining text, not just what the layout put there,
        // so that elidedText can see whether anything is cut. simplified() turns the remaining
        // line breaks into spaces.
        if (shown.size() == maximumLines - 1) {
            // The last line takes the rest, shortened with "…" when it is too long.
            shown << metrics.elidedText(fitted.mid(start).simplified(), Qt::ElideRight, width);
            return false;
        }
        // Drops the space or line separator at which the line was broken, which would otherwise
        // shift right-aligned text.
        shown << fitted.mid(start, length).trimmed();
        return true;
    });
    return shown;
}

QString fittedLine(const QString& text, const QFontMetricsF& metrics, double width) {
    const auto fits = [&](const QString& candidate) { return metrics.horizontalAdvance(candidate) <= width; };
    return metrics.elidedText(shortenQuotedName(text, fits), Qt::ElideRight, width);
}

}  // namespace TextFitting

namespace {

void drawLines(QWidget& widget, const QStringList& shown, const QColor& colour, Qt::Alignment alignment) {
    QPainter painter(&widget);
    painter.setFont(widget.font());
    painter.setPen(colour);
    const int lineHeight = QFontMetrics(widget.font()).lineSpacing();
    // From the top: a cut text keeps its first lines whole.
    for (int i = 0; i < shown.size(); ++i) {
        painter.drawText(QRect(0, i * lineHeight, widget.width(), lineHeight),
                         alignment | Qt::AlignVCenter | Qt::TextSingleLine, shown[i]);
    }
}

// Counts at least one line, so an empty text still keeps the height of one.
int heightOf(const QFont& font, qsizetype lines) {
    return int(std::max<qsizetype>(1, lines)) * QFontMetrics(font).lineSpacing();
}

}  // namespace

FailureLabel::FailureLabel(double pixelSize, int maximumLines, QWidget* parent)
    : QLabel(parent), maximumLines_(std::max(maximumLines, 1)) {
    setFont(DesignPainting::font(pixelSize, QFont::Medium));
    setStyleSheet(QStringLiteral("color: %1; background: transparent").arg(VedeTheme::danger().name(QColor::HexArgb)));
    setWordWrap(true);
    // Ignored lets the layout set the width regardless of the hint; together with a hint width of
    // 0, a long text cannot push its surroundings wider.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMaximumHeight(heightOf(font(), maximumLines_));
    hide();
}

// Visibility follows whether there is a message, not its content: an empty string still shows the
// label, one blank line high.
void FailureLabel::showMessage(const std::optional<QString>& message) {
    setText(message.value_or(QString()));
    setToolTip(message.value_or(QString()));
    setVisible(message.has_value());
    updateGeometry();
}

QStringList FailureLabel::lines(int width) const {
    return TextFitting::wrappedLines(text(), font(), width, maximumLines_);
}

int FailureLabel::heightForWidth(int width) const { return heightOf(font(), lines(width).size()); }

QSize FailureLabel::sizeHint() const { return {0, heightOf(font(), 1)}; }

QSize FailureLabel::minimumSizeHint() const { return sizeHint(); }

// Replaces QLabel's own painting, which knows neither the line limit nor the shortened names.
void FailureLabel::paintEvent(QPaintEvent*) { drawLines(*this, lines(width()), VedeTheme::danger(), Qt::AlignLeft); }

WrappedTextLines::WrappedTextLines(const QFont& font, const QColor& colour, int maximumLines, QWidget* parent)
    : QWidget(parent), colour_(colour), maximumLines_(std::max(maximumLines, 1)) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappedTextLines::setText(const QString& text) {
    // The same text again costs no new layout or repaint. A different one needs both calls below:
    // the height may change with the number of lines, and the pixels change even when it does not.
    if (text == text_) return;
    text_ = text;
    setToolTip(text);
    updateGeometry();
    update();
}

void WrappedTextLines::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

int WrappedTextLines::heightForWidth(int width) const { return heightOf(font(), lines(width).size()); }

QSize WrappedTextLines::sizeHint() const { return {0, QFontMetrics(font()).lineSpacing()}; }

QSize WrappedTextLines::minimumSizeHint() const { return sizeHint(); }

QStringList WrappedTextLines::lines(int width) const {
    return TextFitting::wrappedLines(text_, font(), width, maximumLines_);
}

void WrappedTextLines::paintEvent(QPaintEvent*) { drawLines(*this, lines(width()), colour_, alignment_); }

}  // namespace kivo
