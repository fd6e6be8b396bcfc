#pragma once

// What every batch mode's controller shares: the run state it shows (ModeRunState), the drops and
// "Retry Failed Item" it hears while its view is on the stage, the short receiving flash after
// files were accepted, the export notice, and its lifetime.
//
// Lifetime: a mode's view makes its controller and calls viewClosed() when it goes. From then on
// the controller hears no drops and no retries, but a run it started goes on (a view never
// cancels a running engine call) and keeps writing into the controller; the controller deletes
// itself once it is idle (isBusy() false). A controller without a view yet, as in tests, behaves
// as one whose view is on the stage. The controllers still alive at quit are deleted with the
// application object; their runs were cancelled by then and removed their partial output.
//
// A view made for a mode whose controller's batch still runs or waits shows that controller
// instead of a new one (runningOr): its status, counters, dock and, when the batch ends, its
// result; files dropped on it join that batch's waiting list.
//
// A controller made with Lifetime::app is instead kept by its owner for the whole session and
// shown by every new view of its mode: it hears drops and retries only while one of its views is
// open (viewOpened() ... viewClosed()) and never deletes itself.
//
// A subclass implements acceptDroppedURLs, retryFailedItem and isBusy, emits changed() after its
// own fields change, and calls runEnded() whenever a run or batch ends. While isBusy() holds, the
// controller counts as a running batch of the app (AppChromeState::isBatchRunning).

#include "Models/AppChromeState.h"
#include "Models/AppMode.h"
#include "Models/ModeRunState.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/OutputNames.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo {

class ModeController : public QObject {
    Q_OBJECT
public:
    // How long the receiving flag stays up after files were accepted.
    static constexpr int receivingFlashMilliseconds = 650;

    enum class Lifetime { view, app };

    ModeController(AppChromeState& chrome, QString initialStatus, Lifetime lifetime = Lifetime::view);
    // A controller whose run state is `state` itself (a mode's module state, which the inspector
    // reads): the state is kept in one place, never copied.
    ModeController(AppChromeState& chrome, ModeRunState& state, Lifetime lifetime = Lifetime::view);
    ~ModeController() override;

    ModeRunState& state() { return *state_; }
    const ModeRunState& state() const { return *state_; }
    AppChromeState& chrome() { return chrome_; }

    bool isReceivingDrop() const { return receiving_; }
    // The remembered failed file ("Retry Failed Item", the dock's retry row).
    const std::optional<QString>& failedURL() const { return failedURL_; }
    // Why the remembered failed file failed, in words (empty when not known).
    const QString& failedReason() const { return failedReason_; }

    // Files dropped on the view, on the window (the global drop) or retried.
    virtual void acceptDroppedURLs(const QStringList& urls) = 0;
    // Files dropped on the mode's own view; by default as any other drop.
    virtual void acceptViewDrop(const QStringList& urls) { acceptDroppedURLs(urls); }
    // "Retry Failed Item": re-queues the remembered failed file, if any.
    virtual void retryFailedItem() = 0;
    // A run, a queue or a chain of batches is still going.
    virtual bool isBusy() const = 0;

    // A view shows this controller: it hears drops and retries while any of its views is open.
    void viewOpened();
    // The view is gone: stop hearing drops and retries (once no view is open); a controller of
    // Lifetime::view deletes itself once idle.
    void viewClosed();
    bool isViewClosed() const { return viewClosed_; }

    // The controller of `mode` for `chrome` whose batch still runs or waits, if any.
    static ModeController* running(AppMode mode, const AppChromeState& chrome);
    // That controller as a C, or else a new one from `make`, which becomes the controller of
    // `mode` from now on.
    template <typename C, typename Make>
    static C* runningOr(AppMode mode, AppChromeState& chrome, Make make) {
        if (auto* c = qobject_cast<C*>(running(mode, chrome))) {
            static_cast<ModeController*>(c)->viewAttached();
            return c;
        }
        C* made = make();
        made->registerAs(mode);
        return made;
    }

    // Keeps only the paths with a video extension (mp4, mov, m4v, mkv, avi; any letter case).
    static QStringList videoFiles(const QStringList& urls);
    // The folder of a file (its path without the last component).
    static QString folderOf(const QString& path);

signals:
    // After any field of the controller or its run state changed.
    void changed();

protected:
    // A new view shows this controller, made earlier and still running: a mode resets what its
    // view keeps for itself (by default nothing).
    virtual void viewAttached() {}
    void setFailedURL(std::optional<QString> url, QString reason = {});
    // Raises the receiving flag and lowers it 0.65 s later.
    void flashReceiving();
    // "kivoVideoDidExport" with the written file.
    static void postExport(const QString& output);
    // Call when a run or batch ends: a controller whose view is gone deletes itself once idle.
    void runEnded();
    // A batch ended: its end text is shown. When nothing waits, the run ends: its output names
    // are released, `lastOutput` (if any) is announced with "kivoVideoDidExport" and runEnded()
    // is called. With files waiting the caller starts the next batch.
    void endBatch(const QString& endText, bool nothingWaits, OutputNames::Run& outputNames,
                  const std::optional<QString>& lastOutput);

private:
    void registerAs(AppMode mode);
    void start();
    void listen();
    // Tells the app's chrome when isBusy() turned.
    void reportBusy();

    AppChromeState& chrome_;
    // The chrome may go before a controller still alive at quit.
    QPointer<AppChromeState> chromeAlive_;
    bool reportedBusy_ = false;
    Lifetime lifetime_;
    int openViews_ = 0;
    bool listening_ = false;
    // The controller's own run state, unless it runs on one its owner keeps.
    ModeRunState ownState_;
    ModeRunState* state_;
    bool receiving_ = false;
    std::optional<QString> failedURL_;
    QString failedReason_;
    bool viewClosed_ = false;
    std::optional<AppMode> mode_;
    ObserverToken dropObserver_;
    ObserverToken retryObserver_;
};

}  // namespace kivo
