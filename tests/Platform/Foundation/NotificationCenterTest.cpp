// Named notifications: delivery, observer lifetime, posting threads.

#include "Platform/Foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <thread>

namespace kivo {
namespace {

// Each observer writes to its own list, so the lists show which posts reached which observer. The
// later steps check that an observation lasts as long as its token.
TEST(NotificationCenter, DeliversByNameAndEveryNameToAnEmptyName) {
    NotificationCenter center;
    QStringList named;
    QStringList all;
    ObserverToken a = center.addObserver(QStringLiteral("kivo.jobFinished"), [&](const Notification& n) {
        // Joins name, object and count into one string, so a single comparison covers all three
        // parts of the notification: "kivo.jobFinished:job-1:3".
        named << n.name + QLatin1Char(':') + n.object.toString() + QLatin1Char(':') +
                     n.userInfo.value(QStringLiteral("count")).toString();
    });
    ObserverToken b = center.addObserver(QString(), [&](const Notification& n) { all << n.name; });

    center.post(QStringLiteral("kivo.jobFinished"), QStringLiteral("job-1"), {{QStringLiteral("count"), 3}});
    center.post(QStringLiteral("kivo.other"));
    EXPECT_EQ(named, QStringList{QStringLiteral("kivo.jobFinished:job-1:3")});
    EXPECT_EQ(all, (QStringList{QStringLiteral("kivo.jobFinished"), QStringLiteral("kivo.other")}));

    a.reset();
    // Moving the token hands the observation over without ending it: the next post brings `all`
    // from 2 entries to 3, while `named` stays at 1 because its token was reset.
    ObserverToken moved = std::move(b);
    center.post(QStringLiteral("kivo.jobFinished"));
    EXPECT_EQ(named.size(), 1);
    EXPECT_EQ(all.size(), 3);
    // Assigning an empty token ends the observation that `moved` held, so the following post adds
    // nothing.
    moved = ObserverToken();
    center.post(QStringLiteral("kivo.jobFinished"));
    EXPECT_EQ(all.size(), 3);
}

TEST(NotificationCenter, ObserversMayChangeObserversWhileBeingNotified) {
    NotificationCenter center;
    int firstCalls = 0;
    int victimCalls = 0;
    int addedCalls = 0;
    // Held through a pointer so that the first observer can destroy the token. It is filled after
    // `first` is registered, which puts the victim later in the same delivery.
    auto victim = std::make_unique<ObserverToken>();
    ObserverToken added;
    ObserverToken first = center.addObserver(QStringLiteral("n"), [&](const Notification&) {
        ++firstCalls;
        victim.reset();  // an observer torn down by an earlier one in the same delivery
        // Adds the observer on the first post only. The second post then calls it once, and
        // victim.reset() does nothing as the pointer is already null.
        if (firstCalls == 1)
            added = center.addObserver(QStringLiteral("n"), [&](const Notification&) { ++addedCalls; });
    });
    *victim = center.addObserver(QStringLiteral("n"), [&](const Notification&) { ++victimCalls; });

    center.post(QStringLiteral("n"));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(victimCalls, 0) << "a removed observer is not called any more";
    EXPECT_EQ(addedCalls, 0) << "an observer added during delivery sees the next post";
    center.post(QStringLiteral("n"));
    EXPECT_EQ(addedCalls, 1);
}

TEST(NotificationCenter, DeliversOnThePostingThread) {
    NotificationCenter center;
    std::thread::id seen;
    ObserverToken token = center.addObserver(QStringLiteral("n"), [&](const Notification&) { seen = std::this_thread::get_id(); });
    std::thread::id poster;
    std::thread t([&] {
        poster = std::this_thread::get_id();
        center.post(QStringLiteral("n"));
    });
    // The join also makes `seen` and `poster`, written on the other thread, ready to be read here
    // without a race.
    t.join();
    EXPECT_EQ(seen, poster);
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
}  // namespace kivo
