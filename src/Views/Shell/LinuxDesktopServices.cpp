/*
 * Carries out the shell's requests to the Linux desktop: a sound, the file manager, the pickers
 * and the quit question. The sound runs on a task group, and the pickers return at once and answer
 * through a callback, so their callers carry on. The file manager call and the quit question hold
 * the caller until there is an answer or, for the former, a timeout. Where the desktop lacks a
 * sound player or a file manager service, the code falls back or stays silent instead of reporting
 * an error.
 */
#include "Views/Shell/DesktopServices.h"

#include "Library/DroppedURLResolver.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

#include <chrono>

namespace kivo {

namespace {

constexpr const char* kSoundFile = "/usr/share/sounds/freedesktop/stereo/complete.oga";

// The first player this desktop has, as an argv list; empty when there is none.
QStringList soundCommand() {
    // Tried first because it plays a named theme sound and needs no file path, so it works even
    // when kSoundFile is absent.
    const QString canberra = QStandardPaths::findExecutable(QStringLiteral("canberra-gtk-play"));
    if (!canberra.isEmpty()) return {canberra, QStringLiteral("-i"), QStringLiteral("complete")};
    // The remaining players are given a path to play, so without the file neither is worth looking
    // for.
    if (!QFileInfo::exists(QString::fromLatin1(kSoundFile))) return {};
    for (const char* player : {"pw-play", "paplay"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(player));
        if (!path.isEmpty()) return {path, QString::fromLatin1(kSoundFile)};
    }
    return {};
}

}  // namespace

void LinuxDesktopServices::playCompletionSound() {
    QStringList command = soundCommand();
    if (command.isEmpty()) return;
    // Splits the argv list: {"/usr/bin/paplay", file} becomes the program and a list with one
    // argument.
    const QString program = command.takeFirst();
    // Owned by a task group (joined when the program ends); quitting cancels a sound still
    // playing.
    static TaskGroup sounds("completion sound");
    sounds.start([program, command] {
        try {
            ChildProcess::run(program, command, std::chrono::seconds(10));
        } catch (...) {
            // No sound is not an error.
        }
    });
}

void LinuxDesktopServices::revealInFileManager(const QString& path) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URLs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Blocks the calling thread for up to three seconds. An error reply, a missing service or a
    // timeout all end in the fallback below, which opens the parent folder without selecting the
    // file: /v/out/a.mp4 opens /v/out.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) return;
    openFolder(QFileInfo(path).absolutePath());
}

void LinuxDesktopServices::openFolder(const QString& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void LinuxDesktopServices::chooseVideoFiles(QWidget* parent, std::function<void(const QStringList&)> done) {
    auto* dialog = new QFileDialog(parent, QStringLiteral("Open Videos"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    QStringList patterns;
    // Each extension becomes a pattern, "mp4" giving "*.mp4"; sorting fixes their order in the
    // filter text.
    for (const QString& ext : DroppedURLResolver::supportedVideoExtensions()) patterns << QStringLiteral("*.") + ext;
    patterns.sort();
    dialog->setNameFilter(QStringLiteral("Videos (%1)").arg(patterns.join(QLatin1Char(' '))));
    // The dialog outlives this call and deletes itself on closing, so nobody else may keep or
    // delete it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // `done` gets an empty list on cancel, so callers must treat that as no choice.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        done(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList{});
    });
    dialog->open();
}

void LinuxDesktopServices::chooseImageFile(QWidget* parent, std::function<void(std::optional<QString>)> done) {
    auto* dialog = new QFileDialog(parent, QStringLiteral("Choose Image"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    // Read-only: no new folders from this picker.
    dialog->setOption(QFileDialog::ReadOnly);
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    patterns.sort();
    // A format that is reported twice still gives one pattern.
    patterns.removeDuplicates();
    dialog->setNameFilter(QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' '))));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        // Cancelling and accepting without a selection both give nullopt; a path is handed on only
        // when one was chosen.
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            done(chosen.first());
        } else {
            done(std::nullopt);
        }
    });
    dialog->open();
}

QuitChoice LinuxDesktopServices::askQuitWhileJoining(QWidget* parent, QuitQuestion& question) {
    // An answer that is already there decides at once, and no box appears.
    if (question.answer()) return *question.answer();
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(QStringLiteral("Join queue is still running"));
    box.setInformativeText(QStringLiteral("Quit now and cancel the current join plus all waiting batches?"));
    QPushButton* keep = box.addButton(QStringLiteral("Keep Working"), QMessageBox::RejectRole);
    QPushButton* quit = box.addButton(QStringLiteral("Quit and Cancel"), QMessageBox::DestructiveRole);
    // Return picks the harmless choice, and so does Escape, as this is the one button with the
    // reject role.
    box.setDefaultButton(keep);
    // Answered by the app (the queue ended, or a termination signal came): the box goes away.
    QObject::connect(&question, &QuitQuestion::answered, &box, [&box] { box.done(0); });
    // Runs a nested event loop, which is what lets `answered` arrive and close the box.
    box.exec();
    // The app's answer goes before the button, since a box closed by done(0) has no click to read.
    // Any other ending without a click on Quit keeps working.
    if (question.answer()) return *question.answer();
    return box.clickedButton() == quit ? QuitChoice::quitAndCancel : QuitChoice::keepWorking;
}

}  // namespace kivo
