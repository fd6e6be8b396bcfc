#pragma once

// Records what the shell asks of the desktop, in order, and answers the quit question and the
// file picker as a test sets them up.

#include "Views/Shell/DesktopServices.h"

#include <QStringList>

#include <functional>

#include <optional>

namespace kivo::test {

class FakeDesktopServices : public DesktopServices {
public:
    QStringList calls;
    QuitChoice quitAnswer = QuitChoice::keepWorking;
    QStringList pickerAnswer;
    std::optional<QString> imagePickerAnswer;

    void playCompletionSound() override { calls << QStringLiteral("sound"); }
    void revealInFileManager(const QString& path) override { calls << QStringLiteral("reveal ") + path; }
    void openFolder(const QString& folder) override { calls << QStringLiteral("open ") + folder; }
    void chooseVideoFiles(QWidget*, std::function<void(const QStringList&)> done) override {
        calls << QStringLiteral("picker");
        done(pickerAnswer);
    }
    void chooseImageFile(QWidget*, std::function<void(std::optional<QString>)> done) override {
        calls << QStringLiteral("image picker");
        done(imagePickerAnswer);
    }
    // Runs while the question is "shown", before the fake user answers: a test may let the
    // queue end there, or send a signal.
    std::function<void(QuitQuestion&)> whileAsking;

    QuitChoice askQuitWhileJoining(QWidget*, QuitQuestion& question) override {
        calls << QStringLiteral("ask quit");
        if (whileAsking) whileAsking(question);
        return question.answer().value_or(quitAnswer);
    }
};

}  // namespace kivo::test
