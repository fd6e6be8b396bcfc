#pragma once

// Symbols by the names the views use ("film.stack", "checkmark.circle.fill"), drawn from the
// Material Design Icons font. One table maps every name to its glyph.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo::SymbolCatalog {

// The font's family name.
QString fontFamily();
// The glyph for a symbol name; none for a name the table lacks.
std::optional<char32_t> codepoint(const QString& name);
// Every name in the table.
QStringList knownNames();
// The icon font at a symbol size in points (glyphs are drawn a little larger than text of the
// same size, so symbols and labels look alike in weight).
QFont font(double size);
// The symbol centred in `rect`; an unknown name draws nothing.
void draw(QPainter& painter, const QRectF& rect, const QString& name, const QColor& colour, double size);
// The symbol as an icon of `size` device-independent pixels square.
QIcon icon(const QString& name, const QColor& colour, int size);

}  // namespace kivo::SymbolCatalog
