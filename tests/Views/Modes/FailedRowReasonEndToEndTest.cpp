// test-label: media
// The real window with the real engines: a file that fails in any batch mode is told in the
// user's words. Its failed row gives the error's sentence naming the file by its name (no video
// track, cut short, damaged, cannot be read), the error line ends with it (no error code before it, the
// file named once), and no folder shows; the log keeps the technical form with the path.
// Intro/Outro's own result list says it in red too, and a cause or a file name of any length
// leaves the inspector's and the stage's widths as they were.
#include "Platform/Foundation/SystemLog.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/DesignSystem/WrappedTextLines.h"
#include "Views/Inspector/InspectorActivityCard.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Inspector/InspectorSetupCards.h"
#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "Views/Modes/IntroOutro/IntroOutroModeView.h"
#include "Views/Modes/Optimize/OptimizeModeView.h"
#include "Views/Modes/Shared/BatchResultRow.h"
#include "Views/Modes/Thumb/ThumbModeView.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "Views/Shell/MainShellView.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// A file a mode cannot work on, and how the window and the log tell of it.
struct BadFile {
    const char* name;
    std::function<QString()> source;
    // The start of the sentence, after the file's name in quotes.
    const char* sentence;
    // What the log's technical form says beside the file's path.
    const char* technical;
    // The name it is dropped by (a WebM file goes by its family's extension, which a drop takes).
    const char* fileName = "clip one.mp4";
    // Whether Thumb and Face Find, which read no sound, refuse it too.
    bool refusedBySheets = true;
};

const BadFile kBadFiles[] = {
    {"soundOnly", [] { return fixture(Fixture::audioOnly); }, " has no video track.", "no video track"},
    {"cutShort", [] { return cutShortClip(CutShort::mp4IndexFirst); }, " is cut short: its data stops at ",
     "packets end at"},
    {"notAVideo", [] { return fixture(Fixture::notAVideo); }, " cannot be read: ", "Invalid data found"},
    // Broken off half a second before their end, where the file says its data stops.
    {"brokenOffMatroska", [] { return brokenOffClip(BrokenOff::matroska); }, " is cut short: its data stops at 1.5 s of the 2.0 s",
     "packets end at", "clip one.mkv"},
    {"brokenOffWebM", [] { return brokenOffClip(BrokenOff::webm); }, " is cut short: its data stops at 1.5 s of the 2.0 s",
     "packets end at", "clip one.mkv"},
    // Its picture whole, its sound stopping inside a packet two seconds before its end.
    {"brokenOffFragmented", [] { return brokenOffClip(BrokenOff::fragmented); }, " is cut short: its data stops at 2.0 s of the ",
     "packets end at"},
    {"damagedSound", [] { return damagedClip(Damaged::sound); },
     " is damaged: its sound (audio stream 1) does not decode at 1.5 s, so it cannot be read whole.", "audio stream 1 (aac)",
     "clip one.mp4", false},
};

struct Mode {
    const char* mode;
    std::function<void(ModeWindowFixture&)> pick = {};
};

// Intro/Outro works only with a logo chosen.
void chooseLogo(ModuleInspectorStates& states) { states.introOutro.setLogo(fixture(Fixture::logoPng)); }

// Face Find runs in the Thumb screen with its Face choice.
void pickFace(ModeWindowFixture& w) {
    auto* view = w.stageView<ThumbModeView>();
    ASSERT_TRUE(view);
    view->choicePills()[1]->click();
    view->refreshNow();
}

const Mode kModes[] = {
    {"encode"}, {"watermarkFull"}, {"watermarkHidden"}, {"thumb"}, {"faceFind", pickFace}, {"cut"}, {"introOutro"}, {"optimize"},
};

// The system log's lines while it lives.
class SystemLogLines {
public:
    SystemLogLines() {
        SystemLog::setCaptureForTesting([this](const QString& line) {
            std::lock_guard lock(mutex_);
            lines_ << line;
        });
    }
    ~SystemLogLines() { SystemLog::setCaptureForTesting({}); }
    QStringList lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

using Case = std::tuple<Mode, BadFile>;

class FailedRowReason : public ::testing::TestWithParam<Case> {};

TEST_P(FailedRowReason, GivesTheSentenceNamingTheFileWhileTheLogKeepsThePath) {
    const auto& [mode, bad] = GetParam();
    const QString folder = makeTempFolder(QStringLiteral("failed-row-reason"));
    const QString name = QString::fromUtf8(bad.fileName);
    const QString file = copyInto(folder, name, bad.source());
    ASSERT_FALSE(file.isEmpty());
    SystemLogLines log;

    ModeWindowFixture w(mode.mode, chooseLogo);
    if (mode.pick) mode.pick(w);
    auto* view = qobject_cast<BatchModeView*>(w.window.shell()->stageView());
    ASSERT_TRUE(view);
    ModeController* c = view->modeController();
    ASSERT_TRUE(c);
    ASSERT_TRUE(w.dropAndWait({file}, [&] { return c->failedURL().has_value() && !c->isBusy() && !c->isReceivingDrop(); }));

    // The failed row: the sentence alone, naming the file by its name, no folder.
    const QString reason = c->failedReason();
    EXPECT_TRUE(reason.startsWith(QStringLiteral("\u201c") + name + QStringLiteral("\u201d") + QString::fromUtf8(bad.sentence)))
        << reason.toStdString();
    EXPECT_FALSE(reason.contains(QLatin1Char('/'))) << reason.toStdString();
    // The error line ends with it.
    ASSERT_TRUE(c->state().errorMessage().has_value());
    EXPECT_TRUE(c->state().errorMessage()->endsWith(reason)) << c->state().errorMessage()->toStdString();
    // No error code before it, and the file named once.
    EXPECT_FALSE(c->state().errorMessage()->contains(QStringLiteral("couldn\u2019t be completed")))
        << c->state().errorMessage()->toStdString();
    EXPECT_EQ(c->state().errorMessage()->count(name), 1) << c->state().errorMessage()->toStdString();
    // The log: the technical form with the file's path.
    const QStringList lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
        return line.contains(file) && line.contains(QString::fromUtf8(bad.technical));
    })) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(w.exports.isEmpty()) << "nothing written, nothing announced";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{name});
}

// Every mode with every bad file, except a sound-only file in Encode and Smart Optimize, which
// write its sound, and damaged sound in Thumb and Face Find, which read none.
std::vector<Case> failingCases() {
    std::vector<Case> cases;
    for (const Mode& mode : kModes) {
        const bool keepsSound = QLatin1String(mode.mode) == QLatin1String("encode") || QLatin1String(mode.mode) == QLatin1String("optimize");
        const bool sheet = QLatin1String(mode.mode) == QLatin1String("thumb") || QLatin1String(mode.mode) == QLatin1String("faceFind");
        for (const BadFile& bad : kBadFiles) {
            if (keepsSound && QLatin1String(bad.name) == QLatin1String("soundOnly")) continue;
            if (sheet && !bad.refusedBySheets) continue;
            cases.emplace_back(mode, bad);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(BatchModes, FailedRowReason, ::testing::ValuesIn(failingCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(std::get<0>(info.param).mode) + "_" + std::get<1>(info.param).name;
                         });

// Intro/Outro with a sound-only file: "no video track" before any work, nothing written, and its
// result list's failed row says so in red, as every other view shows a failure.
TEST(IntroOutroFailedRow, ASoundOnlyFileSaysNoVideoTrackInRed) {
    const QString folder = makeTempFolder(QStringLiteral("intro-outro-sound-only"));
    const QString file = copyInto(folder, QStringLiteral("sound only.mp4"), fixture(Fixture::audioOnly));
    ModeWindowFixture w("introOutro", chooseLogo);
    auto* view = w.stageView<IntroOutroModeView>();
    ASSERT_TRUE(view);
    IntroOutroController* c = view->controller();
    ASSERT_TRUE(w.dropAndWait({file}, [&] { return c->failedURL().has_value() && !c->isBusy() && !c->isReceivingDrop(); }));
    view->refreshNow();

    ASSERT_EQ(c->failures().size(), 1u);
    EXPECT_EQ(c->failures().front().reason, QStringLiteral("\u201csound only.mp4\u201d has no video track."));
    ASSERT_FALSE(view->resultsPanel()->isHidden());
    const QList<BatchResultRow*> rows = view->resultsPanel()->rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front()->codecLine(), QStringLiteral("\u201csound only.mp4\u201d has no video track."));
    EXPECT_EQ(rows.front()->codecLineColour(), VedeTheme::danger());
    EXPECT_FALSE(c->logs().join(QLatin1Char('\n')).contains(QLatin1String("ffmpeg start")));
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("sound only.mp4")});
}

// A cause of 2,000 characters (one of them a long path-like token that no line break fits)
// takes a few lines at most: the inspector and the window keep their widths, and the whole text
// is the tooltip.
TEST(InspectorWidth, ALongCauseLeavesTheInspectorsWidthAsItWas) {
    ModeWindowFixture w("introOutro", chooseLogo);
    MainShellView* shell = w.window.shell();
    shell->setInspectorTab(InspectorPhase::setup);
    InspectorColumn* inspector = shell->inspectorContent();
    ASSERT_TRUE(inspector);
    ASSERT_TRUE(processEventsUntil([&] { return !inspector->findChildren<InspectorRuntimeBlock*>().isEmpty(); }));
    QCoreApplication::processEvents();
    const int frameWidth = shell->inspectorColumn()->width();
    const int contentWidth = inspector->scrollArea()->widget()->width();
    const int viewportWidth = inspector->scrollArea()->viewport()->width();
    const int windowWidth = w.window.width();
    ASSERT_GT(contentWidth, 0);

    QString cause = QStringLiteral("ffmpeg failed \u2014 ") + QStringLiteral("/tmp/kivo-intro-outro-Ab12Cd/") +
                    QString(600, u'x') + QStringLiteral(".png ");
    while (cause.size() < 2000) cause += QStringLiteral("handler_name : SoundHandler | ");
    cause.truncate(2000);
    w.moduleStates.introOutro.setErrorMessage(cause);
    InspectorRuntimeBlock* block = nullptr;
    ASSERT_TRUE(processEventsUntil([&] {
        for (InspectorRuntimeBlock* b : inspector->findChildren<InspectorRuntimeBlock*>()) {
            if (b->errorText() == cause && b->isVisible()) block = b;
        }
        return block != nullptr;
    }));
    QCoreApplication::processEvents();

    EXPECT_EQ(shell->inspectorColumn()->width(), frameWidth);
    EXPECT_EQ(inspector->scrollArea()->widget()->width(), contentWidth);
    EXPECT_LE(inspector->scrollArea()->widget()->width(), viewportWidth) << "nothing cut off at the right";
    EXPECT_EQ(w.window.width(), windowWidth);
    const QStringList shown = block->errorLines();
    EXPECT_GE(shown.size(), 1);
    EXPECT_LE(shown.size(), 3);
    EXPECT_TRUE(shown.last().endsWith(QChar(0x2026))) << "the rest is elided";
    const QList<WrappedTextLines*> texts = block->findChildren<WrappedTextLines*>();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const WrappedTextLines* t) { return t->toolTip() == cause; }))
        << "the whole text is the tooltip";
}

}  // namespace

namespace {

// The same on a mode's own screen: its red error line takes a few lines at most and never widens
// the window; the whole text is the tooltip.
TEST(StageWidth, ALongCauseOnTheErrorLineLeavesTheWindowsWidthAsItWas) {
    QString cause = QStringLiteral("ffmpeg failed \u2014 ") + QString(700, u'y') + QLatin1Char(' ');
    while (cause.size() < 2000) cause += QStringLiteral("vendor_id : [0][0][0][0] | ");
    cause.truncate(2000);
    for (const char* mode : {"encode", "watermarkFull", "cut", "optimize"}) {
        SCOPED_TRACE(mode);
        ModeWindowFixture w(mode);
        auto* view = qobject_cast<BatchModeView*>(w.window.shell()->stageView());
        ASSERT_TRUE(view && view->modeController());
        QCoreApplication::processEvents();
        const int windowWidth = w.window.width();
        const int viewWidth = view->width();
        const int minimumWidth = w.window.minimumSizeHint().width();
        view->modeController()->state().setErrorMessage(cause);
        view->refreshNow();
        QLabel* shown = nullptr;
        ASSERT_TRUE(processEventsUntil([&] {
            for (QLabel* label : view->findChildren<QLabel*>()) {
                if (label->text() == cause && label->isVisible()) shown = label;
            }
            return shown != nullptr;
        }));
        QCoreApplication::processEvents();
        EXPECT_EQ(w.window.width(), windowWidth);
        EXPECT_EQ(view->width(), viewWidth);
        EXPECT_EQ(w.window.minimumSizeHint().width(), minimumWidth);
        EXPECT_LE(shown->height(), 3 * QFontMetrics(shown->font()).lineSpacing());
        EXPECT_EQ(shown->toolTip(), cause);
    }
}

}  // namespace

namespace {

// A cut-short download under a 200-character name in Full Watermark, as a user drops it: the
// window keeps its widths; the inspector's tabs, its Done card's percentage and its Output row
// stay within the column (the name wraps and ends with "…"); the stage's error line keeps what is
// said about the file, and no line of it is wider than the line.
TEST(LongFileName, ACutShortClipUnderA200CharacterNameKeepsTheInspectorAndTheStageInTheirWidths) {
    QString name;
    while (name.size() < 196) name += QStringLiteral("a_very_long_downloaded_video_name_");
    name = name.left(196) + QStringLiteral(".mp4");
    const QString folder = makeTempFolder(QStringLiteral("long-name"));
    const QString file = copyInto(folder, name, cutShortClip(CutShort::mp4IndexFirst));
    ASSERT_FALSE(file.isEmpty());

    ModeWindowFixture w("watermarkFull");
    MainShellView* shell = w.window.shell();
    InspectorColumn* inspector = shell->inspectorContent();
    auto* view = w.stageView<WatermarkModeView>();
    ASSERT_TRUE(inspector && view);
    QCoreApplication::processEvents();
    const int windowWidth = w.window.width();
    const int frameWidth = shell->inspectorColumn()->width();
    const int viewWidth = view->width();
    ModeController* c = view->modeController();
    ASSERT_TRUE(w.dropAndWait({file}, [&] { return c->failedURL().has_value() && !c->isBusy() && !c->isReceivingDrop(); }));
    ASSERT_TRUE(processEventsUntil([&] { return inspector->tab() == InspectorPhase::done && inspector->activityCard(); }));
    view->refreshNow();
    QCoreApplication::processEvents();

    EXPECT_EQ(w.window.width(), windowWidth);
    EXPECT_EQ(shell->inspectorColumn()->width(), frameWidth);
    EXPECT_EQ(view->width(), viewWidth);
    // The inspector: nothing asks for more width than the column has.
    QWidget* content = inspector->scrollArea()->widget();
    const int viewportWidth = inspector->scrollArea()->viewport()->width();
    EXPECT_LE(content->minimumSizeHint().width(), viewportWidth);
    EXPECT_LE(content->width(), viewportWidth);
    const auto inColumn = [&](const QWidget* widget) {
        const QRect r(widget->mapTo(inspector, QPoint(0, 0)), widget->size());
        return inspector->rect().contains(r);
    };
    EXPECT_TRUE(inColumn(inspector->rail())) << "the Setup, Running and Done tabs in view";
    InspectorActivityCard* card = inspector->activityCard();
    EXPECT_EQ(card->shownPercent(), QStringLiteral("100%"));
    QLabel* percent = nullptr;
    for (QLabel* label : card->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("100%")) percent = label;
    }
    ASSERT_TRUE(percent);
    EXPECT_TRUE(inColumn(percent)) << "the Done card's 100%";
    EXPECT_EQ(card->shownDetail(), name);
    WrappedTextLines* output = nullptr;
    for (WrappedTextLines* text : card->findChildren<WrappedTextLines*>()) {
        if (text->text() == name) output = text;
    }
    ASSERT_TRUE(output);
    EXPECT_TRUE(inColumn(output)) << "the Output row";
    const QStringList outputLines = output->lines(output->width());
    ASSERT_FALSE(outputLines.isEmpty());
    EXPECT_TRUE(outputLines.first().startsWith(QStringLiteral("a_very_long_")));
    EXPECT_TRUE(outputLines.last().endsWith(QChar(0x2026))) << outputLines.last().toStdString();

    // The stage's error line: the sentence, what it says about the file in view.
    auto* error = qobject_cast<FailureLabel*>(view->errorLabel());
    ASSERT_TRUE(error && error->isVisible());
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("\u201c") + name + QStringLiteral("\u201d is cut short: ")))
        << error->text().toStdString();
    EXPECT_LE(error->minimumSizeHint().width(), view->width());
    const QStringList shown = error->lines(error->width());
    ASSERT_LE(shown.size(), 3);
    EXPECT_TRUE(shown.join(QLatin1Char(' ')).contains(QStringLiteral("is cut short"))) << shown.join(QLatin1Char('|')).toStdString();
    const QFontMetrics metrics(error->font());
    for (const QString& line : shown) EXPECT_LE(metrics.horizontalAdvance(line), error->width()) << "no letter cut";
}

// Where a failure has a reason, the window shows no error code before it and names the file once;
// Intro/Outro says it in the full sentence, with no folder: for a sound-only file and for one that
// cannot be read (ffprobe's complaint without its path).
TEST(IntroOutroFailedRow, TheErrorLineIsTheSentenceWithoutCodeOrFolder) {
    struct Case {
        const char* what;
        QString fileName;
        std::function<QString()> source;
        QString sentence;
    } cases[] = {
        {"sound only", QStringLiteral("voice memo.mp4"), [] { return fixture(Fixture::audioOnly); },
         QStringLiteral("\u201cvoice memo.mp4\u201d has no video track.")},
        {"not a video", QStringLiteral("clip.mp4"), [] { return fixture(Fixture::notAVideo); },
         QStringLiteral("\u201cclip.mp4\u201d cannot be read: Invalid data found when processing input.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = makeTempFolder(QStringLiteral("intro-outro-sentence"));
        const QString file = copyInto(folder, c.fileName, c.source());
        ModeWindowFixture w("introOutro", chooseLogo);
        MainShellView* shell = w.window.shell();
        auto* view = w.stageView<IntroOutroModeView>();
        ASSERT_TRUE(view);
        IntroOutroController* controller = view->controller();
        ASSERT_TRUE(w.dropAndWait({file}, [&] {
            return controller->failedURL().has_value() && !controller->isBusy() && !controller->isReceivingDrop();
        }));
        view->refreshNow();
        // The module state the inspector shows, and the inspector's own red line, in full.
        EXPECT_EQ(w.moduleStates.introOutro.errorMessage(), std::optional<QString>(c.sentence));
        shell->setInspectorTab(InspectorPhase::setup);
        InspectorRuntimeBlock* block = nullptr;
        ASSERT_TRUE(processEventsUntil([&] {
            for (InspectorRuntimeBlock* b : shell->inspectorContent()->findChildren<InspectorRuntimeBlock*>()) {
                if (b->errorText() && b->isVisible()) block = b;
            }
            return block != nullptr;
        }));
        EXPECT_EQ(block->errorText(), std::optional<QString>(c.sentence));
        EXPECT_EQ(controller->failures().front().reason, c.sentence);
    }
}

}  // namespace
