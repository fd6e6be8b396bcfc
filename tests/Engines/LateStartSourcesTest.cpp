// test-label: media
// Sources whose time does not start at zero, as cameras and broadcast recordings write MPEG-TS
// (the first frame at 1.48 s, or at 1001.4 s after an offset of 1000 s): every engine measures
// time from the stream's start. Outputs begin at zero and last as long as the source's content,
// logo windows fall where they would on a source starting at zero, and sheets show different
// moments. MP4 sources whose packets are not what they present take their presented time too: a
// clip trimmed by stream copy (its edit list hides the footage since the key frame before the
// cut) and a clip with a 1 s lead-in (an empty edit before its first frame).

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Models/AppMode.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace kivo;

namespace {

constexpr double kContentSeconds = 3.0;

// A 3 s transport stream: gray, with a moving test picture in the top-left corner only (so a
// logo in the centre is plain to see), and sound. `offset` is passed to -output_ts_offset.
// `oneKeyFrame`: `seconds` long with the encoder's default key frame interval, longer than the
// clip: its only key frame is its first frame (at 1.48 s), and the demuxer knows of no other.
QString lateStartClip(int offset, int seconds = 3, bool oneKeyFrame = false) {
    const QString folder = test::testTempDir() + QStringLiteral("/late-start");
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/late-") + QString::number(offset) +
                         (oneKeyFrame ? QStringLiteral("-one-key-%1s").arg(seconds) : QString()) + QStringLiteral(".ts");
    if (QFileInfo::exists(path)) return path;
    const QString length = QString::number(seconds);
    QStringList arguments{"-v",     "error", "-y",     "-f",     "lavfi",
                          "-i",     "testsrc2=size=96x54:rate=25:duration=" + length + ",pad=320:180:0:0:color=0x404040",
                          "-f",     "lavfi", "-i",     "sine=frequency=440:sample_rate=48000:duration=" + length};
    arguments << "-c:v" << "libx264";
    if (!oneKeyFrame) arguments << "-g" << "25";
    arguments << "-pix_fmt" << "yuv420p" << "-c:a" << "aac";
    if (offset != 0) arguments << "-output_ts_offset" << QString::number(offset);
    arguments << "-f" << "mpegts" << path;
    const auto result = ChildProcess::run(test::ffmpegPath(), arguments, std::chrono::minutes(1));
    EXPECT_TRUE(result.status.success()) << result.standardError.toStdString();
    return path;
}

// A source and the time it presents.
struct Source {
    QString path;
    double seconds = kContentSeconds;  // presented length
    double leadIn = 0;                 // presented time before its first frame
};

QString sourceCopy(const QString& source) { return test::copyToNewFolder(source, QLatin1String("camera.") + QFileInfo(source).suffix()); }

// An opaque magenta logo: nothing in the clip comes near that colour.
QString magentaLogo() { return test::solidLogo({200, 100}, QColor(255, 0, 255)); }

struct Timeline {
    double movieLength = 0;  // the format's duration: the movie as a player shows it, edit list included
    double videoStart = 0;
};

Timeline timelineOf(const QString& file) {
    const QJsonObject root = QJsonDocument::fromJson(test::ffprobeJson(file)).object();
    Timeline timeline;
    timeline.movieLength = root.value("format").toObject().value("duration").toString().toDouble();
    timeline.videoStart = test::firstStreamJson(file, "video").value("start_time").toString().toDouble();
    return timeline;
}

bool isMagenta(QColor c) { return c.red() > 180 && c.blue() > 180 && c.green() < 90; }

// For every decoded frame: its time and whether the centre shows the logo.
std::vector<std::pair<double, bool>> logoOverTime(const QString& file) {
    const test::DecodedVideo video = test::decodeVideo(file);
    std::vector<std::pair<double, bool>> marks;
    for (std::size_t i = 0; i < video.frames.size(); ++i) {
        const QImage& frame = video.frames[i];
        marks.emplace_back(video.times[i], isMagenta(frame.pixelColor(frame.width() / 2, frame.height() / 2)));
    }
    return marks;
}

// Whether the frame nearest to `seconds` (counted from the output's first frame) shows the logo.
bool logoAt(const std::vector<std::pair<double, bool>>& marks, double seconds) {
    if (marks.empty()) return false;
    const double first = marks.front().first;
    const auto* best = &marks.front();
    for (const auto& mark : marks) {
        if (std::abs(mark.first - first - seconds) < std::abs(best->first - first - seconds)) best = &mark;
    }
    return best->second;
}

// The mean difference of two cells of a sheet, per channel value, over the corner where the
// clip's picture moves (the rest is plain gray).
double cellDifference(const QImage& sheet, int columns, int rows, int a, int b) {
    const int cellWidth = sheet.width() / columns;
    const int cellHeight = sheet.height() / rows;
    const int w = cellWidth * 96 / 320;
    const int h = cellHeight * 54 / 180;
    const QImage first = sheet.copy((a % columns) * cellWidth, (a / columns) * cellHeight, w, h);
    const QImage second = sheet.copy((b % columns) * cellWidth, (b / columns) * cellHeight, w, h);
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QColor p = first.pixelColor(x, y);
            const QColor q = second.pixelColor(x, y);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
        }
    }
    return sum / (3.0 * w * h);
}

// Checks of the logo windows on an engine's frames, by the table's row name; none for engines
// without a logo. The windows are placed in the source's presented time.
using LogoCheck = std::function<void(const std::vector<std::pair<double, bool>>& marks, const Source& source)>;

// Whether the frame nearest to presented time `seconds` of the output shows the logo (the
// output's frames start after the source's lead-in).
bool logoAtPresented(const std::vector<std::pair<double, bool>>& marks, const Source& source, double seconds) {
    return logoAt(marks, seconds - source.leadIn);
}

void introOutroWindows(const std::vector<std::pair<double, bool>>& marks, const Source& source) {
    const double window = std::min(1.0, source.seconds / 2);
    if (window / 2 > source.leadIn) {
        EXPECT_TRUE(logoAtPresented(marks, source, window / 2)) << "intro";
    }
    if (source.seconds > 2 * window + 0.5) {
        EXPECT_FALSE(logoAtPresented(marks, source, source.seconds / 2)) << "middle";
    }
    EXPECT_TRUE(logoAtPresented(marks, source, source.seconds - window / 2)) << "outro";
}

LogoCheck logoCheck(const QString& engine) {
    if (engine.startsWith(QLatin1String("Full watermark"))) {
        return [](const std::vector<std::pair<double, bool>>& marks, const Source& source) {
            EXPECT_TRUE(logoAtPresented(marks, source, source.leadIn));
            EXPECT_TRUE(logoAtPresented(marks, source, source.seconds / 2));
            EXPECT_TRUE(logoAtPresented(marks, source, source.seconds - 0.04));
        };
    }
    if (engine == QLatin1String("Hidden watermark")) {
        return [](const std::vector<std::pair<double, bool>>& marks, const Source&) {
            // The bursts fall inside the content: some frames carry the logo, not every one.
            const auto marked = std::count_if(marks.begin(), marks.end(), [](const auto& m) { return m.second; });
            EXPECT_GT(marked, 0);
            EXPECT_LT(marked, static_cast<long>(marks.size()));
        };
    }
    if (engine.startsWith(QLatin1String("Intro/Outro"))) return introOutroWindows;
    return {};
}

std::vector<test::EngineCase> engineCases() {
    test::EngineSetup setup;
    setup.logo = magentaLogo();
    setup.watermarkPlacement = WatermarkPlacement::center;
    setup.introOutroPosition = IntroOutroLogoPosition::center;
    setup.introOutroSeconds = 1;  // logo over 0...1 s and 2...3 s
    return test::engineCases(setup, {"Cut", "Encode", "Optimize", "Full watermark", "Full watermark ffmpeg",
                                     "Hidden watermark", "Intro/Outro", "Intro/Outro ffmpeg", "Thumb", "Face Find"});
}

void checkMovie(const test::EngineCase& engine, const QString& output, const Source& source) {
    const Timeline timeline = timelineOf(output);
    EXPECT_NEAR(timeline.movieLength, source.seconds, 0.15) << "movie length";
    // A lead-in stays one (an empty edit, the first frame at its end) or becomes pictures.
    if (source.leadIn == 0 || std::abs(timeline.videoStart) >= 0.1) {
        EXPECT_NEAR(timeline.videoStart, source.leadIn, 0.1) << "first timestamp";
    }
    if (const LogoCheck check = logoCheck(engine.name)) {
        // Frames filling a lead-in move the content by it.
        Source shown = source;
        if (std::abs(timeline.videoStart) < 0.1) shown.leadIn = 0;
        check(logoOverTime(output), shown);
    }
}

void checkSheet(const test::EngineCase& engine, const QString& output) {
    const QImage sheet(output);
    ASSERT_FALSE(sheet.isNull());
    const VideoContactSheetExporterBase::GridLayout grid =
        VideoContactSheetExporterBase::gridLayout(engine.sheetMode, QSizeF(sheet.size()));
    const int cells = std::min(grid.frameCount, grid.columns * grid.rows);
    for (int a = 0; a < cells; ++a) {
        for (int b = a + 1; b < cells; ++b) {
            EXPECT_GT(cellDifference(sheet, grid.columns, grid.rows, a, b), 4.0) << "cells " << a << " and " << b;
        }
    }
}

}  // namespace

TEST(LateStartSourcesTest, EveryEngineMeasuresTimeFromTheStreamsStart) {
    std::vector<Source> sources;
    for (const int offset : {0, 1000}) {
        const QString source = lateStartClip(offset);
        ASSERT_GT(timelineOf(source).videoStart, offset + 1.0) << "the clip must start late";
        sources.push_back({source});
    }
    sources.push_back({test::fixture(test::Fixture::trimmedByCopy), 1.7, 0});
    sources.push_back({test::fixture(test::Fixture::leadIn), 3.0, 1.0});
    for (const Source& source : sources) {
        const Timeline probed = timelineOf(source.path);
        for (const test::EngineCase& engine : engineCases()) {
            SCOPED_TRACE(engine.name.toStdString() + " on " + QFileInfo(source.path).fileName().toStdString() +
                         ", video starting at " + std::to_string(probed.videoStart) + " s");
            const QString input = sourceCopy(source.path);
            QString output;
            test::EngineLog log;
            try {
                output = engine.run(input, log.events());
            } catch (const std::exception& error) {
                ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n"
                              << log.tail().toStdString();
                continue;
            }
            ASSERT_TRUE(QFileInfo(output).isFile());
            if (engine.output == test::EngineOutput::movie) {
                checkMovie(engine, output, source);
            } else {
                checkSheet(engine, output);
            }
        }
    }
}

// A short transport stream as ffmpeg writes it (H.264 and AAC, the first frame at 1.48 s and no
// other key frame): a seek anywhere lands between key frames, yet the sheets find their frames by
// presented time, and each cell shows another moment.
TEST(LateStartSourcesTest, SheetsOfAShortTransportStreamAsFfmpegWritesIt) {
    const QString source = lateStartClip(0, 2, true);
    ASSERT_GT(timelineOf(source).videoStart, 1.0) << "the clip must start late";
    test::EngineSetup setup;
    for (const test::EngineCase& engine : test::engineCases(setup, {"Thumb", "Face Find"})) {
        SCOPED_TRACE(engine.name.toStdString());
        test::EngineLog log;
        try {
            const QString output = engine.run(sourceCopy(source), log.events());
            checkSheet(engine, output);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
        }
    }
}
