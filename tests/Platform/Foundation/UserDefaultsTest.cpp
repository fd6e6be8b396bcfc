// The settings store: where it writes, typed reads, change signals on the GUI thread.

#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/UserDefaults.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QThread>

#include <thread>

namespace kivo {
namespace {

// The config folder must come from the environment. The assertion ends the test before the
// standard store is touched, so without the variable nothing is written to a user's real settings.
TEST(UserDefaults, StandardStoreLivesUnderTheTestConfigFolderAndPersists) {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.isEmpty());
    UserDefaults& defaults = UserDefaults::standard();
    // The trailing slash makes this a folder check: for a config of /tmp/cfg, a file under
    // /tmp/cfg-other would pass a plain prefix test.
    EXPECT_TRUE(QFileInfo(defaults.fileName()).absoluteFilePath().startsWith(QDir(config).absolutePath() + QLatin1Char('/')))
        << defaults.fileName().toStdString();

    defaults.setValue(QStringLiteral("kivoVideo.join.exportSuffix"), QStringLiteral("_joined"));
    EXPECT_TRUE(QFileInfo::exists(defaults.fileName()));
    // Written to disk at once: another reader of the same file sees it.
    QSettings reader(defaults.fileName(), QSettings::IniFormat);
    EXPECT_EQ(reader.value(QStringLiteral("kivoVideo.join.exportSuffix")).toString(), QStringLiteral("_joined"));
    UserDefaults again(defaults.fileName());
    EXPECT_EQ(again.string(QStringLiteral("kivoVideo.join.exportSuffix")), QStringLiteral("_joined"));
    // The store's file outlasts this test, so the key is taken out again.
    defaults.remove(QStringLiteral("kivoVideo.join.exportSuffix"));
    EXPECT_FALSE(defaults.contains(QStringLiteral("kivoVideo.join.exportSuffix")));
}

TEST(UserDefaults, TypedReadsFallBackWhenMissingOrMalformed) {
    UserDefaults defaults(QDir(test::makeTempFolder()).filePath(QStringLiteral("typed.ini")));
    const QString key = QStringLiteral("kivoVideo.test.value");
    // The file is new, so the key is missing. The fallbacks 7, 1.5 and true differ from each
    // type's zero value, which shows that the fallback itself comes back.
    EXPECT_EQ(defaults.intValue(key, 7), 7);
    EXPECT_EQ(defaults.doubleValue(key, 1.5), 1.5);
    EXPECT_TRUE(defaults.boolValue(key, true));
    EXPECT_EQ(defaults.string(key), QString());

    struct Case {
        QVariant stored;
        int asInt;
        bool asBool;
    };
    // Below, -1 and false are the fallbacks, so they mark a value that did not convert: "12" reads
    // as 12 but not as a bool, "true" the other way round. A stored bool true must stay distinct
    // from the text "true" in the file, since it reads as 1 and the text as -1.
    const Case cases[] = {
        {QStringLiteral("12"), 12, false},      {QStringLiteral("true"), -1, true},
        {QStringLiteral("no"), -1, false},      {QStringLiteral("banana"), -1, false},
        {1, 1, true},                           {true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        defaults.setValue(key, c.stored);
        UserDefaults reread(defaults.fileName());  // what comes back from the file
        EXPECT_EQ(reread.intValue(key, -1), c.asInt);
        EXPECT_EQ(reread.boolValue(key, false), c.asBool);
    }
    defaults.setValue(key, 2.25);
    EXPECT_DOUBLE_EQ(UserDefaults(defaults.fileName()).doubleValue(key), 2.25);
}

TEST(UserDefaults, ValueChangedIsEmittedOnTheGuiThreadInOrder) {
    UserDefaults defaults(QDir(test::makeTempFolder()).filePath(QStringLiteral("signals.ini")));
    QStringList keys;
    bool allOnGuiThread = true;
    // Connected without a context object, the lambda runs directly in whichever thread emits, so
    // isMainThread() here tells where the signal was emitted.
    QObject::connect(&defaults, &UserDefaults::valueChanged, [&](const QString& key) {
        keys << key;
        allOnGuiThread = allOnGuiThread && MainThread::isMainThread();
    });
    std::thread worker([&] {
        defaults.setValue(QStringLiteral("a"), 1);
        defaults.setValue(QStringLiteral("b"), 2);
        defaults.remove(QStringLiteral("a"));
    });
    // Joining before the fourth change fixes the expected order: a, b, a, c.
    worker.join();
    defaults.setValue(QStringLiteral("c"), 3);
    EXPECT_TRUE(keys.isEmpty()) << "delivered through the event loop, not synchronously";
    ASSERT_TRUE(test::processEventsUntil([&] { return keys.size() == 4; }));
    // "a" comes twice, once for setValue and once for remove: both report only the key.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_TRUE(allOnGuiThread);
}

TEST(UserDefaults, ADestroyedStoreEmitsNothingLater) {
    int calls = 0;
    {
        // The inner scope destroys the store while its change is still undelivered. The counter
        // lives outside it, so a late call would still be counted when the events are processed
        // below.
        UserDefaults defaults(QDir(test::makeTempFolder()).filePath(QStringLiteral("gone.ini")));
        QObject::connect(&defaults, &UserDefaults::valueChanged, [&](const QString&) { ++calls; });
        defaults.setValue(QStringLiteral("k"), 1);
    }
    test::processPostedEvents();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kivo
