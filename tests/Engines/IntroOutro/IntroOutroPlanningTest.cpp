// The Intro/Outro engine's decisions without media: probe facts, route eligibility, the ffmpeg
// command lines, the native route's placement and opacity, and output naming.

#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Platform/Foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace kivo;
using namespace kivo::IntroOutroOverlayEngine::detail;

namespace {

// Baseline that segmentEligibility accepts: HEVC, AAC, .mov, 30 fps and no rotation set. The tests
// change a copy of it, so a refusal comes from the fact they changed. Altering a value here shifts
// worked numbers in the filter, enable window, placement and validation tests.
IntroOutroSourceInfo hdSource() {
    IntroOutroSourceInfo source;
    source.duration = 60;
    source.size = QSizeF(1920, 1080);
    source.fps = 30;
    source.videoCodecName = QStringLiteral("hevc");
    source.audioCodecName = QStringLiteral("aac");
    source.fileSizeBytes = 1000;
    source.bitRate = 8000000;
    source.hasAudio = true;
    source.extensionLowercased = QStringLiteral("mov");
    return source;
}

// Looks at the first occurrence of the option, so for a repeated one such as -i it gives the
// source, not the logo. A missing option and an option in last place both give an empty string.
QString valueAfter(const QStringList& arguments, const QString& option) {
    const auto index = arguments.indexOf(option);
    return index >= 0 && index + 1 < arguments.size() ? arguments[index + 1] : QString();
}

// Puts the export suffix into the process-wide UserDefaults for one scope. The destructor removes
// the key instead of restoring an earlier value, so nested scopes would not bring the outer suffix
// back.
class ScopedSuffix {
public:
    explicit ScopedSuffix(const std::optional<QString>& value) {
        if (value) {
            UserDefaults::standard().setValue(key(), *value);
        } else {
            // No value means the key is absent, which is a different input from a blank suffix;
            // the naming test covers both.
            UserDefaults::standard().remove(key());
        }
    }
    ~ScopedSuffix() { UserDefaults::standard().remove(key()); }
    // This has to be the key that plannedOutputURL reads. With another key the suffix would have
    // no effect and the "final" case would come out as clip_intro.mp4.
    static QString key() { return QStringLiteral("kivoVideo.introOutro.exportSuffix"); }
};

}  // namespace

TEST(IntroOutroProbe, SourceFactsFromFfprobeJson) {
    // An audio stream stands before the video stream, so picking streams by index instead of by
    // type would fail. The numbers are passed as strings, and the format's bit rate fits its size:
    // 12.5 s x 900000 / 8 = 1406250 bytes.
    const QByteArray json = R"({
      "streams": [
        {"codec_type": "audio", "codec_name": "aac"},
        {"codec_type": "video", "codec_name": "h264", "width": 1280, "height": 720, "bit_rate": "N/A",
         "avg_frame_rate": "24000/1001", "pix_fmt": "yuv420p", "tags": {"rotate": "-90"}},
        {"codec_type": "audio", "codec_name": "mp3"}
      ],
      "format": {"duration": "12.5", "bit_rate": "900000", "size": "1406250"}
    })";
    const auto info = makeSourceInfo(ProbeResult::decode(json), QStringLiteral("/videos/Clip.MOV"));
    EXPECT_DOUBLE_EQ(info.duration, 12.5);
    EXPECT_EQ(info.size, QSizeF(1280, 720));
    // 24000 / 1001 is about 23.97602, hence the tolerance around the rounded 23.976.
    EXPECT_NEAR(info.fps, 23.976, 0.001);
    EXPECT_EQ(info.videoCodecName, QStringLiteral("h264"));
    EXPECT_EQ(info.audioCodecName, QStringLiteral("aac"));  // the first audio stream
    EXPECT_EQ(info.bitRate, 900000);  // "N/A" on the stream gives way to the format's
    // The tag's sign is kept: -90 is not normalised to 270 here.
    EXPECT_EQ(info.rotation, -90);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_EQ(info.extensionLowercased, QStringLiteral("mov"));
}

// Duration is held to at least 0.001 s and size to at least 1 byte, which keeps the derived bit
// rate finite and above zero. Picture size and frame rate fall back to 0, while the codec name
// stays unset.
TEST(IntroOutroProbe, MissingFactsTakeDefaults) {
    struct Case {
        const char* json;
        double duration;
        std::int64_t size;
        std::int64_t bitRate;
    };
    // Without a stated bit rate it is derived as size x 8 / duration. The first row gives 1000 x 8
    // / 0.001 = 8000000, the second 1 x 8 / 0.001 = 8000, and the third 1 x 8 / 2 = 4 after its
    // size of -5 is raised to 1.
    const Case cases[] = {
        {R"({"streams": [{"codec_type": "audio"}], "format": {"duration": "0.000000", "size": "1000"}})", 0.001, 1000, 8000000},
        {R"({"streams": [], "format": {"size": "0"}})", 0.001, 1, 8000},
        {R"({"streams": [], "format": {"duration": "2", "size": "-5"}})", 2, 1, 4},
        {R"({"streams": []})", 0.001, 1, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto info = makeSourceInfo(ProbeResult::decode(c.json), QStringLiteral("/videos/noext"));
        EXPECT_DOUBLE_EQ(info.duration, c.duration);
        EXPECT_EQ(info.fileSizeBytes, c.size);
        EXPECT_EQ(info.bitRate, c.bitRate);
        EXPECT_EQ(info.size, QSizeF(0, 0));
        EXPECT_EQ(info.fps, 0);
        EXPECT_FALSE(info.videoCodecName.has_value());
        EXPECT_EQ(info.extensionLowercased, QString());
    }
    // The streams list is required, although it may be empty; the format object is optional, as
    // the last row above shows.
    EXPECT_THROW(ProbeResult::decode(R"({"format": {}})"), ProbeDecodingError);
    // A field of the wrong type makes the whole decode fail; it is not treated like a missing one.
    EXPECT_THROW(ProbeResult::decode(R"({"streams": [{"width": "wide"}]})"), ProbeDecodingError);
}

TEST(IntroOutroProbe, FrameRatesAndRotations) {
    struct Rate {
        std::optional<QString> text;
        std::optional<double> fps;
    };
    // A rate may be a fraction or a plain number. A zero denominator, unreadable text and a
    // missing value all give no rate, so no infinity or NaN gets through.
    const Rate rates[] = {{QStringLiteral("30000/1001"), 30000.0 / 1001}, {QStringLiteral("25"), 25},
                          {QStringLiteral("0/0"), std::nullopt},          {QStringLiteral("abc"), std::nullopt},
                          {QStringLiteral("30/0"), std::nullopt},         {std::nullopt, std::nullopt}};
    // Compared exactly: the expected 30000.0 / 1001 is the same double division the parser has to
    // make, so rounding the result would fail here.
    for (const Rate& r : rates) EXPECT_EQ(parseFrameRate(r.text), r.fps) << r.text.value_or("nil").toStdString();

    // Current files keep their rotation in the display matrix only; it must count like the tag.
    const auto rotation = [](const char* streamJson) {
        // Wraps one stream object into the smallest document that decodes, with no format section.
        const QByteArray json = QByteArray(R"({"streams": [)") + streamJson + "]}";
        return makeSourceInfo(ProbeResult::decode(json), QStringLiteral("/a.mp4")).rotation;
    };
    EXPECT_EQ(rotation(R"({"codec_type": "video", "tags": {"rotate": "abc"}})"), std::nullopt);
    EXPECT_EQ(rotation(R"({"codec_type": "video", "tags": {"rotate": "90"}})"), 90);
    // The sign flips: ffprobe gives the display matrix angle counter-clockwise, while the rotate
    // tag counts clockwise. A matrix value of -90 therefore equals a tag of 90.
    EXPECT_EQ(rotation(R"({"codec_type": "video", "side_data_list": [{"side_data_type": "Display Matrix", "rotation": -90}]})"), 90);
}

TEST(IntroOutroRoute, SegmentEligibility) {
    struct Case {
        const char* name;
        // Changes a fresh copy of hdSource. Each refused row spoils a single fact, so this table
        // does not fix the order in which the rules are checked.
        std::function<void(IntroOutroSourceInfo&)> change;
        bool quick;
        bool eligible;
        const char* reason;
    };
    // The strict rules take H.264 or HEVC in any letter case, AAC or no audio, a rotation within a
    // small tolerance of a full turn (0.05 and -360 pass), and a rate above 0 that may reach 60.5
    // but not 60.6. Quick mode drops the rotation and audio rules but still checks codec,
    // container and frame rate.
    const Case cases[] = {
        {"clean HEVC", [](auto&) {}, false, true, "HEVC + AAC/none + clean rotation"},
        {"upper-case codec", [](auto& s) { s.videoCodecName = "H264"; }, false, true, "HEVC + AAC/none + clean rotation"},
        {"vp9", [](auto& s) { s.videoCodecName = "vp9"; }, false, false, "source codec vp9 is not H.264/HEVC"},
        {"no codec", [](auto& s) { s.videoCodecName.reset(); }, false, false, "source codec - is not H.264/HEVC"},
        {"mkv", [](auto& s) { s.extensionLowercased = "mkv"; }, false, false, "container .mkv is not concat-safe"},
        {"rotation 90", [](auto& s) { s.rotation = 90; }, false, false, "rotation metadata requires full encode"},
        {"rotation -90", [](auto& s) { s.rotation = -90; }, false, false, "rotation metadata requires full encode"},
        {"rotation 360", [](auto& s) { s.rotation = 360; }, false, true, "HEVC + AAC/none + clean rotation"},
        {"rotation -360", [](auto& s) { s.rotation = -360; }, false, true, "HEVC + AAC/none + clean rotation"},
        {"rotation 0.05", [](auto& s) { s.rotation = 0.05; }, false, true, "HEVC + AAC/none + clean rotation"},
        {"mp3 audio", [](auto& s) { s.audioCodecName = "mp3"; }, false, false, "audio codec mp3 is not AAC"},
        {"nameless audio", [](auto& s) { s.audioCodecName.reset(); }, false, false, "audio codec - is not AAC"},
        {"no audio", [](auto& s) { s.hasAudio = false; s.audioCodecName.reset(); }, false, true, "HEVC + AAC/none + clean rotation"},
        {"fps 60.5", [](auto& s) { s.fps = 60.5; }, false, true, "HEVC + AAC/none + clean rotation"},
        {"fps 60.6", [](auto& s) { s.fps = 60.6; }, false, false, "fps 60.600 is outside safe fast-path range"},
        {"fps 0", [](auto& s) { s.fps = 0; }, false, false, "fps 0.000 is outside safe fast-path range"},
        {"quick: rotated with mp3",
         [](auto& s) { s.rotation = 90; s.audioCodecName = "mp3"; }, true, true, "quick mode: relaxed concat-safe checks"},
        {"quick: vp9", [](auto& s) { s.videoCodecName = "vp9"; }, true, false, "quick mode still needs H.264/HEVC video"},
        {"quick: avi", [](auto& s) { s.extensionLowercased = "avi"; }, true, false, "quick mode still needs .mp4 or .mov for concat"},
        {"quick: fps 0", [](auto& s) { s.fps = 0; }, true, false, "quick mode needs a valid fps probe"},
    };
    for (const Case& c : cases) {
        IntroOutroSourceInfo source = hdSource();
        c.change(source);
        const auto answer = segmentEligibility(source, c.quick);
        EXPECT_EQ(answer.eligible, c.eligible) << c.name;
        // The reason is compared word for word, so rewording it in the engine means changing this
        // table. The accepting text says HEVC even for an H.264 source.
        EXPECT_EQ(answer.reason, QString::fromUtf8(c.reason)) << c.name;
    }
}

// The edge is the overlay length, raised to 1 s and limited to half the source, but never below 1
// s. For 6 s and an overlay of 5 the half, 3, wins; for 1.5 s the half is 0.75 and the 1 s floor
// wins.
TEST(IntroOutroRoute, EdgeLengthAndThreshold) {
    EXPECT_DOUBLE_EQ(edgeLength(60, 5), 5);
    EXPECT_DOUBLE_EQ(edgeLength(1.5, 5), 1);
    EXPECT_DOUBLE_EQ(edgeLength(6, 5), 3);
    EXPECT_DOUBLE_EQ(edgeLength(60, 0.2), 1);
    // The values fit two edges plus 2 s with a floor of 12: 2 x 5 + 2 = 12, 0.5 stays at the
    // floor, and 2 x 10 + 2 = 22.
    EXPECT_DOUBLE_EQ(segmentThreshold(5), 12);
    EXPECT_DOUBLE_EQ(segmentThreshold(0.5), 12);
    EXPECT_DOUBLE_EQ(segmentThreshold(10), 22);
}

TEST(IntroOutroCommandLines, OverlayFilterGraph) {
    IntroOutroOverlaySettings settings;
    // Without an enable expression the logo shows throughout. The default logo is 12% of the width
    // (1920 x 0.12 = 230.4, cut to 230) and its margin 2% (38.4, cut to 38). The scale height of
    // -1 keeps the logo's shape, so ffmpeg's overlay_h has to supply the height for the position.
    EXPECT_EQ(overlayFilter(hdSource(), settings, std::nullopt),
              "[1:v]format=rgba,scale=230:-1,colorchannelmixer=aa=1.000[wm];"
              "[0:v][wm]overlay=x=main_w-overlay_w-38:y=main_h-overlay_h-38[vout]");

    IntroOutroSourceInfo tiny = hdSource();
    tiny.size = QSizeF(100, 100);
    settings.size = IntroOutroLogoSize::small;
    settings.position = IntroOutroLogoPosition::topLeft;
    settings.opacity = 0;
    // On a 100 px wide picture 2% would be a 2 px margin, but 6 is expected, so small frames have
    // a lower bound. Opacity 0 is raised to 0.05. The quotes around the expression keep ffmpeg
    // from reading its commas as filter separators.
    EXPECT_EQ(overlayFilter(tiny, settings, QStringLiteral("between(t,0,1)")),
              "[1:v]format=rgba,scale=24:-1,colorchannelmixer=aa=0.050[wm];"
              "[0:v][wm]overlay=x=6:y=6:enable='between(t,0,1)'[vout]");
    settings.opacity = 1.5;
    settings.position = IntroOutroLogoPosition::center;
    // Opacity above 1 is cut to 1. The centred position uses the free space alone and takes no
    // margin.
    EXPECT_TRUE(overlayFilter(tiny, settings, std::nullopt)
                    .endsWith("aa=1.000[wm];[0:v][wm]overlay=x=(main_w-overlay_w)/2:y=(main_h-overlay_h)/2[vout]"));
}

TEST(IntroOutroCommandLines, FullEncodeSwitchesTheLogoOnAtBothEnds) {
    struct Case {
        double duration;
        const char* enable;
    };
    // The sum of the two between() terms acts as an "or", since any non-zero value enables the
    // overlay. At 1.5 s the edge is 1 s, so the windows 0 to 1 and 0.5 to 1.5 overlap; the sum is
    // then 2 and the logo stays on.
    const Case cases[] = {{60, "enable='between(t,0,5.000)+between(t,55.000,60.000)'"},
                          {1.5, "enable='between(t,0,1.000)+between(t,0.500,1.500)'"}};
    for (const Case& c : cases) {
        IntroOutroSourceInfo source = hdSource();
        source.duration = c.duration;
        const QStringList arguments =
            buildFullEncodeArguments("/in/a.mov", "/out/.x-intro-outro.mp4", "/tmpdir/logo-230.png", source, {});
        EXPECT_TRUE(valueAfter(arguments, "-filter_complex").contains(QLatin1String(c.enable))) << c.duration;
        EXPECT_EQ(arguments.last(), "/out/.x-intro-outro.mp4");
        // The input order is fixed by the filter graph, which reads the source as [0:v] and the
        // logo as [1:v].
        EXPECT_EQ(arguments.mid(0, 6), QStringList({"-hide_banner", "-y", "-i", "/in/a.mov", "-i", "/tmpdir/logo-230.png"}));
        EXPECT_EQ(valueAfter(arguments, "-progress"), "pipe:1");
        EXPECT_EQ(valueAfter(arguments, "-c:v"), "hevc_videotoolbox");
        EXPECT_EQ(valueAfter(arguments, "-tag:v"), "hvc1");
        // The full encode writes one complete file, so it does without the bitstream filter that
        // the pieces made for concatenation carry.
        EXPECT_FALSE(arguments.contains("-bsf:v"));
    }
}

TEST(IntroOutroCommandLines, EncodedPiecesAndAudio) {
    struct Case {
        const char* name;
        std::function<void(IntroOutroSourceInfo&)> change;
        QStringList audio;
        QString encoder;
        QString tag;
    };
    // An audio codec without a name cannot be taken for AAC, so it is re-encoded, while a source
    // without audio gets -an. The "?" in 0:a? lets the mapping match no stream without an error. A
    // missing video codec name falls back to HEVC.
    const Case cases[] = {
        {"HEVC with AAC", [](auto&) {}, {"-map", "0:a?", "-c:a", "copy"}, "hevc_videotoolbox", "hvc1"},
        {"H264 upper case", [](auto& s) { s.videoCodecName = "H264"; }, {"-map", "0:a?", "-c:a", "copy"}, "h264_videotoolbox", "avc1"},
        {"nameless audio", [](auto& s) { s.audioCodecName.reset(); }, {"-map", "0:a?", "-c:a", "aac", "-b:a", "128k"}, "hevc_videotoolbox", "hvc1"},
        {"no audio", [](auto& s) { s.hasAudio = false; }, {"-an"}, "hevc_videotoolbox", "hvc1"},
        {"no codec", [](auto& s) { s.videoCodecName.reset(); }, {"-map", "0:a?", "-c:a", "copy"}, "hevc_videotoolbox", "hvc1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntroOutroSourceInfo source = hdSource();
        c.change(source);
        const auto codec = videoCodecConfig(source);
        EXPECT_EQ(codec.encoder, c.encoder);
        EXPECT_EQ(codec.tag, c.tag);
        const QStringList arguments =
            buildEncodedSegmentArguments("/in/a.mov", "/seg/outro.mp4", "/logo.png", source, 55, 5, {}, codec);
        // With -ss and -t before -i, ffmpeg seeks and limits the input itself. The outro of a 60 s
        // source starts at 60 - 5 = 55.
        EXPECT_EQ(arguments.mid(0, 8), QStringList({"-hide_banner", "-y", "-ss", "55.000", "-t", "5.000", "-i", "/in/a.mov"}));
        // The logo covers the whole piece, so no time window is needed; the piece's own clock
        // would not match the source's times anyway.
        EXPECT_FALSE(valueAfter(arguments, "-filter_complex").contains("enable"));
        const auto progressAt = arguments.indexOf("-progress");
        // Takes what lies between the -progress pair and the output path. With -progress at index
        // 20 of 27 arguments that is 27 - 20 - 3 = 4 entries from index 22. This also pins the
        // audio options to that place.
        EXPECT_EQ(arguments.mid(progressAt + 2, arguments.size() - progressAt - 3), c.audio);
        EXPECT_EQ(arguments.last(), "/seg/outro.mp4");
        // The list file holds the pieces; -safe 0 lets ffmpeg accept absolute paths in it. The tag
        // must match the one the pieces were encoded for.
        EXPECT_EQ(buildConcatArguments("/seg/concat.txt", "/out/x.mp4", codec).join(' '),
                  "-hide_banner -y -f concat -safe 0 -i /seg/concat.txt -c copy -movflags +faststart -tag:v " + c.tag +
                      " -progress pipe:1 /out/x.mp4");
        // Repeats the codec's parameter sets in the stream, so a decoder finds the right ones when
        // the join moves from a copied piece to an encoded one.
        EXPECT_EQ(valueAfter(arguments, "-bsf:v"), "dump_extra");
        // The copied middle runs from 5 s for 60 - 5 - 5 = 50 s. The Annex B filter has to match
        // the codec, and -copyinkf keeps leading frames that are not key frames, which a stream
        // copy would otherwise drop.
        EXPECT_EQ(buildMiddleCopyArguments("/in/a.mov", "/seg/middle.mp4", 5, 50, codec).join(' '),
                  "-hide_banner -y -ss 5.000 -t 50.000 -i /in/a.mov -map 0 -c copy -bsf:v " +
                      QString(c.tag == "avc1" ? "h264" : "hevc") +
                      "_mp4toannexb -copyinkf -avoid_negative_ts make_zero -progress pipe:1 /seg/middle.mp4");
    }
}

TEST(IntroOutroNative, OpacityOverTime) {
    const auto alpha = IntroOutroAlpha::make(60, 5);
    // The fade is 0.18 of the overlay length: 0.18 x 5 = 0.9 s.
    EXPECT_DOUBLE_EQ(alpha.fade, 0.9);
    struct Point {
        double t;
        double value;
    };
    // The intro rises over 0 to 0.9, holds, and falls over 4.1 to 5; 0.45 / 0.9 gives 0.5 halfway.
    // The outro rises from 55 and then stays at 1 up to the last frame, with no closing fade.
    const Point points[] = {{0, 0},      {0.45, 0.5},  {0.9, 1}, {2, 1},    {4.1, 1},  {4.55, 0.5},
                            {5, 0},      {5.01, 0},    {30, 0},  {54.99, 0}, {55, 0},   {55.45, 0.5},
                            {55.9, 1},   {60, 1}};
    for (const Point& p : points) EXPECT_NEAR(alpha(p.t), p.value, 1e-9) << "t=" << p.t;
    // An overlay of 0.5 s gets the fade of a 1 s one, 0.18, not 0.09.
    EXPECT_DOUBLE_EQ(IntroOutroAlpha::make(60, 0.5).fade, 0.18);

    // Shorter than the overlay: the intro runs to A, the outro from A onwards.
    const auto shortSource = IntroOutroAlpha::make(3, 5);
    // 3 - 5 is negative, so the outro start is held at 0. Unlike edgeLength, the overlay is not
    // cut to half the source.
    EXPECT_EQ(shortSource.outroStart, 0);
    EXPECT_EQ(shortSource(2), 1);
    EXPECT_EQ(shortSource(5.5), 1);
}

TEST(IntroOutroNative, Placement) {
    IntroOutroOverlaySettings settings;
    // 12% of 1920 is 230.4 and the margins are 2% of their own side, 38.4 and 21.6. That gives x =
    // 1920 - 230.4 - 38.4 = 1651.2 and y = 1080 - 230.4 - 21.6 = 828. Unlike the ffmpeg route,
    // nothing is rounded and the vertical margin follows the height.
    auto placed = nativePlacement(QSizeF(1920, 1080), QSize(100, 100), settings);
    EXPECT_NEAR(placed.drawSize.width(), 230.4, 1e-9);
    EXPECT_NEAR(placed.drawSize.height(), 230.4, 1e-9);
    EXPECT_NEAR(placed.origin.x(), 1651.2, 1e-9);
    EXPECT_NEAR(placed.origin.y(), 828.0, 1e-9);

    settings.size = IntroOutroLogoSize::small;
    settings.position = IntroOutroLogoPosition::topLeft;
    placed = nativePlacement(QSizeF(320, 240), QSize(200, 0), settings);
    EXPECT_EQ(placed.drawSize, QSizeF(48, 48));  // minimum size; a zero-height logo counts as square
    // 2% of 320 x 240 would be 6.4 and 4.8, so the 8 px lower bound applies on both sides.
    EXPECT_EQ(placed.origin, QPointF(8, 8));

    // A wide logo keeps its shape: the minimum bounds the scale, not its height alone.
    settings.size = IntroOutroLogoSize::medium;
    placed = nativePlacement(QSizeF(640, 360), QSize(1000, 200), settings);
    EXPECT_NEAR(placed.drawSize.width() / placed.drawSize.height(), 5.0, 1e-9);
    EXPECT_GE(placed.drawSize.width(), 48);
    placed = nativePlacement(QSizeF(160, 90), QSize(1000, 200), settings);
    // The width is raised to the 48 px minimum and the height follows the 5:1 shape: 48 / 5 = 9.6.
    EXPECT_EQ(placed.drawSize, QSizeF(48, 9.6));

    // A quarter-turned source is placed on the frame as displayed.
    IntroOutroSourceInfo rotated = hdSource();
    for (double turn : {90.0, -90.0, 270.0}) {
        rotated.rotation = turn;
        EXPECT_EQ(displaySize(rotated), QSizeF(1080, 1920)) << turn;
    }
    // A half turn leaves width and height in place.
    rotated.rotation = 180;
    EXPECT_EQ(displaySize(rotated), QSizeF(1920, 1080));
}

TEST(IntroOutroOutput, PlannedNames) {
    struct Case {
        std::optional<QString> suffix;
        const char* input;
        const char* output;
    };
    // The suffix is trimmed, and a blank one counts as none. Slashes and colons become "-" in the
    // suffix, and a colon does so in the input's name too. Only the last extension is replaced, so
    // "my.holiday" keeps its dot.
    const Case cases[] = {
        {std::nullopt, "/v/clip.mov", "/v/clip_intro.mp4"},
        {QStringLiteral("   "), "/v/clip.mov", "/v/clip_intro.mp4"},
        {QStringLiteral("  final  "), "/v/clip.mov", "/v/clip_intro final.mp4"},
        {std::nullopt, "/v/a:b.mov", "/v/a-b_intro.mp4"},
        {std::nullopt, "/v/my.holiday.mp4", "/v/my.holiday_intro.mp4"},
        // The suffix is part of a file name: it can never lead into another folder.
        {QStringLiteral("../x/y:z"), "/v/clip.mov", "/v/clip_intro ..-x-y-z.mp4"},
    };
    for (const Case& c : cases) {
        // Has to live until the name is planned; it clears the setting again before the next case.
        const ScopedSuffix suffix(c.suffix);
        EXPECT_EQ(plannedOutputURL(c.input, IntroOutroOutputMode::copy), QString::fromUtf8(c.output)) << c.input;
    }
    // Both modes that replace the source plan its own path, with the .mov extension kept.
    EXPECT_EQ(plannedOutputURL("/v/clip.mov", IntroOutroOutputMode::overwrite), "/v/clip.mov");
    EXPECT_EQ(plannedOutputURL("/v/clip.mov", IntroOutroOutputMode::backup), "/v/clip.mov");
    const QString temporary = temporaryOutputURL("/v/clip_intro.mp4");
    // The temporary file lies beside its target under a hidden name. Its .mp4 ending matters too,
    // as ffmpeg picks the container from the output's extension.
    EXPECT_TRUE(temporary.startsWith("/v/.")) << temporary.toStdString();
    EXPECT_TRUE(temporary.endsWith("-intro-outro.mp4"));
    // Two runs towards the same target get different temporary files, so they cannot write into
    // each other's.
    EXPECT_NE(temporary, temporaryOutputURL("/v/clip_intro.mp4"));
}

TEST(IntroOutroRoute, SegmentValidationNamesTheFirstMismatch) {
    struct Case {
        const char* name;
        std::function<void(IntroOutroSourceInfo& source, IntroOutroSourceInfo& output)> change;
        int code;  // 0: passes
        const char* line;
    };
    // Two rows break a second fact to fix the order: the size row also loses audio and the
    // duration row also changes fps, yet the earlier check is reported. Sizes are compared after
    // rounding, so 1920.4 x 1079.6 passes. A duration 0.4 s off fails and 0.3 s passes. A source
    // rate of 0 switches the fps check off.
    const Case cases[] = {
        {"same facts", [](auto&, auto&) {}, 0, ""},
        {"size", [](auto&, auto& o) { o.size = QSizeF(1280, 720); o.hasAudio = false; }, 1012,
         "segment validate: size mismatch 1280x720 vs 1920x1080"},
        {"size rounds", [](auto&, auto& o) { o.size = QSizeF(1920.4, 1079.6); }, 0, ""},
        {"duration", [](auto&, auto& o) { o.duration = 60.4; o.fps = 25; }, 1013, "segment validate: duration mismatch 0.400s"},
        {"duration within 0.35 s", [](auto&, auto& o) { o.duration = 59.7; }, 0, ""},
        {"audio", [](auto&, auto& o) { o.hasAudio = false; }, 1014, "segment validate: audio presence changed"},
        {"fps", [](auto&, auto& o) { o.fps = 25; }, 1015, "segment validate: fps mismatch 25.000 vs 30.000"},
        {"29.97 against 30", [](auto& s, auto&) { s.fps = 29.97; }, 0, ""},
        {"no source fps", [](auto& s, auto& o) { s.fps = 0; o.fps = 12; }, 0, ""},
    };
    for (const Case& c : cases) {
        IntroOutroSourceInfo source = hdSource();
        IntroOutroSourceInfo output = hdSource();
        c.change(source, output);
        QStringList lines;
        int code = 0;
        try {
            // Reports the mismatch through the log callback and then throws an Error carrying the
            // code. With no throw, code keeps its 0.
            validateSegmentOutput(source, output, [&](const QString& line) { lines << line; });
        } catch (const Error& error) {
            code = error.code();
        }
        EXPECT_EQ(code, c.code) << c.name;
        // A failure logs exactly one line, the first mismatch, and a pass logs nothing.
        EXPECT_EQ(lines, c.code ? QStringList{c.line} : QStringList{}) << c.name;
    }
}
