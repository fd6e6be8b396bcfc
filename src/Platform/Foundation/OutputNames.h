#pragma once

// The names outputs take within one run (a batch, a queue, a join): an output never replaces a
// file that is an input of the run (done, running or still waiting) nor another output of the
// same run; it takes the next free name instead ("a copy 2.mp4"), and the run's log says so. A
// later run replaces its own earlier output as before: the reservation lives as long as the run.
// Across runs, a file already under an output's name is replaced only when the app wrote it
// (WrittenOutputs); anything else there (the user's own "a copy.mp4") keeps its place and the
// output takes the next free name, with a log line, inside a run or outside one.
//
// How a run uses it: the controller (or batch) makes one Reservation, adds every input it takes
// (also files that join while it runs) and binds it around each engine call with
// OutputNames::Binding; the engine asks OutputNames::claim for its planned output once, and
// writes there. An engine called outside any run gets its planned name back unchanged.

#include "Platform/Foundation/RunEvents.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace kivo::OutputNames {

// A path in the preferred path's folder that neither exists on disk (anything at all, a folder or
// a dangling symlink included) nor is in `reservedPaths` (compared in standardized form): the
// preferred path itself when free, else "<base> 2.<ext>", "<base> 3.<ext>" and so on. Creates
// nothing.
QString uniquePath(const QString& preferred, const QSet<QString>& reservedPaths);

// The inputs and outputs of one run. Thread-safe.
class Reservation {
public:
    // Inputs of the run: never an output's place.
    void addInputs(const QStringList& paths);
    void addInput(const QString& path) { addInputs({path}); }

    // Why a claim did not get its planned name.
    enum class Moved {
        no,
        heldByRun,   // an input of the run, or another input's output
        usersFile,   // a file on disk the app did not write
    };
    struct Claimed {
        QString output;
        Moved moved = Moved::no;
    };

    // The name `input`'s output takes: `planned` when it is neither an input of the run, nor an
    // output another input of the run claimed (or that a finished file wrote), nor a file on disk
    // the app did not write; else the next name "<base> 2.<ext>", "<base> 3.<ext>", ... that is
    // none of those. The same input claiming the same planned name again (a retry) gets the name
    // it got before, until its work is complete().
    QString claim(const QString& input, const QString& planned) { return claimExplained(input, planned).output; }
    Claimed claimExplained(const QString& input, const QString& planned);

    // `input`'s work finished and wrote `output`: its outputs stay reserved for the rest of the
    // run, and a later claim of `input` (the file given again) takes a new name.
    void complete(const QString& input, const QString& output);

    // `path` is an input of the run or an output one of its inputs claimed.
    bool holds(const QString& path);

private:
    std::mutex mutex_;
    QSet<QString> inputs_;
    QHash<QString, QString> outputOwners_;             // output -> the input that claimed it (empty: finished)
    QHash<QString, Claimed> claimedFor_;              // input + '\n' + planned -> its claim
};

// Binds `reservation` to the calling task and everything it calls (threads started with
// Task::spawnThread included) while it lives. A null reservation binds nothing.
class Binding {
public:
    explicit Binding(std::shared_ptr<Reservation> reservation);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

private:
    struct Scope;
    std::unique_ptr<Scope> scope_;
};

// The reservation bound to the calling task, or null.
std::shared_ptr<Reservation> current();

// The engine's one call for its output name: the bound run's claim (with a log line when the
// name changed); outside any run, `planned` unless a file the app did not write is there.
QString claim(const QString& input, const QString& planned, const RunEvents& events);

// `work` run with `reservation` bound: for a controller's engine call, in one line.
template <typename Work>
auto bound(std::shared_ptr<Reservation> reservation, Work work) {
    return [reservation = std::move(reservation), work = std::move(work)](const RunEvents& events) {
        const Binding binding(reservation);
        return work(events);
    };
}

// One run's reservation as a controller or queue keeps it (GUI thread): the files it takes are
// added as they come (the waiting ones too), each engine call runs bound to it, and when the run
// has ended the next one starts afresh (so a new run replaces its own earlier outputs).
class Run {
public:
    void addInputs(const QStringList& paths) { reservation_->addInputs(paths); }
    // The run ended: what it reserved is forgotten.
    void end() { reservation_ = std::make_shared<Reservation>(); }
    // `work` (a function of the run events) bound to this run's reservation.
    template <typename Work>
    auto bind(Work work) const {
        return bound(reservation_, std::move(work));
    }
    const std::shared_ptr<Reservation>& reservation() const { return reservation_; }

private:
    std::shared_ptr<Reservation> reservation_ = std::make_shared<Reservation>();
};

}  // namespace kivo::OutputNames
