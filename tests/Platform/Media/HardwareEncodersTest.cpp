// test-label: media
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Foundation/ChildProcess.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QStandardPaths>

using namespace kivo;
using namespace kivo::HardwareEncoders;

namespace {

// Cuts at spaces, so no argument in the tables below may contain one.
QStringList split(const char* text) {
    return QString::fromUtf8(text).split(u' ', Qt::SkipEmptyParts);
}

// The probe override outlives the test that sets it. Clearing it in TearDown, which runs after a
// failed assertion too, lets the last test reach the real probe whatever ran before it.
class HardwareEncodersTest : public ::testing::Test {
protected:
    void TearDown() override { setHardwareProbeForTesting({}); }
};

}  // namespace

TEST_F(HardwareEncodersTest, CommandLinesMapToTheWorkingEncoder) {
    struct Case {
        const char* name;
        // What the fake probe answers for this case, whichever codec is asked about.
        bool hardware;
        const char* input;
        const char* expected;
    };
    // The software cases show how the preset is chosen: one given by the caller stays (slow),
    // -prio_speed 1 gives ultrafast for hevc, and plain h264 gets faster. The VideoToolbox
    // switches -allow_sw, -prio_speed and -realtime vanish from the output. The hardware cases put
    // the device option before the inputs and drop -pix_fmt yuv420p, since the uploaded frames are
    // nv12. The baseline profile is spelled differently by target: baseline for libx264,
    // constrained_baseline for h264_vaapi.
    const Case cases[] = {
        {"normalize hevc, software", false,
         "-y -i in.mp4 -vf scale=640:360 -c:v hevc_videotoolbox -allow_sw 1 -prio_speed 1 -realtime 1 -profile:v main "
         "-tag:v hvc1 -b:v 800 -maxrate 800 -bufsize 1600 -g 25 -pix_fmt yuv420p out.mp4",
         "-y -i in.mp4 -vf scale=640:360 -c:v libx265 -preset ultrafast -profile:v main -tag:v hvc1 -b:v 800 "
         "-maxrate 800 -bufsize 1600 -g 25 -pix_fmt yuv420p out.mp4"},
        {"h264 without speed priority keeps the caller's preset", false,
         "-i a -c:v h264_videotoolbox -preset slow -allow_sw 0 -profile:v high -b:v 5M out.mp4",
         "-i a -c:v libx264 -preset slow -profile:v high -b:v 5M out.mp4"},
        {"h264 platform-only profile names", false,
         "-i a -c:v h264_videotoolbox -profile:v constrained_baseline out.mp4",
         "-i a -c:v libx264 -preset faster -profile:v baseline out.mp4"},
        {"hardware appends the upload to the filter chain", true,
         "-i a -vf fps=25 -c:v hevc_videotoolbox -realtime 1 -tag:v hvc1 -pix_fmt yuv420p -b:v 1M out.mp4",
         "-vaapi_device /dev/dri/renderD128 -i a -vf fps=25,format=nv12,hwupload -c:v hevc_vaapi -tag:v hvc1 "
         "-b:v 1M out.mp4"},
        {"hardware without a filter chain gets one", true,
         "-i a -c:v h264_videotoolbox -profile:v baseline out.mp4",
         "-vaapi_device /dev/dri/renderD128 -i a -vf format=nv12,hwupload -c:v h264_vaapi "
         "-profile:v constrained_baseline out.mp4"},
        {"filter_complex stays on software even with hardware", true,
         "-i a -i logo -filter_complex overlay -c:v h264_videotoolbox -allow_sw 0 out.mp4",
         "-i a -i logo -filter_complex overlay -c:v libx264 -preset faster out.mp4"},
        {"software encoders and copies are untouched", true,
         "-i a -c:v libx265 -preset veryfast -crf 22 -c:a copy out.mp4",
         "-i a -c:v libx265 -preset veryfast -crf 22 -c:a copy out.mp4"},
    };
    for (const auto& c : cases) {
        // The lambda refers to this pass's c, so it must be replaced before a later mapping; the
        // next pass, or the call after the loop, does that. Answers differ from case to case, so a
        // newly set probe has to win over an answer given earlier.
        setHardwareProbeForTesting([&](VideoCodec) { return c.hardware; });
        // Comparing the joined text checks the order of the arguments as well as their values.
        EXPECT_EQ(mapArguments(split(c.input)).join(u' '), QString::fromUtf8(c.expected)) << c.name;
    }
    setHardwareProbeForTesting([](VideoCodec) { return true; });
    // The probe says yes here, so the software result comes from allowHardware alone. Without
    // -prio_speed the hevc preset is superfast rather than ultrafast.
    EXPECT_EQ(mapArguments(split("-i a -c:v hevc_videotoolbox out.mp4"), /*allowHardware=*/false).join(u' '),
              QStringLiteral("-i a -c:v libx265 -preset superfast out.mp4"));
}

TEST_F(HardwareEncodersTest, InProcessMappingKeepsRateControlAndMovesTagAndPixelFormat) {
    setHardwareProbeForTesting([](VideoCodec) { return false; });
    // Keys come in both command-line form with a stream specifier (profile:v, tag:v) and bare form
    // (b, g). The mapping answers to the bare name, so profile:v is read back below as profile.
    const auto mapping = mapEncoder(u"hevc_videotoolbox", {{"allow_sw", "1"},
                                                           {"prio_speed", "1"},
                                                           {"profile:v", "main"},
                                                           {"tag:v", "hvc1"},
                                                           {"b", "8000000"},
                                                           {"maxrate", "8000000"},
                                                           {"bufsize", "16000000"},
                                                           {"g", "60"},
                                                           {"pix_fmt", "yuv420p"}});
    EXPECT_EQ(mapping.encoderName, "libx265");
    EXPECT_FALSE(mapping.hardware);
    // The tag and pixel format are read from fields of the mapping, whereas rate control stays
    // among the options.
    EXPECT_EQ(mapping.tag, "hvc1");
    EXPECT_EQ(mapping.pixelFormat, "yuv420p");
    EXPECT_EQ(mapping.option("preset"), "ultrafast");
    EXPECT_EQ(mapping.option("b"), "8000000");
    EXPECT_EQ(mapping.option("maxrate"), "8000000");
    EXPECT_EQ(mapping.option("bufsize"), "16000000");
    EXPECT_EQ(mapping.option("g"), "60");
    EXPECT_EQ(mapping.option("profile"), "main");
    // option() tests false when the mapping holds no such key, which is how dropped switches are
    // told from kept ones.
    EXPECT_FALSE(mapping.option("allow_sw"));
    EXPECT_FALSE(mapping.option("prio_speed"));

    AVDictionary* dictionary = mapping.makeDictionary();
    // Must stop the test on null, because the next line reads through the returned entry.
    ASSERT_NE(av_dict_get(dictionary, "bufsize", nullptr, 0), nullptr);
    EXPECT_STREQ(av_dict_get(dictionary, "bufsize", nullptr, 0)->value, "16000000");
    // The dictionary from makeDictionary() belongs to the caller and has to be freed here.
    av_dict_free(&dictionary);

    // Says yes to h264 alone, so the mapping must ask about the codec it is really going to
    // encode.
    setHardwareProbeForTesting([](VideoCodec codec) { return codec == VideoCodec::h264; });
    const auto hardware = mapEncoder(u"h264_videotoolbox", {{"profile", "baseline"}});
    EXPECT_EQ(hardware.encoderName, "h264_vaapi");
    EXPECT_TRUE(hardware.hardware);
    // A preset is filled in for the software encoders; the VAAPI mapping carries none.
    EXPECT_FALSE(hardware.option("preset"));
    EXPECT_EQ(mapEncoder(u"h264_videotoolbox", {}, false).encoderName, "libx264");
}

TEST_F(HardwareEncodersTest, RealProbeAnswersTheSameAndTheMappedCommandRuns) {
    // The probe must answer (not crash), the same each time, and the mapped command must encode
    // with whatever it maps to: the software encoder where there is no render node (the build
    // machines), else the encoder the probe found working.
    const bool available = hardwareAvailable(VideoCodec::hevc);
    // Without the device node the answer must be no. With one, either answer is accepted, as a
    // node does not prove that hevc encoding works.
    if (!QFileInfo::exists(hardwareDevicePath())) {
        EXPECT_FALSE(available);
    }
    EXPECT_EQ(hardwareAvailable(VideoCodec::hevc), available);  // cached answer

    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    ASSERT_FALSE(ffmpeg.isEmpty());
    const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
    // The input is one second of a generated test pattern, so no media file is needed. The -vf
    // chain gives a hardware mapping something to append its upload to.
    const QStringList arguments = mapArguments(
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1",
         "-vf", "scale=320:240", "-c:v", "hevc_videotoolbox", "-allow_sw", "1", "-prio_speed", "1", "-realtime", "1",
         "-profile:v", "main", "-tag:v", "hvc1", "-b:v", "500000", "-maxrate", "500000", "-bufsize", "1000000",
         "-g", "25", "-pix_fmt", "yuv420p", output});
    const auto encoded = ChildProcess::run(ffmpeg, arguments, std::chrono::minutes(1));
    // ffmpeg's error output is attached, since an exit status alone would not tell which mapped
    // argument it refused.
    EXPECT_TRUE(encoded.status.success()) << encoded.standardError.toStdString();

    // Reads the codec name and tag back from the written file, which shows that the tag survived
    // the mapping and not just that encoding succeeded.
    const auto probe = ChildProcess::run(QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
                                         {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name,codec_tag_string", "-of", "csv=p=0", output},
                                         std::chrono::minutes(1));
    ASSERT_TRUE(probe.status.success());
    // ffmpeg's mp4 muxer tags hevc as hev1 unless told otherwise, so hvc1 here proves that -tag:v
    // was passed on. trimmed() removes the newline ffprobe prints.
    EXPECT_EQ(QString::fromUtf8(probe.standardOutput).trimmed(), QStringLiteral("hevc,hvc1"));
}
