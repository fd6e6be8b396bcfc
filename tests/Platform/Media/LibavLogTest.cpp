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
#include <libavcodec/avcodec.h>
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

// A capture gathers the lines of the objects it watches at their levels, below the libraries'
// threshold too (and without showing those), from any thread: a decoder's lines come from the
// copies of its context that frame threads decode on. Other objects' lines, lines below the
// level asked for and lines logged after the capture ended are not gathered.
TEST(LibavLog, ACaptureGathersTheLinesOfWhatItWatches) {
    av_log_set_level(AV_LOG_WARNING);
    QLoggingCategory::setFilterRules(QStringLiteral("kivo.media.info=true"));
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    {
        std::lock_guard lock(messagesMutex);
        messages.clear();
    }
    AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    AVCodecContext* other = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ASSERT_TRUE(decoder && other);
    // A frame thread's copy: the same context, another address.
    AVCodecContext copy = *decoder;
    // A filter's context, as libav's objects start: with their class.
    static const AVClass filterClass = {.class_name = "blackdetect", .item_name = av_default_item_name, .version = LIBAVUTIL_VERSION_INT};
    struct {
        const AVClass* avClass = &filterClass;
    } filterContext;
    void* filter = &filterContext;
    QStringList lines;
    {
        kivo::LibavLog::Capture gathered;
        gathered.watchDecoder(decoder, AV_LOG_ERROR);
        copy.opaque = decoder->opaque;
        gathered.watch(filter, AV_LOG_INFO);
        av_log(decoder, AV_LOG_ERROR, "damaged %s\n", "slice");
        std::thread([&copy] { av_log(&copy, AV_LOG_ERROR, "from a frame thread\n"); }).join();
        av_log(decoder, AV_LOG_WARNING, "below the decoder's level\n");
        av_log(other, AV_LOG_ERROR, "another decoder\n");
        av_log(filter, AV_LOG_INFO, "black_start:0 ");
        av_log(filter, AV_LOG_INFO, "black_end:2\n");
        lines = gathered.lines();
    }
    av_log(decoder, AV_LOG_ERROR, "after the capture\n");
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    avcodec_free_context(&decoder);
    avcodec_free_context(&other);

    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[h264 @ 0x")) && lines[0].endsWith(QStringLiteral("] damaged slice")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] from a frame thread"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("[blackdetect @ 0x")) && lines[2].endsWith(QStringLiteral("] black_start:0 black_end:2")))
        << lines[2].toStdString();
    // Every line still reaches the media area as before: the info line, below the threshold, does not.
    std::lock_guard lock(messagesMutex);
    QStringList shown;
    for (const Message& message : messages) shown.append(message.text);
    EXPECT_EQ(shown.filter(QStringLiteral("black_")).size(), 0) << shown.join('\n').toStdString();
    EXPECT_EQ(shown.filter(QStringLiteral("damaged slice")).size(), 1) << shown.join('\n').toStdString();
    EXPECT_EQ(shown.filter(QStringLiteral("after the capture")).size(), 1) << shown.join('\n').toStdString();
}

}  // namespace
