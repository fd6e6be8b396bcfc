#pragma once

// Small media files generated on demand with ffmpeg's lavfi sources and cached in the build
// tree (shared by every test process; generation writes to a temporary name and renames, so
// concurrent test processes never see a half-written fixture).
//
// Video fixtures show a moving test pattern with a solid red box in the top-left corner (the
// "marked corner", 1/8 of the width and height as displayed by the source's own pixels) and a
// frame-time colour band: the bottom strip's colour encodes the frame time (see frameTimeColor).
// The moving pattern itself is gray, so the marked corner is the only red area of the picture
// apart from the band at whole seconds (the band is never near the top).
//
// Rotated fixtures: the rotate tag is written by stream copy. ffprobe reports it in the video
// stream's side_data_list ("Display Matrix", "rotation", counter-clockwise degrees):
//   rotated90  -> rotation 90, shown turned 90 degrees counter-clockwise: the marked corner
//                 appears bottom-left and the band along the right edge;
//   rotated270 -> rotation -90, shown turned 90 degrees clockwise: the marked corner appears
//                 top-right and the band along the left edge.

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QImage;

namespace kivo::test {

enum class Fixture {
    landscape25,        // 640x360 25 fps H.264 (yuv420p) + AAC 48 kHz stereo, 2 s
    portrait30,         // 360x640 30 fps H.264 + AAC 48 kHz stereo, 2 s
    landscape2997,      // 640x360 30000/1001 fps H.264 + AAC 48 kHz stereo, 2 s
    noAudio,            // 640x360 25 fps H.264, no audio, 2 s
    hevcHvc1,           // 640x360 25 fps HEVC tagged hvc1 + AAC, 2 s
    hevcHev1,           // 640x360 25 fps HEVC tagged hev1 + AAC, 2 s
    rotated90,          // landscape25 stream-copied with rotate=90 metadata (displays 360x640)
    rotated270,         // landscape25 stream-copied with rotate=270 metadata (displays 360x640)
    variableFrameRate,  // 640x360 H.264 + AAC, frame intervals of 1/60, 2/60 and 3/60 s
                        // (30 fps average), 2 s
    monoAudio44100,     // 640x360 25 fps H.264 + AAC 44.1 kHz mono, 2 s
    audioOnly,          // AAC 48 kHz stereo in .m4a container... named .mp4, 2 s
    zeroByte,           // an empty file named .mp4
    truncated,          // landscape25 (10 s long variant, moov at the front) cut at half its
                        // size: the header still claims 10 s
    notAVideo,          // a text file named .mp4
    logoPng,            // 200x100 RGBA PNG: opaque white rectangle with a transparent border
    quoteName,          // landscape25 copied to "it's a clip.mp4"
    spacesName,         // landscape25 copied to "my holiday clip  2.mp4"
    nonAsciiName,       // landscape25 copied to "Überraschung café.mp4"
    trimmedByCopy,      // a 320x180 5 s 25 fps clip (key frames every 2 s, a 0.1 s beep at every whole second)
                        // trimmed by "-ss 3.3 -c copy": presents 3.3...5 s of it (1.7 s, first whole
                        // frame the band of 3.32 s, first beep at 0.7 s) while its packets start at the
                        // key frame of 2 s, hidden by an edit list
    leadIn,             // a 320x180 2 s 25 fps clip with ticks copied with "-output_ts_offset 1": an empty edit
                        // puts a 1 s lead-in before its first frame, the movie lasts 3 s
};

// The path of the fixture, generating it first if needed. Fails the current test (ADD_FAILURE)
// and returns an empty string when ffmpeg cannot make it.
QString fixture(Fixture which);

// A custom clip: generated once per distinct argument set and cached like the fixtures.
struct ClipSpec {
    int width = 640;
    int height = 360;
    QString frameRate = QStringLiteral("25");  // "25", "30000/1001"
    double seconds = 2.0;
    QString videoCodec = QStringLiteral("libx264");  // "libx264", "libx265"
    QString tag;                                      // "hvc1", "hev1" or empty
    bool audio = true;
    int sampleRate = 48000;
    int channels = 2;
    double audioDelay = 0;        // audio starts this many seconds after the video
    double audioSeconds = -1;     // < 0: as long as the video
    int rotation = 0;             // rotate metadata written by stream copy (90, 180, 270)
    double blackFrom = -1;        // >= 0: black picture from this time ...
    double blackTo = -1;          // ... to this time
    QString pixelFormat = QStringLiteral("yuv420p");
    int gop = 0;                  // 0: encoder default
    bool video = true;            // false: audio only
    bool variableFrameRate = false;  // keep frames 0, 1 and 3 of every 6 of a frameRate source
    bool fastStart = false;       // moov at the front of the file
    bool ticks = false;           // sound: a 0.1 s beep at every whole second instead of a tone
    QString sampleAspect;         // "64/45": the stored pixels' shape (setsar); empty: square
    // Two sound tracks, as a camcorder with two microphones or a broadcast writes them: the first
    // English, not default, a 440 Hz tone; the second German, default, 880 Hz.
    bool twoSoundTracks = false;
    // The pixel shape the container states ("16/15"), written over the encoded clip by a stream
    // copy, as muxers and rippers write it: an MP4's `pasp` (ffmpeg -aspect) or, with
    // `shapeByMkvmerge`, a Matroska file's DisplayWidth/DisplayHeight (mkvmerge
    // --display-dimensions; the clip is then an .mkv). The stream itself states `sampleAspect`, or
    // no shape at all when that is empty. Empty: the container repeats the stream's shape.
    QString containerSampleAspect;
    bool shapeByMkvmerge = false;
    // With twoSoundTracks: the first (English) track lasts this many seconds, the second as
    // audioSeconds says (< 0: both alike).
    double firstSoundTrackSeconds = -1;
    // false: H.264 without B-frames ("-bf 0"), as baseline-profile cameras and phones write it:
    // a stream copy cut at a key frame then starts at its first picture, with no reordering delay.
    bool bFrames = true;
};
QString clip(const ClipSpec& spec);

// A 4 s 160x120 25 fps H.264 clip (a key frame every second) with sound in a container, cut to the first quarter of its
// bytes as a broken download leaves it (its data ends about 3 s before the end its header gives,
// so a read of its last seconds finds nothing): an MP4 with its index at the front (still opens,
// its header gives 4 s), an MP4 with its index at the end (lost with the tail: the file cannot be read),
// a Matroska file (its header gives 4 s) and an MPEG-TS (states no length of its own).
enum class CutShort { mp4IndexFirst, mp4IndexLast, matroska, transport };
QString cutShortClip(CutShort which);
// A 160x120 25 fps clip with sound broken off near its end, as a download or copy stopped late
// leaves it (ffmpeg plays each up to where its data stops):
//   matroska:   a 2 s H.264 + AAC Matroska file broken off inside the first packet shown from
//               1.5 s: its segment states more bytes than the file has, its data stops about
//               0.5 s before the 2 s its header gives;
//   webm:       the same as a VP9 + Opus WebM file;
//   fragmented: a 4 s H.264 + AAC fragmented MP4 (a fragment every 2 s, an empty index at the
//               front) broken off inside the first sound packet of its last fragment: its
//               picture is whole, its sound stops at 2.0 s in a packet that does not decode.
// `insideLastPacket`: the same file broken off inside its last packet instead, as a recording
// stopped while writing it leaves it (whole but for that packet).
enum class BrokenOff { matroska, webm, fragmented };
QString brokenOffClip(BrokenOff which, bool insideLastPacket = false);
// `spec`'s clip as a live recorder or a browser writes it: ffmpeg writing to a pipe with "-live 1",
// so its segment has no size, no cues and no duration, and no track states a length (ffprobe gives
// none): a Matroska file of the clip's H.264 + AAC copied, or a WebM of VP8 or VP9 + Opus (the
// 440 Hz tone kept). Named "live.mkv" or "live.webm".
enum class LiveRecording { matroska, webmVp8, webmVp9 };
QString liveRecording(LiveRecording which, const ClipSpec& spec);

// The seconds of a file's video that ffmpeg decodes (where its last decoded frame ends); none
// when ffmpeg cannot read the file.
std::optional<double> decodedVideoSeconds(const QString& file);
// `source`'s streams copied into an MPEG-TS named `name` in `folder`, as ffmpeg writes one: its
// presentation starts at 1.4 s, not at zero.
QString transportStreamCopy(const QString& source, const QString& folder, const QString& name);
// A copy of `source` (an MP4 with its index at the front, ClipSpec::fastStart) named `name` in
// `folder`, the second half of its media data overwritten with noise: the file opens, and
// decoding its video fails ("Invalid data found") past the middle.
QString damagedCopy(const QString& source, const QString& folder, const QString& name);

// A clip whose media data is damaged (as a damaged copy or recording leaves it; the index is
// whole): a `seconds` long 160x120 25 fps H.264 (a key frame every second) + AAC 48 kHz stereo MP4
// with its index at the front, the packets of [from, to) seconds overwritten with noise (the same
// every time):
//   stretch: the file's bytes from the first of those packets to the end of the last, whatever
//            stream they belong to (both the picture and the sound are damaged);
//   sound:   only the sound's packets of that span;
//   picture: only the picture's packets of that span.
// Decoding it gives errors at the damage and none elsewhere.
enum class Damaged { stretch, sound, picture };
QString damagedClip(Damaged which, double seconds = 3, double from = 1.5, double to = 2.0);

// A continuous 160x120 25 fps H.264 MPEG-TS (a key frame every second) whose sound is two raw
// streams laid end to end, `partSeconds` each, as a recording across a programme change holds:
// its layout or rate changes at `partSeconds`. A tone sounds throughout: in every channel of a
// mono or stereo part, in the centre channel only of a 5.1 part. ffmpeg decodes it with no error
// and finds no silence in it.
enum class SoundChange { aacStereoTo51, aac51ToStereo, mp2StereoToMono, ac3StereoTo51, aac48To44 };
QString soundChangeClip(SoundChange which, double partSeconds = 2);

// Sound as field recorders and ambisonic microphones write it: a 1.5 s 25 fps H.264 MOV `width`
// pixels wide, 4:3 (160x120 by default)
// (a key frame every second) with a track of many channels, 16-bit PCM at 48 kHz, playing a 660 Hz
// tone in its last channel only (the others silent: a mix that leaves the upper channels out
// is silent):
//   monoAndSixteen: a mono AAC track (English, not default, 440 Hz), then 16 channels (German,
//                   tagged "ger" as MOV writes it; default; libav names the layout hexadecagonal);
//   sixteenOnly:    the 16 channels alone;
//   twelveOnly:     12 channels alone, without positions (no usual layout has 12).
enum class ManyChannels { monoAndSixteen, sixteenOnly, twelveOnly };
QString manyChannelClip(ManyChannels which, int width = 160);

// A 1 s 25 fps H.264 clip `width` pixels wide, 4:3, whose one sound track (48 kHz) plays a tone
// of its own in every channel, channel i at toneChannelHertz(which, i), each at -17 dB:
//   sixUnpositioned: six channels of 16-bit PCM in Matroska, which stores no positions (a field
//                    recorder's microphones; ffprobe "channel_layout=unknown");
//   sixteen:         16 channels of 16-bit PCM in a MOV;
//   fivePointOneDts: DTS 5.1(side) in Matroska (MP4 takes no DTS).
enum class ToneChannels { sixUnpositioned, sixteen, fivePointOneDts };
QString toneChannelClip(ToneChannels which, int width = 160);
// 300 Hz and 100 Hz more for every channel after the first; 80 Hz on 5.1's low-frequency channel.
double toneChannelHertz(ToneChannels which, int channel);

// The colour the frame-time band shows at time t (seconds) of a generated clip; compare a
// decoded pixel from the band with tolerance to find which frame it is. Red rises slowly over
// 0..12 s (about 21 per second), green is a saw tooth with a 1 s period and blue one with a
// 0.5 s period, so neighbouring frames differ by at least 8 in green and 17 in blue at up to
// 30 fps. After H.264 yuv420 encoding a decoded band pixel is within about 4 of it per channel.
QColor frameTimeColor(double seconds);
// The band's region in the source's own (unrotated) coordinates: the bottom height/8 rows, full
// width. The marked corner: x < width/8, y < height/8.
// The frame time (to the nearest of the candidate frame times `frameTimes`) whose band colour is
// closest to `color`.
double nearestFrameTime(const QColor& color, const QList<double>& frameTimes);
// Squared RGB distance between two colours.
int colorDistance2(const QColor& a, const QColor& b);

// A 1 s 288x144 clip of three still bars (grey, yellow, teal; each 96 wide) with a 440 Hz tone
// (AAC, 48 kHz stereo), as phones and cameras write HDR: HEVC Main10 (libx265, yuv420p10le,
// tagged hvc1) in BT.2020 with the PQ transfer (HDR10: mastering display
// G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50) and light levels
// 1000,400) or the HLG one; or, with `sdr`, the same bars as untagged 8-bit H.264.
enum class ColourKind { pq, hlg, sdr };
QString barsClip(ColourKind kind, int frameRate = 25);

// A logo image of one colour (its alpha included), `size` pixels, saved as "logo.png" in a new
// folder; returns its path.
QString solidLogo(QSize size, const QColor& colour);

// Writes an executable fake tool (a bash script with `body` after the shebang) named `name`
// into a new folder and returns the folder. Use it as a fake ffmpeg/ffprobe folder.
QString makeFakeToolFolder(const QString& name, const QString& body);
// Adds another fake tool to an existing folder.
void addFakeTool(const QString& folder, const QString& name, const QString& body);

// Six flat patches of known sRGB colour (patchColours(), a 3 x 2 grid filling the picture) with a
// 440 Hz tone, stored in the colour `kind` names, for checks of what a route does to a picture's
// colour. Read them back as a player shows them with shownPatches().
enum class PatchKind {
    bt601,          // H.264 yuv420p, BT.601 limited range, untagged (SD cameras, DVDs)
    bt601Tagged,    // the same tagged smpte170m (matrix, primaries, transfer)
    bt709,          // H.264 yuv420p, BT.709 limited range, untagged
    bt709Tagged,    // the same tagged bt709
    fullRange601,   // H.264 yuvj420p, BT.601 full range, matrix tagged bt470bg (phones)
    mjpegAvi,       // MJPEG (yuvj422p, BT.601 full range) in AVI with PCM sound (camera AVIs)
    rgbAnimation,   // QuickTime Animation (qtrle rgb24) in MOV with PCM sound
    bt2020Sdr,      // H.264 yuv420p 8-bit in BT.2020 primaries and matrix, SDR, tagged so
    dnxhrMatrixOnly,  // DNxHR LB (yuv422p) in MOV, BT.709 limited range, only its matrix tagged
                      // (colorspace bt709, primaries and transfer unknown), as some editors write it
};
struct PatchClipSpec {
    PatchKind kind = PatchKind::bt709;
    QSize size{1280, 720};
    double seconds = 1.0;
    int frameRate = 25;
    // The patches of saturatedPatchColours() instead: colours near the gamut's corners, which a
    // picture read with another matrix than its own takes outside RGB (and a clip clips).
    bool saturated = false;
};
QString patchClip(const PatchClipSpec& spec);
const QList<QColor>& patchColours();
const QList<QColor>& saturatedPatchColours();

// The six patches' colours as a player shows `path` at `seconds`: by its colour tags, and where
// it has none by its height (BT.709 from 720 lines up, BT.601 below), BT.2020 primaries brought to
// BT.709; full range for RGB and JPEG-style pictures. `clipArea`: where the clip lies in the shown
// frame, as fractions of it (a clip fitted into a wider frame: its pillarbox left out). Each
// patch is averaged over a box in its middle. Empty (and a failure added) when no frame is read.
QList<QColor> shownPatches(const QString& path, double seconds, const QRectF& clipArea = QRectF(0, 0, 1, 1));
// The same six patches read from a picture already in RGB (a sheet's JPEG as decoded), `clipArea`
// where the clip lies in it.
QList<QColor> imagePatches(const QImage& picture, const QRectF& clipArea = QRectF(0, 0, 1, 1));
// The largest difference of any channel of any patch from its true colour (`truth`, the
// patches' colours in order).
int patchError(const QList<QColor>& shown, const QList<QColor>& truth = patchColours());
// The clip area of a picture of display aspect `clipAspect` fitted (centred) into a frame of
// display aspect `frameAspect`.
QRectF fittedArea(double clipAspect, double frameAspect);

// Pictures stored without presentation times: a 320x240 25 fps AVI whose pictures are shown in
// another order than they are stored (B-frames), `seconds` long, with PCM sound when `pcm`.
// H.264 and HEVC state their order in their slice headers; MPEG-4 Part 2 (as Xvid writes it) does
// not. Generated once and cached like the fixtures.
enum class ReorderedCodec { h264, hevc, mpeg4 };
QString reorderedAvi(ReorderedCodec codec, bool pcm, double seconds = 2);

// How a file's picture plays, read by decoding it as a player does: the frames the decoder gives,
// in the order it gives them; how many of them have a time at or before the frame given before
// (shown out of order); the pixel formats of the frames (each distinct one, in order); and whether
// ffmpeg, decoding the file, says "non monotonically increasing dts".
struct PlayedPictures {
    int frames = 0;
    int backwards = 0;
    QStringList pixelFormats;
    bool nonMonotonic = false;
};
PlayedPictures playedPictures(const QString& file);

// The pictures of a file whose picture moves every frame (testsrc2, the frame-time band), as a
// player shows them: how many there are and the (0-based) numbers of those that show what the
// one before showed (a picture repeated: its difference from the one before, on a 64x48 grey
// copy, under a fifth of the typical difference between neighbours).
struct ShownPictures {
    int frames = 0;
    std::vector<int> repeats;
};
ShownPictures shownPictures(const QString& file);

// The real ffmpeg / ffprobe used to make and inspect fixtures.
QString ffmpegPath();
QString ffprobePath();

// Runs ffprobe -of json -show_streams -show_format on a file and returns the JSON text.
QByteArray ffprobeJson(const QString& file);

}  // namespace kivo::test
