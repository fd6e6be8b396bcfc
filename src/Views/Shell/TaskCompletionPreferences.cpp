/*
 * Plays the sound before revealing the file, and reads both switches on each call, so neither
 * setting is cached here.
 */
#include "Views/Shell/TaskCompletionPreferences.h"

namespace kivo::TaskCompletionPreferences {

void handle(const QString& outputURL, UserDefaults& defaults, DesktopServices& services) {
    if (defaults.boolValue(soundEnabledKey, true)) services.playCompletionSound();
    if (defaults.boolValue(revealInFinderEnabledKey, true)) services.revealInFileManager(outputURL);
}

}  // namespace kivo::TaskCompletionPreferences
