/*
 * Keeps a list of observers by name and calls the matching ones directly from post(). Adding an
 * observer hands back a token whose reset or destruction takes the entry out again, so a
 * registration lasts as long as its token. One mutex guards the list and the id counter, but
 * handlers run outside it.
 */
#include "Platform/Foundation/NotificationCenter.h"

#include <algorithm>

namespace kivo {

ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : center_(std::exchange(other.center_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
        // Drops the registration held so far; overwriting the id first would leave that observer
        // in the list with no token to remove it.
        reset();
        center_ = std::exchange(other.center_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ObserverToken::~ObserverToken() { reset(); }

void ObserverToken::reset() {
    if (center_) center_->removeObserver(id_);
    center_ = nullptr;
    id_ = 0;
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

ObserverToken NotificationCenter::addObserver(const QString& name, Handler handler) {
    std::lock_guard lock(mutex_);
    const auto id = nextId_++;
    auto observer = std::make_shared<Observer>();
    observer->handler = std::move(handler);
    entries_.push_back({id, name, std::move(observer)});
    return ObserverToken(this, id);
}

void NotificationCenter::removeObserver(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) {
        if (e.id != id) return false;
        // A post() already under way may hold this observer in its snapshot, so erasing the entry
        // alone would not stop the call.
        e.observer->removed = true;
        return true;
    });
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo) {
    // Snapshot so observers may add or remove observers while being notified.
    std::vector<std::shared_ptr<Observer>> observers;
    {
        // Held only while copying: a handler that adds or removes observers takes this
        // non-recursive mutex itself.
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e.name.isEmpty() || e.name == name) observers.push_back(e.observer);
        }
    }
    const Notification notification{name, object, userInfo};
    for (const auto& o : observers) {
        if (!o->removed) o->handler(notification);
    }
}

}  // namespace kivo
