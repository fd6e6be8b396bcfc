/*
 * Keeps settings in an INI file through one QSettings object, with mutex_ held around each use of
 * it. The typed getters take no lock themselves: they go through value() and convert what it
 * returns, so a missing key ends in the fallback or an empty string. Writes change and sync the
 * file under the lock, and post valueChanged to the main thread only after releasing it.
 */
#include "Platform/Foundation/UserDefaults.h"

#include "Platform/Foundation/MainThread.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

namespace kivo {

namespace {
QString defaultIniPath() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(QStringLiteral("kivo-video/kivo-video.ini"));
}

// Keys contain dots and no slashes; QSettings would read '/' as a group separator, so it is
// never produced here, but keep the key verbatim otherwise.
}  // namespace

UserDefaults& UserDefaults::standard() {
    // Never deleted, so no static destructor takes the store away from code that still runs at
    // exit.
    static UserDefaults* instance = new UserDefaults(defaultIniPath());
    return *instance;
}

UserDefaults::UserDefaults(const QString& iniPath, QObject* parent)
    : QObject(parent), settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

bool UserDefaults::contains(const QString& key) const {
    std::lock_guard lock(mutex_);
    return settings_->contains(key);
}

QVariant UserDefaults::value(const QString& key, const QVariant& fallback) const {
    std::lock_guard lock(mutex_);
    return settings_->value(key, fallback);
}

QString UserDefaults::string(const QString& key) const {
    const QVariant v = value(key);
    return v.canConvert<QString>() ? v.toString() : QString();
}

bool UserDefaults::boolValue(const QString& key, bool fallback) const {
    const QVariant v = value(key);
    if (!v.isValid()) return fallback;
    // Values read back from an INI file arrive as text, and QVariant itself would turn "no" into
    // true. The words are matched here instead: " Yes " gives true, "maybe" gives the fallback.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == u"true" || s == u"1" || s == u"yes") return true;
        if (s == u"false" || s == u"0" || s == u"no") return false;
        return fallback;
    }
    return v.toBool();
}

int UserDefaults::intValue(const QString& key, int fallback) const {
    bool ok = false;
    const int i = value(key).toInt(&ok);
    return ok ? i : fallback;
}

double UserDefaults::doubleValue(const QString& key, double fallback) const {
    bool ok = false;
    const double d = value(key).toDouble(&ok);
    return ok ? d : fallback;
}

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    {
        std::lock_guard lock(mutex_);
        settings_->setValue(key, value);
        settings_->sync();
    }
    announce(key);
}

void UserDefaults::remove(const QString& key) {
    {
        std::lock_guard lock(mutex_);
        settings_->remove(key);
        settings_->sync();
    }
    announce(key);
}

QString UserDefaults::fileName() const {
    std::lock_guard lock(mutex_);
    return settings_->fileName();
}

void UserDefaults::announce(const QString& key) {
    // The closure may run after the store is gone; the QPointer is then null and nothing is
    // emitted.
    MainThread::post([self = QPointer<UserDefaults>(this), key] {
        if (self) emit self->valueChanged(key);
    });
}

}  // namespace kivo
