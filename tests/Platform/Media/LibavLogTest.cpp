// The FFmpeg libraries' messages land in the media log area at their level, a line handed over
// in pieces as one message, and nothing below the libraries' own threshold.

#include "Platform/Media/LibavLog.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>

#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

struct Message {
    QtMsgType type;
    QString category;
    QString text;
};

std::mutex messagesMutex;
std::vector<Message> messages;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    std::lock_guard lock(messagesMutex);
    messages.push_back({type, QString::fromLatin1(context.category), text});
}

TEST(LibavLog, MessagesReachTheMediaAreaAtTheirLevel) {
    kivo::LibavLog::install();
    av_log_set_level(AV_LOG_WARNING);
    QLoggingCategory::setFilterRules(QStringLiteral("kivo.media.warning=true\nkivo.media.critical=true"));
    const QtMessageHandler previous = qInstallMessageHandler(capture);

    av_log(nullptr, AV_LOG_ERROR, "could not open %s\n", "clip.mp4");
    av_log(nullptr, AV_LOG_WARNING, "a line ");
    av_log(nullptr, AV_LOG_WARNING, "in %d pieces\n", 2);
    av_log(nullptr, AV_LOG_INFO, "below the threshold\n");
    // Another thread's pieces do not mix into this thread's line.
    av_log(nullptr, AV_LOG_WARNING, "first half, ");
    std::thread([] { av_log(nullptr, AV_LOG_ERROR, "from elsewhere\n"); }).join();
    av_log(nullptr, AV_LOG_WARNING, "second half\n");

    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    std::lock_guard lock(messagesMutex);
    ASSERT_EQ(messages.size(), 4u);
    const std::vector<std::pair<QtMsgType, QString>> expected = {
        {QtCriticalMsg, QStringLiteral("could not open clip.mp4")},
        {QtWarningMsg, QStringLiteral("a line in 2 pieces")},
        {QtCriticalMsg, QStringLiteral("from elsewhere")},
        {QtWarningMsg, QStringLiteral("first half, second half")},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(messages[i].category, QStringLiteral("kivo.media")) << i;
        EXPECT_EQ(messages[i].type, expected[i].first) << i;
        EXPECT_EQ(messages[i].text, expected[i].second) << i;
    }
}

}  // namespace
