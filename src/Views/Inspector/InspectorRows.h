#pragma once

// The rows the inspector's cards are made of: a title plus one control (pills, a menu, a number
// field, a switch, a logo button, a slider card) or a title and a value, and the cluster that
// frames a card. Rows hold no setting of their own: they show what their card gives them and
// report the user's edits through signals; setting a row's value from code never signals.

#include "Views/DesignSystem/Controls.h"
#include "Views/Inspector/InspectorRowRules.h"

#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QVBoxLayout;

namespace kivo {

class DesktopServices;
class InspectorSectionCard;
class VedeSwitch;
class WrappedTextLines;

// A fixed title and a value text that wraps onto further lines, aligned trailing.
class InspectorSummaryRow : public QWidget {
    Q_OBJECT
public:
    InspectorSummaryRow(const QString& title, const QString& value, QWidget* parent = nullptr);
    QString title() const;
    QString value() const;
    void setTitle(const QString& title);
    void setValue(const QString& value);

private:
    QLabel* title_;
    // Wraps (anywhere inside a long file name) on two lines at most, the rest elided: a value never
    // widens the column.
    WrappedTextLines* value_;
};

// Full-width pills in one row when they all fit side by side, else in one column.
class InspectorPillGroup : public QWidget {
    Q_OBJECT
public:
    InspectorPillGroup(const QStringList& titles, QWidget* parent = nullptr);
    int count() const { return int(pills_.size()); }
    SelectionPill* pill(int index) const { return pills_.at(std::size_t(index)); }
    // -1 selects none.
    void setSelectedIndex(int index);
    int selectedIndex() const;
    // Whether pills of these widths sit side by side in `width`.
    static bool fitsInOneRow(const std::vector<int>& pillWidths, int width);
    bool isStacked() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void pillPressed(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::vector<int> pillWidths() const;
    std::vector<SelectionPill*> pills_;
};

// The title above a group of pills, one per item; a tap reports the item's index.
class InspectorChoiceRow : public QWidget {
    Q_OBJECT
public:
    InspectorChoiceRow(const QString& title, const QStringList& itemTitles, int selectedIndex,
                       QWidget* parent = nullptr);
    QString title() const;
    InspectorPillGroup* pills() const { return pills_; }
    int selectedIndex() const { return pills_->selectedIndex(); }
    void setSelectedIndex(int index) { pills_->setSelectedIndex(index); }

signals:
    void chosen(int index);

private:
    QLabel* title_;
    InspectorPillGroup* pills_;
};

// A choice row over whole numbers: 3 reads "3x3"; the pill equal to the value is selected.
class InspectorPresetRow : public InspectorChoiceRow {
    Q_OBJECT
public:
    InspectorPresetRow(const QString& title, std::vector<int> options, int selection, QWidget* parent = nullptr);
    const std::vector<int>& options() const { return options_; }
    void setSelection(int value);

signals:
    void optionChosen(int value);

private:
    std::vector<int> options_;
};

// The title in a fixed column, then a pull-down menu on a glass field whose label is the
// selection's title (also when the selection is not among the items). The menu marks no item.
class InspectorMenuRow : public QWidget {
    Q_OBJECT
public:
    InspectorMenuRow(const QString& title, const QStringList& itemTitles, const QString& selectionTitle,
                     QWidget* parent = nullptr);
    QString title() const;
    QString selectionTitle() const;
    void setSelectionTitle(const QString& title);
    QMenu* menu() const { return menu_; }
    QPushButton* button() const { return button_; }

signals:
    void chosen(int index);

private:
    QLabel* title_;
    QPushButton* button_;
    QMenu* menu_;
};

// The title in a fixed column, a number field, then an optional unit text. The field shows its
// value through the row's format; the typed text is reported when the user commits it (Return or
// leaving the field). The card decides what to store and shows the stored value again. A value
// shown while the user is typing waits for the commit.
class InspectorNumberRow : public QWidget {
    Q_OBJECT
public:
    InspectorNumberRow(const QString& title, NumberRowFormat format, const QString& suffix, double value,
                       QWidget* parent = nullptr);
    QString title() const;
    QString suffix() const;
    QLineEdit* field() const { return field_; }
    void setValue(double value);

signals:
    void committed(const QString& text);

private:
    QLabel* title_;
    QLineEdit* field_;
    QLabel* suffix_ = nullptr;
    NumberRowFormat format_;
};

// The title and a switch.
class InspectorToggleRow : public QWidget {
    Q_OBJECT
public:
    InspectorToggleRow(const QString& title, bool isOn, QWidget* parent = nullptr);
    QString title() const;
    bool isOn() const;
    void setOn(bool on);
    VedeSwitch* toggle() const { return switch_; }

signals:
    // Only the user's switching.
    void switched(bool on);

private:
    QLabel* title_;
    VedeSwitch* switch_;
};

// The glass button of a source row: a photo symbol, the value, and the action text at the end.
class InspectorSourceButton : public QAbstractButton {
    Q_OBJECT
public:
    InspectorSourceButton(const QString& value, const QString& actionTitle, QWidget* parent = nullptr);
    QString actionTitle() const { return actionTitle_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString actionTitle_;
};

// The title above a glass button that shows the current value and runs the row's action.
class InspectorSourceRow : public QWidget {
    Q_OBJECT
public:
    InspectorSourceRow(const QString& title, const QString& value, const QString& actionTitle,
                       QWidget* parent = nullptr);
    QString title() const;
    QString value() const;
    void setValue(const QString& value);
    InspectorSourceButton* button() const { return button_; }

signals:
    void activated();

private:
    QLabel* title_;
    InspectorSourceButton* button_;
};

// The slider card, with a way to show a value without reporting it back.
class InspectorSliderRow : public VedeSliderCard {
    Q_OBJECT
public:
    InspectorSliderRow(const QString& title, const QString& valueText, double value, double minimum, double maximum,
                       QWidget* parent = nullptr);
    QString title() const { return title_; }
    void display(double value, const QString& valueText);
    QString valueText() const { return valueText_; }

private:
    QString title_;
    QString valueText_;
};

// The frame of every setup card: the section card with the title, subtitle and compact flag,
// spaced 10 (compact) or 14.
class InspectorCluster : public QWidget {
    Q_OBJECT
public:
    InspectorCluster(const QString& title, const QString& subtitle, bool isCompact, QWidget* parent = nullptr);
    InspectorSectionCard* card() const { return card_; }
    QVBoxLayout* bodyLayout() const;
    void addRow(QWidget* row);

private:
    InspectorSectionCard* card_;
};

// Asks the desktop for one image file, without blocking; `completion` runs later on the GUI
// thread with the chosen file, or none when the picker was dismissed.
void pickImage(DesktopServices& services, QWidget* parent, std::function<void(std::optional<QString>)> completion);

}  // namespace kivo
