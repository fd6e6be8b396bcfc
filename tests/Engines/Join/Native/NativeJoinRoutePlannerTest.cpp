/*
 * Checks how the planner chooses between the native and the ffmpeg join route, and which reason it
 * gives for ffmpeg. Two helpers build a matching 1080p clip and output, and each table row bends
 * one or two fields of them and names the exact route expected. The rows run in the planner's
 * order of precedence, so a row that breaks two rules at once pins which is reported first.
 * Nothing here reads media; the planner sees only plain values.
 */
#include "Engines/Join/Native/NativeJoinRoutePlanner.h"

#include <gtest/gtest.h>

using namespace kivo;
using Planner = NativeJoinRoutePlanner;

namespace {
// The array reference accepts only a four-character literal plus its terminator, so a code of the
// wrong length fails to compile. Audio and transform fields keep their defaults, on which the rows
// expecting the native route depend.
Planner::Input clip(const char (&codec)[5] = "avc1") {
    Planner::Input in;
    in.codec = fourCC(codec);
    in.width = 1920;
    in.height = 1080;
    in.frameRate = 30;
    return in;
}
Planner::Output output() {
    Planner::Output out;
    out.codec = fourCC("avc1");
    out.width = 1920;
    out.height = 1080;
    out.frameRate = 30;
    return out;
}
}  // namespace

TEST(NativeJoinRoutePlanner, OneCasePerRuleInOrder) {
    auto zeroSize = [](Planner::Input in) { in.width = 0; in.height = 0; in.frameRate = 0; return in; };
    auto withAudio = [](Planner::Input in, bool compatible) { in.hasAudio = true; in.audioCopyCompatible = compatible; return in; };
    auto noTransform = [](Planner::Input in) { in.transformSupported = false; return in; };
    // The change must take its argument by reference, as the rows do with auto&; by value it would
    // edit a copy and the row would run with the plain output.
    auto out = [](auto change) { Planner::Output o = output(); change(o); return o; };

    struct Case {
        const char* name;
        bool stable;
        std::vector<Planner::Input> inputs;
        Planner::Output output;
        Planner::Route expected;
    };
    // Example of precedence: an hev1 clip of size 0x0 breaks both the codec and the input size
    // rule, and the codec reason must win. Likewise a 0x1080 output is reported before a
    // zero-sized input.
    const Case cases[] = {
        {"not cleared, even with no input", false, {}, output(), Planner::Route::ffmpeg("native-writer-smoke-not-green")},
        {"not cleared", false, {clip()}, output(), Planner::Route::ffmpeg("native-writer-smoke-not-green")},
        {"no input, whatever the output", true, {}, out([](auto& o) { o.codec = 0; }),
         Planner::Route::ffmpeg("missing-input")},
        {"hev1 before zero size", true, {zeroSize(clip("hev1"))}, output(),
         Planner::Route::ffmpeg("unsupported-video-codec")},
        {"mp4v output", true, {clip()}, out([](auto& o) { o.codec = fourCC("mp4v"); }),
         Planner::Route::ffmpeg("unsupported-output-codec")},
        {"transform", true, {clip(), noTransform(clip())}, output(), Planner::Route::ffmpeg("unsupported-transform")},
        {"output 0x1080 before a zero input", true, {zeroSize(clip())}, out([](auto& o) { o.width = 0; }),
         Planner::Route::ffmpeg("output-format-undetermined")},
        {"output frame rate", true, {clip()}, out([](auto& o) { o.frameRate = -1; }),
         Planner::Route::ffmpeg("output-format-undetermined")},
        {"input size", true, {clip(), zeroSize(clip())}, output(), Planner::Route::ffmpeg("input-format-undetermined")},
        {"copy with an AAC 44.1 kHz clip", true, {clip(), withAudio(clip(), false)},
         out([](auto& o) { o.copyAudio = true; }), Planner::Route::ffmpeg("audio-copy-incompatible")},
        {"no copy with audio", true, {withAudio(clip(), true)}, output(),
         Planner::Route::ffmpeg("native-audio-route-disabled")},
        {"copy with silent clips (compatibility ignored)", true, {clip(), clip()},
         out([](auto& o) { o.copyAudio = true; }), Planner::Route::native()},
        {"copy with compatible audio", true, {withAudio(clip(), true)}, out([](auto& o) { o.copyAudio = true; }),
         Planner::Route::native()},
        {"avc1 and hvc1 mixed, hvc1 output", true, {clip("avc1"), clip("hvc1")},
         out([](auto& o) { o.codec = fourCC("hvc1"); }), Planner::Route::native()},
    };
    for (const Case& c : cases) {
        const Planner planner(c.stable);
        EXPECT_EQ(planner.route(c.inputs, c.output), c.expected) << c.name;
    }
    // A planner built without an argument must refuse just like one given false.
    EXPECT_EQ(Planner().route({clip()}, output()), Planner::Route::ffmpeg("native-writer-smoke-not-green"));
}

TEST(NativeJoinRoutePlanner, CodecsAndRouteEquality) {
    EXPECT_TRUE(Planner::supportsVideoCodec(Codec::avc1));
    EXPECT_TRUE(Planner::supportsVideoCodec(Codec::hvc1));
    // Matching is exact: upper case AVC1 and the zero code fail, as do hev1 and avc3, though they
    // carry the same codecs as hvc1 and avc1.
    for (FourCC code : {Codec::hev1, Codec::mp4v, Codec::avc3, fourCC("AVC1"), FourCC{0}}) {
        EXPECT_FALSE(Planner::supportsVideoCodec(code)) << fourCCString(code).toStdString();
    }
    const auto missing = Planner::Route::ffmpeg("missing-input");
    EXPECT_EQ(missing, Planner::Route::ffmpeg("missing-input"));
    EXPECT_FALSE(missing == Planner::Route::native());
    // Equality includes the reason; otherwise the table above would accept any ffmpeg route,
    // whatever rule produced it.
    EXPECT_FALSE(missing == Planner::Route::ffmpeg("unsupported-transform"));
    EXPECT_EQ(Planner::Route::native(), Planner::Route::native());
}
