// test-label: media
#include "Platform/Media/LibavInput.h"

#include "support/MediaFixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kivo;
using kivo::test::Fixture;
using kivo::test::fixture;

TEST(LibavInputTest, CancellationBreaksOffReadsThroughTheInterruptCallback) {
    libav::InputFile input = libav::InputFile::open(fixture(Fixture::landscape25));
    auto cancellation = std::make_shared<CancellationState>();
    input.watch(cancellation);
    libav::PacketPtr packet = libav::makePacket();
    ASSERT_GE(av_read_frame(input.get(), packet.get()), 0);
    av_packet_unref(packet.get());

    cancellation->cancel();
    int result = 0;
    // Packets already buffered may still come; the next read from the file is refused.
    for (int i = 0; i < 10000 && result >= 0; ++i) {
        result = av_read_frame(input.get(), packet.get());
        av_packet_unref(packet.get());
    }
    EXPECT_EQ(result, AVERROR_EXIT);
    EXPECT_THROW(input.check(result, "read"), CancellationError);

    // Without a cancelled flag a failure is a libav error.
    input.watch(nullptr);
    EXPECT_THROW(input.check(AVERROR_INVALIDDATA, "read"), LibavError);
}

TEST(LibavInputTest, OnlyPlainFilesOpen) {
    QTemporaryDir dir;
    EXPECT_THROW(libav::InputFile::open(dir.path()), Error);
    EXPECT_THROW(libav::InputFile::open(QString()), Error);
    EXPECT_TRUE(libav::fileUrl(QStringLiteral("/a/b:c.mp4")).startsWith("file:/a/b:c.mp4"));
}
