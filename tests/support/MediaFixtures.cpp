/*
 * Makes media files for tests with ffmpeg, mkvmerge or Qt, and reads files back to tell what they
 * hold and show. Most makers put their whole recipe into a text and hand it to produce(), which
 * returns the cached file or else runs the maker on a temporary path. Bigger recipes build on
 * smaller ones: a rotated, cut or damaged clip starts from a cached whole one. An empty path from
 * a cached maker means that making failed and the test is already marked as failed, so recipes
 * built on it stop early. The last part pairs clips of known colours with code that measures them.
 */
#include "support/MediaFixtures.h"

#include "support/TestSupport.h"

#include "Platform/Foundation/ChildProcess.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

namespace kivo::test {

namespace {

// Bump when any recipe changes in a way the recipe description does not show (it is part of
// every cache key, so old cached files are simply never used again).
constexpr int kRecipeVersion = 1;

// Looked up once, from the PATH the test process started with, so fake tool folders that a test
// puts on PATH later never replace the real tools.
struct RealTools {
    // An empty path stands for a tool that was not found; present() turns that into a test failure
    // once the tool is asked for.
    QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
};
// A function-local static is built once even when threads race for it, and it is ready whatever
// order the globals are initialised in.
const RealTools& realTools() {
    static const RealTools tools;
    return tools;
}
// Initialised before main() runs.
[[maybe_unused]] const RealTools& kToolsAtStart = realTools();

// One mutex for all cached files, so a test process makes them one at a time. It is recursive, so
// a `make` that asks for another cached file on the same thread would not lock itself out.
std::recursive_mutex& generationMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// The folder is fixed at build time by a compile definition. Finished files stay in it from run to
// run; the code here deletes nothing but its temporary ones.
QString cacheRoot() { return QStringLiteral(KIVO_FIXTURE_CACHE); }

// Up to ten significant digits without trailing zeros: 2.0 gives "2" and 3.3 gives "3.3". The text
// goes into filter graphs and also into cache keys, so another format here would make new copies
// of the cached clips.
QString num(double value) { return QString::number(value, 'g', 10); }

// `error` says why when `ok` is false. `out` and `diagnostics` are filled in whenever the program
// came to an end, also with a failing exit code.
struct RunResult {
    bool ok = false;
    QByteArray out;
    QByteArray diagnostics;  // the tool's standard error
    QString error;
};

// The bound only stops a hang: a 20-second 1080p fixture encoded on one core of a busy machine
// has taken over two minutes.
RunResult run(const QString& program, const QStringList& arguments, int timeoutMs = 480000) {
    RunResult result;
    // A missing tool ends here with a text of its own, before an attempt to start an empty program
    // name.
    if (program.isEmpty()) {
        result.error = QStringLiteral("tool not found on PATH");
        return result;
    }
    ChildProcess::Output output;
    try {
        // An exception from the child process becomes an error text, so callers have one way to
        // learn of a failure whether the tool could not run or ran and failed.
        output = ChildProcess::run(program, arguments, std::chrono::milliseconds(timeoutMs));
    } catch (const std::exception& error) {
        result.error = QStringLiteral("cannot run %1: %2").arg(program, QString::fromLocal8Bit(error.what()));
        return result;
    }
    result.out = output.standardOutput;
    result.diagnostics = output.standardError;
    if (!output.status.success()) {
        result.error = QStringLiteral("%1 %2 failed (exit %3): %4")
                           .arg(program, arguments.join(QLatin1Char(' ')))
                           .arg(output.status.exitCode)
                           .arg(QString::fromUtf8(output.standardError));
        return result;
    }
    result.ok = true;
    return result;
}

// Makes `fileName` inside a cache folder named after `description` unless it already exists.
// `make` writes the file at the temporary path it is given and returns an error text or "".
QString produce(const QString& stem, const QString& description, const QString& fileName,
                const std::function<QString(const QString& tempPath)>& make) {
    // The separators keep the three parts apart, so that moving a character from the end of the
    // description to the start of the file name gives another key. A `make` step that does not
    // show in the description needs a new kRecipeVersion when it changes, or the old file is found
    // again.
    const QByteArray keySource =
        QByteArray::number(kRecipeVersion) + '\x1f' + description.toUtf8() + '\x1f' + fileName.toUtf8();
    // Twelve hex digits are 48 bits of the hash: enough to tell recipes apart while the folder
    // name stays short. The stem in front is there for people and need not be unique.
    const QString key = stem + QLatin1Char('-') +
                        QString::fromLatin1(QCryptographicHash::hash(keySource, QCryptographicHash::Sha1).toHex().left(12));
    const QString folder = QDir(cacheRoot()).filePath(key);
    const QString finalPath = QDir(folder).filePath(fileName);

    // Held over the check and the making, so a second thread that wants the same file waits and
    // then finds it.
    std::lock_guard lock(generationMutex());
    // Existence is proof enough of a whole file, because the final name appears by a rename only
    // after `make` has succeeded.
    if (QFileInfo::exists(finalPath)) return finalPath;
    if (!QDir().mkpath(folder)) {
        ADD_FAILURE() << "cannot create fixture folder " << folder.toStdString();
        return {};
    }
    // The temporary file lies in the same folder because rename(2) cannot cross file systems. The
    // UUID keeps two processes from writing to one path, and the file's own name comes last so
    // that the extension is kept.
    const QString tempPath = QDir(folder).filePath(
        QStringLiteral(".partial-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('-') + fileName);
    const QString error = make(tempPath);
    // A maker that reports success but leaves no file counts as failed too. The partial file is
    // removed in both cases, so the next call starts afresh.
    if (!error.isEmpty() || !QFileInfo::exists(tempPath)) {
        QFile::remove(tempPath);
        // ADD_FAILURE marks the test as failed but does not leave the function; the empty path
        // returned below is what stops the callers.
        ADD_FAILURE() << "cannot make fixture " << fileName.toStdString() << ": "
                      << (error.isEmpty() ? std::string("no file written") : error.toStdString());
        return {};
    }
    // rename(2) replaces atomically: a concurrent process that made the same file first loses
    // nothing, the contents are the same.
    if (std::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(finalPath).constData()) != 0) {
        QFile::remove(tempPath);
        ADD_FAILURE() << "cannot rename fixture into place: " << finalPath.toStdString();
        return {};
    }
    return finalPath;
}

// Runs ffmpeg with the shared global options in front and the output path last; returns an empty
// text on success. Since each option is prepended, the calls stand in reverse: the command begins
// with -nostdin -hide_banner -loglevel error -y. Without -nostdin ffmpeg could read keys from the
// terminal the tests run in.
QString runFfmpeg(QStringList arguments, const QString& output) {
    arguments.prepend(QStringLiteral("-y"));
    arguments.prepend(QStringLiteral("error"));
    arguments.prepend(QStringLiteral("-loglevel"));
    arguments.prepend(QStringLiteral("-hide_banner"));
    arguments.prepend(QStringLiteral("-nostdin"));
    arguments << output;
    const RunResult result = run(ffmpegPath(), arguments);
    return result.ok ? QString() : result.error;
}

// The band colour as geq expressions over T; frameTimeColor computes the same in C++.
const char* kBandRed = "floor(255*min(T+0.0005,12)/12+0.5)";
// Green runs through its range once a second and blue twice, so neighbouring frames differ clearly
// while red tells the seconds apart. At T=0.25 green is floor(255*0.2505+0.5)=64 and blue is
// floor(255*0.501+0.5)=128. The added half millisecond keeps a time that rounding left just under
// a whole second from showing the end of the second before.
const char* kBandGreen = "floor(255*(T+0.0005-floor(T+0.0005))+0.5)";
// The offset is doubled along with the time, so blue turns over at the same instants as green on
// whole seconds. A change to one of these expressions must be made in frameTimeColor as well.
const char* kBandBlue = "floor(255*(2*T+0.001-floor(2*T+0.001))+0.5)";

// ffmpeg arguments (without the output path) that encode `spec` without rotation.
QStringList encodeArguments(const ClipSpec& spec) {
    // The filter chains, the -map options and the codec options are gathered apart and put
    // together at the end, since the sound adds to all three after the picture has.
    QStringList graph;
    QStringList maps;
    QStringList codecArgs;
    if (spec.video) {
        const int w = spec.width;
        const int h = spec.height;
        // The band takes the lowest eighth of the picture and at least two rows: a height of 120
        // gives 15 rows, starting at row 105.
        const int bandHeight = std::max(2, h / 8);
        const QString size = QStringLiteral("%1x%2").arg(w).arg(h);
        const QString rateAndLength = QStringLiteral(":rate=%1:duration=%2").arg(spec.frameRate, num(spec.seconds));
        // The test pattern is stripped of its colour, so a red block in the top left corner and
        // the time band are what colour remains. The block shows which way up a picture is: at
        // 160x120 it measures 20x15.
        QString video = QStringLiteral("testsrc2=size=") + size + rateAndLength +
                        QStringLiteral(",hue=s=0,drawbox=x=0:y=0:w=%1:h=%2:color=red:t=fill[base];")
                            .arg(std::max(2, w / 8))
                            .arg(std::max(2, h / 8));
        // geq computes the band in planar RGB, so its expressions set red, green and blue
        // directly; the change to the clip's pixel format comes later, at the end of the chain.
        video += QStringLiteral("color=color=black:size=%1x%2").arg(w).arg(bandHeight) + rateAndLength +
                 QStringLiteral(",format=gbrp,geq=r='%1':g='%2':b='%3'[band];")
                     .arg(QLatin1String(kBandRed), QLatin1String(kBandGreen), QLatin1String(kBandBlue));
        video += QStringLiteral("[base][band]overlay=x=0:y=%1:shortest=1").arg(h - bandHeight);
        // Black covers the whole picture, time band included, because it is drawn after the
        // overlay. The span is half open: from 1 to 2 blackens the frame at 1 s and leaves the one
        // at 2 s. A negative start or an empty span draws nothing.
        if (spec.blackFrom >= 0 && spec.blackTo > spec.blackFrom) {
            video += QStringLiteral(",drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='gte(t,%1)*lt(t,%2)'")
                         .arg(num(spec.blackFrom), num(spec.blackTo));
        }
        // Keeps frames 0, 1 and 3 of each six, so the steps between kept frames are 1, 2 and 3
        // source frames. At 60 frames a second that is 1/60, 2/60 and 3/60 s, half the frames in
        // all.
        if (spec.variableFrameRate) video += QStringLiteral(",select='lt(mod(n,6),2)+eq(mod(n,6),3)'");
        // Comes after the drawing filters, so the pixel shape is a statement on finished pictures
        // and moves nothing in them.
        if (!spec.sampleAspect.isEmpty()) video += QStringLiteral(",setsar=") + spec.sampleAspect;
        video += QStringLiteral(",format=") + spec.pixelFormat + QStringLiteral("[v]");
        graph << video;
        maps << QStringLiteral("-map") << QStringLiteral("[v]");

        const bool hevc = spec.videoCodec == QLatin1String("libx265");
        codecArgs << QStringLiteral("-c:v") << spec.videoCodec;
        // x265 keeps a log of its own that ffmpeg's log level does not govern, hence the separate
        // log-level. An encoder that is neither x265 nor x264 gets no quality options here.
        if (hevc) {
            codecArgs << QStringLiteral("-preset") << QStringLiteral("ultrafast") << QStringLiteral("-crf")
                      << QStringLiteral("20") << QStringLiteral("-x265-params") << QStringLiteral("log-level=error");
        } else if (spec.videoCodec == QLatin1String("libx264")) {
            codecArgs << QStringLiteral("-preset") << QStringLiteral("veryfast") << QStringLiteral("-crf")
                      << QStringLiteral("18");
        }
        // Zero or less leaves the distance between key frames to the encoder. Recipes that cut or
        // seek set it, as they count on key frames at known times.
        if (spec.gop > 0) codecArgs << QStringLiteral("-g") << QString::number(spec.gop);
        if (!spec.bFrames) codecArgs << QStringLiteral("-bf") << QStringLiteral("0");
        if (!spec.tag.isEmpty()) codecArgs << QStringLiteral("-tag:v") << spec.tag;
        // Lets the uneven frame times through to the file; at a constant rate ffmpeg would repeat
        // frames to fill the gaps that `select` left.
        if (spec.variableFrameRate) codecArgs << QStringLiteral("-fps_mode") << QStringLiteral("vfr");
    }
    if (spec.audio) {
        // A negative length means as long as the picture.
        const double audioSeconds = spec.audioSeconds < 0 ? spec.seconds : spec.audioSeconds;
        // Ticks are a 1 kHz tone in the first tenth of every second and silence in the rest, which
        // makes a shift in time audible and measurable. The expression is quoted because its
        // commas would otherwise part filters. firstSoundTrackSeconds shortens the steady tone
        // alone, and does so just when there are two tracks.
        QString audio = spec.ticks ? QStringLiteral("aevalsrc='if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)'"
                                                   ":sample_rate=%1:duration=%2")
                                         .arg(spec.sampleRate)
                                         .arg(num(audioSeconds))
                                   : QStringLiteral("sine=frequency=440:sample_rate=%1:duration=%2")
                                         .arg(spec.sampleRate)
                                         .arg(num(spec.twoSoundTracks && spec.firstSoundTrackSeconds >= 0
                                                      ? spec.firstSoundTrackSeconds
                                                      : audioSeconds));
        // Moves the time stamps later without adding silence: the delay in seconds is divided by
        // the time base to get ticks, so 0.5 s in a 1/48000 base adds 24000.
        if (spec.audioDelay > 0) audio += QStringLiteral(",asetpts=PTS+%1/TB").arg(num(spec.audioDelay));
        audio += QStringLiteral("[a]");
        graph << audio;
        maps << QStringLiteral("-map") << QStringLiteral("[a]");
        if (spec.twoSoundTracks) {
            // The second track is an octave above the first, so a decoded tone tells which one was
            // taken. Both get the same delay.
            QString second = QStringLiteral("sine=frequency=880:sample_rate=%1:duration=%2").arg(spec.sampleRate).arg(num(audioSeconds));
            if (spec.audioDelay > 0) second += QStringLiteral(",asetpts=PTS+%1/TB").arg(num(spec.audioDelay));
            graph << second + QStringLiteral("[a2]");
            maps << QStringLiteral("-map") << QStringLiteral("[a2]");
            // The first track gives up the default mark and the second bears it, so that code
            // which simply takes the first track differs from code which follows the mark.
            codecArgs << QStringLiteral("-metadata:s:a:0") << QStringLiteral("language=eng") << QStringLiteral("-metadata:s:a:1")
                      << QStringLiteral("language=deu") << QStringLiteral("-disposition:a:0") << QStringLiteral("0")
                      << QStringLiteral("-disposition:a:1") << QStringLiteral("default");
        }
        // The sources above are mono; -ac spreads them over the wanted number of channels.
        codecArgs << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("128k")
                  << QStringLiteral("-ac") << QString::number(spec.channels);
    }
    // The picture, if there is one, is mapped before the sound, so it becomes stream 0 and the
    // sound stream 1. damagedClip goes by these numbers.
    QStringList arguments{QStringLiteral("-filter_complex"), graph.join(QLatin1Char(';'))};
    arguments << maps << codecArgs;
    // Puts the index in front of the media data. Clips that are cut off later need this to keep an
    // index at all.
    if (spec.fastStart) arguments << QStringLiteral("-movflags") << QStringLiteral("+faststart");
    arguments << QStringLiteral("-f") << QStringLiteral("mp4");
    return arguments;
}

// The text that cache keys are made from. It is built from the very arguments ffmpeg gets, so a
// change to the encoding gives new files by itself, and a field without effect (the sample rate of
// a clip without sound) makes no second copy. Rotation and container shape are applied after
// encoding and do not show in those arguments, so they are added by hand; a new field of that kind
// must be added too.
QString describeSpec(const ClipSpec& spec) {
    QString description =
        encodeArguments(spec).join(QLatin1Char('\x1e')) + QStringLiteral("|rotation=%1").arg(spec.rotation);
    if (!spec.containerSampleAspect.isEmpty()) {
        description += QStringLiteral("|container shape=") + spec.containerSampleAspect +
                       (spec.shapeByMkvmerge ? QStringLiteral(" by mkvmerge") : QString());
    }
    return description;
}

// `spec`'s clip with the shape its container states written over it by a stream copy (see
// ClipSpec::containerSampleAspect).
QString makeContainerShapedClip(const ClipSpec& spec, const QString& stem, const QString& fileName) {
    // The stream is encoded first by a spec without the container's shape. Clearing that field
    // also keeps clip() from coming back to this function for good.
    ClipSpec stream = spec;
    stream.containerSampleAspect.clear();
    stream.shapeByMkvmerge = false;
    if (stream.sampleAspect.isEmpty()) stream.sampleAspect = QStringLiteral("0");  // the stream states none
    const QString source = clip(stream);
    if (source.isEmpty()) return {};
    // Both "64:45" and "64/45" are read. A missing or unreadable half becomes 0 and is refused
    // below, ahead of the division. The local `num` hides the formatting function of that name.
    const QStringList ratio = spec.containerSampleAspect.split(QRegularExpression(QStringLiteral("[:/]")));
    const long long num = ratio.value(0).toLongLong();
    const long long den = ratio.value(1).toLongLong();
    if (num <= 0 || den <= 0) {
        ADD_FAILURE() << "not a pixel shape: " << spec.containerSampleAspect.toStdString();
        return {};
    }
    return produce(stem, describeSpec(spec), fileName, [&](const QString& temp) {
        if (spec.shapeByMkvmerge) {
            // The shown size, the height kept (as a ripper states a DVD's 16:9).
            const long long shownWidth = std::llround(double(spec.width) * num / den);
            // Track 0 is the picture. For 720x576 with a pixel shape of 64:45 the shown width is
            // 720*64/45 = 1024, so 1024x576 is written.
            const RunResult made =
                run(QStandardPaths::findExecutable(QStringLiteral("mkvmerge")),
                    {QStringLiteral("-q"), QStringLiteral("-o"), temp, QStringLiteral("--display-dimensions"),
                     QStringLiteral("0:%1x%2").arg(shownWidth).arg(spec.height), source});
            return made.ok ? QString() : made.error;
        }
        // -aspect takes the shown width : height, from which ffmpeg writes the pixels' shape.
        return runFfmpeg({QStringLiteral("-i"), source, QStringLiteral("-map"), QStringLiteral("0"), QStringLiteral("-c"),
                          QStringLiteral("copy"), QStringLiteral("-aspect"),
                          QStringLiteral("%1:%2").arg(spec.width * num).arg(spec.height * den), QStringLiteral("-f"),
                          QStringLiteral("mp4")},
                         temp);
    });
}

// Chooses among three ways: a container shape on an upright clip, a rotation, or a plain encode. A
// spec with both a shape and a rotation takes the rotation way, whose upright source then gets the
// shape.
QString makeClip(const ClipSpec& spec, const QString& stem, const QString& fileName) {
    if (!spec.containerSampleAspect.isEmpty() && spec.rotation % 360 == 0) {
        return makeContainerShapedClip(spec, stem, fileName);
    }
    // A rotated clip is a stream copy of the upright one with a rotate entry on its picture
    // stream, so the stored pictures are those of the upright clip. Full turns such as 360 count
    // as upright. The source is fetched before produce() takes its lock and is itself cached.
    if (spec.rotation % 360 != 0) {
        ClipSpec upright = spec;
        upright.rotation = 0;
        const QString source = clip(upright);
        if (source.isEmpty()) return {};
        return produce(stem, describeSpec(spec), fileName, [&](const QString& temp) {
            return runFfmpeg({QStringLiteral("-i"), source, QStringLiteral("-map"), QStringLiteral("0"), QStringLiteral("-c"),
                              QStringLiteral("copy"), QStringLiteral("-metadata:s:v:0"),
                              QStringLiteral("rotate=%1").arg(spec.rotation), QStringLiteral("-f"), QStringLiteral("mp4")},
                             temp);
        });
    }
    return produce(stem, describeSpec(spec), fileName,
                   [&](const QString& temp) { return runFfmpeg(encodeArguments(spec), temp); });
}

// Makes a byte for byte copy under another name. The source's folder name goes into the
// description because it carries the hash of the source's recipe: a changed source thus brings a
// new copy, though its file name stays the same.
QString copyOf(const QString& source, const QString& stem, const QString& fileName) {
    if (source.isEmpty()) return {};
    return produce(stem, QStringLiteral("copy of ") + QFileInfo(source).fileName() + QLatin1Char('@') +
                             QFileInfo(source).dir().dirName(),
                   fileName, [&](const QString& temp) {
                       return QFile::copy(source, temp) ? QString() : QStringLiteral("copy failed");
                   });
}

// The content itself, in hex, is the recipe, so changed bytes find another cache folder. Empty
// content works as well: zero bytes written equals the size of zero. The file is closed when the
// lambda ends, ahead of the rename.
QString writeBytes(const QString& stem, const QByteArray& bytes, const QString& fileName) {
    return produce(stem, QStringLiteral("bytes:") + QString::fromLatin1(bytes.toHex()), fileName, [&](const QString& temp) {
        QFile file(temp);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return QStringLiteral("write failed");
        return QString();
    });
}

// What each encoded fixture changes from a default ClipSpec. Kinds that fall to the default branch
// either use the plain spec or are not encoded through here at all.
ClipSpec specOf(Fixture which) {
    ClipSpec spec;
    switch (which) {
    case Fixture::portrait30:
        spec.width = 360;
        spec.height = 640;
        spec.frameRate = QStringLiteral("30");
        break;
    case Fixture::landscape2997: spec.frameRate = QStringLiteral("30000/1001"); break;
    case Fixture::noAudio: spec.audio = false; break;
    case Fixture::hevcHvc1:
        spec.videoCodec = QStringLiteral("libx265");
        spec.tag = QStringLiteral("hvc1");
        break;
    case Fixture::hevcHev1:
        spec.videoCodec = QStringLiteral("libx265");
        spec.tag = QStringLiteral("hev1");
        break;
    case Fixture::rotated90: spec.rotation = 90; break;
    case Fixture::rotated270: spec.rotation = 270; break;
    case Fixture::variableFrameRate:
        spec.frameRate = QStringLiteral("60");
        spec.variableFrameRate = true;
        break;
    case Fixture::monoAudio44100:
        spec.sampleRate = 44100;
        spec.channels = 1;
        break;
    case Fixture::audioOnly: spec.video = false; break;
    // The index goes in front because fixture() throws away the second half of the bytes: the file
    // then still describes ten seconds of media and holds only part of them.
    case Fixture::truncated:
        spec.seconds = 10;
        spec.fastStart = true;
        break;
    // Both are copied once more by fixture() with changed timing. The ticks make that timing
    // audible, and the small picture keeps the encode short.
    case Fixture::trimmedByCopy:
    case Fixture::leadIn:
        spec.width = 320;
        spec.height = 180;
        spec.ticks = true;
        if (which == Fixture::trimmedByCopy) {
            spec.seconds = 5;
            spec.gop = 50;  // key frames at 0, 2 and 4 s
        }
        break;
    default: break;
    }
    return spec;
}

// The name is the stem of the cache folder and, for most kinds, of the file. There is no default
// branch, so a compiler that warns of unhandled enumerators points here when one is added.
QString fixtureName(Fixture which) {
    switch (which) {
    case Fixture::landscape25: return QStringLiteral("landscape25");
    case Fixture::portrait30: return QStringLiteral("portrait30");
    case Fixture::landscape2997: return QStringLiteral("landscape2997");
    case Fixture::noAudio: return QStringLiteral("noAudio");
    case Fixture::hevcHvc1: return QStringLiteral("hevcHvc1");
    case Fixture::hevcHev1: return QStringLiteral("hevcHev1");
    case Fixture::rotated90: return QStringLiteral("rotated90");
    case Fixture::rotated270: return QStringLiteral("rotated270");
    case Fixture::variableFrameRate: return QStringLiteral("variableFrameRate");
    case Fixture::monoAudio44100: return QStringLiteral("monoAudio44100");
    case Fixture::audioOnly: return QStringLiteral("audioOnly");
    case Fixture::zeroByte: return QStringLiteral("zeroByte");
    case Fixture::truncated: return QStringLiteral("truncated");
    case Fixture::notAVideo: return QStringLiteral("notAVideo");
    case Fixture::logoPng: return QStringLiteral("logoPng");
    case Fixture::quoteName: return QStringLiteral("quoteName");
    case Fixture::spacesName: return QStringLiteral("spacesName");
    case Fixture::nonAsciiName: return QStringLiteral("nonAsciiName");
    case Fixture::trimmedByCopy: return QStringLiteral("trimmedByCopy");
    case Fixture::leadIn: return QStringLiteral("leadIn");
    }
    // Reached just by a value that is none of the enumerators.
    return QStringLiteral("fixture");
}

}  // namespace

namespace {
// The tool found at start; a missing one fails the test, naming the package that brings it.
QString present(const QString& path, const char* program) {
    // The empty path is still returned after the failure is noted; run() then answers it with an
    // error and starts nothing.
    if (path.isEmpty()) {
        ADD_FAILURE() << program << " is missing: install the Debian package ffmpeg (scripts/setup does)";
    }
    return path;
}
}  // namespace

QString ffmpegPath() { return present(realTools().ffmpeg, "ffmpeg"); }
QString ffprobePath() { return present(realTools().ffprobe, "ffprobe"); }

// Returns the cached clip for `spec`, made on first use, or an empty path after a failure. Equal
// descriptions give the same file, so tests share it and must treat it as read-only.
QString clip(const ClipSpec& spec) {
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(describeSpec(spec).toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    // The same condition sends makeClip to mkvmerge: a container shape on an upright clip. The two
    // must agree, or the extension would not match the container. A rotated clip is written as MP4
    // by the last copy, whatever its source was.
    const bool matroska = spec.shapeByMkvmerge && !spec.containerSampleAspect.isEmpty() && spec.rotation % 360 == 0;
    return makeClip(spec, QStringLiteral("clip"),
                    QStringLiteral("clip-") + hash + (matroska ? QStringLiteral(".mkv") : QStringLiteral(".mp4")));
}

QString fixture(Fixture which) {
    const QString name = fixtureName(which);
    switch (which) {
    case Fixture::zeroByte: return writeBytes(name, QByteArray(), QStringLiteral("empty.mp4"));
    case Fixture::notAVideo:
        return writeBytes(name, QByteArrayLiteral("This is a plain text file, not a video.\n"),
                          QStringLiteral("notes.mp4"));
    // White covers columns 20 to 179 and rows 20 to 79 of a 200x100 picture; the rest is fully
    // transparent. The description holds these sizes as plain text, so it has to be edited
    // together with the drawing.
    case Fixture::logoPng:
        return produce(name, QStringLiteral("logo 200x100 white 160x60 at 20,20"), QStringLiteral("logo.png"),
                       [](const QString& temp) {
                           QImage image(200, 100, QImage::Format_ARGB32);
                           image.fill(Qt::transparent);
                           QPainter painter(&image);
                           painter.fillRect(QRect(20, 20, 160, 60), Qt::white);
                           // The painter has to let go of the image before it is saved.
                           painter.end();
                           return image.save(temp, "PNG") ? QString() : QStringLiteral("cannot write PNG");
                       });
    case Fixture::truncated: {
        const QString full = clip(specOf(which));
        if (full.isEmpty()) return {};
        return produce(name, QStringLiteral("first half of ") + QFileInfo(full).fileName(),
                       QStringLiteral("truncated.mp4"), [&](const QString& temp) {
                           QFile in(full);
                           if (!in.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read ") + full;
                           // Half of the bytes, not half of the time. The read and the written
                           // length are compared, so a full disk does not leave a shorter file
                           // that passes for the wanted one.
                           const QByteArray half = in.read(in.size() / 2);
                           QFile out(temp);
                           if (!out.open(QIODevice::WriteOnly) || out.write(half) != half.size())
                               return QStringLiteral("write failed");
                           return QString();
                       });
    }
    case Fixture::trimmedByCopy:
    case Fixture::leadIn: {
        const QString base = clip(specOf(which));
        if (base.isEmpty()) return {};
        // Stands before -i and so seeks in the source. A stream copy can start just at a key
        // frame: with those at 0, 2 and 4 s, asking for 3.3 takes packets from 2 s on, 1.3 s more
        // than was asked for.
        const QStringList timing = which == Fixture::trimmedByCopy
                                       ? QStringList{QStringLiteral("-ss"), QStringLiteral("3.3")}
                                       : QStringList{};
        // An output option, hence placed after the input: the time stamps are moved one second
        // later, so the media does not begin at 0.
        const QStringList offset = which == Fixture::leadIn
                                       ? QStringList{QStringLiteral("-output_ts_offset"), QStringLiteral("1")}
                                       : QStringList{};
        return produce(name, timing.join(u' ') + offset.join(u' ') + QStringLiteral(" copy of ") + QFileInfo(base).fileName(),
                       name + QStringLiteral(".mp4"), [&](const QString& temp) {
                           return runFfmpeg(timing + QStringList{QStringLiteral("-i"), base, QStringLiteral("-c"),
                                                                 QStringLiteral("copy")} +
                                                offset + QStringList{QStringLiteral("-f"), QStringLiteral("mp4")},
                                            temp);
                       });
    }
    // This and the next two hold the same bytes as landscape25 and differ in name alone: a quote
    // mark, a run of spaces, letters outside ASCII. They try how paths are passed on, not how
    // media is read.
    case Fixture::quoteName: return copyOf(fixture(Fixture::landscape25), name, QStringLiteral("it's a clip.mp4"));
    case Fixture::spacesName:
        return copyOf(fixture(Fixture::landscape25), name, QStringLiteral("my holiday clip  2.mp4"));
    case Fixture::nonAsciiName:
        return copyOf(fixture(Fixture::landscape25), name, QStringLiteral("\u00DCberraschung caf\u00E9.mp4"));
    default: return makeClip(specOf(which), name, name + QStringLiteral(".mp4"));
    }
}

// A clip that ends early, as when a copy or a recording was broken off. The cut is by bytes: the
// first quarter stays.
QString cutShortClip(CutShort which) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 4;
    spec.gop = 25;  // a key frame every second, as cameras write
    // With the index first, the quarter that is kept still has it; with the index last, the cut
    // takes it away and leaves media data without a description.
    spec.fastStart = which == CutShort::mp4IndexFirst;
    const QString whole = clip(spec);
    if (whole.isEmpty()) return {};
    QString fileName = QStringLiteral("cut-index-first.mp4");
    QStringList remux;  // the whole clip's streams copied into another container
    switch (which) {
    case CutShort::mp4IndexFirst: break;
    case CutShort::mp4IndexLast: fileName = QStringLiteral("cut-index-last.mp4"); break;
    case CutShort::matroska:
        fileName = QStringLiteral("cut.mkv");
        remux = {QStringLiteral("-f"), QStringLiteral("matroska")};
        break;
    case CutShort::transport:
        fileName = QStringLiteral("cut.ts");
        remux = {QStringLiteral("-f"), QStringLiteral("mpegts")};
        break;
    }
    // `which` is not in the description, yet each case has its own key: the file names differ, and
    // so do fastStart in the spec or the remux options.
    return produce(QStringLiteral("cutShort"), QStringLiteral("first quarter of ") + describeSpec(spec) +
                                                   remux.join(QLatin1Char(' ')),
                   fileName, [&](const QString& temp) {
                       // The MP4 cases cut a copy of the cached clip, the others a fresh remux
                       // beside the temporary file. The cached original must not be resized
                       // itself, since other tests use it.
                       QString source = whole;
                       const QString remuxed = temp + QStringLiteral(".whole");
                       if (!remux.isEmpty()) {
                           const QString error = runFfmpeg(QStringList{QStringLiteral("-i"), whole, QStringLiteral("-map"),
                                                                       QStringLiteral("0"), QStringLiteral("-c"),
                                                                       QStringLiteral("copy")} +
                                                               remux,
                                                           remuxed);
                           if (!error.isEmpty()) return error;
                           source = remuxed;
                       }
                       // QFile::copy refuses to overwrite, so the target is cleared first. The
                       // remux is deleted right after the copy; for the MP4 cases there is none
                       // and the call does nothing.
                       QFile::remove(temp);
                       const bool copied = QFile::copy(source, temp);
                       QFile::remove(remuxed);
                       QFile out(temp);
                       // The size is read and set through the file name, with no need to open the
                       // file. A file of 1000 bytes ends up with 250.
                       if (!copied || !out.resize(out.size() / 4)) return QStringLiteral("cannot cut ") + source;
                       return QString();
                   });
}

namespace {

// A packet of a file as ffprobe lists it.
struct ListedPacket {
    int stream = -1;
    double time = 0;
    qint64 place = -1;
    qint64 size = 0;
};

// Every packet of `file` in the order of its bytes; an error text when ffprobe cannot list them.
std::variant<std::vector<ListedPacket>, QString> listedPackets(const QString& file) {
    const RunResult listed = run(ffprobePath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                                 QStringLiteral("packet=stream_index,pts_time,pos,size"), QStringLiteral("-of"),
                                                 QStringLiteral("csv=p=0"), file});
    if (!listed.ok) return listed.error;
    std::vector<ListedPacket> packets;
    for (const QByteArray& line : listed.out.split('\n')) {
        // csv order: stream_index, pts_time, size, pos (as ffprobe lists the fields)
        const QList<QByteArray> fields = line.trimmed().split(',');
        // Drops the empty text after the last newline, which would otherwise become a packet of
        // zeros.
        if (fields.size() < 4) continue;
        // Place comes from the fourth field and size from the third, because the struct's order is
        // not the one in the csv.
        packets.push_back({fields[0].toInt(), fields[1].toDouble(), fields[3].toLongLong(), fields[2].toLongLong()});
    }
    std::sort(packets.begin(), packets.end(), [](const ListedPacket& a, const ListedPacket& b) { return a.place < b.place; });
    return packets;
}

}  // namespace

// A file whose last bytes stop in the middle of a packet: a whole clip is encoded, its packets are
// listed, and the bytes are kept up to half of a chosen packet. Unlike cutShortClip, the place is
// exact, so a test knows which stream was hit and at about what time.
QString brokenOffClip(BrokenOff which, bool insideLastPacket) {
    const QString lavfi = QStringLiteral("lavfi");
    // Picture and tone are two inputs of equal length, so ffmpeg's default choice makes the
    // picture stream 0 and the sound stream 1.
    const auto sources = [&](double seconds) {
        return QStringList{QStringLiteral("-f"), lavfi, QStringLiteral("-i"),
                           QStringLiteral("testsrc2=size=160x120:rate=25:duration=%1").arg(num(seconds)), QStringLiteral("-f"),
                           lavfi, QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(num(seconds))};
    };
    // A key frame every `gop` pictures.
    const auto h264 = [](int gop) {
        return QStringList{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                           QStringLiteral("veryfast"), QStringLiteral("-g"), QString::number(gop), QStringLiteral("-c:a"),
                           QStringLiteral("aac"), QStringLiteral("-ac"), QStringLiteral("2")};
    };
    QStringList encode;
    QString fileName;
    switch (which) {
    case BrokenOff::matroska:
        encode = sources(2) + h264(25) + QStringList{QStringLiteral("-f"), QStringLiteral("matroska")};
        fileName = QStringLiteral("broken-off.mkv");
        break;
    case BrokenOff::webm:
        encode = sources(2) + QStringList{QStringLiteral("-c:v"), QStringLiteral("libvpx-vp9"), QStringLiteral("-deadline"),
                                          QStringLiteral("realtime"), QStringLiteral("-cpu-used"), QStringLiteral("8"),
                                          QStringLiteral("-g"), QStringLiteral("25"), QStringLiteral("-c:a"),
                                          QStringLiteral("libopus"), QStringLiteral("-f"), QStringLiteral("webm")};
        fileName = QStringLiteral("broken-off.webm");
        break;
    case BrokenOff::fragmented:
        // A fragment at every key frame.
        encode = sources(4) + h264(50) + QStringList{QStringLiteral("-movflags"), QStringLiteral("frag_keyframe+empty_moov"),
                                                      QStringLiteral("-f"), QStringLiteral("mp4")};
        fileName = QStringLiteral("broken-off-fragmented.mp4");
        break;
    }
    // The encode arguments are the same with and without insideLastPacket, so the file name is
    // what keeps the two apart in the cache. "broken-off.mkv" becomes
    // "broken-off-in-last-packet.mkv".
    if (insideLastPacket) fileName.insert(fileName.lastIndexOf(QLatin1Char('.')), QStringLiteral("-in-last-packet"));
    return produce(QStringLiteral("brokenOff"), encode.join(QLatin1Char('\x1e')), fileName, [&](const QString& temp) -> QString {
        const QString whole = temp + QStringLiteral(".whole");
        if (const QString error = runFfmpeg(encode, whole); !error.isEmpty()) return error;
        const auto listed = listedPackets(whole);
        if (const auto* error = std::get_if<QString>(&listed)) {
            QFile::remove(whole);
            return *error;
        }
        const std::vector<ListedPacket>& packets = std::get<std::vector<ListedPacket>>(listed);
        // The packet the data stops inside.
        const ListedPacket* cut = insideLastPacket && !packets.empty() ? &packets.back() : nullptr;
        // Runs just when no last packet was chosen above, and stops at the first match. It starts
        // at 1 because the fragmented case looks at the packet before.
        for (std::size_t i = 1; i < packets.size() && !cut; ++i) {
            if (which == BrokenOff::fragmented) {
                // The first sound packet of the last fragment: the one after the fragment's pictures.
                if (packets[i].stream == 1 && packets[i - 1].stream == 0 && packets[i].time >= 1.9) cut = &packets[i];
            } else if (packets[i].time >= 1.5) {
                // The first packet in file order at 1.5 s or later, be it picture or sound: about
                // three quarters into the two-second clip.
                cut = &packets[i];
            }
        }
        // The whole file is read into memory and deleted before the checks below, so none of their
        // early returns leaves it in the cache folder.
        QFile in(whole);
        const bool read = in.open(QIODevice::ReadOnly);
        const QByteArray bytes = read ? in.readAll() : QByteArray();
        in.close();
        QFile::remove(whole);
        // Half of a one-byte packet is nothing, and the file would then end between packets
        // instead of inside one.
        if (!cut || cut->size < 2) return QStringLiteral("no packet to break the file off in");
        QFile out(temp);
        // A packet of 800 bytes at place 50000 gives 50400 bytes: everything before it and its
        // first half.
        const qint64 kept = cut->place + cut->size / 2;
        if (!read || !out.open(QIODevice::WriteOnly) || out.write(bytes.left(kept)) != kept) {
            return QStringLiteral("cannot write ") + temp;
        }
        return QString();
    });
}

namespace {

// A 4:3 picture without sound, `width` wide, a key frame every second: the picture the
// many-channel clips put their sound beside.
QString soundlessPicture(int width, double seconds) {
    ClipSpec spec;
    spec.width = width;
    spec.height = width * 3 / 4;
    spec.seconds = seconds;
    spec.gop = 25;
    spec.audio = false;
    return clip(spec);
}

}  // namespace

// Sound with 12 or 16 channels in which the last channel alone carries a tone and the others are
// silent. If a player or converter drops the channels beyond those it knows, the result is
// silence, which a test can hear.
QString manyChannelClip(ManyChannels which, int width) {
    const QString picture = soundlessPicture(width, 1.5);
    if (picture.isEmpty()) return {};
    const int channels = which == ManyChannels::twelveOnly ? 12 : 16;
    QString expressions;
    // Counts from 1, so it adds one silent channel fewer than there are channels: 11 for twelve,
    // 15 for sixteen. The tone fills the last place.
    for (int channel = 1; channel < channels; ++channel) expressions += QStringLiteral("0|");
    expressions += QStringLiteral("0.5*sin(2*PI*660*t)");
    QStringList graph;
    QStringList arguments{QStringLiteral("-i"), picture};
    QStringList maps{QStringLiteral("-map"), QStringLiteral("0:v")};
    QStringList codecs{QStringLiteral("-c:v"), QStringLiteral("copy")};
    QString fileName;
    // A mono AAC track comes first and the 16-channel one second with the default mark, so the
    // choice of track can be tested along with the channel count. [m] is mapped before [p] below,
    // which is why a:0 is the mono track and a:1 the other.
    if (which == ManyChannels::monoAndSixteen) {
        graph << QStringLiteral("sine=frequency=440:sample_rate=48000:duration=1.5[m]");
        maps << QStringLiteral("-map") << QStringLiteral("[m]");
        codecs << QStringLiteral("-c:a:0") << QStringLiteral("aac") << QStringLiteral("-c:a:1")
               << QStringLiteral("pcm_s16le") << QStringLiteral("-metadata:s:a:0") << QStringLiteral("language=eng")
               << QStringLiteral("-metadata:s:a:1") << QStringLiteral("language=ger") << QStringLiteral("-disposition:a:0")
               << QStringLiteral("0") << QStringLiteral("-disposition:a:1") << QStringLiteral("default");
        fileName = QStringLiteral("mono-and-16-channels.mov");
    } else {
        codecs << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le");
        fileName = QStringLiteral("%1-channels.mov").arg(channels);
    }
    // Width 160 keeps the plain name; another width is written in front of the four characters of
    // ".mov", as in "16-channels-320.mov".
    if (width != 160) fileName.insert(fileName.size() - 4, QStringLiteral("-%1").arg(width));
    // The expressions hold no commas, so they can stand in the graph without quotes; the bars
    // between them part the channels.
    graph << QStringLiteral("aevalsrc=%1:sample_rate=48000:duration=1.5[p]").arg(expressions);
    maps << QStringLiteral("-map") << QStringLiteral("[p]");
    arguments << QStringLiteral("-filter_complex") << graph.join(QLatin1Char(';')) << maps << codecs
              << QStringLiteral("-f") << QStringLiteral("mov");
    // The arguments name the picture by its path, which holds the hash of its recipe, so a changed
    // picture also renews this clip.
    return produce(QStringLiteral("manyChannels"), QStringLiteral("many channels ") + arguments.join(QLatin1Char(' ')),
                   fileName, [&](const QString& temp) { return runFfmpeg(arguments, temp); });
}

// Each channel has a tone of its own: channel 0 has 300 Hz, channel 5 has 800 and channel 15 has
// 1800. Channel 3 of the 5.1 layout is the low frequency one, which keeps just deep sounds, so it
// gets 80 Hz.
double toneChannelHertz(ToneChannels which, int channel) {
    if (which == ToneChannels::fivePointOneDts && channel == 3) return 80;
    return 300 + 100 * channel;
}

// A test that finds the frequencies in a converted file can tell from toneChannelHertz where each
// channel went, and whether channels were mixed, swapped or lost.
QString toneChannelClip(ToneChannels which, int width) {
    const QString picture = soundlessPicture(width, 1);
    if (picture.isEmpty()) return {};
    const int channels = which == ToneChannels::sixteen ? 16 : 6;
    QStringList expressions;
    for (int channel = 0; channel < channels; ++channel) {
        // A fifth of full scale: when a downmix adds several channels up, there is room before
        // clipping.
        expressions << QStringLiteral("0.2*sin(2*PI*%1*t)").arg(toneChannelHertz(which, channel));
    }
    QString source = QStringLiteral("aevalsrc=%1:sample_rate=48000:duration=1").arg(expressions.join(QLatin1Char('|')));
    QStringList codecs{QStringLiteral("-c:v"), QStringLiteral("copy")};
    QString fileName;
    switch (which) {
        case ToneChannels::sixUnpositioned:
            // No layout is given to the source, so six channels are asked for without saying which
            // speakers they are.
            codecs << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le") << QStringLiteral("-f") << QStringLiteral("matroska");
            fileName = QStringLiteral("six-microphones.mkv");
            break;
        case ToneChannels::sixteen:
            codecs << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le") << QStringLiteral("-f") << QStringLiteral("mov");
            fileName = QStringLiteral("16-tones.mov");
            break;
        case ToneChannels::fivePointOneDts:
            // Names the layout, which fixes the order: front left, front right, centre, low
            // frequency, then the two sides. The 80 Hz tone at index 3 depends on it.
            source += QStringLiteral(":channel_layout=5.1(side)");
            // ffmpeg counts its DTS encoder as experimental and refuses it without -strict -2.
            codecs << QStringLiteral("-c:a") << QStringLiteral("dca") << QStringLiteral("-strict") << QStringLiteral("-2")
                   << QStringLiteral("-f") << QStringLiteral("matroska");
            fileName = QStringLiteral("surround-dts.mkv");
            break;
    }
    if (width != 160) fileName.insert(fileName.lastIndexOf(QLatin1Char('.')), QStringLiteral("-%1").arg(width));
    const QStringList arguments = QStringList{QStringLiteral("-i"), picture, QStringLiteral("-f"), QStringLiteral("lavfi"),
                                              QStringLiteral("-i"), source, QStringLiteral("-map"), QStringLiteral("0:v"),
                                              QStringLiteral("-map"), QStringLiteral("1:a")} +
                                  codecs;
    return produce(QStringLiteral("toneChannels"), QStringLiteral("tone channels ") + arguments.join(QLatin1Char(' ')),
                   fileName, [&](const QString& temp) { return runFfmpeg(arguments, temp); });
}

// Gives `spec`'s clip the form a recorder's stream has, with headers written before the end is
// known. Matroska takes the streams as they are; WebM does not allow H.264 or AAC, so picture and
// sound are encoded anew.
QString liveRecording(LiveRecording which, const ClipSpec& spec) {
    const QString source = clip(spec);
    if (source.isEmpty()) return {};
    QStringList codecs{QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("matroska")};
    if (which != LiveRecording::matroska) {
        codecs = {QStringLiteral("-c:v"), which == LiveRecording::webmVp8 ? QStringLiteral("libvpx") : QStringLiteral("libvpx-vp9"),
                  QStringLiteral("-b:v"), QStringLiteral("1M"), QStringLiteral("-deadline"), QStringLiteral("realtime"),
                  QStringLiteral("-cpu-used"), QStringLiteral("8"), QStringLiteral("-c:a"), QStringLiteral("libopus"),
                  QStringLiteral("-f"), QStringLiteral("webm")};
    }
    // The options that runFfmpeg would add are spelled out, because the output is a pipe and its
    // bytes are needed here, which runFfmpeg does not hand back.
    const QStringList arguments = QStringList{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"),
                                              QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-i"), source,
                                              QStringLiteral("-map"), QStringLiteral("0")} +
                                  codecs + QStringList{QStringLiteral("-live"), QStringLiteral("1"), QStringLiteral("pipe:1")};
    // The VP8 and VP9 recordings share a file name; the codec in the arguments gives them separate
    // cache folders.
    const QString fileName = which == LiveRecording::matroska ? QStringLiteral("live.mkv") : QStringLiteral("live.webm");
    return produce(QStringLiteral("live"), arguments.join(QLatin1Char(' ')) + QLatin1Char('|') + describeSpec(spec), fileName,
                   [&](const QString& temp) {
                       // Written to a pipe, as a recorder streams it: ffmpeg cannot go back to fill in
                       // the segment's size, its cues or its duration.
                       const RunResult result = run(ffmpegPath(), arguments);
                       // The whole recording is held in memory until it is written, so long clips
                       // cost as much memory as their size.
                       if (!result.ok) return result.error;
                       QFile out(temp);
                       if (!out.open(QIODevice::WriteOnly) || out.write(result.out) != result.out.size()) {
                           return QStringLiteral("write failed");
                       }
                       return QString();
                   });
}

// An AVI whose pictures are stored in another order than they are shown. AVI keeps no presentation
// times, so a reader has to work out the order from the stream, which is what these clips put to
// the test.
QString reorderedAvi(ReorderedCodec codec, bool pcm, double seconds) {
    QStringList video;
    QString name;
    switch (codec) {
    case ReorderedCodec::h264:
        name = QStringLiteral("h264");
        // B-frames refer to a later picture, so the encoder must store that picture before them;
        // without -bf there might be nothing to reorder.
        video = {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-bf"), QStringLiteral("3")};
        break;
    case ReorderedCodec::hevc:
        name = QStringLiteral("hevc");
        video = {QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-x265-params"),
                 QStringLiteral("log-level=error:bframes=3"), QStringLiteral("-tag:v"), QStringLiteral("HEVC")};
        break;
    case ReorderedCodec::mpeg4:
        name = QStringLiteral("mpeg4");
        video = {QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-vtag"), QStringLiteral("XVID"),
                 QStringLiteral("-bf"), QStringLiteral("2"), QStringLiteral("-q:v"), QStringLiteral("4")};
        break;
    }
    // Three decimals, so 2 becomes "2.000". The inputs have no length of their own: the -t after
    // them is what ends the file.
    const QString length = QString::number(seconds, 'f', 3);
    QStringList arguments{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("testsrc2=size=320x240:rate=25")};
    if (pcm) {
        arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                  << QStringLiteral("sine=frequency=440:sample_rate=48000");
    }
    arguments << QStringLiteral("-t") << length << video;
    if (pcm) arguments << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le");
    arguments << QStringLiteral("-f") << QStringLiteral("avi");
    const QString file = QStringLiteral("reordered-%1%2.avi").arg(name, pcm ? QStringLiteral("-pcm") : QString());
    return produce(QStringLiteral("reordered"), arguments.join(QLatin1Char(' ')), file,
                   [&](const QString& temp) { return runFfmpeg(arguments, temp); });
}

// Looks at a file in two ways: ffprobe lists the decoded pictures with their times and formats,
// and a decode by ffmpeg shows whether it complains of times running back. EXPECT_TRUE goes on
// after a failure, so a file that cannot be read still gives a result, with few or no frames.
PlayedPictures playedPictures(const QString& file) {
    PlayedPictures played;
    const RunResult frames = run(ffprobePath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                                 QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                                 QStringLiteral("frame=pts,pix_fmt"), QStringLiteral("-of"),
                                                 QStringLiteral("compact=p=0:nk=0"), file});
    EXPECT_TRUE(frames.ok) << frames.error.toStdString();
    std::optional<qint64> before;
    for (const QByteArray& line : frames.out.split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        ++played.frames;
        // A line reads like "pts=512|pix_fmt=yuv420p". Fields are found by key, not by place, so
        // their order does not matter.
        for (const QByteArray& field : line.trimmed().split('|')) {
            const qsizetype equals = field.indexOf('=');
            if (equals < 0) continue;
            const QByteArray key = field.left(equals);
            const QByteArray value = field.mid(equals + 1);
            if (key == "pix_fmt" && !played.pixelFormats.contains(QString::fromLatin1(value))) {
                played.pixelFormats << QString::fromLatin1(value);
            }
            if (key != "pts") continue;
            bool ok = false;
            const qint64 pts = value.toLongLong(&ok);
            // A picture without a usable time (N/A) is counted as a frame but takes no part in the
            // order check.
            if (!ok) continue;
            // An equal time counts as well as an earlier one: 0, 1, 1, 2 gives one. The last time
            // is replaced in either case, so after 0, 3, 1, 2 just the step from 3 to 1 is
            // counted.
            if (before && pts <= *before) ++played.backwards;
            before = pts;
        }
    }
    // Runs at the level "warning", unlike the other calls, since the message looked for below
    // might not be printed at "error".
    const RunResult decoded = run(ffmpegPath(), {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                 QStringLiteral("warning"), QStringLiteral("-i"), file, QStringLiteral("-map"),
                                                 QStringLiteral("0:v:0"), QStringLiteral("-f"), QStringLiteral("null"),
                                                 QStringLiteral("-")});
    EXPECT_TRUE(decoded.ok) << decoded.error.toStdString();
    played.nonMonotonic = decoded.diagnostics.contains("non monotonically increasing dts");
    return played;
}

// Finds pictures that repeat the one before. Each is shrunk to 64x48 grey bytes, 3072 in all, and
// compared with its neighbour; the averaging of the scaler smooths out coding noise. Passthrough
// keeps ffmpeg from dropping or doubling pictures itself, which would spoil the count.
ShownPictures shownPictures(const QString& file) {
    constexpr int width = 64;
    constexpr int height = 48;
    constexpr int size = width * height;
    const RunResult decoded = run(ffmpegPath(), {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                 QStringLiteral("error"), QStringLiteral("-i"), file, QStringLiteral("-map"),
                                                 QStringLiteral("0:v:0"), QStringLiteral("-fps_mode"), QStringLiteral("passthrough"),
                                                 QStringLiteral("-vf"),
                                                 QStringLiteral("scale=%1:%2:flags=area,format=gray").arg(width).arg(height),
                                                 QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-")});
    EXPECT_TRUE(decoded.ok) << decoded.error.toStdString();
    ShownPictures shown;
    // Whole pictures only; the division leaves out a part of one at the end.
    shown.frames = static_cast<int>(decoded.out.size() / size);
    std::vector<double> differences;
    for (int k = 1; k < shown.frames; ++k) {
        // The picture before, in the one run of raw bytes; its successor follows at once.
        const auto* before = reinterpret_cast<const unsigned char*>(decoded.out.constData()) + (k - 1) * size;
        const unsigned char* now = before + size;
        double sum = 0;
        for (int i = 0; i < size; ++i) sum += std::abs(int(now[i]) - int(before[i]));
        differences.push_back(sum / size);
    }
    // No picture or a single one leaves nothing to compare.
    if (differences.empty()) return shown;
    std::vector<double> sorted = differences;
    // The median is needed and not a full sort. A copy is used because the order of `differences`
    // gives the picture numbers.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double typical = sorted[sorted.size() / 2];
    for (std::size_t k = 0; k < differences.size(); ++k) {
        // A repeat changes by less than a fifth of the median. Differences of 5, 6, 0.1 and 5 have
        // the median 5 and the limit 1, so the third is reported as picture 3: difference k lies
        // between pictures k and k+1. In a still clip the median is 0 and nothing is below it.
        if (differences[k] < typical / 5) shown.repeats.push_back(static_cast<int>(k) + 1);
    }
    return shown;
}

// A transport stream whose sound changes its channels or rate halfway. The two parts are encoded
// as raw streams, whose frames each carry their own header, laid end to end, and copied beside a
// picture of twice the part's length. The parts have tones of 440 and 660 Hz, so a test can hear
// on which side of the change it is.
QString soundChangeClip(SoundChange which, double partSeconds) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 2 * partSeconds;
    spec.gop = 25;
    spec.audio = false;
    const QString picture = clip(spec);
    if (picture.isEmpty()) return {};
    const QString stereo = QStringLiteral("pan=stereo|c0=c0|c1=c0");
    const QString surround = QStringLiteral("pan=5.1|FC=c0");
    const QString mono = QStringLiteral("pan=mono|c0=c0");
    // One half of the sound: the pan filter that sets its channels, and its sample rate.
    struct Part {
        QString pan;
        int rate = 48000;
    };
    // AAC from stereo to 5.1 is the starting point; each case changes just what differs.
    QString codec = QStringLiteral("aac");
    QString raw = QStringLiteral("adts");
    Part first{stereo};
    Part second{surround};
    QString fileName;
    switch (which) {
    case SoundChange::aacStereoTo51: fileName = QStringLiteral("aac-stereo-to-5.1.ts"); break;
    case SoundChange::aac51ToStereo:
        fileName = QStringLiteral("aac-5.1-to-stereo.ts");
        first = {surround};
        second = {stereo};
        break;
    case SoundChange::mp2StereoToMono:
        fileName = QStringLiteral("mp2-stereo-to-mono.ts");
        // For MP2, and for AC-3 below, encoder and raw format go by the same name, so both are set
        // at once.
        codec = raw = QStringLiteral("mp2");
        second = {mono};
        break;
    case SoundChange::ac3StereoTo51:
        fileName = QStringLiteral("ac3-stereo-to-5.1.ts");
        codec = raw = QStringLiteral("ac3");
        break;
    case SoundChange::aac48To44:
        fileName = QStringLiteral("aac-48-to-44.1-kHz.ts");
        second = {stereo, 44100};
        break;
    }
    const auto partArguments = [&](const Part& part, int frequency) {
        return QStringList{QStringLiteral("-f"),
                           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=%1:sample_rate=%2:duration=%3")
                               .arg(frequency)
                               .arg(part.rate)
                               .arg(num(partSeconds)),
                           QStringLiteral("-af"),
                           part.pan,
                           QStringLiteral("-c:a"),
                           codec,
                           QStringLiteral("-f"),
                           raw};
    };
    // The steps that join the parts are not in this text; a change to them needs a new
    // kRecipeVersion.
    const QString description = QStringLiteral("sound change ") + fileName + QLatin1Char('|') + describeSpec(spec) +
                                partArguments(first, 440).join(QLatin1Char(' ')) +
                                partArguments(second, 660).join(QLatin1Char(' '));
    return produce(QStringLiteral("soundChange"), description, fileName, [&](const QString& temp) {
        const QString a = temp + QStringLiteral(".a");
        const QString b = temp + QStringLiteral(".b");
        // Read back by its content, which the extension names.
        const QString both = temp + QStringLiteral(".ab.") + (raw == QLatin1String("adts") ? QStringLiteral("aac") : raw);
        // Called once near the end. For that reason the steps below keep their error in a variable
        // and do not return early, so that no part file is left in the cache folder.
        const auto cleanUp = [&] {
            QFile::remove(a);
            QFile::remove(b);
            QFile::remove(both);
        };
        QString error = runFfmpeg(partArguments(first, 440), a);
        if (error.isEmpty()) error = runFfmpeg(partArguments(second, 660), b);
        if (error.isEmpty()) {
            // The three files close at the end of this block, which writes out what is still
            // buffered before ffmpeg reads the joined file.
            QFile out(both);
            QFile inA(a);
            QFile inB(b);
            if (!out.open(QIODevice::WriteOnly) || !inA.open(QIODevice::ReadOnly) || !inB.open(QIODevice::ReadOnly) ||
                out.write(inA.readAll()) < 0 || out.write(inB.readAll()) < 0) {
                error = QStringLiteral("cannot lay the sound parts end to end");
            }
        }
        QStringList timing;
        // Holds for the change from 48 to 44.1 kHz alone; the other cases need no new time stamps.
        if (error.isEmpty() && second.rate != first.rate) {
            // The raw stream's reader times every frame by the first part's rate: the second
            // part's frames are given their own duration, as a recorder's clock stamps them.
            const RunResult counted =
                run(ffprobePath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_packets"),
                                    QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_packets"),
                                    QStringLiteral("-of"), QStringLiteral("csv=p=0"), a});
            // Text that is no number gives 0 and is caught below, so the formula is not built on a
            // wrong count.
            const int frames = QString::fromUtf8(counted.out).trimmed().toInt();
            if (!counted.ok || frames <= 0) {
                error = QStringLiteral("cannot count the first part's frames: ") + counted.error;
            } else {
                // Frames before the change keep their time; each later one lasts 48000/44100,
                // about 1.088, times as long. With 95 frames in the first part, frame 96 (counted
                // from 0) is put at 95 + 1.088 frame lengths. The backslashes keep the commas from
                // being read as separators between bitstream filters.
                timing = {QStringLiteral("-bsf:a"),
                          QStringLiteral("setts=ts=if(lt(N\\,%1)\\,TS\\,%1*DURATION+(N-%1)*DURATION*%2/%3)")
                              .arg(frames)
                              .arg(first.rate)
                              .arg(second.rate)};
            }
        }
        if (error.isEmpty()) {
            error = runFfmpeg(QStringList{QStringLiteral("-i"), picture, QStringLiteral("-i"), both, QStringLiteral("-map"),
                                          QStringLiteral("0:v"), QStringLiteral("-map"), QStringLiteral("1:a"),
                                          QStringLiteral("-c"), QStringLiteral("copy")} +
                                  timing + QStringList{QStringLiteral("-f"), QStringLiteral("mpegts")},
                              temp);
        }
        cleanUp();
        return error;
    });
}

// Decodes the picture to nowhere and reads the length from ffmpeg's progress output, so it
// measures what can be decoded and not what the header claims. Returns nothing when ffmpeg fails
// or tells no time.
std::optional<double> decodedVideoSeconds(const QString& file) {
    const RunResult result =
        run(ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-i"),
                           file, QStringLiteral("-map"), QStringLiteral("0:v:0"), QStringLiteral("-f"),
                           QStringLiteral("null"), QStringLiteral("-progress"), QStringLiteral("pipe:1"),
                           QStringLiteral("-")});
    if (!result.ok) return std::nullopt;
    std::optional<double> seconds;
    // Progress comes in blocks, each with the time so far; the last readable value wins. The key
    // with its equals sign is 12 characters long, and 2000000 becomes 2 s. A value of N/A is
    // passed over.
    for (const QByteArray& line : result.out.split('\n')) {
        if (!line.startsWith("out_time_us=")) continue;
        bool ok = false;
        const qlonglong micro = line.mid(12).trimmed().toLongLong(&ok);
        if (ok) seconds = double(micro) / 1e6;
    }
    return seconds;
}

// The colour the band has at `seconds`, before the encoder alters it. For 1.5 s: red is
// floor(255*1.5005/12+0.5)=32, green is floor(255*0.5005+0.5)=128, and blue is
// floor(255*0.001+0.5)=0. From 12 s on red stays at 255, so times beyond that which lie whole
// seconds apart look alike.
QColor frameTimeColor(double seconds) {
    const double t = seconds;
    const double red = std::floor(255.0 * std::min(t + 0.0005, 12.0) / 12.0 + 0.5);
    const double green = std::floor(255.0 * (t + 0.0005 - std::floor(t + 0.0005)) + 0.5);
    const double blue = std::floor(255.0 * (2 * t + 0.001 - std::floor(2 * t + 0.001)) + 0.5);
    auto channel = [](double v) { return int(std::clamp(v, 0.0, 255.0)); };
    return QColor(channel(red), channel(green), channel(blue));
}

// The square of the distance is enough for comparing and saves the root. At most 3*255*255 =
// 195075, far inside an int.
int colorDistance2(const QColor& a, const QColor& b) {
    const int dr = a.red() - b.red();
    const int dg = a.green() - b.green();
    const int db = a.blue() - b.blue();
    return dr * dr + dg * dg + db * db;
}

// Tells which of the given frames a measured colour belongs to. It picks the closest and does not
// ask how close that is, so a colour from elsewhere gets a time too. Of equal distances the first
// in the list wins; an empty list gives -1.
double nearestFrameTime(const QColor& color, const QList<double>& frameTimes) {
    double best = frameTimes.isEmpty() ? -1 : frameTimes.first();
    int bestDistance = INT_MAX;
    for (double t : frameTimes) {
        const int d = colorDistance2(color, frameTimeColor(t));
        if (d < bestDistance) {
            bestDistance = d;
            best = t;
        }
    }
    return best;
}

// The folder is a fresh temporary one, not part of the cache. A test puts it on PATH; further
// tools can be added with addFakeTool.
QString makeFakeToolFolder(const QString& name, const QString& body) {
    const QString folder = makeTempFolder(QStringLiteral("fake-tools"));
    addFakeTool(folder, name, body);
    return folder;
}

// Writes `body` as a bash script, replacing a tool of the same name. The path of the real ffmpeg
// was found at start, so a fake of that name does not affect the fixtures made here.
void addFakeTool(const QString& folder, const QString& name, const QString& body) {
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ADD_FAILURE() << "cannot write fake tool " << path.toStdString();
        return;
    }
    file.write("#!/bin/bash\n");
    file.write(body.toUtf8());
    file.write("\n");
    // Closed before it can be run: Linux refuses to execute a file that is still open for writing.
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                        QFileDevice::ExeOther);
}

// Gives back what ffprobe printed, also when it failed, and raises no test failure itself. For a
// file it cannot read, the caller gets JSON without streams or no text at all.
QByteArray ffprobeJson(const QString& file) {
    const RunResult result = run(ffprobePath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-of"),
                                                 QStringLiteral("json"), QStringLiteral("-show_streams"),
                                                 QStringLiteral("-show_format"), file});
    return result.out;
}

// Three upright bars of 96x144, grey, yellow and cyan, make a picture of 288x144 lasting one
// second. The same code values are used for each kind; what differs is the codec, the bit depth
// and the colour the file states, so the same numbers stand for different light.
QString barsClip(ColourKind kind, int frameRate) {
    const QString name = kind == ColourKind::pq ? QStringLiteral("pq") : kind == ColourKind::hlg ? QStringLiteral("hlg") : QStringLiteral("sdr");
    const QString rate = QString::number(frameRate);
    // arg() replaces all places marked %1 at once, so the three bars get the same rate, which
    // hstack needs to keep them in step.
    const QString bars = QStringLiteral("color=c=0xB4B4B4:s=96x144:r=%1:d=1[a];color=c=0xB4B410:s=96x144:r=%1:d=1[b];"
                                        "color=c=0x10B4B4:s=96x144:r=%1:d=1[c];[a][b][c]hstack=3[v]")
                             .arg(rate);
    QStringList video;
    if (kind == ColourKind::sdr) {
        video = {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                 QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")};
    } else {
        QString params = QStringLiteral("log-level=error");
        // The mastering data goes with PQ; an HLG clip states its transfer and primaries without
        // it.
        if (kind == ColourKind::pq) {
            params += QStringLiteral(":hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
                                     "L(10000000,50):max-cll=1000,400");
        }
        video = {QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                 QStringLiteral("-x265-params"), params, QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p10le"),
                 QStringLiteral("-color_primaries"), QStringLiteral("bt2020"), QStringLiteral("-color_trc"),
                 kind == ColourKind::pq ? QStringLiteral("smpte2084") : QStringLiteral("arib-std-b67"),
                 QStringLiteral("-colorspace"), QStringLiteral("bt2020nc"), QStringLiteral("-color_range"), QStringLiteral("tv"),
                 QStringLiteral("-tag:v"), QStringLiteral("hvc1")};
    }
    // The bars are made inside the filter graph and do not count as an input, so the tone is input
    // 0.
    const QStringList arguments = QStringList{QStringLiteral("-filter_complex"), bars, QStringLiteral("-f"), QStringLiteral("lavfi"),
                                              QStringLiteral("-i"), QStringLiteral("sine=frequency=440:sample_rate=48000:duration=1"),
                                              QStringLiteral("-map"), QStringLiteral("[v]"), QStringLiteral("-map"), QStringLiteral("0:a"),
                                              QStringLiteral("-ac"), QStringLiteral("2")} +
                                  video +
                                  QStringList{QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-shortest"),
                                              QStringLiteral("-f"), QStringLiteral("mp4")};
    return produce(QStringLiteral("bars-") + name, arguments.join(u' '), QStringLiteral("bars-%1-%2.mp4").arg(name, rate),
                   [&](const QString& temp) { return runFfmpeg(arguments, temp); });
}

// Each call writes to a new temporary folder, so the file belongs to the calling test and may be
// changed. An alpha in `colour` is kept, as the image has an alpha channel.
QString solidLogo(QSize size, const QColor& colour) {
    const QString path = makeTempFolder(QStringLiteral("logo")) + QStringLiteral("/logo.png");
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    EXPECT_TRUE(image.save(path, "PNG")) << path.toStdString();
    return path;
}

// Writes into the caller's folder and not into the cache, replacing a file of that name. The path
// comes back even when the copy failed; the failed expectation is what tells the test.
QString transportStreamCopy(const QString& source, const QString& folder, const QString& name) {
    const QString target = QDir(folder).filePath(name);
    const auto made = ChildProcess::run(ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                                       QStringLiteral("-i"), source, QStringLiteral("-c"),
                                                       QStringLiteral("copy"), QStringLiteral("-f"),
                                                       QStringLiteral("mpegts"), target});
    EXPECT_TRUE(made.status.success()) << made.standardError.toStdString();
    return target;
}

// Spoils the later half of a copy's media data, so that the file opens and begins well but cannot
// be decoded cleanly to its end. The source is left as it was.
QString damagedCopy(const QString& source, const QString& folder, const QString& name) {
    const QString target = copyInto(folder, name, source);
    QFile file(target);
    if (!file.open(QIODevice::ReadWrite)) {
        ADD_FAILURE() << "cannot open " << target.toStdString();
        return target;
    }
    QByteArray bytes = file.readAll();
    // The first place with these four letters is taken as the start of the media box; the four
    // bytes after the position are the letters themselves.
    const qsizetype media = bytes.indexOf("mdat");
    if (media < 0) {
        ADD_FAILURE() << target.toStdString() << " holds no media data";
        return target;
    }
    // The same noise every time (a linear congruential sequence).
    std::uint32_t state = 12345;
    // Starts halfway through what follows "mdat" and runs to the end of the file: with the box
    // name at 40 in a file of 1044 bytes, at 44 + 500 = 544. An index stored behind the media data
    // is overwritten too, so a source with its index in front keeps it.
    for (qsizetype i = media + 4 + (bytes.size() - media - 4) / 2; i < bytes.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a sequence repeat after a few steps.
        bytes[i] = static_cast<char>(state >> 24);
    }
    // The size has not changed, so writing from the start replaces the content exactly.
    file.seek(0);
    EXPECT_EQ(file.write(bytes), bytes.size());
    return target;
}

// Damages a chosen span of time, by stream or as a whole. The packets' places come from ffprobe,
// so the container's index and headers outside the span stay whole and the length stays as stated;
// just the coded data is noise.
QString damagedClip(Damaged which, double seconds, double from, double to) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = seconds;
    spec.gop = 25;
    spec.fastStart = true;
    const QString whole = clip(spec);
    if (whole.isEmpty()) return {};
    const QString kind = which == Damaged::stretch ? QStringLiteral("stretch")
                         : which == Damaged::sound ? QStringLiteral("sound")
                                                   : QStringLiteral("picture");
    return produce(QStringLiteral("damaged"),
                   QStringLiteral("%1 damaged %2..%3 of ").arg(kind, num(from), num(to)) + describeSpec(spec),
                   QStringLiteral("damaged-%1.mp4").arg(kind), [&](const QString& temp) -> QString {
                       // Every packet: its stream (0 picture, 1 sound), time, place and size.
                       const RunResult packets =
                           run(ffprobePath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                               QStringLiteral("packet=stream_index,pts_time,pos,size"), QStringLiteral("-of"),
                                               QStringLiteral("csv=p=0"), whole});
                       if (!packets.ok) return packets.error;
                       QFile in(whole);
                       if (!in.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read ") + whole;
                       QByteArray bytes = in.readAll();
                       // The state starts anew for each file, so a remade fixture has the same
                       // bytes; within a file it runs on from packet to packet.
                       std::uint32_t state = 20240571;  // a linear congruential sequence
                       const auto overwrite = [&](qint64 begin, qint64 end) {
                           // The second bound keeps a packet that the listing places beyond the
                           // end of the file from writing outside the buffer.
                           for (qint64 i = begin; i < end && i < bytes.size(); ++i) {
                               state = state * 1664525u + 1013904223u;
                               bytes[i] = static_cast<char>(state >> 24);
                           }
                       };
                       qint64 stretchBegin = -1;
                       qint64 stretchEnd = -1;
                       for (const QByteArray& line : packets.out.split('\n')) {
                           // csv order: stream_index, pts_time, size, pos (as ffprobe lists the fields)
                           const QList<QByteArray> fields = line.trimmed().split(',');
                           if (fields.size() < 4) continue;
                           const int stream = fields[0].toInt();
                           const double time = fields[1].toDouble();
                           const qint64 size = fields[2].toLongLong();
                           const qint64 pos = fields[3].toLongLong();
                           // The span includes `from` and excludes `to`: 1 to 2 hits a packet at 1
                           // s and spares the one at 2 s. Packets without a known place or size
                           // are passed over, since they cannot be found in the bytes.
                           if (time < from || time >= to || pos <= 0 || size <= 0) continue;
                           if (which == Damaged::stretch) {
                               // For a stretch the packets are just measured here, to find the
                               // lowest start and the highest end. All bytes between are
                               // overwritten after the loop, including packets of either stream
                               // that lie there with a time outside the span.
                               stretchBegin = stretchBegin < 0 ? pos : std::min(stretchBegin, pos);
                               stretchEnd = std::max(stretchEnd, pos + size);
                           } else if (stream == (which == Damaged::sound ? 1 : 0)) {
                               // Here each packet of the chosen stream is overwritten by itself,
                               // and the other stream's packets between them are left alone.
                               overwrite(pos, pos + size);
                           }
                       }
                       if (which == Damaged::stretch) {
                           if (stretchBegin < 0) return QStringLiteral("no packets in the damaged span");
                           overwrite(stretchBegin, stretchEnd);
                       }
                       QFile out(temp);
                       if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
                           return QStringLiteral("cannot write ") + temp;
                       }
                       return QString();
                   });
}

// In reading order: the first three are the top row and the last three the bottom row. patchClip
// lays them out so and imagePatches reads them back so, which is why a list from one can be
// compared place by place with the other.
const QList<QColor>& patchColours() {
    static const QList<QColor> colours{QColor(40, 190, 60),  QColor(200, 40, 40),   QColor(40, 60, 200),
                                       QColor(220, 200, 40), QColor(180, 180, 180), QColor(40, 180, 200)};
    return colours;
}

// Same places as patchColours, with channels close to 0 or 255, where a wrong matrix or range
// shows most and clipping can set in.
const QList<QColor>& saturatedPatchColours() {
    static const QList<QColor> colours{QColor(250, 10, 10),  QColor(10, 245, 10),  QColor(10, 10, 250),
                                       QColor(245, 10, 245), QColor(10, 245, 245), QColor(245, 245, 10)};
    return colours;
}

namespace {

// Part of the file name in the cache, where it tells people what a clip is; the conversion itself
// is told by the arguments.
QString patchKindName(PatchKind kind) {
    switch (kind) {
        case PatchKind::bt601: return QStringLiteral("bt601");
        case PatchKind::bt601Tagged: return QStringLiteral("bt601tagged");
        case PatchKind::bt709: return QStringLiteral("bt709");
        case PatchKind::bt709Tagged: return QStringLiteral("bt709tagged");
        case PatchKind::fullRange601: return QStringLiteral("full601");
        case PatchKind::mjpegAvi: return QStringLiteral("mjpeg");
        case PatchKind::rgbAnimation: return QStringLiteral("rgb");
        case PatchKind::bt2020Sdr: return QStringLiteral("bt2020sdr");
        case PatchKind::dnxhrMatrixOnly: return QStringLiteral("dnxhr709matrix");
    }
    return {};
}

// Two digits per channel with a leading zero, as ffmpeg reads them: (40, 190, 60) gives 0x28be3c.
// Without the padding a channel under 16 would shift the others.
QString hexColour(const QColor& c) {
    return QStringLiteral("0x%1%2%3")
        .arg(c.red(), 2, 16, QLatin1Char('0'))
        .arg(c.green(), 2, 16, QLatin1Char('0'))
        .arg(c.blue(), 2, 16, QLatin1Char('0'));
}

// Reads one field of the first video stream as text, whether the JSON has it as a number or as a
// string. An empty text means that the field, the stream or the whole JSON is missing.
QString probeField(const QByteArray& json, const char* key) {
    const QJsonArray streams = QJsonDocument::fromJson(json).object().value(QStringLiteral("streams")).toArray();
    for (const auto& stream : streams) {
        const QJsonObject object = stream.toObject();
        if (object.value(QStringLiteral("codec_type")).toString() != QLatin1String("video")) continue;
        const QJsonValue value = object.value(QLatin1String(key));
        return value.isDouble() ? QString::number(value.toInt()) : value.toString();
    }
    return {};
}

}  // namespace

// Six flat patches whose RGB values are known, stored in the way `kind` names: with a given
// matrix, range, pixel format and codec, and with or without tags that say so. The tags decide how
// a reader turns the stored values back, so a wrong guess shows as a colour shift that patchError
// can measure.
QString patchClip(const PatchClipSpec& spec) {
    const int w = spec.size.width(), h = spec.size.height();
    const QString rate = QString::number(spec.frameRate);
    const QString length = num(spec.seconds);
    QString graph;
    const QList<QColor>& colours = spec.saturated ? saturatedPatchColours() : patchColours();
    for (int i = 0; i < colours.size(); ++i) {
        // The last column and the bottom row take what the division leaves: a width of 160 gives
        // 53, 53 and 54. The parts thus add up to the exact size.
        const int cw = (i % 3 == 2) ? w - 2 * (w / 3) : w / 3;
        const int ch = (i / 3 == 1) ? h - h / 2 : h / 2;
        graph += QStringLiteral("color=c=%1:s=%2x%3:r=%4:d=%5,format=gbrp[p%6];")
                     .arg(hexColour(colours[i]))
                     .arg(cw)
                     .arg(ch)
                     .arg(rate, length)
                     .arg(i);
    }
    // Ends in a comma, so that the filters each kind adds carry on the same chain.
    graph += QStringLiteral("[p0][p1][p2]hstack=3[top];[p3][p4][p5]hstack=3[bottom];[top][bottom]vstack,");
    QString container = QStringLiteral("mp4");
    QString extension = QStringLiteral("mp4");
    // A very low quantiser keeps the coding error small, so that a measured difference comes from
    // the colour handling.
    QStringList video{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                      QStringLiteral("ultrafast"), QStringLiteral("-qp"), QStringLiteral("4")};
    QStringList audio{QStringLiteral("-c:a"), QStringLiteral("aac")};
    // From sRGB-like R'G'B' to the stored matrix and range (no change of primaries but BT.2020's).
    const QString sdr = QStringLiteral("zscale=pin=bt709:tin=bt709:p=bt709:t=bt709:");
    // zscale marks the pictures with its colour, which the encoder would state: a picture the
    // kind leaves untagged (or states the matrix of only) is marked so again.
    const QString untagged = QStringLiteral(",setparams=color_primaries=unknown:color_trc=unknown:colorspace=");
    switch (spec.kind) {
        case PatchKind::bt601:
        case PatchKind::bt601Tagged:
            graph += sdr + QStringLiteral("m=170m:r=limited,format=yuv420p");
            // The untagged and the tagged kind hold the same pixels and differ just in what the
            // file says of them. The first is the case where a reader must guess the matrix.
            if (spec.kind == PatchKind::bt601) graph += untagged + QStringLiteral("unknown");
            if (spec.kind == PatchKind::bt601Tagged) {
                video << QStringLiteral("-colorspace") << QStringLiteral("smpte170m") << QStringLiteral("-color_primaries")
                      << QStringLiteral("smpte170m") << QStringLiteral("-color_trc") << QStringLiteral("smpte170m");
            }
            break;
        case PatchKind::bt709:
        case PatchKind::bt709Tagged:
            graph += sdr + QStringLiteral("m=709:r=limited,format=yuv420p");
            if (spec.kind == PatchKind::bt709) graph += untagged + QStringLiteral("unknown");
            if (spec.kind == PatchKind::bt709Tagged) {
                video << QStringLiteral("-colorspace") << QStringLiteral("bt709") << QStringLiteral("-color_primaries")
                      << QStringLiteral("bt709") << QStringLiteral("-color_trc") << QStringLiteral("bt709");
            }
            break;
        case PatchKind::fullRange601:
            // Full range with the 601 matrix: matrix and range are stated, while primaries and
            // transfer are set back to unknown.
            graph += sdr + QStringLiteral("m=470bg:r=full,format=yuvj420p") + untagged + QStringLiteral("bt470bg");
            video << QStringLiteral("-colorspace") << QStringLiteral("bt470bg") << QStringLiteral("-color_range")
                  << QStringLiteral("pc");
            break;
        case PatchKind::mjpegAvi:
            // Motion JPEG works with full range 601 values, so the pictures are converted to that
            // before the encoder gets them.
            graph += sdr + QStringLiteral("m=470bg:r=full,format=yuvj422p");
            video = {QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-q:v"), QStringLiteral("2")};
            audio = {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")};
            container = extension = QStringLiteral("avi");
            break;
        case PatchKind::rgbAnimation:
            // Stays RGB all the way: no matrix or range comes into it, so the codes in the file
            // are the patch colours themselves.
            graph += QStringLiteral("format=rgb24");
            video = {QStringLiteral("-c:v"), QStringLiteral("qtrle")};
            audio = {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")};
            container = extension = QStringLiteral("mov");
            break;
        case PatchKind::bt2020Sdr:
            // The one kind with a change of primaries. The stored numbers are no longer those of
            // the patch list, and a reader has to convert back from BT.2020 to get them.
            graph += QStringLiteral("zscale=pin=bt709:tin=bt709:p=bt2020:t=bt2020-10:m=2020_ncl:r=limited,format=yuv420p");
            video << QStringLiteral("-colorspace") << QStringLiteral("bt2020nc") << QStringLiteral("-color_primaries")
                  << QStringLiteral("bt2020") << QStringLiteral("-color_trc") << QStringLiteral("bt2020-10");
            break;
        case PatchKind::dnxhrMatrixOnly:
            // States the matrix and leaves primaries and transfer unknown, so a reader that
            // demands all three before it believes one goes wrong here.
            graph += sdr + QStringLiteral("m=709:r=limited,format=yuv422p") + untagged + QStringLiteral("bt709");
            video = {QStringLiteral("-c:v"), QStringLiteral("dnxhd"), QStringLiteral("-profile:v"),
                     QStringLiteral("dnxhr_lb"), QStringLiteral("-colorspace"), QStringLiteral("bt709")};
            container = extension = QStringLiteral("mov");
            break;
    }
    graph += QStringLiteral("[v]");
    const QStringList arguments =
        QStringList{QStringLiteral("-filter_complex"), graph, QStringLiteral("-f"), QStringLiteral("lavfi"),
                    QStringLiteral("-i"),
                    QStringLiteral("sine=frequency=440:sample_rate=48000:duration=") + length, QStringLiteral("-map"),
                    QStringLiteral("[v]"), QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-ac"),
                    QStringLiteral("2")} +
        video + audio + QStringList{QStringLiteral("-shortest"), QStringLiteral("-f"), container};
    // The name holds kind, set of colours, size, rate and length for people to read; it is the
    // arguments in the description that make the key exact.
    const QString name = QStringLiteral("patches-%1-%2x%3-%4fps-%5s.%6")
                             .arg(patchKindName(spec.kind) + (spec.saturated ? QStringLiteral("-saturated") : QString()))
                             .arg(w)
                             .arg(h)
                             .arg(rate, length, extension);
    return produce(QStringLiteral("patches"), arguments.join(u' '), name,
                   [&](const QString& temp) { return runFfmpeg(arguments, temp); });
}

// The part of a frame that a clip fills when it is fitted in and centred, in fractions of the
// frame. A 4:3 clip in a 16:9 frame has the width 1.333/1.778 = 0.75 and starts at 0.125; the
// other way round the same numbers hold for the height. A shape of zero or less gives the whole
// frame.
QRectF fittedArea(double clipAspect, double frameAspect) {
    if (clipAspect <= 0 || frameAspect <= 0) return QRectF(0, 0, 1, 1);
    if (clipAspect < frameAspect) {
        const double width = clipAspect / frameAspect;
        return QRectF((1 - width) / 2, 0, width, 1);
    }
    const double height = frameAspect / clipAspect;
    return QRectF(0, (1 - height) / 2, 1, height);
}

// Reads the patches of a video frame as a careful viewer would: it follows the file's tags where
// there are any, falls back on common habits where there are none, and converts to full range
// BT.709 RGB. The result can be compared with patchColours. The conversion is stated in full, so
// ffmpeg's own default guesses do not come into it.
QList<QColor> shownPatches(const QString& path, double seconds, const QRectF& clipArea) {
    const QByteArray json = ffprobeJson(path);
    const QString format = probeField(json, "pix_fmt");
    const int height = probeField(json, "height").toInt();
    const int width = probeField(json, "width").toInt();
    QString matrix = probeField(json, "color_space");
    QString range = probeField(json, "color_range");
    QString primaries = probeField(json, "color_primaries");
    // Palette formats count as RGB as well: their entries are RGB, and no matrix applies to them.
    const bool rgb = format.startsWith(QLatin1String("rgb")) || format.startsWith(QLatin1String("bgr")) ||
                     format.startsWith(QLatin1String("gbr")) || format.startsWith(QLatin1String("argb")) ||
                     format.startsWith(QLatin1String("pal"));
    // Without a stated matrix the height decides, as players commonly do: 720 rows or more are
    // read as BT.709 and smaller pictures as 601.
    if (matrix.isEmpty() || matrix == QLatin1String("unknown") || matrix == QLatin1String("reserved")) {
        matrix = height >= 720 ? QStringLiteral("bt709") : QStringLiteral("smpte170m");
    }
    if (range.isEmpty() || range == QLatin1String("unknown")) {
        // The yuvj formats mean full range by their name, and RGB is full range by nature; other
        // untagged pictures are taken as limited.
        range = format.startsWith(QLatin1String("yuvj")) || rgb ? QStringLiteral("pc") : QStringLiteral("tv");
    }
    const bool wide = primaries == QLatin1String("bt2020");
    QString filter = QStringLiteral("zscale=");
    // An RGB picture has no matrix or input range to undo, so both options are left out.
    if (!rgb) {
        filter += QStringLiteral("min=") + matrix + QStringLiteral(":rin=") +
                  (range == QLatin1String("pc") ? QStringLiteral("full") : QStringLiteral("limited")) + QLatin1Char(':');
    }
    filter += QStringLiteral("pin=") + (wide ? QStringLiteral("bt2020") : QStringLiteral("bt709")) +
              QStringLiteral(":tin=bt709:p=bt709:t=bt709:r=full,format=gbrp,format=rgb24");
    // The seek stands before the input, so `seconds` counts from the start of the source, and a
    // single frame is decoded from there.
    const RunResult grabbed = run(ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"),
                                                 num(seconds), QStringLiteral("-i"), path, QStringLiteral("-vf"), filter,
                                                 QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"),
                                                 QStringLiteral("rawvideo"), QStringLiteral("-")});
    const QByteArray& bytes = grabbed.out;
    // Three bytes per pixel are needed for the full picture. The check also keeps the image below
    // from reaching past the buffer.
    if (!grabbed.ok || width <= 0 || height <= 0 || bytes.size() < qsizetype(width) * height * 3) {
        ADD_FAILURE() << "no frame at " << seconds << " s of " << path.toStdString() << ": " << grabbed.error.toStdString();
        return {};
    }
    // The image does not copy the bytes, so `grabbed` must live as long as it is used. The row
    // length is given because raw rows follow without padding, while QImage would otherwise expect
    // each to start on a multiple of four bytes.
    const QImage picture(reinterpret_cast<const uchar*>(bytes.constData()), width, height, width * 3, QImage::Format_RGB888);
    return imagePatches(picture, clipArea);
}

// Averages a small square in the middle of each patch, away from the edges, where chroma sampling
// and scaling mix neighbours. `clipArea` is in fractions of the picture, as fittedArea gives it.
QList<QColor> imagePatches(const QImage& picture, const QRectF& clipArea) {
    QList<QColor> shown;
    const int width = picture.width(), height = picture.height();
    if (width <= 0 || height <= 0) return shown;
    for (int i = 0; i < 6; ++i) {
        // The middle of column i%3 and row i/3: patch 4 in a full area lies at 1.5/3 = 0.5 across
        // and 1.5/2 = 0.75 down.
        const double cx = clipArea.x() + clipArea.width() * ((i % 3) + 0.5) / 3;
        const double cy = clipArea.y() + clipArea.height() * ((i / 3) + 0.5) / 2;
        const int px = int(cx * width), py = int(cy * height);
        // A fortieth of the shorter side each way, at least one pixel: 320x240 gives 6, thus a
        // square of 12x12.
        const int half = std::max(1, std::min(width, height) / 40);
        long sum[3] = {0, 0, 0};
        int count = 0;
        // Clamped to the picture, so a patch at the border is averaged over the pixels that exist.
        for (int y = std::max(0, py - half); y < std::min(height, py + half); ++y) {
            for (int x = std::max(0, px - half); x < std::min(width, px + half); ++x) {
                const QRgb rgb = picture.pixel(x, y);
                sum[0] += qRed(rgb);
                sum[1] += qGreen(rgb);
                sum[2] += qBlue(rgb);
                ++count;
            }
        }
        // Happens when `clipArea` puts a patch wholly outside. It would divide by zero below, so
        // the test fails here with the number of the patch.
        if (count == 0) {
            ADD_FAILURE() << "patch " << i << " lies outside the picture";
            return {};
        }
        shown << QColor(int(sum[0] / count), int(sum[1] / count), int(sum[2] / count));
    }
    return shown;
}

// The largest difference in one channel of one patch, so a single wrong colour is not hidden by an
// average over good ones. Lists of different lengths give 255, the largest error there can be,
// which covers the empty list that a failed reading returns.
int patchError(const QList<QColor>& shown, const QList<QColor>& truth) {
    if (shown.size() != truth.size()) return 255;
    int worst = 0;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QColor& a = shown[i];
        const QColor& b = truth[i];
        worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    }
    return worst;
}

}  // namespace kivo::test
