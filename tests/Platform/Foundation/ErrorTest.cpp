// Error texts users see, and the cause every error carries for the log and the detail text.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOpsInternal.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/Libav.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

#include <stdexcept>
#include <vector>

namespace kivo {
namespace {

// Builds errors of several kinds and checks the texts made from them: describe gives the message,
// describeDetail the cause, describeWithCause both for the log, and describeFailure the form for
// the window. Most tests are tables of cases, run in a loop with SCOPED_TRACE so that a failed
// check names its row. Thrown errors are stored as exception_ptr and caught again as const
// std::exception&, so the functions under test must tell the kinds apart at run time. Later tests
// build disk errors from error numbers, and one makes libav fail for real on a full device.
TEST(Error, TheCauseIsKeptApartFromTheTextUsersSee) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString text;
        QString detail;
        QString shown;  // in the window: an error code gives way to the cause
    };
    // The libav row shows both parts because its cause ends in the number: "No such file or
    // directory (-2)" does not occur in "open: No such file or directory", so the dash form adds
    // it. The rows with an empty detail show their text unchanged.
    const Case cases[] = {
        {"enum with a cause",
         std::make_exception_ptr(VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("fps mismatch"))),
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 1.)"),
         QStringLiteral("fps mismatch"), QStringLiteral("fps mismatch")},
        {"withCause keeps the type",
         std::make_exception_ptr(withCause(NativeRenderError(NativeRenderErrorCode::missingInput), QStringLiteral("no track"))),
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.NativeRenderError error 0.)"),
         QStringLiteral("no track"), QStringLiteral("no track")},
        {"platform error with a message", std::make_exception_ptr(ChildProcessError(QStringLiteral("Cannot start."))),
         QStringLiteral("Cannot start."), QString(), QStringLiteral("Cannot start.")},
        {"libav error", std::make_exception_ptr(LibavError(AVERROR(ENOENT), QStringLiteral("open"))),
         QStringLiteral("open: No such file or directory"), QStringLiteral("No such file or directory (-2)"),
         QStringLiteral("open: No such file or directory \u2014 No such file or directory (-2)")},
        {"cancellation", std::make_exception_ptr(CancellationError()), QStringLiteral("The operation was cancelled."),
         QString(), QStringLiteral("The operation was cancelled.")},
        {"foreign", std::make_exception_ptr(std::runtime_error("boom")), QStringLiteral("boom"), QString(),
         QStringLiteral("boom")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(describe(e), c.text);
            EXPECT_EQ(describeDetail(e), c.detail);
            // With a cause the log form is the text, a space and the cause in brackets; with an
            // empty one no empty brackets may appear, so the text must come back as it is.
            EXPECT_EQ(describeWithCause(e), c.detail.isEmpty() ? c.text : c.text + QStringLiteral(" (") + c.detail + ')');
            // The window's form: the cause in words after a dash, or alone in place of a code.
            EXPECT_EQ(describeFailure(e), c.shown);
        }
    }
    // withCause returns the derived type, so catch sites for it still match.
    EXPECT_THROW(throw withCause(VideoJoinerError(VideoJoinerErrorCode::missingTrack), QStringLiteral("x")),
                 VideoJoinerError);
}

// Feeds plain strings to failureText, so the choice between text and cause is checked without
// building errors. The cause is trimmed first. A blank one leaves the text, an error code or an
// empty text gives way to the cause, a text that already holds the cause stays alone, and
// otherwise the two are joined by a dash.
TEST(Error, TheWindowsFailureTextAddsTheCauseOnlyWhenItSaysSomethingNew) {
    // An error code says nothing to a user: a cause takes its place.
    const QString text = QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 0.)");
    struct Case {
        const char* name;
        QString text;
        QString cause;
        QString shown;
    };
    // The clip.mp4 rows go opposite ways. When the cause is a full sentence about the file that
    // the message quotes, the sentence wins and the message is dropped; when the message already
    // contains the shorter cause, the message wins. In both, the file is named once.
    const Case cases[] = {
        {"a code with a reason: the reason alone", text, QStringLiteral("\u201cvoice memo.mp4\u201d has no video track."),
         QStringLiteral("\u201cvoice memo.mp4\u201d has no video track.")},
        {"a code with a cause", text, QStringLiteral("no video track"), QStringLiteral("no video track")},
        {"no cause: the code", text, QString(), text},
        {"a blank cause", text, QStringLiteral("  \n"), text},
        {"a cause with spaces around it", text, QStringLiteral(" no video track\n"), QStringLiteral("no video track")},
        {"a message naming the file the reason names: the reason alone",
         QStringLiteral("Cannot open media file \u201cclip.mp4\u201d: Invalid data found when processing input"),
         QStringLiteral("\u201cclip.mp4\u201d cannot be read: Invalid data found when processing input."),
         QStringLiteral("\u201cclip.mp4\u201d cannot be read: Invalid data found when processing input.")},
        {"a message keeps its words before the cause", QStringLiteral("ffmpeg failed"),
         QStringLiteral("[libx264] width not divisible by 2 (161x121)"),
         QStringLiteral("ffmpeg failed \u2014 [libx264] width not divisible by 2 (161x121)")},
        {"the text already says it", QStringLiteral("clip.mp4: no video track"), QStringLiteral("no video track"),
         QStringLiteral("clip.mp4: no video track")},
        {"no text", QString(), QStringLiteral("no space left on the disk that holds /v"),
         QStringLiteral("no space left on the disk that holds /v")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureText(c.text, c.cause), c.shown);
    }
    // describeCurrentFailure takes no argument and works on the exception being handled, so it has
    // to be called inside a catch block. This error's text is a bare code, so the result is the
    // cause alone.
    try {
        throw VideoProcessingError(VideoProcessingErrorCode::missingInput, QStringLiteral("no video track"));
    } catch (...) {
        EXPECT_EQ(describeCurrentFailure(), QStringLiteral("no video track"));
    }
}

// Where an error can be said in a user's words it carries that reason, naming the file by its
// name: the window shows it (beside the error's text and alone in a failed row) while the log
// keeps the technical cause with the path.
TEST(Error, TheReasonInWordsStandsInTheWindowAndTheCauseInTheLog) {
    // The path has folders and a space in the file name: the window's reason may hold only "sound
    // only.mp4", while the logged cause holds the whole path.
    const QString path = QStringLiteral("/home/ana/Videos/sound only.mp4");
    // Error 0 is the number that missingInput gets in the text, the code used in the first row
    // below.
    const QString enumText = QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 0.)");
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString reason;  // describeReason: what the window says
        QString logged;  // describeWithCause: what the log says
    };
    // The rows go from an error with its own reason down to one with nothing to add. Without a
    // reason describeReason falls back to the cause ("fps mismatch"), and a foreign exception
    // gives an empty string. In the full disk row the action is empty too, so the message is just
    // the disk text, with no leading colon, and the log does not repeat it in brackets.
    const Case cases[] = {
        {"no video track",
         std::make_exception_ptr(withReason(VideoProcessingError(VideoProcessingErrorCode::missingInput,
                                                                 path + QStringLiteral(": no video track")),
                                            noVideoTrackReason(path))),
         QStringLiteral("\u201csound only.mp4\u201d has no video track."),
         enumText + QStringLiteral(" (") + path + QStringLiteral(": no video track)")},
        {"a source the reader cannot read",
         std::make_exception_ptr(LibavError::readingFile(AVERROR_INVALIDDATA, QStringLiteral("Cannot open"), path)),
         QStringLiteral("\u201csound only.mp4\u201d cannot be read: Invalid data found when processing input."),
         QStringLiteral("Cannot open: Invalid data found when processing input (") + path +
             QStringLiteral(": Invalid data found when processing input (-1094995529))")},
        {"a full disk while reading keeps its own words",
         std::make_exception_ptr(LibavError::readingFile(AVERROR(ENOSPC), QString(), path)),
         QStringLiteral("no space left on the disk that holds /home/ana/Videos"),
         QStringLiteral("no space left on the disk that holds /home/ana/Videos")},
        {"no reason: the cause", std::make_exception_ptr(VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("fps mismatch"))),
         QStringLiteral("fps mismatch"),
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 1.) (fps mismatch)")},
        {"foreign", std::make_exception_ptr(std::runtime_error("boom")), QString(), QStringLiteral("boom")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(describeReason(e), c.reason);
            EXPECT_EQ(describeWithCause(e), c.logged);
            // Ties the window's text to its parts: describeFailure must equal failureText applied
            // to the message and the reason. For the first row that is the code text and the
            // sentence about the track, which leaves the sentence alone.
            EXPECT_EQ(describeFailure(e), failureText(describe(e), c.reason));
        }
    }
    // A reader's text that begins with the file names it once.
    EXPECT_EQ(unreadableReason(path, path + QStringLiteral(": Invalid data found when processing input")),
              QStringLiteral("\u201csound only.mp4\u201d cannot be read: Invalid data found when processing input."));
    // The leading name is dropped also when the text starts with the bare file name and not the
    // path: "sound only.mp4: moov atom not found" leaves "moov atom not found", and the sentence
    // gets its full stop.
    EXPECT_EQ(unreadableReason(path, QStringLiteral("sound only.mp4: moov atom not found")),
              QStringLiteral("\u201csound only.mp4\u201d cannot be read: moov atom not found."));
    // A text of white space counts as none, so the sentence ends after "read" with no colon left
    // hanging.
    EXPECT_EQ(unreadableReason(path, QStringLiteral(" \n")), QStringLiteral("\u201csound only.mp4\u201d cannot be read."));
    // Like withCause, withReason must hand back the type it was given, or a catch for
    // VideoJoinerError would no longer match.
    EXPECT_THROW(throw withReason(VideoJoinerError(VideoJoinerErrorCode::missingTrack), QStringLiteral("x")),
                 VideoJoinerError);
}

TEST(Error, PlatformErrorsShareOneDomainWithTheirOwnCodes) {
    const PlatformError exists(PlatformErrorCode::exportOutputExists, QStringLiteral("exists"));
    const LibavError libav(AVERROR_EOF, QStringLiteral("read"));
    const ChildProcessError child(QStringLiteral("missing"));
    // The casts give the list one element type; pointers to three different classes would not
    // deduce a common one.
    for (const Error* e : {static_cast<const Error*>(&exists), static_cast<const Error*>(&libav),
                           static_cast<const Error*>(&child)}) {
        EXPECT_EQ(e->domain(), QStringLiteral("KivoVideo.Platform"));
    }
    EXPECT_EQ(exists.value(), PlatformErrorCode::exportOutputExists);
    EXPECT_EQ(libav.value(), PlatformErrorCode::libav);
    // The shared code only says that libav failed. The exact libav number is kept beside it, for
    // callers that must tell end of file from other failures.
    EXPECT_EQ(libav.averror(), AVERROR_EOF);
    EXPECT_EQ(child.value(), PlatformErrorCode::childProcess);
}

// A write that failed because the disk is full names the folder of the file, in the error's cause
// and at the end of its message, wherever our own code wrote: through libav or a file operation.
// Any other failure keeps the library's own text.
TEST(Error, AFullDiskIsToldAsTheDiskThatHoldsTheFolder) {
    const QString file = QStringLiteral("/media/videos/clip copy.mp4");
    const QString diskFull = QStringLiteral("no space left on the disk that holds /media/videos");
    // The error is held by value as the base Error, so a derived object is cut down to its base
    // part here. Message and cause must therefore live in the base for these checks to hold.
    struct Case {
        const char* name;
        Error error;
        QString text;
        QString detail;
        QString withCause;
    };
    // LibavError takes the negated number from AVERROR, while fileError takes the plain errno. For
    // other failures the detail differs too: the libav one puts the path before the library's
    // text, as its message has no path, while the file operation's message already quotes the path
    // and its detail gives "errno 13".
    const Case cases[] = {
        {"libav write, full disk", LibavError::aboutFile(AVERROR(ENOSPC), QStringLiteral("Writing media data"), file),
         QStringLiteral("Writing media data: ") + diskFull, diskFull, QStringLiteral("Writing media data: ") + diskFull},
        {"libav write, other error", LibavError::aboutFile(AVERROR(EIO), QStringLiteral("Writing media data"), file),
         QStringLiteral("Writing media data: Input/output error"), file + QStringLiteral(": Input/output error (-5)"),
         QStringLiteral("Writing media data: Input/output error (") + file + QStringLiteral(": Input/output error (-5))")},
        {"file operation, full disk", FileOps::detail::fileError(QStringLiteral("Could not write"), file, ENOSPC),
         QStringLiteral("Could not write \u201c") + file + QStringLiteral("\u201d: ") + diskFull, diskFull,
         QStringLiteral("Could not write \u201c") + file + QStringLiteral("\u201d: ") + diskFull},
        {"file operation, other error", FileOps::detail::fileError(QStringLiteral("Could not write"), file, EACCES),
         QStringLiteral("Could not write \u201c") + file + QStringLiteral("\u201d: Permission denied"),
         QStringLiteral("errno 13: Permission denied"),
         QStringLiteral("Could not write \u201c") + file + QStringLiteral("\u201d: Permission denied (errno 13: Permission denied)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(c.error), c.text);
        EXPECT_EQ(describeDetail(c.error), c.detail);
        // On a full disk the message already ends with the cause, so adding it in brackets would
        // say it twice; the two other rows do get the brackets.
        EXPECT_EQ(describeWithCause(c.error), c.withCause) << "said once";
    }
    // A relative path has no folder of its own to name, so the current folder is named instead.
    EXPECT_EQ(noSpaceCause(QStringLiteral("relative.mp4")),
              QStringLiteral("no space left on the disk that holds ") + QDir::currentPath());
}

// libav's own answer to a write on a full device reaches the same text through the shared check
// of a call about a file.
TEST(Error, ALibavWriteOnAFullDeviceIsToldAsAFullDisk) {
    // On Linux this device opens normally but fails writes with ENOSPC, which gives a real full
    // disk error without filling a disk.
    const QString device = QStringLiteral("/dev/full");
    if (!QFileInfo::exists(device)) GTEST_SKIP() << "no full device here";
    AVIOContext* io = nullptr;
    libav::check(avio_open(&io, "/dev/full", AVIO_FLAG_WRITE), "Creating the output file", device);
    // 1 << 16 is 65536 bytes. avio_write returns nothing and may hold data in its buffer, so the
    // flush below is needed to push the rest to the device before the error is read.
    const std::vector<unsigned char> bytes(1 << 16, 0);
    avio_write(io, bytes.data(), int(bytes.size()));
    avio_flush(io);
    // The error has to be copied before avio_closep, which frees the context and sets the pointer
    // to null.
    const int result = io->error;
    avio_closep(&io);
    try {
        // The check must throw for the negative result; if it returns, FAIL ends the test.
        libav::check(result, "Writing media data", device);
        FAIL() << "the write went through";
    } catch (const LibavError& error) {
        EXPECT_EQ(error.averror(), AVERROR(ENOSPC));
        // The folder of "/dev/full" is "/dev", and that is what the text names, not the device.
        EXPECT_EQ(describe(error), QStringLiteral("Writing media data: no space left on the disk that holds /dev"));
        EXPECT_EQ(describeDetail(error), QStringLiteral("no space left on the disk that holds /dev"));
    }
}

// The ways programs word ENOSPC on their error lines.
TEST(Error, ALineReportsAFullDiskByTheLibraryText) {
    EXPECT_TRUE(reportsNoSpace(u"av_interleaved_write_frame(): No space left on device"));
    EXPECT_TRUE(reportsNoSpace(u"Error writing trailer of /v/out.mp4: No space left on device"));
    // The phrase also counts in lower case.
    EXPECT_TRUE(reportsNoSpace(u"[mp4 @ 0x55] Error closing file: no space left on device"));
    EXPECT_FALSE(reportsNoSpace(u"Error writing trailer of /v/out.mp4: Invalid argument"));
    // A file name may contain "No space left" by chance. Without "on device" after it the line is
    // not a full disk report.
    EXPECT_FALSE(reportsNoSpace(u"/v/No space left.mp4: Invalid data found when processing input"));
}

}  // namespace
}  // namespace kivo
