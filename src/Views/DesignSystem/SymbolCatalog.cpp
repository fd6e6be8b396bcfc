/*
 * Turns a symbol name into a character of the icon font and draws it as text. codepoint() looks
 * the name up in a hash map built from the constant table, font() sets the glyph's size, and
 * draw() combines the two; icon() runs draw() on a pixmap of its own. A new symbol needs just a
 * new row in the table.
 */
#include "Views/DesignSystem/SymbolCatalog.h"

#include <QPixmap>

#include <algorithm>
#include <unordered_map>

namespace kivo::SymbolCatalog {

namespace {

struct Entry {
    const char* name;
    // The table's values lie in Unicode's private use area, so they show the intended picture only
    // in the icon font.
    char32_t glyph;
};

// Symbol name -> Material Design Icons code point (the icon's own name in the comment).
constexpr Entry kSymbols[] = {
    {"rectangle.3.group", 0xF574},  // view-quilt
    {"scissors", 0xF190},  // content-cut
    {"square.grid.2x2", 0xF570},  // view-grid
    {"person.2", 0xF00E},  // account-multiple
    {"photo.badge.arrow.down", 0xF2E9},  // image
    {"eye.slash.circle.fill", 0xF209},  // eye-off
    {"film.stack", 0xF230},  // filmstrip
    {"gauge.with.dots.needle.33percent", 0xF4C5},  // speedometer
    {"slider.horizontal.3", 0xF62E},  // tune
    {"waveform.path.ecg", 0xF430},  // pulse
    {"checkmark", 0xF12C},  // check
    {"sparkles", 0xF068},  // auto-fix
    {"arrow.down", 0xF045},  // arrow-down
    {"list.bullet", 0xF279},  // format-list-bulleted
    {"exclamationmark", 0xF205},  // exclamation
    {"exclamationmark.circle.fill", 0xF028},  // alert-circle
    {"checkmark.circle", 0xF134},  // checkbox-marked-circle-outline
    {"checkmark.circle.fill", 0xF5E0},  // check-circle
    {"checkmark.seal.fill", 0xF47A},  // seal
    {"seal", 0xF47A},  // seal
    {"tray.and.arrow.down", 0xF2FB},  // inbox
    {"tray.and.arrow.down.fill", 0xF2FB},  // inbox
    {"plus", 0xF415},  // plus
    {"rectangle.stack", 0xF328},  // layers
    {"rectangle.stack.fill", 0xF328},  // layers
    {"chevron.up", 0xF143},  // chevron-up
    {"chevron.down", 0xF140},  // chevron-down
    {"chevron.up.circle.fill", 0xF062},  // arrow-up-drop-circle
    {"chevron.down.circle.fill", 0xF04A},  // arrow-down-drop-circle
    {"chevron.right.circle.fill", 0xF059},  // arrow-right-drop-circle
    {"xmark", 0xF156},  // close
    {"arrow.clockwise", 0xF450},  // refresh
    {"film", 0xF22F},  // film
    {"folder", 0xF24B},  // folder
    {"gearshape", 0xF493},  // settings
    {"eye", 0xF208},  // eye
    {"eye.slash", 0xF209},  // eye-off
    {"clock", 0xF150},
    {"clock.arrow.circlepath", 0xF2DA},  // history
    {"text.badge.star", 0xF4FD},  // tag-text-outline
    {"arrow.down.doc", 0xF220},  // file-import
    {"archivebox.fill", 0xF03C},  // archive
    {"bolt.fill", 0xF241},  // flash
    {"arrow.up.arrow.down", 0xF4E2},  // swap-vertical
    {"rotate.left", 0xF465},  // rotate-left
    {"rotate.right", 0xF467},  // rotate-right
    {"line.3.horizontal", 0xF35C},  // menu
    {"play.rectangle", 0xF40B},  // play-box-outline
    {"person.3.sequence", 0xF00F},  // account-multiple-outline
    {"dial.medium.fill", 0xF29A},  // gauge
    {"sparkles.tv", 0xF502},  // television
    {"photo", 0xF2E9},  // image
    {"trash", 0xF1C0},  // delete
    {"terminal", 0xF18D},  // console
};

// Built at the first lookup and kept for the life of the program; C++ makes this initialisation
// happen once even with several threads. emplace() keeps the first row if a name is listed twice.
const std::unordered_map<QString, char32_t>& table() {
    static const auto map = [] {
        std::unordered_map<QString, char32_t> m;
        for (const Entry& e : kSymbols) m.emplace(QString::fromLatin1(e.name), e.glyph);
        return m;
    }();
    return map;
}

}  // namespace

QString fontFamily() { return QStringLiteral("Material Design Icons"); }

// The match is exact and case-sensitive.
std::optional<char32_t> codepoint(const QString& name) {
    const auto& map = table();
    const auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Reads the array and not the map, so the names come in table order.
QStringList knownNames() {
    QStringList names;
    for (const Entry& e : kSymbols) names << QString::fromLatin1(e.name);
    return names;
}

QFont font(double size) {
    QFont f(fontFamily());
    // Adding 0.5 before the cut to int rounds to the nearest pixel: 13 gives 15.6 and so 16, and
    // 11 gives 13.2 and so 13. The lower limit of 1 is there because Qt rejects a pixel size of
    // zero or less.
    f.setPixelSize(std::max(1, int(size * 1.2 + 0.5)));
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

void draw(QPainter& painter, const QRectF& rect, const QString& name, const QColor& colour, double size) {
    const auto glyph = codepoint(name);
    if (!glyph) return;
    // Saved after the early return, so each save has its restore and the caller's font and pen
    // come back unchanged.
    painter.save();
    painter.setFont(font(size));
    painter.setPen(colour);
    const char32_t cp = *glyph;
    // The code point goes through UCS-4 conversion because QString stores UTF-16.
    painter.drawText(rect, Qt::AlignCenter, QString::fromUcs4(&cp, 1));
    painter.restore();
}

QIcon icon(const QString& name, const QColor& colour, int size) {
    // Twice the pixels with a device pixel ratio of 2 keeps the icon sharp on dense screens, while
    // the drawing below still uses coordinates from 0 to `size`.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2.0);
    // A new pixmap's contents are undefined until filled. With an unknown name this clear picture
    // is all the icon holds.
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Dividing by 1.2 cancels the enlargement in font(), so an icon of 16 gets a glyph of 16
        // pixels.
        draw(painter, QRectF(0, 0, size, size), name, colour, size / 1.2);
    }
    // The inner block has ended the painter by now, so the drawing is finished before the pixmap
    // is handed over.
    return QIcon(pixmap);
}

}  // namespace kivo::SymbolCatalog
