// test-label: unit
#include "Modes/Optimize/OptimizeLogClassifier.h"

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::OptimizeLogClassifier;

namespace {

// An empty optional means the line must leave that label alone, which is not the same as setting
// it to an empty text. Rows write it as {}, while keep has no such neutral value and is given in
// each row.
struct Case {
    const char* line;
    std::optional<const char*> item;
    std::optional<const char*> stage;
    std::optional<const char*> route;
    Keep keep;
};

// Carries nullopt through unchanged, so a missing expectation cannot turn into an empty QString
// and match a label that was set to "".
std::optional<QString> text(const std::optional<const char*>& value) {
    if (!value) return std::nullopt;
    return QString::fromUtf8(*value);
}

}  // namespace

TEST(OptimizeLogClassifier, ReadsStageRouteItemAndKeepFromEachLine) {
    // Near misses sit beside the real forms. "[1/x] frame=1" has no valid prefix, so "frame=" is
    // not at the start of what is left and the row expects throttled, whereas "[1/2] size=100kB"
    // loses its prefix and is dropped as noise.
    const Case cases[] = {
        // Item lines of the batch itself.
        {"item 2/5: clip.mov", "2/5", {}, {}, Keep::always},
        {"item 10/12: a: b.mov", "10/12", {}, {}, Keep::always},
        {"item :", {}, {}, {}, Keep::always},
        {"[1/5] item 2/5: clip.mov", {}, {}, {}, Keep::always},
        // Stage lines behind the batch prefix: the first matching entry names the stage.
        {"[2/3] stage encode=running t=0.12", {}, "Encoding", {}, Keep::always},
        {"[2/3] stage encode=done t=4.5", {}, "Encoding done", {}, Keep::always},
        {"[1/1] stage inspect source=done t=0.04", {}, "Inspecting source", {}, Keep::always},
        {"[1/1] stage inspect motion=done t=0.8", {}, "Inspecting motion", {}, Keep::always},
        {"[1/1] stage fast-path=copy reason=small", {}, "Fast path copy", {}, Keep::always},
        {"[1/1] stage copy=done t=0.1", {}, "Copying", {}, Keep::always},
        {"[1/1] stage validate timeline=running t=0", {}, "Validating timeline", {}, Keep::always},
        {"[1/1] stage validate timeline=done t=0.2", {}, "Timeline checked", {}, Keep::always},
        {"[1/1] stage validate quality=running t=0", {}, "Validating quality", {}, Keep::always},
        {"[1/1] stage validate quality=done t=1.1", {}, "Quality checked", {}, Keep::always},
        {"stage encode=running t=0", {}, "Encoding", {}, Keep::always},
        // A stage line the table does not know leaves the stage as it is, but is kept.
        {"[1/2] stage inspect motion=skipped reason=fast preset", {}, {}, {}, Keep::always},
        // The smart gate's line sets both labels.
        {"[1/2] stage smart gate=done t=0.01 route=Balanced motion reason=encode target=2.0Mbps cq=22", {}, "Smart gate",
         "Balanced motion", Keep::always},
        {"[3/3] decision route=Force reason=forced by user", {}, {}, "Maximum Compression", Keep::always},
        {"decision route=Off reason=disabled by user", {}, {}, "Off", Keep::always},
        {"[1/1] decision route=Noisy", {}, {}, "Noisy", Keep::always},
        {"[1/1] decision route=Screen recording", {}, {}, "Screen recording", Keep::always},
        {"[1/1] decision route=Low motion", {}, {}, "Low motion", Keep::always},
        // Routes of the encoders themselves change nothing.
        {"[1/1] encoder route=Native HEVC", {}, {}, {}, Keep::throttled},
        {"[1/1] decision route=High motion", {}, {}, {}, Keep::always},
        // "stage " only counts at the start of the line after the prefix.
        {"[1/1] note stage encode=running", {}, {}, {}, Keep::throttled},
        // Progress noise, with or without the prefix.
        {"[1/2] frame=  120 fps= 60 q=28.0 size=512kB", {}, {}, {}, Keep::never},
        {"frame=1", {}, {}, {}, Keep::never},
        {"[1/2] elapsed=1.2", {}, {}, {}, Keep::never},
        {"[1/2] fps=30", {}, {}, {}, Keep::never},
        {"[1/2] size=100kB", {}, {}, {}, Keep::never},
        {"[1/2] bitrate=1000k", {}, {}, {}, Keep::never},
        {"[1/2] speed=2x", {}, {}, {}, Keep::never},
        {"[1/2] progress=continue", {}, {}, {}, Keep::never},
        // Always kept.
        {"[1/2] optimize start file=a.mp4", {}, {}, {}, Keep::always},
        {"[1/2] quality ssim=0.981", {}, {}, {}, Keep::always},
        {"[1/2] ffmpeg start args=...", {}, {}, {}, Keep::always},
        {"failed: b.mp4 The operation couldn\u2019t be completed.", {}, {}, {}, Keep::always},
        // Everything else waits for a quiet log; a broken prefix is part of the line.
        {"[1/2] validation ssim=0.98", {}, {}, {}, Keep::throttled},
        {"[1/x] frame=1", {}, {}, {}, Keep::throttled},
        {"[12] stage encode=running", {}, {}, {}, Keep::throttled},
        {"", {}, {}, {}, Keep::throttled},
    };
    for (const Case& c : cases) {
        // All rows share the same four expectations, so the trace is what names the failing line.
        // EXPECT rather than ASSERT lets the rows after a bad one still run.
        SCOPED_TRACE(c.line);
        // One row holds a typographic apostrophe, so the text has to be decoded as UTF-8. Decoded
        // as Latin-1, its three bytes would become three characters.
        const LineEffect effect = classify(QString::fromUtf8(c.line));
        // For "[1/5] item 2/5: clip.mov" this expects nullopt: an item is read only at the very
        // start of the raw line, and neither the prefix position nor the text behind it counts.
        EXPECT_EQ(effect.item, text(c.item));
        EXPECT_EQ(effect.stage, text(c.stage));
        // The route is a display label, not the raw value: "decision route=Force" must give
        // "Maximum Compression". An unknown one such as "High motion" gives nullopt, yet the line
        // is still kept.
        EXPECT_EQ(effect.route, text(c.route));
        EXPECT_EQ(effect.keep, c.keep);
    }
}

// The prefix is digits, a slash and digits in brackets, followed by a space, at the very first
// character. Text that misses any part of this comes back unchanged.
TEST(OptimizeLogClassifier, BatchPrefixIsOnlyALeadingBracketedPosition) {
    EXPECT_EQ(withoutBatchPrefix(QStringLiteral("[2/5] stage x")), QStringLiteral("stage x"));
    // The space after the bracket belongs to the prefix, so without it nothing is cut off.
    EXPECT_EQ(withoutBatchPrefix(QStringLiteral("[2/5]stage x")), QStringLiteral("[2/5]stage x"));
    EXPECT_EQ(withoutBatchPrefix(QStringLiteral(" [2/5] stage x")), QStringLiteral(" [2/5] stage x"));
    EXPECT_EQ(withoutBatchPrefix(QStringLiteral("[/5] x")), QStringLiteral("[/5] x"));
    // A line that is only a prefix leaves nothing. QString() compares equal to an empty string, so
    // this holds for either form of result.
    EXPECT_EQ(withoutBatchPrefix(QStringLiteral("[2/5] ")), QString());
}
