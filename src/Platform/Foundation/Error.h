#pragma once

#include <QString>

#include <exception>
#include <string>

namespace kivo {

// Base of every error the system raises on purpose. An error has a domain and a code and,
// for some domains, a message; describe() turns any exception into the text a user sees.
class Error : public std::exception {
public:
    Error(QString domain, int code, QString message = {});

    const QString& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    // Empty for message-less error enums.
    const QString& message() const noexcept { return message_; }

    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString domain_;
    int code_;
    QString message_;
    std::string what_;
};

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
    explicit EnumError(CodeEnum code)
        : Error(QStringLiteral("KivoVideo.") + QLatin1String(Derived::typeName), static_cast<int>(code)),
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

// An error from the FFmpeg libraries: keeps the av_strerror text and what we were doing.
class LibavError : public Error {
public:
    LibavError(int averror, const QString& context);
    int averror() const noexcept { return averror_; }

private:
    int averror_;
};

// The text a user sees for any exception:
// - message-less enum errors: "The operation couldn’t be completed. (KivoVideo.X error N.)"
// - errors with a message: the message
// - CancellationError: "The operation was cancelled."
// - anything else: its what() text.
QString describe(const std::exception& error);

// Convenience for catch (...) sites.
QString describeCurrentException();

}  // namespace kivo
