#pragma once

// The steps of the Intro/Outro engine, shared by its source files and reachable by its tests.

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Models/IntroOutroSourceInfo.h"
#include "Platform/Render/RenderContext.h"
#include "Platform/Tools/ProbeSummary.h"
#include "Platform/Tools/ToolPaths.h"

#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kivo::IntroOutroOverlayEngine::detail {

// --- Tools and probe ---------------------------------------------------------------------------

// ffmpeg and ffprobe, each the first executable of its name in the standard tool folders (looked
// up independently). Throws 1000 when either is missing.
ToolPaths toolPaths();
// ffprobe's streams and format of the file. Throws ChildProcessError when ffprobe cannot be
// started, 1006 saying that the file cannot be read (ffprobe's complaint) on a non-zero exit,
// ProbeDecodingError for bad JSON.
ProbeResult probe(const QString& input, const QString& ffprobePath);
// "30000/1001" -> 29.97..., "25" -> 25; none for "0/0", "abc" and no text.
std::optional<double> parseFrameRate(const std::optional<QString>& text);
// The facts of the first video and first audio stream; never fails (missing facts take
// defaults: 0.001 s, 0 x 0, fps 0, 1 byte, no codecs).
IntroOutroSourceInfo makeSourceInfo(const ProbeResult& result, const QString& input);

// --- Route choice and ffmpeg command lines -----------------------------------------------------

struct SegmentEligibility {
    bool eligible = false;
    QString reason;
};
SegmentEligibility segmentEligibility(const IntroOutroSourceInfo& source, bool quickMode);

// The encoder the command lines ask for and the stream tag: ("h264_videotoolbox", "avc1") for
// H.264 sources, ("hevc_videotoolbox", "hvc1") otherwise. The host mapping turns the encoder
// into one that runs here when the command is run.
struct VideoCodecConfig {
    QString encoder;
    QString tag;
};
VideoCodecConfig videoCodecConfig(const IntroOutroSourceInfo& source);

// The length of the logo stretch at each end: min(max(D / 2, 1), max(d, 1)) seconds.
double edgeLength(double sourceDuration, double settingsDuration);
// The source length above which the segment pipeline may run: max(max(d, 1) * 2 + 2, 12).
double segmentThreshold(double settingsDuration);

// `conversion`: a chain ("...," ending in a comma) the source's picture goes through before the
// logo goes on it (the whole-file encode's colour conversion), none for the segment pieces.
QString overlayFilter(const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings,
                      const std::optional<QString>& enable, const QString& conversion = {});
QStringList buildEncodedSegmentArguments(const QString& input, const QString& outputURL, const QString& logoURL,
                                         const IntroOutroSourceInfo& source, double start, double duration,
                                         const IntroOutroOverlaySettings& settings, const VideoCodecConfig& videoCodec);
// Every stream of the source is copied, but beside a cover track (or another video track) only
// `picture` and the sound.
QStringList buildMiddleCopyArguments(const QString& input, const QString& outputURL, double start, double duration,
                                     const VideoCodecConfig& videoCodec, const PictureStream& picture = {});
// With several sound tracks every stream of the pieces is mapped (ffmpeg alone would pick one
// sound track), and the track the source marks default (`defaultSoundTrack`, counted among the
// sound tracks; -1: none marked) is the only one marked so: the pieces' concatenation carries no
// marks of its own, and ffmpeg would mark the first.
QStringList buildConcatArguments(const QString& listURL, const QString& outputURL, const VideoCodecConfig& videoCodec,
                                 int soundTracks = 1, int defaultSoundTrack = -1);
QStringList buildFullEncodeArguments(const QString& input, const QString& outputURL, const QString& logoURL,
                                     const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings);
// The source picture's colour (a picture of unknown height taken as read at the written one), and
// the colour the whole-file encode writes: the source's, stated, or converted to what its written
// frame's height (the displayed frame's, an odd side one short) is read as; HDR kept.
VideoColour pictureColour(const IntroOutroSourceInfo& source);
OutputColour fullEncodeColour(const IntroOutroSourceInfo& source);

// --- ffmpeg runs --------------------------------------------------------------------------------

struct RunResult {
    QString outputURL;
    bool hadTimestampWarning = false;
};
// Runs one ffmpeg command line. Progress is the plain fraction 0...1 of `totalDuration`; every
// standard-error line goes to logUpdate. Throws 1007 on a non-zero exit status.
using FFmpegRun = std::function<RunResult(const QString& ffmpegPath, const QStringList& arguments,
                                          double totalDuration, const LogUpdate& logUpdate,
                                          const Progress& progress)>;
// The colour an encode writes: a whole file in `output`'s colour, or a segment piece joined to a
// piece copied from the source (`pieceOf`) in exactly the source's colour.
struct EncodedColour {
    OutputColour output;
    std::optional<VideoColour> pieceOf;
};
// The engine's runs go through here: the command line is mapped to this machine's encoders,
// then run, its encoder writing `colour` (an HDR source as that HDR: 10-bit HEVC with its tags
// and metadata through the software encoder).
RunResult runFFmpeg(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                    const LogUpdate& logUpdate, const Progress& progress, const EncodedColour& colour = {});
// Tests: replaces the runner (an empty function restores the real one).
void setFFmpegRunForTesting(FFmpegRun run);

// --- Segment pipeline ---------------------------------------------------------------------------

// Encodes the intro and the outro with the logo, copies the middle and joins the three into
// `tempOutputURL`. The piece folder beside the output is removed on every exit. Throws the
// runner's errors, 1010 for a failed or timestamp-warned join, ConcatListError when the piece
// folder's path cannot be listed.
void processSegmentPipeline(const QString& input, const QString& tempOutputURL, const QString& preparedLogoURL,
                            const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings,
                            const Progress& progress, const StageUpdate& stageUpdate, const LogUpdate& logUpdate,
                            const ToolPaths& tools);
// Size, duration (0.35 s), audio presence and frame rate (0.35) of the joined file against the
// source; throws 1012 to 1015 after logging the mismatch.
void validateSegmentOutput(const IntroOutroSourceInfo& source, const IntroOutroSourceInfo& output,
                           const LogUpdate& logUpdate);

// --- Native route -------------------------------------------------------------------------------

// The logo's opacity over media time: fades in over the first F seconds, out towards the intro
// end A, off between A and the outro start B, fades in after B and stays on to the end.
struct IntroOutroAlpha {
    double introEnd = 0;    // A
    double outroStart = 0;  // B
    double fade = 0.18;     // F
    static IntroOutroAlpha make(double sourceDuration, double settingsDuration);
    double operator()(double seconds) const;
};

// Where the logo is drawn on a frame of `frameSize` stored pixels (as displayed) of shape
// `pixelAspect`, for a logo texture of `textureSize`: sized and placed on the shown frame, then
// drawn narrower (or wider) by the pixels' shape so it is shown with its own shape.
OverlayPlacement nativePlacement(const QSizeF& frameSize, const QSize& textureSize,
                                 const IntroOutroOverlaySettings& settings, PixelShape pixelAspect = {});
// The frame size as the source displays: width and height swapped for a quarter turn (stored
// pixels, their shape not applied).
QSizeF displaySize(const IntroOutroSourceInfo& source);
// The shape of those pixels: the source's, turned with the frame.
PixelShape displayPixelAspect(const IntroOutroSourceInfo& source);
// A width of `shown` pixels on the shown frame in stored pixels of `pixelAspect` (at least 1);
// square pixels: `shown` as it is.
long long storedWidth(long long shown, PixelShape pixelAspect);

void renderNative(const QString& input, const QString& outputURL, const QString& preparedLogoURL,
                  const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings,
                  const Progress& progress);
using NativeRender = std::function<void(const QString& input, const QString& outputURL, const QString& preparedLogoURL,
                                        const IntroOutroSourceInfo& source,
                                        const IntroOutroOverlaySettings& settings, const Progress& progress)>;
// Tests: replaces the native route (an empty function restores the real one).
void setNativeRenderForTesting(NativeRender render);

// --- Output policy ------------------------------------------------------------------------------

// Copy: "<base>_intro[ <suffix>].mp4" beside the input; overwrite and backup: the input itself.
QString plannedOutputURL(const QString& input, IntroOutroOutputMode mode);
// "<input's folder>/.<UUID>-intro-outro.mp4" for that final output.
QString temporaryOutputURL(const QString& finalOutputURL);
// Writes the logo scaled to the frame width's ratio as "logo-<width>.png" in the work folder.
// Throws 1005 for an unreadable image, 1004 when it cannot be encoded.
QString prepareResizedLogo(const QString& logoURL, const IntroOutroSourceInfo& source,
                           const IntroOutroOverlaySettings& settings, const QString& workDirectory);
// Fails (a file-system kivo::Error naming the place) before any work when the output cannot be
// put in place: a folder or a symlink at the output name, a name too long for the folder, a
// folder that cannot be written, or (backup) something other than a writable folder at
// "backup".
void checkOutputPlace(const QString& finalOutputURL, const QString& input, IntroOutroOutputMode mode);
// Moves the finished temporary output into place under the policy. Copy replaces an existing
// output; overwrite replaces the input by one rename; backup keeps the input in "backup/" under
// a name no earlier backup holds, then renames the new file into the input's place. On failure
// the input is where it was.
void finalizeOutput(const QString& tempOutputURL, const QString& finalOutputURL, const QString& input,
                    IntroOutroOutputMode mode);

}  // namespace kivo::IntroOutroOverlayEngine::detail
