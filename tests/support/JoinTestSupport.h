#pragma once

// Helpers shared by the join engine's output tests.

#include "Platform/Foundation/VideoErrors.h"
#include "Engines/Join/VideoJoinerInternal.h"

#include <QMutex>
#include <QStringList>

#include <gtest/gtest.h>

namespace kivo::test {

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

}  // namespace kivo::test
