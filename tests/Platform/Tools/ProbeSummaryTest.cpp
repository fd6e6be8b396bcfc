/*
 * Checks how ffprobe's JSON becomes typed streams and then one flat digest of picture, sound and
 * length. Text first goes through ProbeResult::decode, which throws ProbeDecodingError when a
 * field it knows has the wrong JSON type; the ProbeSummary constructor then reads numbers, ratios
 * and angles out of the decoded texts. The two steps differ in strictness: a wrong type fails the
 * whole document, while a text that doesn't parse costs only the value it stood for. The input is
 * JSON literals or a hand-built ProbeResult, so no process is started and the tests share no
 * state.
 */
#include "Platform/Tools/ProbeSummary.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;

namespace {

// Decodes and digests in one step; a document that doesn't decode throws out of the calling test.
ProbeSummary summaryOf(const char* json) { return ProbeSummary(ProbeResult::decode(QByteArray(json))); }

}  // namespace

// The document mixes known keys with ones like handler_name and format_name, and holds nulls and a
// whole number written with a decimal point, to show what decoding lets through.
TEST(ProbeResultTest, DecodesTheTypedFieldsAndIgnoresTheRest) {
    const ProbeResult result = ProbeResult::decode(R"({
        "streams": [
            {"index": 0, "codec_type": "video", "codec_name": "h264", "codec_tag_string": "avc1",
             "width": 1920, "height": 1080.0, "bit_rate": "4000000", "avg_frame_rate": "30000/1001",
             "r_frame_rate": "30/1", "start_time": "0.000000", "pix_fmt": "yuv420p", "color_range": "tv",
             "color_space": "bt709", "tags": {"language": "und", "handler_name": "VideoHandler"},
             "disposition": {"default": 1}},
            {"codec_type": "audio", "codec_name": "aac", "channels": 2, "sample_rate": "48000",
             "rotation": null, "tags": null}
        ],
        "format": {"duration": "12.5", "bit_rate": "4200000", "size": "6562500", "format_name": "mov"}
    })");
    // Fatal, because both streams are indexed below.
    ASSERT_EQ(result.streams.size(), 2u);
    const ProbeStream& video = result.streams[0];
    EXPECT_EQ(video.codecType, QStringLiteral("video"));
    EXPECT_EQ(video.width, 1920);
    // Written as 1080.0 in the document: a number without a fractional part passes for an integer,
    // while 2.5 is refused in the next test.
    EXPECT_EQ(video.height, 1080);
    // Rates stay text at this stage; ProbeSummary does the division and decides what an unusable
    // ratio means.
    EXPECT_EQ(video.avgFrameRate, QStringLiteral("30000/1001"));
    EXPECT_EQ(video.tags->value(QStringLiteral("language")), QStringLiteral("und"));
    EXPECT_FALSE(video.channels);
    const ProbeStream& audio = result.streams[1];
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.sampleRate, QStringLiteral("48000"));
    // An explicit null reads like a missing key, for this text as for the tags below.
    EXPECT_FALSE(audio.rotation);
    EXPECT_FALSE(audio.tags);
    ASSERT_TRUE(result.format);
    EXPECT_EQ(result.format->size, QStringLiteral("6562500"));

    // A null format is accepted as absent. The stream list is stricter: null or missing there
    // fails the document, though an empty list is fine.
    EXPECT_FALSE(ProbeResult::decode(R"({"streams": [], "format": null})").format);
    EXPECT_TRUE(ProbeResult::decode(R"({"streams": []})").streams.empty());
}

// Each document goes wrong in one place and must throw instead of coming back partly filled. The
// row with two streams shows that a good first stream doesn't rescue a bad second one.
TEST(ProbeResultTest, AnyMistypedFieldFailsTheWholeDocument) {
    const char* documents[] = {
        "",                                                        // not JSON
        "[]",                                                      // not an object
        R"({"format": {}})",                                       // no streams
        R"({"streams": null})",                                    // streams null
        R"({"streams": {"codec_type": "video"}})",                 // not a list
        R"({"streams": [1]})",                                     // element not an object
        R"({"streams": [{"codec_type": "video"}, {"width": "1920"}]})",  // text for an integer
        R"({"streams": [{"bit_rate": 4000000}]})",                 // number for a text
        R"({"streams": [{"rotation": -90}]})",                     // numeric stream-level rotation
        R"({"streams": [{"channels": 2.5}]})",                     // fractional integer
        R"({"streams": [{"width": 1e30}]})",                       // beyond 64 bits
        R"({"streams": [{"tags": {"rotate": 90}}]})",              // tag value not text
        R"({"streams": [{"tags": ["rotate"]}]})",                  // tags not an object
        R"({"streams": [{"codec_type": true}]})",                  // bool for text
        R"({"streams": [], "format": {"duration": 12.5}})",        // number in the format
        R"({"streams": [], "format": "mp4"})",                     // format not an object
    };
    for (const char* json : documents) {
        EXPECT_THROW(ProbeResult::decode(QByteArray(json)), ProbeDecodingError) << json;
    }
    // The loop has already shown that a text width throws; this second pass catches the error to
    // read what it says.
    try {
        ProbeResult::decode(R"({"streams": [{"width": "1920"}]})");
    } catch (const ProbeDecodingError& error) {
        // The description stays general, with typographic apostrophes (U+2019), while the name of
        // the offending field is found in detail().
        EXPECT_EQ(describe(error), QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
        EXPECT_TRUE(error.detail().contains(QStringLiteral("width")));
    }
}

TEST(ProbeSummaryTest, EmptyDocumentGivesAnEmptySummary) {
    const ProbeSummary summary = summaryOf(R"({"streams": []})");
    EXPECT_EQ(summary, ProbeSummary());
    EXPECT_FALSE(summary.hasAudioTrack);
    // A missing start counts as 0, unlike the length and the rates, which stay empty when unknown.
    EXPECT_EQ(summary.videoStart, 0);
    EXPECT_FALSE(summary.duration);
    EXPECT_FALSE(summary.fps);
    EXPECT_FALSE(summary.frameRateDrift);
}

// The average rate gives fps, and the base rate steps in when the average has no value, as with
// "0/0". A zero denominator, a missing numerator or a second slash means no value, but "0/1" is a
// real rate of 0.
TEST(ProbeSummaryTest, FrameRatesAndDrift) {
    struct Case {
        const char* average;  // nullptr: key absent
        const char* base;
        std::optional<double> fps;
        std::optional<double> nominal;
        // Base rate minus average: 30 - 30000/1001 is about 0.02997. None is expected where either
        // rate is unusable, so an fps borrowed from the base rate isn't compared with itself.
        std::optional<double> drift;
    };
    const Case cases[] = {
        {"0/0", "25/1", 25.0, 25.0, std::nullopt},
        {"30000/1001", "30/1", 30000.0 / 1001, 30.0, 30.0 - 30000.0 / 1001},
        {"24", nullptr, 24.0, std::nullopt, std::nullopt},
        {"0/1", "0/0", 0.0, std::nullopt, std::nullopt},
        {"30/0", "1/2/3", std::nullopt, std::nullopt, std::nullopt},
        {"/25", "N/A", std::nullopt, std::nullopt, std::nullopt},
        {"29.97", "30000/1001", 29.97, 30000.0 / 1001, 30000.0 / 1001 - 29.97},
    };
    for (const Case& c : cases) {
        // Built by hand so that a null entry leaves the field unset, as a missing key would. The
        // codec type has to be set, since a stream without one isn't taken for the picture.
        ProbeStream stream;
        stream.codecType = QStringLiteral("video");
        if (c.average) stream.avgFrameRate = QString::fromLatin1(c.average);
        if (c.base) stream.rFrameRate = QString::fromLatin1(c.base);
        const ProbeSummary summary(ProbeResult{{stream}, std::nullopt});
        // Two empty values match, and an empty one never matches a full one; the test of a comes
        // before the dereference. The margin of 1e-9 absorbs rounding yet stays far below the
        // smallest drift in the table, 30000/1001 - 29.97, about 0.00003.
        auto near = [](std::optional<double> a, std::optional<double> b) {
            return a.has_value() == b.has_value() && (!a || std::abs(*a - *b) < 1e-9);
        };
        EXPECT_TRUE(near(summary.fps, c.fps)) << c.average;
        EXPECT_TRUE(near(summary.nominalFPS, c.nominal)) << c.average;
        EXPECT_TRUE(near(summary.frameRateDrift, c.drift)) << c.average;
    }
}

// A number counts only if the text is used up from its first character to its last. The leading
// space is refused too, although strtod on its own would skip it.
TEST(ProbeSummaryTest, TextsAsNumbersNeedTheWholeText) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Hexadecimal passes because strtod reads it, so "0x10" is 16. In "1,5" the comma is no
    // decimal point, so the text isn't used up and gives nothing.
    const Case cases[] = {{"12.5", 12.5},     {" 12.5", std::nullopt}, {"12.5s", std::nullopt}, {"12.5 ", std::nullopt},
                          {"N/A", std::nullopt}, {"", std::nullopt},   {"-0.021333", -0.021333}, {"1e3", 1000.0},
                          {"0x10", 16.0},     {"+7", 7.0},             {"1,5", std::nullopt}};
    for (const Case& c : cases) {
        EXPECT_EQ(ProbeSummary::number(QString::fromLatin1(c.text)), c.value) << c.text;
    }
    EXPECT_TRUE(ProbeSummary::number(u"inf").has_value());  // strtod's forms
    // Integers are read more narrowly than numbers: one optional sign and then digits only, so
    // "44100.0" is refused below although its value is whole.
    EXPECT_EQ(ProbeSummary::integer(u"44100"), 44100);
    EXPECT_EQ(ProbeSummary::integer(u"-5"), -5);
    EXPECT_EQ(ProbeSummary::integer(u"+48000"), 48000);
    // The smallest 64-bit value still fits.
    EXPECT_EQ(ProbeSummary::integer(u"-9223372036854775808"), INT64_MIN);
    // The last entry is one more than the largest 64-bit value and must be refused, not wrapped
    // round to a negative one. A sign alone or two signs are no number either.
    for (const char16_t* bad : {u"44100.0", u"N/A", u"", u"+", u"+-5", u" 1", u"9223372036854775808"}) {
        EXPECT_FALSE(ProbeSummary::integer(bad)) << QString::fromUtf16(bad).toStdString();
    }
}

// The stream list holds decoys: one without a type and one typed "Video", which doesn't match
// because case counts. The h264 stream at index 3 is then taken before the mjpeg one after it, and
// the first audio stream before the second.
TEST(ProbeSummaryTest, StreamChoiceAudioFieldsAndStarts) {
    const ProbeSummary summary = summaryOf(R"({
        "streams": [
            {"codec_type": "audio", "codec_name": "aac", "channels": 2, "sample_rate": "44100.0", "start_time": "N/A"},
            {"codec_name": "bin_data"},
            {"codec_type": "Video", "codec_name": "fake", "width": 1},
            {"codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080, "bit_rate": "N/A",
             "start_time": "-0.021333", "pix_fmt": "yuv420p"},
            {"codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 600},
            {"codec_type": "audio", "codec_name": "opus", "channels": 6}
        ],
        "format": {"duration": "10.010000", "bit_rate": "5000000"}
    })");
    EXPECT_EQ(summary.videoCodecName, QStringLiteral("h264"));
    EXPECT_EQ(summary.width, 1920);
    EXPECT_EQ(summary.height, 1080);
    EXPECT_EQ(summary.pixelFormat, QStringLiteral("yuv420p"));
    // "N/A" leaves the picture's own rate empty; the format's 5000000 isn't put in its place but
    // kept apart as the total.
    EXPECT_FALSE(summary.videoBitRate);
    EXPECT_EQ(summary.totalBitRate, 5000000.0);
    EXPECT_EQ(summary.duration, 10.01);
    // A negative start is kept as it is: this picture begins about 21 milliseconds before zero.
    EXPECT_DOUBLE_EQ(summary.videoStart, -0.021333);
    EXPECT_TRUE(summary.hasAudioTrack);
    EXPECT_EQ(summary.audioCodecName, QStringLiteral("aac"));
    EXPECT_EQ(summary.audioChannels, 2);
    // The rate is written "44100.0" here, which the integer reader refuses, so it is left empty
    // instead of being rounded.
    EXPECT_FALSE(summary.audioSampleRate);
    // A start of "N/A" falls back to 0, as a missing one does.
    EXPECT_EQ(summary.audioStart, 0);

    // A sound track that tells nothing about itself still counts as one.
    const ProbeSummary bare = summaryOf(R"({"streams": [{"codec_type": "audio"}]})");
    EXPECT_TRUE(bare.hasAudioTrack);
    EXPECT_FALSE(bare.audioSampleRate);
}

// The sources are tried in the order stream text, "rotate" tag, "Rotation" tag, display matrix,
// and one that doesn't parse gives way to the next. Tag names are matched by case, so "ROTATE" and
// "Rotate" are passed over.
TEST(ProbeSummaryTest, RotationFromStreamTextTagsThenDisplayMatrix) {
    struct Case {
        const char* streamJson;
        // Clockwise degrees. Texts and tags keep their value and sign, so -90 stays -90, while the
        // matrix angle is turned round into the range from 0 up to 360: 90 becomes 270, -90
        // becomes 90, and 0 stays 0.
        std::optional<double> rotation;
    };
    const Case cases[] = {
        {R"({"codec_type": "video", "rotation": "-90", "tags": {"rotate": "90"}})", -90.0},
        {R"({"codec_type": "video", "rotation": "abc", "tags": {"rotate": "90"}})", 90.0},
        {R"({"codec_type": "video", "tags": {"Rotation": "180"}})", 180.0},
        {R"({"codec_type": "video", "tags": {"rotate": "x", "Rotation": "270"}})", 270.0},
        {R"({"codec_type": "video", "tags": {"ROTATE": "90", "Rotate": "90"}})", std::nullopt},
        {R"({"codec_type": "video", "tags": {"rotate": "45"}})", 45.0},
        {R"({"codec_type": "video", "tags": {"rotate": "-90"}})", -90.0},
        // The display matrix angle is counter-clockwise: 90 there is a clockwise 270.
        {R"({"codec_type": "video", "side_data_list": [{"side_data_type": "Display Matrix", "rotation": 90}]})", 270.0},
        {R"({"codec_type": "video", "side_data_list": [{"side_data_type": "Display Matrix", "rotation": -90}]})", 90.0},
        {R"({"codec_type": "video", "side_data_list": [{"side_data_type": "Display Matrix", "rotation": 180}]})", 180.0},
        {R"({"codec_type": "video", "side_data_list": [{"side_data_type": "Display Matrix", "rotation": 0}]})", 0.0},
        {R"({"codec_type": "video", "tags": {"rotate": "90"},
             "side_data_list": [{"side_data_type": "Display Matrix", "rotation": 90}]})", 90.0},
        // Side data of other kinds or shapes is passed over without failing the document.
        {R"({"codec_type": "video", "side_data_list": [3, {"side_data_type": "CPB properties"},
             {"side_data_type": "Display Matrix", "rotation": "oops"}]})", std::nullopt},
        {R"({"codec_type": "video", "side_data_list": {"rotation": 90}})", std::nullopt},
        {R"({"codec_type": "video"})", std::nullopt},
    };
    for (const Case& c : cases) {
        const QByteArray json = QByteArray(R"({"streams": [)") + c.streamJson + "]}";
        EXPECT_EQ(ProbeSummary(ProbeResult::decode(json)).rotation, c.rotation) << c.streamJson;
    }
    // Without a stream there is no rotation; a null pointer is an accepted argument.
    EXPECT_FALSE(ProbeSummary::rotationFrom(nullptr));
}

// A subtitle, data or attachment track that outlasts the picture and sound (its last cue past
// their end) does not lengthen the file: its length is where they end, by their own durations
// or, in Matroska, their DURATION tags. A picture or sound of unknown length keeps the format's.
TEST(ProbeSummaryTest, TracksOutlastingThePictureAndSoundDoNotLengthenTheFile) {
    struct Case {
        const char* name;
        const char* json;
        // Seconds from the format's start to the last end of picture or sound. In the transport
        // stream the picture ends at 1.48 + 4 = 5.48, and 5.48 - 1.4 gives 4.08.
        double duration;
    };
    // A DURATION tag is taken as the end time itself: the Matroska picture starts at 0.023 and its
    // tag says 5.023, which is the expected length, not 5.046. With no other kind of track, or one
    // that ends sooner, the format's own length stands, as 5.5 does over the picture's 5.
    const Case cases[] = {
        {"mp4 with a late cue", R"({"streams": [
            {"codec_type": "video", "start_time": "0.000000", "duration": "5.000000"},
            {"codec_type": "audio", "start_time": "0.000000", "duration": "5.020000"},
            {"codec_type": "subtitle", "start_time": "0.000000", "duration": "9.000000"}],
            "format": {"duration": "9.000000", "start_time": "0.000000"}})",
         5.02},
        {"matroska with DURATION tags", R"({"streams": [
            {"codec_type": "video", "start_time": "0.023000", "tags": {"DURATION": "00:00:05.023000000"}},
            {"codec_type": "audio", "start_time": "0.000000", "tags": {"DURATION": "00:00:05.000000000"}},
            {"codec_type": "subtitle", "tags": {"DURATION": "00:00:09.023000000"}},
            {"codec_type": "attachment"}],
            "format": {"duration": "9.023000", "start_time": "0.000000"}})",
         5.023},
        {"transport stream starting late", R"({"streams": [
            {"codec_type": "video", "start_time": "1.480000", "duration": "4.000000"},
            {"codec_type": "data", "start_time": "1.400000", "duration": "8.000000"}],
            "format": {"duration": "8.080000", "start_time": "1.400000"}})",
         4.08},
        {"a picture of unknown length", R"({"streams": [
            {"codec_type": "video", "start_time": "0.000000"},
            {"codec_type": "audio", "start_time": "0.000000", "duration": "5.000000"},
            {"codec_type": "subtitle", "duration": "9.000000"}],
            "format": {"duration": "9.000000"}})",
         9.0},
        {"no other track", R"({"streams": [
            {"codec_type": "video", "start_time": "0.000000", "duration": "5.000000"}],
            "format": {"duration": "5.500000"}})",
         5.5},
        {"a subtitle that ends first", R"({"streams": [
            {"codec_type": "video", "start_time": "0.000000", "duration": "5.000000"},
            {"codec_type": "subtitle", "duration": "2.000000"}],
            "format": {"duration": "5.000000"}})",
         5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeSummary summary = summaryOf(c.json);
        ASSERT_TRUE(summary.duration.has_value());
        EXPECT_NEAR(*summary.duration, c.duration, 1e-6);
        // Only there do the packets have to tell where the picture ends.
        EXPECT_EQ(ProbeSummary::mediaEndUnknown(ProbeResult::decode(QByteArray(c.json))),
                  QByteArray(c.name) == "a picture of unknown length");
    }
}
