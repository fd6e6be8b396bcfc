#pragma once

// Pieces the results panels of the batch modes share: a one-line text elided at its end, and the
// row of one finished file (its name and saving, a line of titled chips, the codec and bit-rate
// line) on a raised rounded card. They show what they are given and keep no state of the mode.

#include <QFont>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <utility>
#include <vector>

namespace kivo {

// One line of text drawn elided at its end, in one colour; when it is elided, its tooltip shows
// the whole text.
class ElidedTextLine : public QWidget {
    Q_OBJECT
public:
    ElidedTextLine(const QFont& font, const QColor& colour, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    const QColor& colour() const { return colour_; }
    // The text is shortened with "…" at the line's width.
    bool isElided() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    QColor colour_;
};

// What one result row shows.
struct BatchResultRowContent {
    QString name;
    // The value-only chip beside the name ("42% saved").
    QString savedText;
    // Titled chips in order, e.g. {"Orig", "12.3 MB"}.
    std::vector<std::pair<QString, QString>> chips;
    QString codecLine;
    // A failed file's row: its last line is why it failed, in the colour of a failure.
    bool isFailure = false;
};

class BatchResultRow : public QWidget {
    Q_OBJECT
public:
    explicit BatchResultRow(BatchResultRowContent content, QWidget* parent = nullptr);
    const BatchResultRowContent& content() const { return content_; }
    // The chips' values in order: the saving, then every titled chip.
    QStringList chipValues() const;
    const QString& codecLine() const { return content_.codecLine; }
    // The colour the last line is drawn in.
    QColor codecLineColour() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BatchResultRowContent content_;
    ElidedTextLine* codec_;
};

}  // namespace kivo
