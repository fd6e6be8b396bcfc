/*
 * Works out from the text of a single log line which labels it changes and whether it belongs in
 * the log. classify() reads the item position, strips the file prefix, looks up stage and route in
 * fixed tables and picks the keep rule from the line's opening text. Nothing is remembered between
 * lines, so the caller has to time the throttled ones.
 */
#include "Modes/Optimize/OptimizeLogClassifier.h"

#include <QStringList>

#include <utility>

namespace kivo::OptimizeLogClassifier {

namespace {

// Stage lines: the first text a line contains names its stage.
constexpr std::pair<const char*, const char*> stageTable[] = {
    {"inspect source=done", "Inspecting source"},
    {"inspect motion=done", "Inspecting motion"},
    {"smart gate=done", "Smart gate"},
    {"fast-path=copy", "Fast path copy"},
    {"copy=done", "Copying"},
    {"encode=running", "Encoding"},
    {"encode=done", "Encoding done"},
    {"validate timeline=running", "Validating timeline"},
    {"validate timeline=done", "Timeline checked"},
    {"validate quality=running", "Validating quality"},
    {"validate quality=done", "Quality checked"},
};

// Routes the smart gate reports; other routes (the encoders' own) leave the label as it is.
constexpr std::pair<const char*, const char*> routeTable[] = {
    {"route=Force", "Maximum Compression"},
    {"route=Off", "Off"},
    {"route=Noisy", "Noisy"},
    {"route=Screen recording", "Screen recording"},
    {"route=Low motion", "Low motion"},
    {"route=Balanced motion", "Balanced motion"},
};

constexpr const char* noisePrefixes[] = {"frame=", "elapsed=", "fps=", "size=", "bitrate=", "speed=", "progress="};

// A failure line names the file that produced no result: it is always kept, so no failure is
// ever missing from the log.
constexpr const char* keptPrefixes[] = {"stage ", "optimize ", "quality ", "decision ", "item ", "ffmpeg start", "failed: "};

template <std::size_t N>
bool startsWithAny(QStringView text, const char* const (&prefixes)[N]) {
    for (const char* prefix : prefixes) {
        if (text.startsWith(QLatin1String(prefix))) return true;
    }
    return false;
}

// Table order decides, not the position in the text: a line holding both "encode=done" and
// "encode=running" yields "Encoding", whose entry comes first.
template <std::size_t N>
std::optional<QString> firstContained(QStringView text, const std::pair<const char*, const char*> (&table)[N]) {
    for (const auto& [needle, label] : table) {
        if (text.contains(QLatin1String(needle))) return QString::fromLatin1(label);
    }
    return std::nullopt;
}

// Accepts ASCII digits only, while QChar::isDigit would also take those of other scripts.
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::optional<QString> parseItem(const QString& line) {
    static const QLatin1String itemPrefix("item ");
    if (!line.startsWith(itemPrefix)) return std::nullopt;
    // Only the piece before the first colon is used, so colons in a file name do no harm. The
    // position is not checked to be numeric.
    const QStringList pieces = line.mid(itemPrefix.size()).split(u':', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return std::nullopt;
    const QString position = pieces.front().trimmed();
    if (position.isEmpty()) return std::nullopt;
    return position;
}

// The view points into the given string, which must outlive it. Text that breaks the pattern at
// any point comes back whole.
QStringView withoutBatchPrefix(const QString& line) {
    // "[" digits "/" digits "] "
    const QStringView text(line);
    if (!text.startsWith(u'[')) return text;
    qsizetype i = 1;
    const auto digits = [&] {
        const qsizetype start = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        return i > start;
    };
    if (!digits() || i >= text.size() || text[i] != u'/') return text;
    ++i;
    // The bound on i + 1 covers both reads that follow; "[2/5]" with nothing after it is therefore
    // returned whole.
    if (!digits() || i + 1 >= text.size() || text[i] != u']' || text[i + 1] != u' ') return text;
    return text.mid(i + 2);
}

LineEffect classify(const QString& line) {
    LineEffect effect;
    effect.item = parseItem(line);
    const QStringView rest = withoutBatchPrefix(line);
    // For "[2/5] stage encode=running" the rest is "stage encode=running", which gives "Encoding"
    // and is always kept.
    if (rest.startsWith(QLatin1String("stage "))) effect.stage = firstContained(rest, stageTable);
    // A route missing from the table gives no value, and the label keeps its last text.
    if (line.contains(QLatin1String("route="))) effect.route = firstContained(QStringView(line), routeTable);
    if (startsWithAny(rest, noisePrefixes)) {
        effect.keep = Keep::never;
    } else if (startsWithAny(rest, keptPrefixes)) {
        effect.keep = Keep::always;
    } else {
        effect.keep = Keep::throttled;
    }
    return effect;
}

}  // namespace kivo::OptimizeLogClassifier
