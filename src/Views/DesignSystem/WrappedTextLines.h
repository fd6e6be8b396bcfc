#pragma once

// A text drawn on at most a few lines, in one colour: wrapped at word boundaries (anywhere inside
// a word longer than a line, such as a path), its last line ending in "…" when the text goes on.
// Its width comes from the layout, never from the text: a long text (a failure's cause) takes
// more lines up to the limit, never more width. The whole text is its tooltip.

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;

namespace kivo {

// A label that shows a failure on a mode's screen (wrapped, selectable): its width comes from the
// layout, never from the text (a long path or ffmpeg line cannot widen the screen), and it takes
// `maximumLines` lines at most.
void boundFailureLabel(QLabel* label, int maximumLines = 3);
// Shows `message` on such a label, hidden when there is none; the whole text is its tooltip.
void showFailure(QLabel* label, const std::optional<QString>& message);

class WrappedTextLines : public QWidget {
    Q_OBJECT
public:
    WrappedTextLines(const QFont& font, const QColor& colour, int maximumLines, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    int maximumLines() const { return maximumLines_; }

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
};

}  // namespace kivo
