/*
 * Checks the values a join job derives from its fields, the two classifications of its phases, and
 * the defaults of an empty draft.
 */
#include "Models/JoinJob.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(JoinJob, ComputedValuesAndPhases) {
    JoinJob job;
    // The two paths differ on purpose: the display name comes from the requested output, not from
    // the path recorded on the job.
    job.request.outputURL = QStringLiteral("/a/planned name.mp4");
    job.outputURL = QStringLiteral("/a/written.mp4");
    EXPECT_EQ(job.clipCount(), 0);
    EXPECT_EQ(job.displayName(), "planned name.mp4");

    using P = JoinJob::Phase;
    struct Case { P phase; const char* raw; bool terminal; bool active; };
    // A queued job is neither active nor terminal, so "not terminal" must not be read as
    // "running". No phase is both.
    for (const Case& c : {Case{P::queued, "queued", false, false}, Case{P::preparing, "preparing", false, true},
                          Case{P::running, "running", false, true}, Case{P::validating, "validating", false, true},
                          Case{P::completed, "completed", true, false}, Case{P::failed, "failed", true, false},
                          Case{P::cancelled, "cancelled", true, false}}) {
        EXPECT_EQ(rawValue(c.phase), QLatin1String(c.raw));
        EXPECT_EQ(joinJobPhaseFromRawValue(QString::fromLatin1(c.raw)), c.phase);
        EXPECT_EQ(isTerminal(c.phase), c.terminal) << c.raw;
        EXPECT_EQ(isActive(c.phase), c.active) << c.raw;
    }
    EXPECT_FALSE(joinJobPhaseFromRawValue(u"Queued").has_value());

    const JoinDraft draft;
    EXPECT_TRUE(draft.items.empty());
    EXPECT_EQ(draft.layoutMode, VideoJoiner::LayoutMode::automatic);
    EXPECT_EQ(draft.nextInsertionIndex, 0);
}
