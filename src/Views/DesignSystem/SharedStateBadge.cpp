/*
 * Builds the badge from a phase alone: title() and symbol() pick the text and the icon, and size()
 * measures the capsule around them. paint() calls the same functions, so what it draws fits the
 * size a caller reserved with size(), provided both are given the same phase.
 */
#include "Views/DesignSystem/SharedStateBadge.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

namespace kivo::SharedStateBadge {

namespace {
constexpr double kFontSize = 10;
constexpr double kSymbolGap = 4;
constexpr double kHorizontalInset = 10;
constexpr double kVerticalInset = 6;
constexpr double kLineHeight = 13;

QFont labelFont() { return DesignPainting::font(kFontSize, QFont::Bold); }
}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a phase added
// without a title. The empty string after it serves a value outside the named phases.
QString title(SharedTaskPhase phase) {
    switch (phase) {
    case SharedTaskPhase::empty: return QStringLiteral("Ready");
    case SharedTaskPhase::receiving: return QStringLiteral("Receiving");
    case SharedTaskPhase::queued: return QStringLiteral("Queued");
    case SharedTaskPhase::running: return QStringLiteral("Running");
    case SharedTaskPhase::completed: return QStringLiteral("Complete");
    case SharedTaskPhase::failed: return QStringLiteral("Needs attention");
    }
    return {};
}

QString symbol(SharedTaskPhase phase) {
    switch (phase) {
    case SharedTaskPhase::empty: return QStringLiteral("sparkles");
    case SharedTaskPhase::receiving: return QStringLiteral("arrow.down");
    case SharedTaskPhase::queued: return QStringLiteral("list.bullet");
    case SharedTaskPhase::running: return QStringLiteral("waveform.path.ecg");
    case SharedTaskPhase::completed: return QStringLiteral("checkmark");
    case SharedTaskPhase::failed: return QStringLiteral("exclamationmark");
    }
    return {};
}

QColor foreground(SharedTaskPhase phase, const QColor& accent) {
    return phase == SharedTaskPhase::completed ? KivoV2::mint() : accent;
}

// Height is always 6 * 2 + 13 = 25. Width is 20 of insets, 10 for the symbol, 4 of gap and the
// title, so a title 40 wide gives 74.
QSizeF size(SharedTaskPhase phase) {
    const double text = DesignPainting::textWidth(labelFont(), title(phase));
    return {kHorizontalInset * 2 + kFontSize + kSymbolGap + text, kVerticalInset * 2 + kLineHeight};
}

void paint(QPainter& painter, QPointF topLeft, SharedTaskPhase phase, const QColor& accent) {
    const QRectF frame(topLeft, size(phase));
    const QColor fg = foreground(phase, accent);
    DesignPainting::fillCapsule(painter, frame, whiteAt(0.07), withOpacity(fg, 0.24));
    // Taking the insets back off leaves the symbol's 10-wide column, the gap and the title's exact
    // width, so this must mirror the sums in size().
    const QRectF content = frame.adjusted(kHorizontalInset, kVerticalInset, -kHorizontalInset, -kVerticalInset);
    SymbolCatalog::draw(painter, QRectF(content.left(), content.top(), kFontSize, content.height()), symbol(phase), fg,
                        kFontSize);
    painter.save();
    painter.setFont(labelFont());
    painter.setPen(fg);
    painter.drawText(content.adjusted(kFontSize + kSymbolGap, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title(phase));
    painter.restore();
}

}  // namespace kivo::SharedStateBadge
