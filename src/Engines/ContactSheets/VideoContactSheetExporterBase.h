#pragma once

// What the two contact-sheet exporters (thumb and face find) share: the selection profile and
// adult-mode settings with their scopes, frame grabbing, the frame measures and the frame score,
// the grid and quality settings, the canvas, the collage and the JPEG writer.
//
// Every setting is read from UserDefaults::standard() at the moment it is needed, never cached.

#include "Models/AppMode.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Media/Frame.h"
#include "Platform/Media/ImageGenerator.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaTime.h"

#include <QImage>
#include <QSizeF>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::VideoContactSheetExporterBase {

// --- Profiles, presets and their settings ---------------------------------------------------

enum class ThumbSelectionProfile { thumb, face, adult };
QString rawValue(ThumbSelectionProfile profile);
// Exact, case-sensitive.
std::optional<ThumbSelectionProfile> thumbSelectionProfileFromRawValue(QStringView raw);

enum class AdultModePreset { balanced, humanFirst, strictHuman, showcase };
QString rawValue(AdultModePreset preset);
std::optional<AdultModePreset> adultModePresetFromRawValue(QStringView raw);
QString title(AdultModePreset preset);
QString subtitle(AdultModePreset preset);
// balanced, humanFirst, strictHuman, showcase.
const std::vector<AdultModePreset>& allAdultModePresets();

// The best person value in a frame (0...1), none when nobody was counted.
struct HumanSignal {
    std::optional<double> score;
    bool detected = false;
};

enum class FitMode { cover, contain };

// The largest canvas a sheet is drawn on.
inline const QSizeF maxOutputSize{3840, 2160};

inline constexpr const char* selectionProfileKey = "kivoVideo.thumb.selectionProfile";
inline constexpr const char* adultModeEnabledKey = "kivoVideo.profile.adultModeEnabled";
inline constexpr const char* adultModePresetKey = "kivoVideo.profile.adultModePreset";

// Absent or unknown: thumb.
ThumbSelectionProfile thumbSelectionProfile();
// Absent: true; otherwise the stored value read as a Boolean.
bool adultModeEnabled();
// Absent or unknown: showcase.
AdultModePreset adultModePreset();

// Puts a stored key back as it was when constructed: the same stored value (type included), or no key.
class StoredValueRestorer {
public:
    explicit StoredValueRestorer(QString key);
    ~StoredValueRestorer();
    StoredValueRestorer(const StoredValueRestorer&) = delete;
    StoredValueRestorer& operator=(const StoredValueRestorer&) = delete;

private:
    QString key_;
    std::optional<QVariant> saved_;
};

// A scope of contact-sheet settings: while it lives, the three getters above read its values
// from an in-memory layer over the stored settings. The store itself is never written, so a
// crash leaves nothing behind, and a value the user stores meanwhile (a preset picked during an
// export) stands once the scope ends; the export in the scope keeps reading the scope's value.
// Scopes are serialised process-wide: a scope entered on another thread waits until the running
// one, with the scopes nested in it on its own thread, has ended, so two exports never read each
// other's values. A wait ends with CancellationError when the waiting task is cancelled.
class SettingsScope {
public:
    explicit SettingsScope(std::vector<std::pair<QString, QVariant>> values);
    ~SettingsScope();
    SettingsScope(const SettingsScope&) = delete;
    SettingsScope& operator=(const SettingsScope&) = delete;

    // Whether any scope is in force now (on any thread).
    static bool isActive();
    // How many threads wait now to enter a scope while another thread's runs (for tests).
    static int waitingCount();

private:
    // The layer's entries this scope replaced (none: the key was not in the layer).
    std::vector<std::pair<QString, std::optional<QVariant>>> replaced_;
};

// Runs `operation` with the profile in force, then the settings read as before, also when the
// operation throws (the error goes on to the caller).
template <typename F>
auto withThumbSelectionProfile(ThumbSelectionProfile profile, F&& operation) {
    const SettingsScope scope({{QString::fromLatin1(selectionProfileKey), rawValue(profile)}});
    return std::forward<F>(operation)();
}

// Runs `operation` with the adult-mode flag (and, when given, the preset) in force, then the
// settings read as before, also when it throws. Without a preset the preset in force stays.
template <typename F>
auto withAdultModeEnabled(bool enabled, std::optional<AdultModePreset> preset, F&& operation) {
    std::vector<std::pair<QString, QVariant>> values{{QString::fromLatin1(adultModeEnabledKey), enabled}};
    if (preset) values.emplace_back(QString::fromLatin1(adultModePresetKey), rawValue(*preset));
    const SettingsScope scope(std::move(values));
    return std::forward<F>(operation)();
}

// --- Frames ---------------------------------------------------------------------------------

// A generator that turns pictures upright, fits them in `maximumSize` and uses `timeTolerance`
// seconds on both sides as a speed hint (the grab is always the frame shown at the time asked).
ImageGenerator makeImageGenerator(const MediaAsset& asset, QSize maximumSize, double timeTolerance);

// `count` evenly spaced times between the two fractions of the duration, kept 0.1 s inside it.
std::vector<MediaTime> timelineTimes(double duration, int count, double startFraction = 0.05,
                                     double endFraction = 0.95);

// The frame at the time, or none when it cannot be grabbed. Cancellation still propagates.
std::optional<Frame> frame(const MediaTime& time, ImageGenerator& generator);

// The frames of many times at once: for each time the frame nearest to it that the generator
// meets inside its tolerances while reading forward from the key frames (a key frame, or a frame
// decoded on the way), never one outside them unless the window holds no frame at all (then the
// frame shown at the time). `deliver(index, frame)` runs once per time, on several threads at the
// same time and in no fixed order; the frame is none when it cannot be grabbed. A file that
// cannot be read gives none for every time. Cancellation, and an error thrown by `deliver`,
// propagate.
using FrameDelivery = std::function<void(std::size_t index, std::optional<Frame> frame)>;
void frames(const std::vector<MediaTime>& times, const ImageGenerator& generator, const FrameDelivery& deliver);

// --- Measures (none when the picture has no pixels) ----------------------------------------

std::optional<double> averageLuma(const Frame& image);
std::optional<double> averageEdgeStrength(const Frame& image);
std::optional<double> textureDensity(const Frame& image);
std::optional<double> centerSubjectness(const Frame& image);
HumanSignal humanSignal(const Frame& image);
std::optional<double> subjectPresence(const Frame& image);

struct ScoreWeights {
    double brightnessCenter = 0.56;
    double edgeWeight = 2.0;
    double brightnessWeight = 1.2;
    double textureWeight = 1.1;
    double centerWeight = 0.9;
    double subjectWeight = 1.0;
};

// The base score of a frame under the adult-mode settings in force.
double scoreFrame(const Frame& image, double time, double duration, std::optional<double> targetTime,
                  const ScoreWeights& weights = {});

// The four picture measures of a frame, taken once where a record keeps them beside its score.
struct PictureMeasures {
    std::optional<double> luma;
    std::optional<double> edge;
    std::optional<double> texture;
    std::optional<double> center;
};
PictureMeasures measurePicture(const Frame& image);
// The same score from the frame's measures and its humanSignal, taken under the same settings.
double scoreFrame(const PictureMeasures& measures, const HumanSignal& signal, double time, double duration,
                  std::optional<double> targetTime, const ScoreWeights& weights = {});

// --- Grid, quality, canvas, collage and writer ---------------------------------------------

struct GridLayout {
    int columns = 2;
    int rows = 2;
    int frameCount = 4;
    bool operator==(const GridLayout&) const = default;
};

// The mode's grid side (2...5) from the settings, carrying an older frame-count setting over once.
GridLayout gridLayout(AppMode mode, std::optional<QSizeF> sourceSize = std::nullopt);
// The mode's JPEG quality, 0.35...1.0 (0.82 by default, 0.80 for face find).
double exportQuality(AppMode mode);
// The size scaled down (never up) to fit 3840 x 2160; an empty size gives 3840 x 2160.
QSizeF clampedCanvasSize(QSizeF size);
// The frames on a black canvas, row by row from the top-left cell; null frames leave their cell
// black.
QImage composeCollage(const std::vector<Frame>& images, int columns, int rows, QSizeF canvasSize,
                      FitMode fitMode = FitMode::cover);
// Encodes the sheet and puts it at `path` by one atomic rename: an older sheet of that name is
// replaced only by a complete new one. Throws VideoProcessingError::exportFailed when no JPEG
// could be made, the file system's error when it cannot be written. The sheet is an output made
// from `source` (FileOps::placeOutput).
void writeJPEG(const QImage& image, const QString& path, double quality = 0.82, const QString& source = {});

}  // namespace kivo::VideoContactSheetExporterBase
