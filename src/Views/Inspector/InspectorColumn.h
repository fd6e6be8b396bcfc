#pragma once

// The inside of the inspector column: a header with the selected mode's badge and title and a
// button that hides the column, the three-tab phase rail, and below it the mode's setup card on
// the setup tab or the activity card on the running and done tabs. It never starts work: it
// reads the selected mode and the module states, and writes only the user's tab, the inspector's
// visibility and (through the setup cards) the settings the cards edit.
//
// The tab follows the mode's derived phase: a mode change or a change of the derived phase moves
// it there; in between, the user's pick on the rail stands.

#include "Models/AppMode.h"
#include "Views/DesignSystem/InspectorPhase.h"
#include "Views/Inspector/InspectorRuntime.h"

#include <QWidget>

class QAbstractButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace kivo {

class AppChromeState;
class DesktopServices;
class InspectorActivityCard;
class InspectorPhaseRail;
class ModeBadge;
class UserDefaults;
struct ModuleInspectorStates;

class InspectorColumn : public QWidget {
    Q_OBJECT
public:
    InspectorColumn(ModuleInspectorStates& states, AppChromeState& chromeState, UserDefaults& defaults,
                    DesktopServices& services, const QString& selectedModeRaw, QWidget* parent = nullptr);
    ~InspectorColumn() override;

    // The shell's selected mode changed: the header follows and the tab moves to the new mode's
    // derived phase.
    void setSelectedModeRaw(const QString& raw);
    const QString& selectedModeRaw() const { return modeRaw_; }
    // Compact columns space their stack 12 apart (else 16) and title the header at 15 pt (else 17);
    // the flag is passed on to the card below the rail.
    void setCompact(bool compact);
    bool isCompact() const { return compact_; }

    // The tab the column shows.
    InspectorPhase tab() const { return follower_.tab(); }
    // A pick of the user (as on the rail); it stands until the mode or its derived phase changes.
    void selectTab(InspectorPhase tab);

    InspectorPhase selectedInspectorPhase() const;
    InspectorRuntimeSnapshot inspectorRuntimeSnapshot() const;

    InspectorPhaseRail* rail() const { return rail_; }
    QAbstractButton* hideButton() const { return hideButton_; }
    QLabel* titleLabel() const { return title_; }
    // The card below the rail: the setup card or the activity card.
    QWidget* body() const { return body_; }
    // The activity card, null on the setup tab.
    InspectorActivityCard* activityCard() const;
    // The column scrolls (without scroll bars) when it is taller than the window.
    QScrollArea* scrollArea() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildHeader(QVBoxLayout* stack);
    void updateHeader();
    void statesChanged();
    void syncTab();
    void rebuildBody();
    QWidget* makeSetupCard();

    ModuleInspectorStates& states_;
    AppChromeState& chrome_;
    UserDefaults& defaults_;
    DesktopServices& services_;
    QString modeRaw_;
    bool compact_ = false;
    InspectorTabFollower follower_;

    QScrollArea* scroll_ = nullptr;
    QWidget* fades_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
    ModeBadge* badge_ = nullptr;
    QLabel* title_ = nullptr;
    QAbstractButton* hideButton_ = nullptr;
    InspectorPhaseRail* rail_ = nullptr;
    QWidget* body_ = nullptr;
    // What the body was built for.
    InspectorPhase bodyTab_ = InspectorPhase::setup;
    // The change under way touched the log lines alone.
    bool logLinesOnly_ = false;
};

}  // namespace kivo
