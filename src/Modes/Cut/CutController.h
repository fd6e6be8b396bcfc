#pragma once

// The Cut mode's batch logic, apart from its widgets: files accepted while idle form a batch cut
// one after another to the first N seconds; files accepted while a batch runs wait and form the
// next batch when it ends. The texts, counters, the remembered failed file and the export notice
// of the last batch of a chain.

#include "Engines/Encode/VideoCutter.h"
#include "Modes/Shared/BatchQueueController.h"

#include <functional>
#include <optional>

namespace kivo {

class CutController : public BatchQueueController {
    Q_OBJECT
public:
    using Engine =
        std::function<QString(const QString& input, const VideoCutter::Settings& settings, const RunEvents& events)>;

    static constexpr double defaultCutDuration = 20;

    // An empty engine means VideoCutter::cut.
    explicit CutController(AppChromeState& chrome, Engine engine = {});

    double cutDuration() const { return cutDuration_; }
    // Any finite number (the engine cuts at least 1 s); a value that is not finite is ignored.
    // Applies from the next file on.
    void setCutDuration(double seconds);
    // The cut length as a whole number of seconds (halves away from zero), safe for any value.
    static qint64 wholeSeconds(double seconds);

    // What the screen shows.
    QString subtitle() const;
    QStringList chips() const;
    // The last file of the batch.
    std::optional<QString> dropCardDetail() const;

protected:
    FileJob jobFor(const QString& input) override;
    // The cut length is the view's own: a new view starts at 20 s.
    void viewAttached() override { setCutDuration(defaultCutDuration); }

private:
    Engine engine_;
    double cutDuration_ = defaultCutDuration;
};

}  // namespace kivo
