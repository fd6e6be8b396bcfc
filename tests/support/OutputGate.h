#pragma once

// Lets a fake tool (a bash script, see makeFakeToolFolder) write its output in pieces whose order
// and split the test decides, never a sleep: the fake stops at each "{pause}" of its script until
// the test calls release(), which the test does once it has seen what it waits for (a report the
// piece before caused, or that piece read from the pipe).

#include <QString>

#include <functional>

namespace kivo::test {

class OutputGate {
public:
    OutputGate();

    // The fake's script: a first line that tells the gate which process it is, then `body`, each
    // "{pause}" in it a stop of its own (a FIFO the fake reads a line from).
    QString script(const QString& body);

    // Waits for the fake to stop at its next pause and for `ready` (when given) to hold, then
    // lets the fake go on. False when either never happened within the hang bound (60 s).
    bool release(const std::function<bool()>& ready = {});

    // True when everything the fake has written to its file descriptor `fd` (1: standard output,
    // 2: standard error) has been read by whoever reads that pipe; false while bytes wait in it
    // (or before the fake has started).
    bool outputRead(int fd) const;

private:
    QString folder_;
    int pauses_ = 0;    // stops made in the script
    int released_ = 0;  // stops passed
};

}  // namespace kivo::test
