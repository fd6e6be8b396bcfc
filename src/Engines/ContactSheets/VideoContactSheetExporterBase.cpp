/*
 * Holds what the contact sheets share: reading their settings from the user defaults, laying
 * pictures out in a grid and writing the result as a JPEG. The selection profile, the adult-mode
 * switch and its preset can be overridden for a while by a SettingsScope, whose values sit in one
 * process-wide layer that is asked before the defaults. Scopes may nest on one thread, while other
 * threads wait until the outermost one has ended. Grid side and quality bypass that layer and come
 * straight from the defaults.
 */
#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kivo::VideoContactSheetExporterBase {

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }
QString key(const char* k) { return QString::fromLatin1(k); }

// The frame count key is read only while no grid side is stored.
struct ModeKeys {
    QString gridSide;
    QString legacyFrameCount;
    QString quality;
};

ModeKeys keysFor(AppMode mode) {
    switch (mode) {
        case AppMode::thumb:
            return {QStringLiteral("kivoVideo.thumb.gridSideCount"), QStringLiteral("kivoVideo.thumb.gridFrameCount"),
                    QStringLiteral("kivoVideo.thumb.exportQuality")};
        case AppMode::faceFind:
            return {QStringLiteral("kivoVideo.faceFind.gridSideCount"),
                    QStringLiteral("kivoVideo.faceFind.gridFrameCount"),
                    QStringLiteral("kivoVideo.faceFind.exportQuality")};
        // Any mode not named above shares the keys without a mode part.
        default:
            return {QStringLiteral("kivoVideo.gridSideCount"), QStringLiteral("kivoVideo.gridFrameCount"),
                    QStringLiteral("kivoVideo.exportQuality")};
    }
}

// Where an image of iw x ih lands when it covers (or fits in) a cell, centred.
QRectF placed(const QRectF& cell, double iw, double ih, bool cover) {
    // A picture without size would divide by zero, so it gets the whole cell. Placing 1920 x 1080
    // in a 400 x 400 cell gives about 711 x 400 when covering, overhanging by some 156 on the left
    // and right, and 400 x 225 when fitting.
    if (iw <= 0 || ih <= 0) return cell;
    const double scale = cover ? std::max(cell.width() / iw, cell.height() / ih)
                               : std::min(cell.width() / iw, cell.height() / ih);
    const QSizeF size(iw * scale, ih * scale);
    return QRectF(cell.center().x() - size.width() / 2, cell.center().y() - size.height() / 2, size.width(),
                  size.height());
}

// A soft dark shadow around a rectangle (drawn before the rectangle's picture).
void drawShadow(QPainter& painter, const QRectF& rect, double blur) {
    // Faint rounded rectangles are stacked from the largest to the smallest. They overlap most
    // near the picture, so the shadow is darkest there and fades outward. A blur of 5 makes 5
    // layers of alpha 13, about a quarter black together.
    const int steps = std::max(1, static_cast<int>(std::ceil(blur)));
    painter.save();
    painter.setPen(Qt::NoPen);
    for (int i = steps; i >= 1; --i) {
        const double grow = blur * i / steps;
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(std::lround(255 * 0.25 / steps))));
        painter.drawRoundedRect(rect.adjusted(-grow, -grow, grow, grow), grow, grow);
    }
    painter.restore();
}

}  // namespace

// --- Profiles and presets ---------------------------------------------------------------------

QString rawValue(ThumbSelectionProfile profile) {
    // These strings are the form looked up in the settings. Changing one makes values already
    // stored under it unreadable, and the profile then falls back to thumb.
    switch (profile) {
        case ThumbSelectionProfile::thumb: return QStringLiteral("thumb");
        case ThumbSelectionProfile::face: return QStringLiteral("face");
        case ThumbSelectionProfile::adult: return QStringLiteral("adult");
    }
    return QStringLiteral("thumb");
}

// Parsing compares against rawValue, so both directions stay in step. The match is exact,
// including case.
std::optional<ThumbSelectionProfile> thumbSelectionProfileFromRawValue(QStringView raw) {
    for (ThumbSelectionProfile p : {ThumbSelectionProfile::thumb, ThumbSelectionProfile::face, ThumbSelectionProfile::adult}) {
        if (raw == rawValue(p)) return p;
    }
    return std::nullopt;
}

QString rawValue(AdultModePreset preset) {
    switch (preset) {
        case AdultModePreset::balanced: return QStringLiteral("balanced");
        case AdultModePreset::humanFirst: return QStringLiteral("humanFirst");
        case AdultModePreset::strictHuman: return QStringLiteral("strictHuman");
        case AdultModePreset::showcase: return QStringLiteral("showcase");
    }
    return QStringLiteral("showcase");
}

std::optional<AdultModePreset> adultModePresetFromRawValue(QStringView raw) {
    for (AdultModePreset p : allAdultModePresets()) {
        if (raw == rawValue(p)) return p;
    }
    return std::nullopt;
}

QString title(AdultModePreset preset) {
    switch (preset) {
        case AdultModePreset::balanced: return QStringLiteral("Balanced");
        case AdultModePreset::humanFirst: return QStringLiteral("Human-first");
        case AdultModePreset::strictHuman: return QStringLiteral("Strict human");
        case AdultModePreset::showcase: return QStringLiteral("Showcase");
    }
    return {};
}

QString subtitle(AdultModePreset preset) {
    switch (preset) {
        case AdultModePreset::balanced: return QStringLiteral("Keep variety, still prefer people");
        case AdultModePreset::humanFirst: return QStringLiteral("Strongly prefer human/subject frames");
        case AdultModePreset::strictHuman: return QStringLiteral("Reject scenic frames aggressively");
        case AdultModePreset::showcase: return QStringLiteral("Best-looking human-first adult frames");
    }
    return {};
}

const std::vector<AdultModePreset>& allAdultModePresets() {
    // adultModePresetFromRawValue searches this list, so a new preset has to be added here too;
    // otherwise its stored name reads as showcase.
    static const std::vector<AdultModePreset> all{AdultModePreset::balanced, AdultModePreset::humanFirst,
                                                  AdultModePreset::strictHuman, AdultModePreset::showcase};
    return all;
}

namespace {

// The scopes' layer and the gate that lets one thread's scopes run at a time.
struct ScopeLayer {
    // Guards owner, depth and waiting. The values have a mutex of their own, so reading a setting
    // never has to take the gate.
    std::mutex gateMutex;
    std::condition_variable gateFree;
    // Means something only while depth is above 0; depth counts the owner's nested scopes.
    std::thread::id owner;
    int depth = 0;
    int waiting = 0;

    mutable std::mutex valuesMutex;
    std::map<QString, QVariant> values;

    // Returns a copy, so the result stays valid after the lock is released. The owner is not
    // checked: while a scope is open, readers on every thread see its values.
    std::optional<QVariant> value(const QString& k) const {
        std::lock_guard lock(valuesMutex);
        const auto it = values.find(k);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

ScopeLayer& layer() {
    // Built on first use, which C++ guarantees to happen once even when threads race for it.
    static ScopeLayer instance;
    return instance;
}

}  // namespace

ThumbSelectionProfile thumbSelectionProfile() {
    // A scoped value hides the stored one even if its text is unknown; the result is then thumb,
    // not the stored profile.
    const std::optional<QVariant> scoped = layer().value(key(selectionProfileKey));
    const QString raw = scoped ? scoped->toString() : defaults().string(key(selectionProfileKey));
    return thumbSelectionProfileFromRawValue(raw).value_or(ThumbSelectionProfile::thumb);
}

bool adultModeEnabled() {
    if (const std::optional<QVariant> scoped = layer().value(key(adultModeEnabledKey))) return scoped->toBool();
    // A key that was never stored means on, so its absence has to be checked before boolValue,
    // which is given false as its fallback.
    if (!defaults().contains(key(adultModeEnabledKey))) return true;
    return defaults().boolValue(key(adultModeEnabledKey), false);
}

AdultModePreset adultModePreset() {
    const std::optional<QVariant> scoped = layer().value(key(adultModePresetKey));
    const QString raw = scoped ? scoped->toString() : defaults().string(key(adultModePresetKey));
    // Missing and unknown names both end up as showcase.
    return adultModePresetFromRawValue(raw).value_or(AdultModePreset::showcase);
}

SettingsScope::SettingsScope(std::vector<std::pair<QString, QVariant>> values) {
    ScopeLayer& l = layer();
    {
        std::unique_lock lock(l.gateMutex);
        const std::thread::id self = std::this_thread::get_id();
        ++l.waiting;
        // Declared after the lock, so it runs before the unlock and the count changes under
        // gateMutex, also when the wait ends in an exception.
        const auto waited = qScopeGuard([&l] { --l.waiting; });
        // The owning thread passes straight through, which is what lets scopes nest without
        // blocking themselves.
        while (l.depth > 0 && l.owner != self) {
            // The wait lasts at most 50 ms at a time, so a cancelled task notices soon even if the
            // gate is never freed. Throwing here leaves owner and depth untouched, which matters
            // because the destructor of a scope that failed to construct does not run.
            if (Task::isCancelled()) throw CancellationError();
            l.gateFree.wait_for(lock, std::chrono::milliseconds(50));
        }
        l.owner = self;
        ++l.depth;
    }
    // The gate mutex is free again by now, but depth keeps other threads' scopes out, so only the
    // owner changes the values.
    std::lock_guard lock(l.valuesMutex);
    for (auto& [k, v] : values) {
        const auto it = l.values.find(k);
        // None records that the key had no scoped value, so the destructor erases it instead of
        // leaving an empty one.
        replaced_.emplace_back(k, it == l.values.end() ? std::nullopt : std::optional<QVariant>(it->second));
        l.values[k] = std::move(v);
    }
}

SettingsScope::~SettingsScope() {
    ScopeLayer& l = layer();
    {
        std::lock_guard lock(l.valuesMutex);
        // Undone in reverse because a key may occur twice. If it was unset and the list gives A
        // then B, the saved entries are none and A; going backwards puts A back first and then
        // erases the key.
        for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
            if (it->second) {
                l.values[it->first] = *it->second;
            } else {
                l.values.erase(it->first);
            }
        }
    }
    {
        std::lock_guard lock(l.gateMutex);
        // The gate opens only after the values are restored. The other way round, the next
        // thread's scope could save this scope's values as the ones to return to.
        if (--l.depth == 0) l.owner = {};
    }
    l.gateFree.notify_all();
}

// True while any thread has a scope open, not just the calling one.
bool SettingsScope::isActive() {
    std::lock_guard lock(layer().gateMutex);
    return layer().depth > 0;
}

int SettingsScope::waitingCount() {
    std::lock_guard lock(layer().gateMutex);
    return layer().waiting;
}

// Unlike SettingsScope, this works on the stored defaults themselves: it remembers the value now
// and puts it back on destruction.
StoredValueRestorer::StoredValueRestorer(QString key) : key_(std::move(key)) {
    if (defaults().contains(key_)) saved_ = defaults().value(key_);
}

StoredValueRestorer::~StoredValueRestorer() {
    try {
        if (saved_) {
            defaults().setValue(key_, *saved_);
        } else {
            // A key that was absent is removed again, so readers that treat a missing key
            // specially, such as adultModeEnabled, still see it as missing.
            defaults().remove(key_);
        }
    } catch (...) {
        // A destructor must not throw; the settings store does not fail in practice.
    }
}

// --- Grid, quality, canvas ----------------------------------------------------------------------

GridLayout gridLayout(AppMode mode, std::optional<QSizeF>) {
    const ModeKeys keys = keysFor(mode);
    auto layout = [](int side) { return GridLayout{side, side, side * side}; };
    const int stored = defaults().intValue(keys.gridSide, 0);
    // A stored side wins over the older count and is clamped on reading only: 7 gives a 5 x 5 grid
    // while the setting stays 7.
    if (stored >= 1) return layout(std::clamp(stored, 2, 5));

    const int legacy = defaults().intValue(keys.legacyFrameCount, 0);
    // With neither key set, the default side is returned but not stored.
    if (legacy <= 0) return mode == AppMode::thumb ? layout(2) : layout(3);
    // Counts up to 5 are taken as the side itself, larger ones as a total whose square root is
    // rounded: 1 gives 2, 4 gives 4, 9 and 12 give 3, and 30 gives 5.
    const int side = legacy <= 5 ? std::max(2, legacy)
                                 : std::clamp(static_cast<int>(std::lround(std::sqrt(static_cast<double>(legacy)))), 2, 5);
    // Stored as a side, so the next call returns from the first branch.
    defaults().setValue(keys.gridSide, side);
    return layout(side);
}

double exportQuality(AppMode mode) {
    const double fallback = mode == AppMode::faceFind ? 0.80 : 0.82;
    const double stored = defaults().doubleValue(keysFor(mode).quality, 0);
    // Zero means unset; the negation also sends negative values and NaN to the fallback.
    if (!(stored > 0)) return fallback;
    return std::clamp(stored, 0.35, 1.0);
}

QSizeF clampedCanvasSize(QSizeF size) {
    const double w = size.width(), h = size.height();
    if (!(w > 0) || !(h > 0)) return maxOutputSize;
    // The 1.0 keeps small canvases from being enlarged. 7680 x 4320 is halved to 3840 x 2160, and
    // 4000 x 4000 is limited by its height to 2160 x 2160.
    const double scale = std::min({2160.0 / h, 3840.0 / w, 1.0});
    return {w * scale, h * scale};
}

// --- Collage and writer ---------------------------------------------------------------------------

QImage composeCollage(const std::vector<Frame>& images, int columns, int rows, QSizeF canvasSize, FitMode fitMode) {
    const int width = std::max(1, static_cast<int>(std::floor(canvasSize.width())));
    const int height = std::max(1, static_cast<int>(std::floor(canvasSize.height())));
    QImage canvas(width, height, QImage::Format_RGB32);
    // QImage is null when its memory cannot be allocated; writeJPEG reports a null picture as
    // exportFailed.
    if (canvas.isNull()) return canvas;
    canvas.fill(Qt::black);
    if (images.empty()) return canvas;

    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int cols = std::max(1, columns);
    const double cw = canvasSize.width() / cols;
    const double ch = canvasSize.height() / std::max(1, rows);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Frame& frame = images[i];
        // A null frame leaves its cell black, and the later pictures keep their places.
        if (frame.isNull()) continue;
        const QImage picture = frame.image();
        const int index = static_cast<int>(i);
        // Row 0 is the top row; cells past the last row fall below the canvas.
        const QRectF cell(cw * (index % cols), ch * (index / cols), cw, ch);
        const double iw = picture.width(), ih = picture.height();
        if (fitMode == FitMode::cover) {
            painter.drawImage(placed(cell, iw, ih, true), picture);
            continue;
        }
        // In the other fit mode a copy at 22% opacity fills the cell as a backdrop, dark because
        // the canvas is black. Opacity must return to 1 before the shadow and the picture, or both
        // would come out faint.
        painter.setOpacity(0.22);
        painter.drawImage(placed(cell, iw, ih, true), picture);
        painter.setOpacity(1.0);
        // The picture keeps a 3% margin on each side: a 400 x 300 cell leaves 376 x 282.
        const QRectF inset = cell.adjusted(cell.width() * 0.03, cell.height() * 0.03, -cell.width() * 0.03,
                                           -cell.height() * 0.03);
        const QRectF target = placed(inset, iw, ih, false);
        drawShadow(painter, target, std::min(cw, ch) * 0.02);
        painter.drawImage(target, picture);
    }
    // Painting has to finish before the canvas is handed back.
    painter.end();
    return canvas;
}

void writeJPEG(const QImage& image, const QString& path, double quality, const QString& source) {
    // The sheet is encoded in memory first, so a failed encoding throws before anything at the
    // path is touched.
    QByteArray data;
    {
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(std::clamp(static_cast<int>(std::lround(quality * 100)), 0, 100));
        // Clearing the data turns a half-written encoding into the same empty result that the
        // check below rejects.
        if (image.isNull() || !writer.write(image.convertToFormat(QImage::Format_RGB32))) data.clear();
    }
    if (data.isEmpty()) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   path + QStringLiteral(": the sheet could not be encoded as JPEG"));
    }
    // One rename puts the whole new sheet in place of an older one; nothing is removed first.
    FileOps::writeOutput(source, path, data);
}

}  // namespace kivo::VideoContactSheetExporterBase
