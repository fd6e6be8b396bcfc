#pragma once

#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <optional>
#include <string>

#include <chrono>
#include <functional>

namespace kivo::test {

// A bound that only stops a hang, for this build: a sanitizer build runs the same work several
// times slower (ThreadSanitizer about ten times), so its bounds grow by as much.
std::chrono::milliseconds hangBound(std::chrono::milliseconds bound);

// Runs the GUI event loop until `done` returns true or the timeout (a hangBound()) passes;
// returns done(). The timeout only stops a hang: generous, so a busy machine never reaches it on
// a working run (four minutes: a step of seconds has taken over a minute with several test
// programs on two cores; ctest's own bound of ten minutes stays above it).
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::minutes(4));
// Runs queued GUI-thread work for a moment.
void processEventsFor(std::chrono::milliseconds duration);
// Runs every GUI-thread event posted so far, deferred deletions among them, and what those post
// in turn, until none is left: for a check that nothing posted changes a state.
void processPostedEvents();

// This test process's private temporary folder (TMPDIR).
QString testTempDir();

// A new empty folder inside testTempDir().
QString makeTempFolder(const QString& name = QStringLiteral("case"));

// Copies `source` into `folder` as `name` and returns the copy's path; a copy that fails fails
// the test and returns an empty path.
QString copyInto(const QString& folder, const QString& name, const QString& source);

// A copy of `source` in a new folder of its own, as `name` (by default the source's own file
// name), so whatever a run writes beside its input lands there and nowhere else. A copy that
// fails fails the test.
QString copyToNewFolder(const QString& source, const QString& name = {});

// Writes `bytes` to `path` in place of whatever was there (an empty file by default). A file
// that cannot be written whole fails the test.
void writeFile(const QString& path, const QByteArray& bytes = {});

// Files directly inside `folder` whose names start with `prefix`.
QStringList entriesWithPrefix(const QString& folder, const QString& prefix);

// The SHA-256 of a file's bytes; empty when it cannot be read.
QByteArray fileChecksum(const QString& path);

// The lines of a text file such as a smoke trace (no empty last line); none when it cannot be read.
QStringList fileLines(const QString& path);

// The path of `program` on PATH. When it is missing the test fails, naming the Debian package
// that brings it (scripts/setup installs every one), and the path is empty.
QString requiredTool(const QString& program, const QString& package);

// How many threads this process runs now.
int threadCount();

// The calling thread's id in the kernel.
int currentThreadId();
// Waits, running no GUI events, until thread `tid` of this process sleeps in the kernel (on a
// lock, a condition or a timer): a thread the test started has reached the wait that follows the
// point where it told its id. False when it does not within a minute (a hang).
bool waitUntilAsleep(int tid);

// Sets (or, with a null value, unsets) an environment variable for the scope's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

}  // namespace kivo::test
