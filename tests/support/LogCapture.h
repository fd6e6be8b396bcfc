#pragma once

// Collects the debug lines of one logging area ("kivo.render") while it lives: turns the area's
// debug level on and puts a message handler in front of the current one (other areas pass on).

#include <QLoggingCategory>
#include <QString>

#include <mutex>
#include <string>

namespace kivo::test {

class LogCapture {
public:
    explicit LogCapture(const char* category) {
        std::lock_guard lock(mutex());
        area() = QString::fromLatin1(category);
        lines().clear();
        QLoggingCategory::setFilterRules(area() + QStringLiteral(".debug=true"));
        previous() = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous());
        QLoggingCategory::setFilterRules(QString());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines caught since the last take(), each ending in a newline.
    std::string take() {
        std::lock_guard lock(mutex());
        std::string text;
        text.swap(lines());
        return text;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        {
            std::lock_guard lock(mutex());
            if (context.category && area() == QLatin1String(context.category)) {
                lines() += message.toStdString() + '\n';
                return;
            }
        }
        if (previous()) previous()(type, context, message);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static QString& area() {
        static QString a;
        return a;
    }
    static std::string& lines() {
        static std::string l;
        return l;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler p = nullptr;
        return p;
    }
};

}  // namespace kivo::test
