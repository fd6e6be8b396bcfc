#pragma once

// The stage of a mode whose own view is not built yet: the mode's workspace frame with its
// drop card (empty stage), so drops and the shell around it can be used and seen.

#include "Models/AppMode.h"

#include <QWidget>

namespace kivo {

class ModePlaceholderView : public QWidget {
    Q_OBJECT
public:
    explicit ModePlaceholderView(AppMode mode, QWidget* parent = nullptr);
    AppMode mode() const { return mode_; }

private:
    AppMode mode_;
};

}  // namespace kivo
