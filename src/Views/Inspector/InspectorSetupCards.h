#pragma once

// The inspector's setup card for the selected mode. Join, Cut and Encode describe their mode
// (Encode naming the encoder of the chosen preset, as the engine logs it);
// the contact-sheet card (Thumb and Face Find) edits the thumb grid and quality in the settings
// store; the watermark, intro/outro and optimize cards edit their module state's settings in
// place, follow every change of that state and end with the mode's live runtime block.

#include "Models/AppMode.h"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QHBoxLayout;

namespace kivo {

class DesktopServices;
class EncodeModuleState;
class InspectorStatusLine;
class WrappedTextLines;
class IntroOutroModuleState;
class OptimizeModuleState;
class UserDefaults;
class WatermarkModuleState;

// What the setup cards read and edit.
struct InspectorContext {
    WatermarkModuleState& watermark;
    OptimizeModuleState& optimize;
    IntroOutroModuleState& introOutro;
    EncodeModuleState& encode;  // the Encode preset, whose encoder the Encode card names
    UserDefaults& defaults;     // the thumb grid and quality keys
    DesktopServices& services;  // logo picking
};

namespace InspectorSetupKeys {
inline const QString thumbGridSideCount = QStringLiteral("kivoVideo.thumb.gridSideCount");
inline const QString thumbExportQuality = QStringLiteral("kivoVideo.thumb.exportQuality");
inline constexpr int defaultThumbGridSideCount = 2;
inline constexpr double defaultThumbExportQuality = 0.82;
}  // namespace InspectorSetupKeys

struct InspectorCardTitles {
    QString title;
    QString subtitle;
};
// The card title and subtitle of a mode; the compact subtitle is the shorter one.
InspectorCardTitles inspectorCardTitles(AppMode mode, bool isCompact);

// The selected mode's setup card (a raw value that names no mode gives the Join card).
QWidget* makeModuleInspector(const QString& selectedModeRaw, bool isCompact, InspectorContext& context,
                             QWidget* parent = nullptr);

// The status line with its Live/Ready chip, the progress bar and percentage while processing,
// and the error (red, two lines at most) when there is one.
class InspectorRuntimeBlock : public QWidget {
    Q_OBJECT
public:
    explicit InspectorRuntimeBlock(bool isCompact, QWidget* parent = nullptr);
    void setRuntime(const QString& status, double progress, bool isProcessing,
                    const std::optional<QString>& errorMessage);

    QString status() const;
    // The status as drawn at the block's width: one line, or two when it does not fit.
    QStringList statusLines() const;
    // "Live" while processing, else "Ready".
    QString chipValue() const { return chipValue_; }
    bool isProgressShown() const;
    QString percentText() const;
    std::optional<QString> errorText() const;
    // The error as drawn at the block's width: three lines at most.
    QStringList errorLines() const;

private:
    InspectorStatusLine* status_;
    QHBoxLayout* statusRow_;
    QWidget* chip_ = nullptr;
    QString chipValue_;
    QWidget* progressRow_;
    QProgressBar* bar_;
    QLabel* percent_;
    WrappedTextLines* error_;
};

QWidget* makeInspectorRuntimeBlock(const QString& status, double progress, bool isProcessing,
                                   const std::optional<QString>& errorMessage, bool isCompact,
                                   QWidget* parent = nullptr);

}  // namespace kivo
