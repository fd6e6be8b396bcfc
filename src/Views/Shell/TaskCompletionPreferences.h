#pragma once

// What happens when an export finishes: the completion sound, then the new file shown in the
// file manager, each unless switched off in the settings (absent keys count as on).

#include "Platform/Foundation/UserDefaults.h"
#include "Views/Shell/DesktopServices.h"

namespace kivo::TaskCompletionPreferences {

inline const QString soundEnabledKey = QStringLiteral("kivoVideo.general.completionSoundEnabled");
inline const QString revealInFinderEnabledKey = QStringLiteral("kivoVideo.general.revealInFinderEnabled");

void handle(const QString& outputURL, UserDefaults& defaults, DesktopServices& services);

}  // namespace kivo::TaskCompletionPreferences
