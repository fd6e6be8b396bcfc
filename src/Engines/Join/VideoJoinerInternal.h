#pragma once

// The join engine's own operations, shared by its route files (concat copy, grouped chunks,
// composition export, validation and repair). Not for use outside the join engine.

#include "Engines/Join/VideoJoiner.h"
#include "Engines/Shared/SourceDamage.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/PixelShape.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/PictureScan.h"
#include "Platform/Media/VideoColour.h"
#include "Platform/Tools/ConcatList.h"
#include "Engines/Join/VideoJoinerSound.h"

#include <QSizeF>
#include <QStringList>
#include <QTransform>

#include <algorithm>
#include <utility>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kivo::VideoJoiner {

// ---- clip profiles and output format -------------------------------------------------------

// What a decoder of a clip's picture is set up from (its track's description): the codec's
// profile, the bit depth and the chroma format (subsampling and planes) of its pixels.
struct PictureCoding {
    int profile = -99;  // FF_PROFILE_UNKNOWN
    int bitDepth = 0;   // 0 unknown
    int chromaWidthShift = 0;
    int chromaHeightShift = 0;
    int components = 0;  // 1 for grey (4:0:0), 3 for colour; 0 unknown
    bool operator==(const PictureCoding&) const = default;
};
// The coding of the file's picture; unknown fields stay as above.
PictureCoding readPictureCoding(const QString& path);

// What the engine knows of one clip, read from its file.
struct JoinAssetProfile {
    VideoItem clip;
    double duration = 0;            // seconds, the container's duration
    // The file's picture (the video track players play) among its streams; the facts below are
    // its.
    PictureStream picture;
    QSizeF naturalSize;             // the picture, as stored
    QTransform preferredTransform;  // the track's display rotation
    PixelShape pixelAspect;        // the shape of one stored pixel (square when unknown)
    // As a player shows it: naturalSize with its pixel aspect applied, then preferredTransform.
    QSizeF normalizedSize;
    std::uint32_t videoCodec = 0;   // four-character code, "avc1", "hvc1", ...
    double frameRate = 0;           // nominal frames per second
    std::int32_t videoTimescale = 0;  // the video stream's time base (ticks per second); 0 unknown
    double videoDuration = 0;       // seconds of the video track; the container's when unknown
    std::optional<double> audioDuration;  // seconds of the first audio track, when it has one
    // All three present or all absent (no audio track, or no readable format).
    std::optional<std::uint32_t> audioCodec;  // "aac " ...
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> audioSampleRate;  // whole hertz
    // Every sound track of the file, in its order (the first one's facts are the three above).
    std::vector<MediaTrack> soundTracks;
    // Seconds the movie shows before the video's first frame (an MP4's empty edit, a lead-in);
    // part of the clip's presented time.
    double leadIn = 0;
    // Why the clip's packets, copied as they are, would not present exactly the clip's presented
    // time (an edit list hiding the footage since the key frame before a stream-copied trim, a
    // lead-in the copy would drop); none when a stream copy is exact.
    std::optional<QString> copyMismatch;
    // The colour the picture is stored in (an HDR clip's transfer, depth and metadata).
    VideoColour colour;
    // What a decoder of the picture is set up from: a copy's track states the first clip's, so
    // clips that differ here are not joined by copy (an 8-bit High track holding 10-bit or 4:4:4
    // frames plays in ffmpeg only).
    PictureCoding coding;
    // The picture is stored with decode times only while its pictures are shown in another order
    // (an AVI's B-frames): ffmpeg's copy would show them in stored order.
    bool decodeTimesOnly = false;
    // Where the played sound track is heard in the clip's presented time (from, to: seconds);
    // none without sound or where the file states no length for it.
    std::optional<std::pair<double, double>> soundSpan;

    // A transport stream: how long its played sound track plays past its last picture (negative:
    // ends before it), by where its packets play; the lengths it states say nothing of that. Such
    // a clip's sound packets run on past where a concat list starts the next clip.
    std::optional<double> transportSoundPast;
    // The video's presented length: its lead-in and its frames.
    double presentedVideoDuration() const { return leadIn + videoDuration; }
    // The clip's presented length: its video's, or its sound's when the sound runs on after the
    // last picture (the routes hold that picture until the sound ends).
    double presentedDuration() const { return std::max(presentedVideoDuration(), audioDuration.value_or(0.0)); }
};

struct FrameRateProfile {
    std::int64_t selectedRate = 30;
    bool isMixed = false;
    QString ratesLabel;  // "25/30"; empty when no rate was retained
    bool operator==(const FrameRateProfile&) const = default;
};

struct JoinCompatibilityPlan {
    bool isCompatible = false;
    QString reason;  // "no clips", "all stream signatures match", "codec/size/fps/audio mismatch"
    bool operator==(const JoinCompatibilityPlan&) const = default;
};

// One profile per clip, in clip order, loaded concurrently. A clip without a video track:
// VideoJoinerError::missingTrack; unreadable video format: exportFailed.
std::vector<JoinAssetProfile> loadAssetProfiles(const std::vector<VideoItem>& clips);
// Counts over the profiles' displayed sizes; the layout mode is not consulted.
LayoutSummary layoutSummary(const std::vector<JoinAssetProfile>& profiles,
                            LayoutMode layoutMode = LayoutMode::automatic);
// The nearest of 20/24/25/30/50/60 within 1 fps, else by thresholds (NaN gives 30).
std::int64_t normalizedFrameRate(float frameRate);
FrameRateProfile selectedFrameRateProfile(const std::vector<JoinAssetProfile>& profiles);
JoinCompatibilityPlan compatibilityPlan(const std::vector<JoinAssetProfile>& profiles);
// The colour the joined file is written in: the clips' HDR kept when they all share it, else
// every HDR clip tone-mapped to SDR BT.709; SDR clips shown otherwise than the rest (or than an
// untagged picture of `outputHeight` lines, the written canvas's) converted and the file tagged;
// an untagged SDR join read alike as today.
OutputColour joinColour(const std::vector<JoinAssetProfile>& profiles, int outputHeight = 0);
// The most common shown size (pixel aspect applied, after the user's quarter turn), sanitized for
// the canvas: a re-encoding route writes square pixels at it.
QSizeF renderSize(const std::vector<JoinAssetProfile>& profiles, CanvasOrientation orientation);
// The canvas of a join that keeps the clips' stored pixels (a stream copy or a pass-through
// export): the most common stored size as displayed, picked as renderSize picks it, in even
// whole pixels but not snapped to 16:9 (a copy of 640x352 clips is 640x352). Equals renderSize
// when every clip's pixels are square and its size needs no snapping.
QSizeF storedRenderSize(const std::vector<JoinAssetProfile>& profiles, CanvasOrientation orientation);
// Even whole pixels, at least 2, snapped to 16:9 (9:16) when within 4 %.
QSizeF sanitizedRenderSize(QSizeF size, CanvasOrientation orientation);
// The user's quarter turn as a transform (see transform(VideoItem::Rotation)).
QTransform rotationTransform(VideoItem::Rotation rotation);

// The ffmpeg filter that makes a picture's pixels square at its shown shape (the height kept,
// the width scaled by the frame's pixel aspect to an even count), then marks them square.
QString squarePixelsFilter();

// ---- tools ---------------------------------------------------------------------------------

// The located ffmpeg / ffprobe executables (looked up anew on every call); none when missing.
std::optional<QString> ffmpegBinaryPath();
std::optional<QString> ffprobeBinaryPath();

// ---- output safety -------------------------------------------------------------------------

// Throws VideoJoinerError::exportFailed when `output` names (in standardized form) one of the
// clips' files. Every route calls this before it touches any file.
void refuseOutputOverwritingInput(const std::vector<VideoItem>& clips, const QString& output);
// Removes a plain file at the output path before a route writes it. A folder or a symlink there
// is refused with exportFailed (ffmpeg would otherwise write through the link).
void removeExistingOutput(const QString& output);

// ---- concat copy route ---------------------------------------------------------------------

// The opening of every ffmpeg run that reads a concat list: banner off, statistics every 0.5 s,
// overwrite, generated timestamps, and the concat demuxer over `listPath`.
QStringList concatDemuxerInputArguments(const QString& listPath);
// What a copy into MP4 does with a subtitle track: copies it (a form MP4 holds, as its own text),
// turns it into MP4's own text (SRT, ASS, WebVTT: mov_text; line-21 captions, decoded to their
// text), or leaves it out (pictures MP4 cannot hold, as PGS or DVB; teletext and other cues of a
// binary form of their own).
enum class SubtitleCarry { copy, movText, leftOut };
struct CopiedSubtitle {
    SubtitleCarry carry = SubtitleCarry::copy;
    QString codecName;  // libav's name ("subrip", "ass", "hdmv_pgs_subtitle")
    // Whether the cues are characters, read for their character set (not captions' byte pairs).
    bool textCues = true;
    // Text turned into MP4's text whose cues are not UTF-8: the character set they are read in
    // ("CP1252"), when one can be told; else the cues ffmpeg leaves out ("Alps.mkv, cue 2 at
    // 0.500 s"). Both empty for UTF-8 cues.
    QString characterSet;
    QStringList leftOutCues;
};
// The subtitle tracks of a clip's file, in its order, with what a copy into MP4 does with each;
// none when the file cannot be read here.
std::vector<CopiedSubtitle> subtitlesForCopy(const QString& clip);
// Reads the cues of the text tracks (textCues) turned into MP4's text in every clip (the concat demuxer
// reads track j of each clip as the first clip's track j): cues that are not UTF-8 are read in
// Windows-1252 (Latin-1 and its Western kin) when every one of them is that and no cue holds
// UTF-8 beyond ASCII; else those cues are named as left out.
void readSubtitleCharacterSets(std::vector<CopiedSubtitle>& subtitles, const QStringList& clips);
// A caption track of the copy written by the join into a file of its own (one line-21 track),
// mapped in place of the list's track.
struct PlacedCaptions {
    std::size_t track = 0;  // among the copy's subtitle tracks
    QString path;
};
// The line-21 caption tracks (eia_608, turned into MP4's text) of the clips the concat list holds
// as `entries` (their durations as the list gives them), each clip's caption samples at the times
// and lengths its file stores (a clear stored with no length at the track's end included), at the
// clip's place on the list's clock, its captions cleared where its track ends or at its cut,
// whichever comes first; written into `folder`. A track is left to the list where a clip's is
// not a QuickTime caption track read here; none for clips without captions (nothing is read).
std::vector<PlacedCaptions> placedCaptions(const std::vector<ConcatList::Entry>& entries,
                                           const std::vector<CopiedSubtitle>& subtitles, const QString& folder);

// A sound track of a concat copy encoded again, each sample at its time.
struct PlacedSound {
    std::size_t track = 0;  // among the copy's sound tracks
    std::int64_t bitRate = 0;
};

// The argument list of the concat copy run. With `indexReserve` (bytes) the index is written
// into that much space kept free before the media data, so the file comes out index first in
// one pass; without it the muxer moves the index to the front in a second pass. Several
// `soundTracks` (the clips' own, in order) are all copied with their default flags. `subtitles`
// (the first clip's, subtitlesForCopy): when one cannot be copied into MP4, every stream is
// mapped one by one, text subtitles turned into MP4's text (read in their character set) and
// the others left out. `picture`:
// where the clips' picture is (the copy's clips share it); beside a cover or another video track
// it is mapped by name (behind one, by its index), with the sound and the subtitles.
// `placedSound`: the sound tracks (by their index in the copy) that are encoded again, each
// sample at its time, instead of copied. `soundFile`: a file holding every sound track of the
// copy, its packets already placed (CopiedSoundPlan), copied in place of the list's sound on the
// list's clock. `captions`: caption tracks placed by the join (placedCaptions), each mapped from
// its file in place of the list's track, on the list's clock. `picturesAsStored`: the clips'
// pictures share one decoder setup (codec and parameter sets), so their packets are copied as
// they are stored.
QStringList concatCopyArguments(const QString& listPath, const QString& outputPath,
                                std::optional<std::int64_t> indexReserve = std::nullopt,
                                const std::vector<MediaTrack>& soundTracks = {},
                                const std::vector<CopiedSubtitle>& subtitles = {}, const PictureStream& picture = {},
                                const std::vector<PlacedSound>& placedSound = {},
                                const std::optional<QString>& soundFile = std::nullopt,
                                const std::vector<PlacedCaptions>& captions = {}, bool picturesAsStored = false);

// What one clip's file gives a copy to place its sound by: where the concat demuxer counts the
// file from and how long it takes it to last, where its picture starts and ends, and each sound
// track's packets (in the file's seconds). Taken from a movie's sample tables, else read from
// every packet of its sound tracks (and of its picture in a container whose timeline does not
// start at zero).
struct CopiedClipTimes {
    double fileStart = 0;
    double duration = 0;
    std::optional<double> pictureStart;
    std::optional<double> pictureEnd;
    std::optional<double> pictureLength;  // from its packets where read, else as stated
    double frame = 1.0 / 25;
    bool timelineAtZero = true;
    std::vector<int> sounds;                  // the sound tracks' stream indexes
    std::vector<std::int64_t> bitRates;       // per sound track (0 unknown)
    std::vector<CopiedSoundPackets> packets;  // per sound track, `at` in the file's seconds
};
// Where the sound packets' times come from: a movie's sample tables when they hold every packet
// (else its packets, read); only the tables (none when they may not hold every packet); or
// always the packets read.
enum class PacketSource { indexWhereWhole, indexOnly, read };
std::optional<CopiedClipTimes> copiedClipTimes(const QString& clip, PacketSource source = PacketSource::indexWhereWhole);
// Whether the movie file at `path` holds its samples' tables in its header alone: no movie
// fragment ("moof") among its top-level boxes. A file whose boxes cannot be walked to its end
// (unreadable, cut short) does not.
bool tablesInHeaderOnly(const QString& path);
// Whether the clips are pieces of one recording cut by a segmenting muxer (an HLS or segment
// muxer's transport streams): each piece's picture and every sound track go on where the piece
// before it stops, on the same clock, within half a frame (half a packet for the sound).
bool piecesOfOneRecording(const std::vector<CopiedClipTimes>& clips);
// The clips' times when they are such pieces (read with copiedClipTimes), else none.
std::optional<std::vector<CopiedClipTimes>> recordingPieces(const QStringList& clips);

// How a concat copy carries its clips' sound tracks.
struct CopiedSoundPlan {
    // Per clip, how long the concat list takes it to last (none: the file's own length). Pieces of
    // one recording last until the next one starts, so their streams run on across the seams.
    std::vector<std::optional<double>> durations;
    bool pieces = false;
    // Per sound track, which packets of each clip are written (empty: every packet, as the
    // demuxer copies them). Set when some track's plain copy would play more than a frame off its
    // picture at some cut and whole packets place every track within a frame.
    std::vector<PacketPlacement> placed;
    // Per clip, what the demuxer adds to its file's times.
    std::vector<double> offsets;
    // The tracks encoded again where packets cannot place them (then no track is placed).
    std::vector<PlacedSound> encoded;
    // The farthest the copy's sound plays from its picture at a cut, as written (seconds).
    double worst = 0;
};
// The plan for clips that the concat list holds as `entries` (their durations given where a
// subtitle outlasts the picture), read with copiedClipTimes; a frame is the first clip's.
CopiedSoundPlan copiedSoundPlan(const std::vector<CopiedClipTimes>& clips, const std::vector<ConcatList::Entry>& entries);

// Where a clip's picture and sound end when a subtitle or data track makes its file longer (the
// concat demuxer would start the next clip after the subtitle's last cue); none otherwise.
std::optional<double> outlastedMediaEnd(const QString& clip);
// Stream-copies the clips' files whole (trims and rotation are not applied) into `outputName`.
// A copy whose index does not fit `indexReserve` runs again with the index moved in a second pass.
// `writing` is called once, as ffmpeg is started.
QString concatCopyJoin(const std::vector<VideoItem>& clips, const QString& outputName, const StageCallback& stage,
                       const ProgressCallback& progress, std::optional<std::int64_t> indexReserve = std::nullopt,
                       const std::function<void()>& writing = {});
// Room for the index of a stream copy of these clips: every video frame and audio packet's
// table entries with a quarter to spare, plus the tracks' fixed boxes.
std::int64_t indexReserveBytes(const std::vector<JoinAssetProfile>& profiles);

// ---- validation and repair -----------------------------------------------------------------

// A validation failure of data that does not decode (the decoder's errors in the video's first
// seconds or anywhere in the sound): no repair may pass such a file, since a re-encode of it would
// hide the damage behind a held picture or silence. Finalize rethrows it; the route falls back.
class UndecodableOutputError : public VideoJoinerError {
public:
    using VideoJoinerError::VideoJoinerError;
};
// A joined file that holds less of the clips' sound than they had: a route lost some of it (a
// copy that lined a late picture up with its sound). Never repaired: a repair would pad the gap
// with silence. The route falls back.
class LostSoundError : public VideoJoinerError {
public:
    using VideoJoinerError::VideoJoinerError;
};
// A validation failure of a file whose pictures, in the order they are shown, have times that
// run backwards or repeat (a copy that wrote decode times as the times pictures are shown at).
// Never repaired: a remux keeps the times, a re-encode of the file keeps its wrong order.
// Finalize rethrows it; the route falls back.
class PictureOrderError : public VideoJoinerError {
public:
    using VideoJoinerError::VideoJoinerError;
};
// How much less of the clips' sound a joined file may hold than they had: AAC frames at the joins
// and rounding, never a second.
inline constexpr double kLostSoundAllowance = 0.5;

// A validation failure of a file that holds fewer (or more) sound tracks than the join's
// sound-track plan gives: a route lost a track. No repair brings it back; finalize rethrows it
// and the route falls back.
class SoundTrackCountError : public VideoJoinerError {
public:
    using VideoJoinerError::VideoJoinerError;
};

// A joined file in which a clip's sound does not start with its picture at its cut: silence
// the clip does not hold, longer than a frame, where its sound should be. Never repaired (a
// repair keeps the sound where it is). The route falls back.
class SoundOutOfStepError : public VideoJoinerError {
public:
    using VideoJoinerError::VideoJoinerError;
};

// A validation failure of a file whose picture is not the size the join planned: the route drew
// its clips on another canvas. Never repaired: a repair would fit that picture, its bars and all,
// into the planned canvas (bars on every side of a clip). Finalize rethrows it; the route falls
// back.
class WrongSizeError : public VideoJoinerError {
public:
    using VideoJoinerError::VideoJoinerError;
};

// Where a clip starts in the joined file and which of its sound tracks each joined track carries
// there: the check holds each clip's sound at its cut to the clip's own.
struct SoundCut {
    double at = 0;           // seconds of joined picture before the clip's first picture
    QString source;          // the clip's file
    double sourceStart = 0;  // where its kept window starts in its file
    double length = 0;       // of its kept window
    // Per joined sound track: the clip's sound track heard there (its index among the clip's
    // sound tracks); none for silence.
    std::vector<std::optional<std::size_t>> tracks;
};
// The cuts of a join of `profiles` (join order), each clip where the routes place it. A clip
// shown after a lead-in (whose file times do not start with its picture) is left out.
std::vector<SoundCut> soundCuts(const std::vector<JoinAssetProfile>& profiles);

// The opening pictures of a stream copy's first clip, decoded and scanned for black and frozen
// stretches as the joined file's are, while the copy writes that file: it opens with the same
// packets. The validation takes this scan for the file's once it finds that the file's opening
// packets are the clip's to a decoder (libav::sameOpeningPictures); otherwise it decodes the
// file's own. Made in the join's task context; start() runs the scan in that context, once.
class OpeningScan {
public:
    // Nothing is scanned ahead for a clip trimmed at its start or too short for the scan to end
    // inside it: the joined file's opening is not that clip's alone.
    explicit OpeningScan(const VideoItem& first, double seconds);
    ~OpeningScan();  // stops the scan and waits for it
    OpeningScan(const OpeningScan&) = delete;
    OpeningScan& operator=(const OpeningScan&) = delete;
    void start() const;
    // The scan of `joined`'s opening: this one where it stands for it, else `joined`'s own
    // (scanOwn). Throws CancellationError when the join is cancelled.
    libav::PictureScan scanOf(const QString& joined, const std::function<libav::PictureScan()>& scanOwn) const;
    // How many scans of clips have stood for their joined files' in this process (for tests).
    static std::uint64_t scansTaken();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Throws (VideoJoinerError::exportFailed, or the tool's launch error) when the file is not a
// sound output of the planned frame rate and size; reports "Output validate: ..." lines.
// With `expectedVideoSeconds`, a video shorter than that by more than `shortfallAllowance`
// fails too (a route that lost a clip or the tail of one).
// The first ten seconds of the file's video and its whole sound are decoded; the decoder's errors
// fail them as a failed run does (UndecodableOutputError). With `streamCopy` (the file
// holds the clips' own packets, which decoded in their files) its last second's video packets
// are read instead of decoded: what can be wrong there is missing data. With `copiedClipJoins`
// too (seconds into the file where one clip's packets follow another's, of clips whose sound the
// join's check decoded through), the sound is decoded over its first ten seconds and around
// each of those places instead of whole: what a copy can break lies there.
// Every sound track is held to the picture's length and start; `soundShortfalls` (per sound
// track of the file, in order) lets a track end that much before the picture, where the clip's
// track heard at the end was that much shorter than its picture in its own file.
// With `expectedSoundTracks` (the count the join's sound-track plan gives), a file with another
// count of sound tracks fails (SoundTrackCountError). A picture of another size than
// `expectedRenderSize` fails with WrongSizeError.
// `expectedSoundSeconds` (expectedSoundSeconds): the played sound track must hold that much of
// the clips' sound; a shorter one fails with LostSoundError.
// At each of `cuts` every joined track's sound is held to the clip's own over the clip's first
// quarter second, and over its last before the next cut: digital silence where the clip's track
// is heard, for longer than a frame (30 ms at least), fails with SoundOutOfStepError (its reason
// a sentence naming the clip); silence the clip itself holds there passes. So does
// a track whose packets, played one after another, play more than that behind their times at a
// cut (a copy's AAC priming and padding at each cut).
// With `opening`, the first ten seconds' pictures are its scan where it stands for the file's.
void validateJoinedOutput(const QString& url, std::int64_t expectedFrameRate, QSizeF expectedRenderSize,
                          const StageCallback& stage, std::optional<double> expectedVideoSeconds = std::nullopt,
                          double shortfallAllowance = 0, bool streamCopy = false,
                          const std::vector<double>& copiedClipJoins = {},
                          const std::vector<double>& soundShortfalls = {},
                          std::optional<std::size_t> expectedSoundTracks = std::nullopt,
                          std::optional<double> expectedSoundSeconds = std::nullopt,
                          const std::vector<SoundCut>& cuts = {}, const OpeningScan* opening = nullptr);
// Cuts the sound of every file validated from now on (AAC) into stretches of `seconds`, decoded
// side by side whatever the machine's cores; 0: stretches of two minutes at least on up to half
// the cores. For tests, whose files are short.
void setAudioStretchSecondsForTesting(double seconds);
// How many validations took the sound's reads made beside the probe (where this process found
// the streams as the probe's report does), in this process (for tests).
std::uint64_t soundReadsTakenBeforeTheProbe();
// Long black or frozen stretches: warning lines only, never throws.
void validateVisualSignals(const QString& url, const QString& ffmpeg, double duration, const StageCallback& stage);
// The shorter of the first video and first audio stream durations.
std::optional<double> minStreamDuration(const QString& url);
// The first video stream's duration (the audio's when there is no video duration).
std::optional<double> videoStreamDuration(const QString& url);
// Bits per second of the first video stream, else of the container.
std::optional<std::int64_t> outputBitRate(const QString& url);

// A new hidden work name for a repair of "Joined.mp4" in the same folder:
// ".Joined.mp4.<UUID>.normalized.mp4".
QString repairCandidateURL(const QString& output);
QStringList remuxArguments(const QString& inputPath, const QString& candidatePath, std::optional<double> trimDuration);
// The pixel shape of a file to repair: its pixel aspect, and whether the repair keeps it (the
// file holds its clips' stored pixels at the planned size) or makes the pixels square.
struct RepairPixels {
    PixelShape aspect;
    bool keep = false;
};
// Square pixels (the default) give the filter that fits the picture into the canvas with
// square pixels; kept pixels keep `pixels.aspect`; others are made square at their shown shape
// first.
QStringList cfrRepairArguments(const QString& inputURL, const QString& outputURL, std::int64_t frameRate,
                               QSizeF renderSize, std::optional<double> trimDuration,
                               std::optional<std::int64_t> bitRate, RepairPixels pixels = {});
// Validates the output and repairs it in place (remux, then a constant-frame-rate re-encode)
// when needed. Returns the output path, now holding a file that passed the validation. Each
// repair is written under a hidden, recorded work name beside the output and replaces it with
// one rename once it passed. `streamCopy` applies to the direct validation only (a repaired file
// is validated whole). `sources` are the clips the file was joined from: before any repair, one
// whose data stops short of its header's end fails the join naming it (a repair would fill the
// gap with a frozen picture and silence). A file whose data does not decode
// (UndecodableOutputError) is not repaired: the error goes on to the caller. `copiedClipJoins`
// goes to the direct validation with `streamCopy`; `soundShortfalls` and `expectedSoundTracks`
// to every validation. A file that lost a sound track (SoundTrackCountError) is not repaired.
// `expectedSoundSeconds` to every validation too: a file that lost sound (LostSoundError) is not
// repaired either, nor is a file whose sound is out of step at a cut (SoundOutOfStepError);
// `cuts` go to every validation; `opening` (a copy's first clip scanned ahead) to the direct
// one.
QString finalizeJoinedOutputIfNeeded(const QString& output, std::int64_t expectedFrameRate,
                                     QSizeF expectedRenderSize, const StageCallback& stage,
                                     std::optional<double> expectedVideoSeconds = std::nullopt,
                                     double shortfallAllowance = 0, bool streamCopy = false,
                                     const std::vector<VideoItem>& sources = {},
                                     const std::vector<double>& copiedClipJoins = {},
                                     const std::vector<double>& soundShortfalls = {},
                                     std::optional<std::size_t> expectedSoundTracks = std::nullopt,
                                     std::optional<double> expectedSoundSeconds = std::nullopt,
                                     const std::vector<SoundCut>& cuts = {}, const OpeningScan* opening = nullptr);
// Throws the shared cut-short refusal (EngineError unreadableSource, naming the clip) for the
// first clip whose data stops before the end its header gives, over its kept window when the
// user cut its end off.
void requireWholeClips(const std::vector<VideoItem>& clips);
// The check of a join's clips (before any encoding; beside a concat copy, which its refusal
// stops): the cut-short refusal above, and the damage refusal (EngineError
// damagedSource, naming the clip, its stream and the time of the damage) for a clip whose sound
// does not decode over its kept window, or whose picture packets are not whole
// (SourceDamage). The clips are checked side by side; the first failing clip in the join's order
// is named. `alsoEach` runs for every clip's kept window in the same fan-out, after its cut-short
// check (a scan that records rather than refuses).
void requireReadableClips(const std::vector<VideoItem>& clips,
                          const std::function<void(const SourceDamage::Span&)>& alsoEach = {});

// The length the joined video must have: each clip's kept window of what it presents (its
// lead-in and its frames, or its sound when that runs longer, as the next clip starts after it;
// trims clamped to it), summed. The last clip counts its picture: it ends the video.
double expectedTimelineSeconds(const std::vector<JoinAssetProfile>& profiles);
// How much of the clips' played sound the joined file must hold: over each clip's kept window,
// the part its sound covers, summed (a clip without sound counts none). None when a clip's sound
// states no length.
std::optional<double> expectedSoundSeconds(const std::vector<JoinAssetProfile>& profiles);
// How far a joined video may fall short of the timeline: one output frame per clip, plus a
// little for rounding.
double timelineShortfallAllowance(std::size_t clipCount, std::int64_t frameRate);
// How much shorter than the joined picture each sound track of the joined file may end: the
// last clip's track heard there is that much shorter than its picture in its own file (a
// commentary that stops early), which no route lengthens. Per track of the joined file
// (soundTrackPlan's), or of the played one only for a route that writes that one track.
std::vector<double> soundShortfalls(const std::vector<JoinAssetProfile>& profiles, bool playedOnly);
// How many sound tracks the joined file of these clips has (soundTrackPlan's).
std::size_t joinedSoundTrackCount(const std::vector<JoinAssetProfile>& profiles);
// Each profile's sound tracks, in join order (what soundTrackPlan takes).
std::vector<std::vector<MediaTrack>> soundTracksOf(const std::vector<JoinAssetProfile>& profiles);
// True when the clip's audio ends before its video (beyond an audio frame or two): such a clip
// cannot be stream-copied without losing either its video tail or the sync of what follows.
bool audioFallsShort(const JoinAssetProfile& profile);

// ---- route decision ------------------------------------------------------------------------

enum class JoinRoute { concatCopy, groupedChunks, composition };

// What the route decision knows of a join, computed once before any route runs.
struct RouteFacts {
    bool trimmed = false;           // some clip is trimmed
    bool unrotated = true;          // no clip has a quarter turn
    bool compatible = false;        // every stream signature matches
    bool mixedFrameRates = false;   // more than one output rate retained
    bool mixedOrientation = false;  // landscape and portrait clips among the sources
    bool aligned = false;           // the sources' one orientation is the canvas (and the chosen mode's)
    bool copyInexact = false;       // some clip's packets, copied, would not show what it presents
    // Some clip's picture is stored with decode times only, its pictures reordered (an AVI's
    // B-frames): ffmpeg's copy would show them in stored order. The pass-through export places
    // H.264 and HEVC pictures where they are shown; a picture whose order is not stated
    // (`orderUnstated`) is re-encoded.
    bool decodeTimesOnly = false;
    bool orderUnstated = false;
};

struct RoutePlan {
    JoinRoute route = JoinRoute::composition;
    bool renderWithComposition = true;
    bool operator==(const RoutePlan&) const = default;
};

RoutePlan planRoute(const RouteFacts& facts);

// The output named after the first clip (user's join suffix, "mp4") in its folder, numbered past
// existing files and every input.
QString defaultOutputURL(const std::vector<VideoItem>& clips);

// Tests: called right before each planned route (and each fallback) starts; throw from it to
// make that route fail. An empty function removes it.
void setRouteHookForTesting(std::function<void(JoinRoute route, bool renderWithComposition)> hook);
// Tests: called on the clips' check's own thread before it reads the clips (to hold it until the
// work beside it has reached a given point). An empty function removes it.
void setClipsCheckHookForTesting(std::function<void()> hook);

// The in-process join renderer of the native route, installed by that route's code. Returns the
// rendered file. While none is installed a native attempt falls through to the planned route.
using NativeRenderer = std::function<QString(const std::vector<VideoItem>& clips, const QString& output,
                                             QSizeF renderSize, std::int64_t frameRate, bool copyCompatibleAudio,
                                             const StageCallback& stage, const ProgressCallback& progress)>;
void setNativeRenderer(NativeRenderer renderer);

// ---- cancellation --------------------------------------------------------------------------

// Throws CancellationError when the bound join token (if any) or the current task is cancelled.
void checkJoinCancellation();
bool isJoinCancelled();

}  // namespace kivo::VideoJoiner
