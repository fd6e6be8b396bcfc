// Error texts users see, and the cause every error carries for the log and the detail text.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/VideoErrors.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <stdexcept>

namespace kivo {
namespace {

TEST(Error, TheCauseIsKeptApartFromTheTextUsersSee) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString text;
        QString detail;
    };
    const Case cases[] = {
        {"enum with a cause",
         std::make_exception_ptr(VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("fps mismatch"))),
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 1.)"),
         QStringLiteral("fps mismatch")},
        {"withCause keeps the type",
         std::make_exception_ptr(withCause(NativeRenderError(NativeRenderErrorCode::missingInput), QStringLiteral("no track"))),
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.NativeRenderError error 0.)"),
         QStringLiteral("no track")},
        {"platform error with a message", std::make_exception_ptr(ChildProcessError(QStringLiteral("Cannot start."))),
         QStringLiteral("Cannot start."), QString()},
        {"libav error", std::make_exception_ptr(LibavError(AVERROR(ENOENT), QStringLiteral("open"))),
         QStringLiteral("open: No such file or directory"), QStringLiteral("No such file or directory (-2)")},
        {"cancellation", std::make_exception_ptr(CancellationError()), QStringLiteral("The operation was cancelled."),
         QString()},
        {"foreign", std::make_exception_ptr(std::runtime_error("boom")), QStringLiteral("boom"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(describe(e), c.text);
            EXPECT_EQ(describeDetail(e), c.detail);
            EXPECT_EQ(describeWithCause(e), c.detail.isEmpty() ? c.text : c.text + QStringLiteral(" (") + c.detail + ')');
            // The window's form: the cause in words after a dash.
            EXPECT_EQ(describeFailure(e), c.detail.isEmpty() ? c.text : c.text + QStringLiteral(" \u2014 ") + c.detail);
        }
    }
    // withCause returns the derived type, so catch sites for it still match.
    EXPECT_THROW(throw withCause(VideoJoinerError(VideoJoinerErrorCode::missingTrack), QStringLiteral("x")),
                 VideoJoinerError);
}

TEST(Error, TheWindowsFailureTextAddsTheCauseOnlyWhenItSaysSomethingNew) {
    const QString text = QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 0.)");
    struct Case {
        const char* name;
        QString text;
        QString cause;
        QString shown;
    };
    const Case cases[] = {
        {"a cause", text, QStringLiteral("no video track"), text + QStringLiteral(" \u2014 no video track")},
        {"no cause", text, QString(), text},
        {"a blank cause", text, QStringLiteral("  \n"), text},
        {"a cause with spaces around it", text, QStringLiteral(" no video track\n"),
         text + QStringLiteral(" \u2014 no video track")},
        {"the text already says it", QStringLiteral("clip.mp4: no video track"), QStringLiteral("no video track"),
         QStringLiteral("clip.mp4: no video track")},
        {"no text", QString(), QStringLiteral("no space left on the disk that holds /v"),
         QStringLiteral("no space left on the disk that holds /v")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureText(c.text, c.cause), c.shown);
    }
    try {
        throw VideoProcessingError(VideoProcessingErrorCode::missingInput, QStringLiteral("no video track"));
    } catch (...) {
        EXPECT_EQ(describeCurrentFailure(), text + QStringLiteral(" \u2014 no video track"));
    }
}

TEST(Error, PlatformErrorsShareOneDomainWithTheirOwnCodes) {
    const PlatformError exists(PlatformErrorCode::exportOutputExists, QStringLiteral("exists"));
    const LibavError libav(AVERROR_EOF, QStringLiteral("read"));
    const ChildProcessError child(QStringLiteral("missing"));
    for (const Error* e : {static_cast<const Error*>(&exists), static_cast<const Error*>(&libav),
                           static_cast<const Error*>(&child)}) {
        EXPECT_EQ(e->domain(), QStringLiteral("KivoVideo.Platform"));
    }
    EXPECT_EQ(exists.value(), PlatformErrorCode::exportOutputExists);
    EXPECT_EQ(libav.value(), PlatformErrorCode::libav);
    EXPECT_EQ(libav.averror(), AVERROR_EOF);
    EXPECT_EQ(child.value(), PlatformErrorCode::childProcess);
}

}  // namespace
}  // namespace kivo
