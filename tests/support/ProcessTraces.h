#pragma once

// What a run leaves behind in this process: threads, tasks, child processes, temporary folders.
// Tests take a snapshot before a run and compare after it has ended.

#include <QStringList>

namespace kivo::test {

struct ProcessTraces {
    int threads = 0;          // threads of this process
    int tasks = 0;            // unfinished Task::run tasks
    int children = 0;         // live child processes
    QStringList tempFolders;  // folders in the temporary folder whose names start "kivo-"

    static ProcessTraces now();
    // Waits for threads to reach `baseline` (a thread that has returned may take a moment to be
    // reaped; at most 60 s, a bound that only stops a hang), then returns the traces.
    static ProcessTraces settledTo(const ProcessTraces& baseline);
};

}  // namespace kivo::test
