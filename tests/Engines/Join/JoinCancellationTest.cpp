// test-label: media
// Cancelling a join while its export runs: the join ends promptly and leaves no child process,
// thread, task, output or temporary folder behind.

#include "Engines/Join/VideoJoinerComposition.h"

#include "Platform/Foundation/Task.h"
#include "support/MediaFixtures.h"
#include "support/ProcessTraces.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>


using namespace kivo;
using namespace kivo::test;
using namespace kivo::VideoJoiner;

namespace {

VideoItem makeClip(const QString& path) {
    const QFileInfo info(path);
    return VideoItem(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0,
                     VideoItem::Rotation::none, std::nullopt, std::nullopt, 0, std::nullopt);
}

void expectNothingLeft(const ProcessTraces& before, const QString& output) {
    const ProcessTraces after = ProcessTraces::settledTo(before);
    EXPECT_EQ(after.children, 0);
    EXPECT_EQ(after.tasks, before.tasks);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_EQ(after.tempFolders, before.tempFolders);
    EXPECT_FALSE(QFile::exists(output));
}

}  // namespace

// The composition export (re-encoding) and the pass-through render (packet copy), cancelled
// once the export is under way through the join's token, or by cancelling the task that runs
// the join.
TEST(JoinCancellation, AnExportUnderWayStopsAndLeavesNothing) {
    ClipSpec spec;
    spec.seconds = 10;
    spec.gop = 50;
    const QString source = clip(spec);
    ASSERT_FALSE(source.isEmpty());
    struct Case {
        const char* name;
        bool renderWithComposition;
        bool throughTask;
    };
    for (const Case& c : {Case{"composition export", true, false}, Case{"pass-through render", false, false},
                          Case{"composition export, task cancelled", true, true}}) {
        SCOPED_TRACE(c.name);
        const ProcessTraces before = ProcessTraces::now();
        const QString output = QDir(QDir::tempPath())
                                   .filePath(QStringLiteral("join-cancel-") +
                                             QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".mp4"));
        auto token = std::make_shared<JoinCancellationToken>();
        auto handle = Task::run([&] {
            const auto taskFlag = Task::currentCancellation();
            JoinCancellationContext::Binding bind(token);
            // Progress from 0.66 on comes from the running export session.
            exportWithComposition({makeClip(source)}, output, QSizeF(640, 360),
                                   c.renderWithComposition, 25, {}, [&](double p) {
                                       if (p < 0.66) return;
                                       if (c.throughTask) {
                                           taskFlag->cancel();
                                       } else {
                                           token->cancel();
                                       }
                                   });
        });
        // A bound that only catches a hang; the run normally stops in a few milliseconds.
        ASSERT_TRUE(handle.waitFor(std::chrono::seconds(60)));
        EXPECT_THROW(handle.result(), CancellationError);
        expectNothingLeft(before, output);
    }
}
