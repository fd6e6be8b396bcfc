#pragma once

// The settings sheet: a section list on the left ("General", "Suffixes") and the chosen
// section's cards on the right. Every toggle and field writes its settings key as it changes;
// there is no save or cancel step. It opens on "Suffixes". Shown over the dimmed window, it is
// modal: it holds the keyboard focus while it is up (Tab cycles inside it), Escape closes it,
// and neither the window's shortcuts nor clicks reach the window behind it.

#include "Platform/Foundation/UserDefaults.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QLineEdit;
class QCheckBox;
class QStackedWidget;

namespace kivo {

class SettingsPanelView : public QWidget {
    Q_OBJECT
public:
    enum class Section { completion, suffixes };

    struct SuffixRow {
        QString title;
        QString key;
        QString placeholder;
    };
    // Join, Cut, Thumb, Encode, Optimize, Watermark, Hidden WM.
    static const std::vector<SuffixRow>& suffixRows();
    static inline const QString adultModeKey = QStringLiteral("kivoVideo.profile.adultModeEnabled");

    explicit SettingsPanelView(UserDefaults& defaults, QWidget* parent = nullptr);

    Section selectedSection() const { return section_; }
    void selectSection(Section section);
    // The panel inside the dimmed sheet.
    QWidget* panel() const { return panel_; }
    QLineEdit* suffixField(const QString& key) const;
    QWidget* resetButton(const QString& key) const;
    QCheckBox* toggle(const QString& key) const;
    QWidget* sectionButton(Section section) const;
    QWidget* closeButton() const { return close_; }

    // Takes the keyboard focus (the sheet has just opened); the focus goes back where it was when
    // the sheet goes.
    void present();

    // Runs when the sheet is dismissed (close button or Escape).
    std::function<void()> onDismiss;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QWidget* buildSidebar();
    QWidget* buildContent();
    QWidget* buildGeneral();
    QWidget* buildSuffixes();

    UserDefaults& defaults_;
    Section section_ = Section::suffixes;
    QWidget* panel_ = nullptr;
    QWidget* close_ = nullptr;
    QStackedWidget* sections_ = nullptr;
    std::vector<std::pair<Section, QWidget*>> sectionButtons_;
    std::vector<std::pair<QString, QLineEdit*>> fields_;
    std::vector<std::pair<QString, QWidget*>> resets_;
    std::vector<std::pair<QString, QCheckBox*>> toggles_;
    QPointer<QWidget> focusBefore_;
};

}  // namespace kivo
