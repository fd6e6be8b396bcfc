#pragma once

// Helpers shared by the join engine's output tests.

#include "Platform/Foundation/VideoErrors.h"
#include "Engines/Join/VideoJoiner.h"
#include "Engines/Join/VideoJoinerInternal.h"
#include "support/TestSupport.h"

#include "Platform/Foundation/RunEvents.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

#include <gtest/gtest.h>

#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::test {

// The file at `path` as the join's clip in place `index`, from `trimStart` seconds to `trimEnd`
// (none: its end).
inline VideoItem joinClip(const QString& path, int index, double trimStart = 0,
                          std::optional<double> trimEnd = std::nullopt) {
    const QFileInfo info(path);
    return VideoItem(info.absoluteFilePath(), info.fileName(), info.absolutePath(), std::nullopt, index,
                     std::vector<std::int64_t>{index}, index, VideoItem::Rotation::none, std::nullopt, std::nullopt,
                     trimStart, trimEnd);
}

// Collects stage lines from any thread.
struct StageLog {
    QMutex mutex;
    QStringList lines;
    VideoJoiner::StageCallback callback() {
        return [this](const QString& line) {
            QMutexLocker lock(&mutex);
            lines.append(line);
        };
    }
    bool contains(const QString& prefix) {
        QMutexLocker lock(&mutex);
        for (const QString& line : lines) {
            if (line.startsWith(prefix)) return true;
        }
        return false;
    }
    QString joined() {
        QMutexLocker lock(&mutex);
        return lines.join(QStringLiteral(" | "));
    }
};

// Validates and tells whether it passed.
inline bool validates(const QString& file, std::int64_t fps, QSizeF size, StageLog& log) {
    try {
        VideoJoiner::validateJoinedOutput(file, fps, size, log.callback());
        return true;
    } catch (const VideoJoinerError& error) {
        EXPECT_EQ(error.value(), VideoJoinerErrorCode::exportFailed);
        return false;
    }
}

// Every file of a folder, hidden ones too, by name.
inline QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// How a join of an unreadable clip beside whole ones is made to reach each route (were the clip
// whole): the whole clips' sound rate and trim, and whether the copy is stopped or the native
// join asked for.
struct RefusalRoute {
    const char* name;
    int wholeSampleRate;    // another rate than the unreadable clip's: grouped chunks
    double wholeTrimStart;  // a trim: the composition export
    bool failCopy;          // the copy stopped: the pass-through export
    bool native;
};

inline const std::vector<RefusalRoute>& refusalRoutes() {
    static const std::vector<RefusalRoute> routes{
        {"concat copy", 48000, 0, false, false},
        {"passthrough export", 48000, 0, true, false},
        {"composition export", 48000, 0.5, false, false},
        {"grouped chunks", 44100, 0, false, false},
        {"native", 48000, 0, false, true},
    };
    return routes;
}

// Joins `clips` (their files in `folder`) on `route` and expects the join refused before any
// work but the concat copy, which runs beside the clips' check and is stopped by its refusal: no
// other route started, no native attempt made, the folder's files as they were. Returns the
// join's error (none when it did not fail).
inline std::exception_ptr joinRefusedBeforeAnyEncoding(const std::vector<VideoItem>& clips, const RefusalRoute& route,
                                                    const QString& folder) {
    const QStringList before = filesIn(folder);
    ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", route.native ? "1" : nullptr);
    int routesStarted = 0;
    VideoJoiner::setRouteHookForTesting([&](VideoJoiner::JoinRoute started, bool) {
        if (started == VideoJoiner::JoinRoute::concatCopy && routesStarted == 0) {
            if (route.failCopy) throw std::runtime_error("route stopped by test");
            return;
        }
        ++routesStarted;
    });
    StageLog log;
    std::exception_ptr failure;
    try {
        VideoJoiner::join(clips, VideoJoiner::LayoutMode::automatic, std::nullopt, std::nullopt,
                          std::make_shared<JoinCancellationToken>(), log.callback(), {});
    } catch (...) {
        failure = std::current_exception();
    }
    VideoJoiner::setRouteHookForTesting({});
    const std::string trace = log.joined().toStdString();
    EXPECT_EQ(routesStarted, 0) << trace;
    EXPECT_FALSE(log.contains(QStringLiteral("Join route=native"))) << trace;
    EXPECT_EQ(filesIn(folder), before) << trace;
    return failure;
}

// A parameterised case's name for gtest from its label ("Join PQ + SDR" -> "Join_PQ___SDR").
inline std::string caseName(const char* label) {
    std::string name;
    for (const char* p = label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

}  // namespace kivo::test
