#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo {

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

class NotificationCenter;

// Keeps an observer registered for as long as it lives.
class ObserverToken {
public:
    ObserverToken() = default;
    ObserverToken(ObserverToken&& other) noexcept;
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken();
    void reset();

private:
    friend class NotificationCenter;
    ObserverToken(NotificationCenter* center, std::uint64_t id) : center_(center), id_(id) {}
    NotificationCenter* center_ = nullptr;
    std::uint64_t id_ = 0;
};

// Named notifications delivered synchronously on the posting thread. An observer removed while a
// notification is being delivered (by an earlier observer, say) is not called any more; one
// added during a delivery gets the next notification.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // An empty name observes every notification.
    [[nodiscard]] ObserverToken addObserver(const QString& name, Handler handler);
    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

private:
    friend class ObserverToken;
    void removeObserver(std::uint64_t id);

    struct Observer {
        Handler handler;
        std::atomic<bool> removed{false};
    };
    struct Entry {
        std::uint64_t id;
        QString name;
        std::shared_ptr<Observer> observer;
    };
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::vector<Entry> entries_;
};

}  // namespace kivo
