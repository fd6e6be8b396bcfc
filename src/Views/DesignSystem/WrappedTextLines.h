#pragma once

// A text drawn on at most a few lines, in one colour, from the top: wrapped at word boundaries
// (anywhere inside a word longer than a line, such as a path), its last line ending in "…" when
// the text goes on. A file's name in quotes (“…”) gives way first: when the text does not fit,
// the longest such name is shortened in its middle, so that what is said about the file stays.
// Its width comes from the layout, never from the text: a long text (a failure's cause) takes
// more lines up to the limit, never more width. The whole text is its tooltip.

#include <QColor>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QFontMetricsF;

namespace kivo {

namespace TextFitting {
// `text` as it is drawn in `font` at `width` on `maximumLines` lines at most (see above).
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maximumLines);
// `text` with its longest name in typographic quotes (“…”) shortened in its middle, as little as
// `fits` allows (down to a few letters on each side of the "…"); `text` itself when it fits
// or names nothing in quotes.
QString shortenQuotedName(const QString& text, const std::function<bool(const QString&)>& fits);
// One line of `text` at `width`: its quoted name shortened first, then the end elided.
QString fittedLine(const QString& text, const QFontMetricsF& metrics, double width);
}  // namespace TextFitting

// The red failure line under a mode's queue (its width comes from the layout, never from the
// text: a long name or ffmpeg line cannot widen the screen), `maximumLines` lines at most, drawn
// as WrappedTextLines draws. Hidden until a message is shown; the whole text is its tooltip.
class FailureLabel : public QLabel {
    Q_OBJECT
public:
    explicit FailureLabel(double pixelSize = 12, int maximumLines = 3, QWidget* parent = nullptr);

    // Shows `message`, hidden when there is none.
    void showMessage(const std::optional<QString>& message);
    // The text as it is drawn at `width`.
    QStringList lines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int maximumLines_;
};

class WrappedTextLines : public QWidget {
    Q_OBJECT
public:
    WrappedTextLines(const QFont& font, const QColor& colour, int maximumLines, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    int maximumLines() const { return maximumLines_; }
    // Left by default; the inspector's summary values stand at the right.
    void setAlignment(Qt::Alignment alignment);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The text as it is drawn at `width`: one to maximumLines() lines.
    QStringList lines(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor colour_;
    int maximumLines_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

}  // namespace kivo
