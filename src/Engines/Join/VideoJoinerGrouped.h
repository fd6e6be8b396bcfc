#pragma once

// The grouped chunk route of the join engine: neighbouring like clips form groups, each group
// becomes one chunk file (a stream copy for a lone group that needs no change, otherwise one
// re-encode to the canvas size and frame rate with the group's quarter turn), and the chunks are
// stitched into the output. The argument lists and rules are exposed here so they can be checked
// on their own; the join entry calls groupedChunkJoin.

#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Join/VideoJoinerSound.h"
#include "Platform/Tools/ConcatList.h"

#include <QSizeF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo::VideoJoiner {

// ---- Groups ------------------------------------------------------------------------------------

// Profiles in join order to runs of neighbouring like clips. A clip joins the open group when its
// quarter turn equals the group's and its stream signature and source orientation (display
// matrix) equal those of the group's last clip; every clip lands in exactly one group, in order.
std::vector<JoinGroup> buildRotationGroups(const std::vector<JoinAssetProfile>& profiles);

// ---- Progress ----------------------------------------------------------------------------------

// The ceiling of every chunk report: the rest of the bar belongs to the final concat.
inline constexpr double chunkProgressCeiling = 0.96;

// The share of group i of the bar: a report p of the group lands at min(base + span * p, 0.96).
struct ChunkProgressWindow {
    double base = 0.02;
    double span = 0;
    double map(double fraction) const;
};

// One window per group from the groups' durations (seconds; each at least 0.001) and the whole
// join's duration: the first base is 0.02, each span is the group's share of the total, and each
// following base is the previous base plus span, capped at 0.96.
std::vector<ChunkProgressWindow> chunkProgressWindows(const std::vector<double>& groupDurations,
                                                      double totalDuration);

// The bar while several chunks are encoded at once: each group's latest report p_i (0 ... 1)
// counts with the group's span, so the join stands at 0.02 + sum(span_i * p_i), capped at 0.96;
// a made chunk counts 1. Only values above the last one are passed on, except when a group
// starts over (its software retry's first report, 0.02): then the bar moves back by what that
// group had done. Thread-safe; the callback is called under the object's lock.
class ChunkProgress {
public:
    ChunkProgress(const std::vector<ChunkProgressWindow>& windows, ProgressCallback progress);
    void report(std::size_t group, double fraction);
    void finish(std::size_t group) { report(group, 1); }

private:
    std::mutex mutex_;
    std::vector<double> spans_;
    std::vector<double> fractions_;
    double last_ = -1;
    ProgressCallback progress_;
};

// How many chunk encodes run at once: half the machine's cores (each encoder spreads over
// several threads of its own), at least 1 and at most 4.
int chunkEncodeConcurrency();
// Tests: a fixed number (0 restores the rule above).
void setChunkEncodeConcurrencyForTesting(int count);

// A report p of the final concat lands between 0.96 and 0.99: 0.96 for p <= 0, else
// 0.96 + 0.03 * min(p, 1).
double finalConcatProgress(double fraction);

// ---- Normalize encode --------------------------------------------------------------------------

// The filter chain of a normalize run: the group's quarter turn (left = transpose=cclock, right =
// transpose=clock), fit into the canvas, centred padding, constant frame rate, time from zero.
// The source's own orientation is applied before this chain by ffmpeg's autorotation. Clips whose
// pixels are not square (`pixelAspect`) are first made square at their shown shape, so that the
// fit keeps the picture's shown proportions; square pixels give the chain without that step.
std::optional<QString> ffmpegVideoFilter(QSizeF renderSize, VideoItem::Rotation rotation, std::int64_t frameRate,
                                         PixelShape pixelAspect = {});

// Target video bit rate (bits per second) for a canvas, from an estimated source bit rate or
// from the canvas class alone.
std::int64_t bitrate(QSizeF renderSize, std::optional<std::int64_t> sourceBitRate);

// Bits per second of the clips' files over their summed duration. Throws when a clip's file
// cannot be found.
std::int64_t estimatedSourceBitRate(const std::vector<VideoItem>& clips);

// Four-character code of the first audio track of the first clip ('aac ' for AAC), none without
// clips or audio. Throws when the first clip cannot be opened.
std::optional<std::uint32_t> sourceAudioCodec(const std::vector<VideoItem>& clips);

// "-c:a copy" for AAC, otherwise "-c:a aac -b:a 128k".
QStringList normalizeAudioArguments(std::optional<std::uint32_t> sourceAudioCodec);

// How the chunks carry audio. The final concat stream-copies the chunks, which only works when
// every chunk has the same audio format (or none has audio).
enum class ChunkAudio {
    // The first clip's AAC is copied, other audio becomes AAC, a group without audio has none.
    // Right when every clip of the join has the same audio format or none has audio.
    asSource,
    // Every chunk gets AAC 48 kHz stereo, with silence for a group without audio.
    uniform,
};

// asSource when all profiles share one audio format (or all have none), else uniform.
ChunkAudio chunkAudio(const std::vector<JoinAssetProfile>& profiles);

// Turns a normalize argument list (either run) into its uniform-audio form: AAC 48 kHz stereo
// audio and, when the group has no audio (`groupHasAudio` false), a silent track of
// `seconds` from an extra input.
QStringList withUniformAudio(QStringList arguments, bool groupHasAudio, double seconds);

// The sound of a chunk in a join that writes several sound tracks: per joined track (in order),
// the group's clips' track heard there (none: silence), the channel count it is written with, and
// the joined track's language and default flag.
struct ChunkSoundTrack {
    std::optional<std::size_t> source;
    int channels = 2;
    MediaTrack label;
    // The layout the channels are written in when the clips' tracks give them no positions
    // ("6.0", never one with a low-frequency channel); empty otherwise.
    QString unpositioned;
    int sampleRate = 48000;  // the rate the clips' tracks share where AAC carries it, else 48 kHz
};
// Empty for a join of one sound track or none: ChunkAudio decides its chunks' sound.
using ChunkSound = std::vector<ChunkSoundTrack>;

// The sound of the chunk of the group whose first clip is profiles[clip], in a join of `plan`
// (soundTrackPlan of the profiles). A joined track is written with the channel count its clips'
// tracks share when AAC takes it (mono, stereo, 5.1, 7.1, 16; channels without positions in their
// layout without a low-frequency channel), else as stereo, at the sample rate they share (else 48
// kHz); so every chunk gives each joined track the same form. Empty when the plan has fewer than two tracks.
ChunkSound chunkSound(const SoundTrackPlan& plan, std::size_t clip, const std::vector<JoinAssetProfile>& profiles);

// Turns a normalize argument list (either run) into its form for several sound tracks: one
// AAC 48 kHz track per joined track, each mapped from the group's track heard there, or from a
// silent second input of `seconds` (and a second more) where the group has none; gaps filled and
// the end padded (as withUniformAudio does), each with its language and default flag. Unchanged
// for an empty `sound`.
QStringList withChunkSound(QStringList arguments, const ChunkSound& sound, double seconds);

// The first run's argument list, naming the requested hardware HEVC encoder and its options;
// HardwareEncoders::mapArguments turns it into the encoder that works on this machine.
QStringList hardwareNormalizeArgs(const QString& listPath, const QString& outputPath, QSizeF renderSize,
                                  VideoItem::Rotation rotation, std::int64_t frameRate, std::int64_t bitRate,
                                  std::optional<std::uint32_t> sourceAudioCodec, PixelShape pixelAspect = {});

// The software retry: libx265 at constant quality (crf 22), no bit-rate arguments.
QStringList fallbackNormalizeArgs(const QString& listPath, const QString& outputPath, QSizeF renderSize,
                                  VideoItem::Rotation rotation, std::int64_t frameRate,
                                  std::optional<std::uint32_t> sourceAudioCodec, PixelShape pixelAspect = {});

// One group's clips to one chunk file on the canvas at the frame rate, as HEVC tagged hvc1:
// the mapped HEVC encoder first, then the software retry. Returns the chunk path. With
// `holdLastPicture` (seconds) the chunk's last picture stays that much longer, so a last clip
// whose sound runs on after its picture keeps its sound ("-shortest" would cut it there).
QString ffmpegNormalizeJoin(const std::vector<VideoItem>& clips, const QString& outputName,
                            const LayoutSummary& summary, const LayoutSummary& sourceSummary,
                            QSizeF targetRenderSize, VideoItem::Rotation rotation, std::int64_t frameRate,
                            const StageCallback& stage, const ProgressCallback& progress,
                            ChunkAudio audio = ChunkAudio::asSource, double holdLastPicture = 0,
                            const ChunkSound& sound = {}, const OutputColour& colour = {},
                            const VideoColour& sourceColour = {});

// A route's ffmpeg arguments for the joined file's colour: the clip's conversion (if any) put
// before its "-vf" filter, then the encoder's pixel format, profile, tags and HDR parameters.
// An SDR join's arguments come back as they were.
QStringList withColour(QStringList arguments, const OutputColour& colour, const VideoColour& sourceColour = {});

// A normalize argument list that maps `picture` (its list's clips' picture) as the video: behind
// a cover track, the picture by its index.
QStringList withPictureMap(QStringList arguments, const PictureStream& picture);
// A normalize argument list whose video filter holds the last picture `seconds` longer.
QStringList withHeldLastPicture(QStringList arguments, double seconds);

// ---- Final concat ------------------------------------------------------------------------------

// The sound of one chunk in a stitching run: from its first sample at zero, padded with silence
// or cut to `seconds` (its picture's length), so that each chunk's sound starts with its picture.
QString chunkSoundFilter(double seconds);

// The filter graph of a stitching run's sound: each chunk's sound track k (input i + 1, as the
// list's input is 0) along chunkSoundFilter of its picture's length, the chunks' pieces of each
// track concatenated into "[a]" (one track) or "[a0]", "[a1]", ...
QString stitchedSoundGraph(const std::vector<double>& chunkSeconds, int soundTrackCount = 1);

// Stream copy of the chunks through the concat demuxer. With `stitched` (a list of several
// chunks whose entries carry their video durations) the video is copied through the list and the
// sound re-encoded as one continuous AAC track per joined track, each chunk's read from its own
// file along stitchedSoundGraph; without, every stream is copied. Several `soundTracks` (the
// joined file's, which the chunks carry in this order) keep their languages and default flags.
QStringList finalConcatCopyArgs(const QString& listPath, const QString& outputPath,
                                const std::vector<ConcatList::Entry>& stitched = {},
                                const std::vector<MediaTrack>& soundTracks = {});

// "[0:v:0][0:a:0]...concat=n=N:v=1:a=1[v][a]"; with several sound tracks each chunk gives them
// all ("[0:v:0][0:a:0][0:a:1]...concat=n=N:v=1:a=2[v][a0][a1]"). With every chunk's picture
// length (`chunkSeconds`) each chunk's sound goes through chunkSoundFilter first ("[s<i>_<k>]").
QString finalConcatFilterGraph(int chunkCount, int soundTrackCount = 1, const std::vector<double>& chunkSeconds = {});

// The compatibility encode of all chunks through the concat filter, naming the requested
// hardware HEVC encoder (mapped before it runs). Several `soundTracks` (the joined file's, which
// every chunk carries in this order) are all encoded, with their languages and default flags.
// `chunkSeconds` as for finalConcatFilterGraph.
QStringList finalConcatEncodeArgs(const QStringList& chunkPaths, const QString& outputPath, std::int64_t frameRate,
                                  std::int64_t bitRate, const std::vector<MediaTrack>& soundTracks = {},
                                  const std::vector<double>& chunkSeconds = {});

// Joins the chunk files into the output: stream copy, else one compatibility encode. Returns the
// output path. `soundTracks` as for finalConcatCopyArgs.
QString concatCopyJoinURLs(const QStringList& urls, const QString& outputName, double totalDuration,
                           QSizeF renderSize, std::int64_t frameRate, const StageCallback& stage,
                           const ProgressCallback& progress, const std::vector<MediaTrack>& soundTracks = {},
                           const OutputColour& colour = {});

// ---- The route ---------------------------------------------------------------------------------

// For a join of several sound tracks: one trace line per clip file naming where its tracks go
// (soundPlacementLine), its played track first. Nothing for a join of one track or none.
void reportSoundPlacement(const std::vector<JoinAssetProfile>& profiles, const SoundTrackPlan& plan,
                          const StageCallback& stage);

// Joins the clips group by group and stitches the chunks; when the stitching fails, the
// composition export renders the whole join instead (then finalized). Returns the output path.
// The chunks of several groups are encoded at once (chunkEncodeConcurrency()): stage lines of
// different chunks may interleave and arrive from those threads, progress only rises. A chunk
// that cannot be made stops the others and its error is thrown; cancelling the join stops every
// running encode.
QString groupedChunkJoin(const std::vector<VideoItem>& clips, const std::vector<JoinAssetProfile>& profiles,
                         const QString& outputName, const LayoutSummary& summary, std::int64_t frameRate,
                         const StageCallback& stage,
                         const ProgressCallback& progress);

}  // namespace kivo::VideoJoiner
