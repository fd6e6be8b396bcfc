#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>

namespace kivo {

// The persistent settings store: keys exactly as the system writes them ("kivoVideo.join.
// exportSuffix"), kept in an INI file under $XDG_CONFIG_HOME/kivo-video/. Readable and writable
// from any thread; valueChanged is emitted on the GUI thread.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    static UserDefaults& standard();

    // A store over an explicit file (tests).
    explicit UserDefaults(const QString& iniPath, QObject* parent = nullptr);

    bool contains(const QString& key) const;
    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    // Missing or non-string values give an empty string.
    QString string(const QString& key) const;
    bool boolValue(const QString& key, bool fallback = false) const;
    int intValue(const QString& key, int fallback = 0) const;
    double doubleValue(const QString& key, double fallback = 0) const;

    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    QString fileName() const;

signals:
    void valueChanged(const QString& key);

private:
    void announce(const QString& key);

    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
};

}  // namespace kivo
