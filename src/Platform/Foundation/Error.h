#pragma once

#include <QString>

#include <exception>
#include <string>

namespace kivo {

// Base of every error the system raises on purpose. An error has a domain and a code and,
// for some domains, a message; describe() turns any exception into the text a user sees.
// Every error may also carry its cause (a validation reason, a tool's exit status and last
// error lines, a libav error text): not part of the user's message, but written to the system
// log and shown as the error's detail text (describeDetail()). Where the failure can be said in
// a user's words, the error carries that too, its reason: a sentence naming the file by its name
// ("“clip.mp4” has no video track."), which the window shows in place of the technical cause.
class Error : public std::exception {
public:
    Error(QString domain, int code, QString message = {}, QString cause = {});

    const QString& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    // Empty for message-less error enums.
    const QString& message() const noexcept { return message_; }
    // Empty when nothing more is known.
    const QString& cause() const noexcept { return cause_; }
    void setCause(QString cause) { cause_ = std::move(cause); }
    // Why it failed in a user's words; empty when only the technical cause is known.
    const QString& reason() const noexcept { return reason_; }
    void setReason(QString reason) { reason_ = std::move(reason); }

    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString domain_;
    int code_;
    QString message_;
    QString cause_;
    QString reason_;
    std::string what_;
};

// `error` with its cause set; for `throw withCause(SomeError(code), reason);` (keeps the type).
template <typename E>
E withCause(E error, QString cause) {
    error.setCause(std::move(cause));
    return error;
}

// `error` with its reason set (keeps the type).
template <typename E>
E withReason(E error, QString reason) {
    error.setReason(std::move(reason));
    return error;
}

// Thrown when the current task (or a join's token) was cancelled. Never a failure.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Errors shaped like a message-less enum: domain "KivoVideo.<TypeName>", code = case number.
// Declare one with KIVO_DECLARE_ENUM_ERROR(Name, case0, case1, ...).
template <typename Derived, typename CodeEnum>
class EnumError : public Error {
public:
    using Code = CodeEnum;
    explicit EnumError(CodeEnum code, QString cause = {})
        : Error(QStringLiteral("KivoVideo.") + QLatin1String(Derived::typeName), static_cast<int>(code), {},
                std::move(cause)),
          value_(code) {}
    CodeEnum value() const noexcept { return value_; }
    bool operator==(CodeEnum other) const noexcept { return value_ == other; }

private:
    CodeEnum value_;
};

#define KIVO_DECLARE_ENUM_ERROR(Name, ...)                                   \
    enum class Name##Code { __VA_ARGS__ };                                   \
    class Name : public ::kivo::EnumError<Name, Name##Code> {                \
    public:                                                                  \
        static constexpr const char* typeName = #Name;                       \
        using ::kivo::EnumError<Name, Name##Code>::EnumError;                \
    }

// The platform layer's own errors (child processes, the media libraries, the export session):
// one domain, "KivoVideo.Platform", codes from PlatformErrorCode; each has a message. The engines'
// message-less enums (VideoErrors.h) keep the domains their users see.
enum class PlatformErrorCode {
    childProcess = 1,        // a program is missing or could not be started
    libav = 2,               // the FFmpeg libraries failed; averror() holds their code
    exportNoOutput = 3,      // an export without an output path
    exportOutputExists = 4,  // an export would overwrite a file
    exportIncomplete = 5,    // an export ended without completing
    encoderUnavailable = 6,  // a required encoder cannot be opened
    noMediaFile = 7,         // no path, or no file at it
    invalidTimeRange = 8,    // a composition edit with a time range that is not a number
    overlappingMedia = 9,    // a composition edit over media already on the track
    noVideoTrack = 10,       // picture extraction: the file has no video track
    noDecoder = 11,          // picture extraction: no decoder for the video
    invalidTime = 12,        // picture extraction: the requested time is not a number
    noPicture = 13,          // picture extraction: nothing could be decoded
    pictureConversion = 14,  // picture extraction: the picture could not be converted or turned
    unlistablePath = 15,     // a concat list cannot hold the path (a line break in it)
    malformedProbe = 16,     // ffprobe's answer is not in the expected form
    fileSystem = 17,         // a file operation failed; the cause holds the errno text
    exportNoStream = 18,     // an export source lacks the stream its composition names
    exportNoDecoder = 19,    // no decoder for an export source's stream
    exportNothing = 20,      // an export of a composition without media
    exportTooSmall = 21,     // an export's render size is too small
    exportNoEncoder = 22,    // an export's encoder is missing
    exportMixedStreams = 23, // a pass-through export of sources whose streams differ
    unreadableImage = 24,    // a picture file (a chosen logo) that cannot be read
    faceDetector = 25,       // the face detector or its model could not be loaded
};

class PlatformError : public Error {
public:
    PlatformError(PlatformErrorCode code, QString message, QString cause = {});
    PlatformErrorCode value() const noexcept { return static_cast<PlatformErrorCode>(code()); }
};

// An error from the FFmpeg libraries: the message is what we were doing and the av_strerror
// text, which is also its cause.
class LibavError : public PlatformError {
public:
    LibavError(int averror, const QString& context);
    // A failure of a call about one file (opening, reading or writing it): the cause names the
    // file ("<file>: <libav text>"). A full disk (ENOSPC) reads as one: the cause is
    // noSpaceCause(file), and the message is the context followed by that cause.
    static LibavError aboutFile(int averror, const QString& context, const QString& file);
    // The same for reading a source: its reason says that the file cannot be read (a full disk
    // keeps its own words).
    static LibavError readingFile(int averror, const QString& context, const QString& file);
    int averror() const noexcept { return averror_; }

private:
    LibavError(int averror, QString message, QString cause);
    int averror_;
};

// A write that failed because the disk is full (ENOSPC, from our own writes or a child's) is
// reported as that, naming the folder that holds `path` (the file being written), never as the
// writer's raw text: "no space left on the disk that holds <folder>".
QString noSpaceCause(const QString& path);
// True when a line a program printed reports a full disk: the C library's ENOSPC text "No space
// left on device", however the program words the rest of the line.
bool reportsNoSpace(QStringView line);

// The text a user sees for any exception:
// - message-less enum errors: "The operation couldn’t be completed. (KivoVideo.X error N.)"
// - errors with a message: the message
// - CancellationError: "The operation was cancelled."
// - anything else: its what() text.
QString describe(const std::exception& error);

// Convenience for catch (...) sites.
QString describeCurrentException();

// The detail text of an error: its cause, or empty.
QString describeDetail(const std::exception& error);
// Why an error happened as the window says it (an error line, a failed row): its reason in the
// user's words when it has one, else its cause, or empty.
QString describeReason(const std::exception& error);
// The reasons shared across layers, each naming the file by its name:
// "“clip.mp4” has no video track."
QString noVideoTrackReason(const QString& path);
// "“clip.mp4” cannot be read: <what the reader said>.", or "“clip.mp4” cannot be read." when it
// said nothing.
QString unreadableReason(const QString& path, const QString& said);
// True for the text describe() gives a message-less error: "The operation couldn’t be completed.
// (KivoVideo.X error N.)".
bool isCodeText(const QString& text);
// What the window shows for a failure, wherever it shows one (an error line, a failed row): the
// user's text and, after " — ", the cause in words ("Missing logo file — …"); the cause alone
// when the text is only an error code (isCodeText: "“clip.mp4” has no video track.", never
// "… error 0.) — “clip.mp4” …") or names the file the cause names in quotes (a line names the
// file once); the text alone when there is no cause or the text already says it.
QString failureText(const QString& text, const QString& cause);
// The same for an error (its text and describeReason()), and for the one a catch (...) site holds.
QString describeFailure(const std::exception& error);
QString describeCurrentFailure();
// describe(), followed by " (" + cause + ")" when the error carries a cause. For logs: the
// technical cause, never the reason.
QString describeWithCause(const std::exception& error);
// The same for a stored error (an engine's, a reader's, a writer's); empty when there is none.
QString describeWithCause(const std::exception_ptr& error);

}  // namespace kivo
