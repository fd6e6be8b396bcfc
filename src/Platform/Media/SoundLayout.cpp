#include "Platform/Media/SoundLayout.h"

#include "Platform/Media/Libav.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

#include <QStringList>

namespace kivo::SoundLayout {

namespace {

QString describe(const AVChannelLayout& layout) {
    char name[128] = {};
    if (av_channel_layout_describe(&layout, name, sizeof name) < 0) {
        return QStringLiteral("%1 channels").arg(layout.nb_channels);
    }
    return QString::fromUtf8(name);
}

struct LayoutHolder {
    AVChannelLayout layout{};
    ~LayoutHolder() { av_channel_layout_uninit(&layout); }
};

bool isLowFrequency(const AVChannelLayout& layout, int index) {
    const AVChannel channel = av_channel_layout_channel_from_index(&layout, static_cast<unsigned>(index));
    return channel == AV_CHAN_LOW_FREQUENCY || channel == AV_CHAN_LOW_FREQUENCY_2;
}

}  // namespace

int Written::channels() const { return layout().nb_channels; }

AVChannelLayout Written::layout() const {
    AVChannelLayout layout{};
    if (av_channel_layout_from_mask(&layout, mask) < 0) layout = AV_CHANNEL_LAYOUT_STEREO;
    return layout;
}

QString Written::downmixLine() const {
    if (!downmixed) return {};
    return source + QStringLiteral(" downmixed to ") + written + QStringLiteral(" (AAC carries no such layout)");
}

AVChannelLayout unpositioned(int channels) {
    AVChannelLayout result{};
    // The usual layouts of 3, 6, 7 and 8 channels hold a low-frequency channel, which the AAC
    // encoder keeps only in its lowest band: a channel of its own (a microphone) would be lost.
    switch (channels) {
        case 3: result = AV_CHANNEL_LAYOUT_SURROUND; return result;
        case 6: result = AV_CHANNEL_LAYOUT_6POINT0; return result;
        case 7: result = AV_CHANNEL_LAYOUT_7POINT0; return result;
        case 8: result = AV_CHANNEL_LAYOUT_OCTAGONAL; return result;
        default: break;
    }
    av_channel_layout_default(&result, channels);
    if (result.order == AV_CHANNEL_ORDER_NATIVE &&
        (result.u.mask & (AV_CH_LOW_FREQUENCY | AV_CH_LOW_FREQUENCY_2)) != 0) {
        // No layout without one: the count stays without positions (and is mixed evenly).
        av_channel_layout_uninit(&result);
        result.order = AV_CHANNEL_ORDER_UNSPEC;
        result.nb_channels = channels;
    }
    return result;
}

AVChannelLayout named(const AVChannelLayout& layout) {
    AVChannelLayout result{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC) return unpositioned(layout.nb_channels);
    if (av_channel_layout_copy(&result, &layout) < 0) return unpositioned(layout.nb_channels);
    return result;
}

std::int64_t aacBitRate(int channels, std::int64_t stereoRate) {
    if (channels <= 2) return stereoRate;
    return static_cast<std::int64_t>(channels) * (stereoRate / 2);
}

QString aacBitRateText(int channels, std::int64_t stereoRate) {
    return QString::number(aacBitRate(channels, stereoRate) / 1000) + QLatin1Char('k');
}

bool aacCarries(const AVChannelLayout& layout) {
    // The encoder decides by the channels' positions: only layouts in native order can match.
    if (layout.order != AV_CHANNEL_ORDER_NATIVE || layout.nb_channels <= 0) return false;
    static std::mutex mutex;
    static std::map<std::uint64_t, bool> known;
    std::lock_guard lock(mutex);
    const auto found = known.find(layout.u.mask);
    if (found != known.end()) return found->second;
    bool opens = false;
    if (const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC)) {
        libav::CodecContextPtr context(avcodec_alloc_context3(aac));
        if (context) {
            context->sample_fmt = AV_SAMPLE_FMT_FLTP;
            context->sample_rate = 48000;
            context->bit_rate = 128000;
            context->time_base = AVRational{1, 48000};
            if (av_channel_layout_copy(&context->ch_layout, &layout) >= 0) {
                opens = avcodec_open2(context.get(), aac, nullptr) >= 0;
            }
        }
    }
    known.emplace(layout.u.mask, opens);
    return opens;
}

namespace {

// AAC's own layout for positioned channels whose low-frequency channel the encoder would write as
// an ordinary one: it writes a layout outside AAC's channel configurations through a program
// configuration, and libavcodec's for 5.1(side) names no LFE element. The side pair becomes AAC's
// surround pair of 5.1 (the resampler moves each channel to its place, none mixed), and the LFE
// stays an LFE. None for any other layout.
std::optional<std::uint64_t> ownLayoutKeepingLowFrequency(const AVChannelLayout& layout) {
    if (layout.order == AV_CHANNEL_ORDER_NATIVE && layout.u.mask == AV_CH_LAYOUT_5POINT1) {
        return AV_CH_LAYOUT_5POINT1_BACK;
    }
    return std::nullopt;
}

}  // namespace

Written forAac(const AVChannelLayout& source) {
    Written written;
    if (source.nb_channels <= 0) {
        written.mask = AV_CH_LAYOUT_STEREO;
        written.source = written.written = QStringLiteral("stereo");
        return written;
    }
    written.source = describe(source);
    LayoutHolder layout{named(source)};
    if (const std::optional<std::uint64_t> own = ownLayoutKeepingLowFrequency(layout.layout)) {
        written.mask = *own;
        written.written = describe(written.layout());
        return written;
    }
    if (aacCarries(layout.layout)) {
        written.mask = layout.layout.u.mask;
        written.written = describe(layout.layout);
        return written;
    }
    written.downmixed = true;
    written.mask = source.nb_channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
    written.written = source.nb_channels == 1 ? QStringLiteral("mono") : QStringLiteral("stereo");
    return written;
}

Written forAac(int channels) {
    AVChannelLayout count{};
    count.order = AV_CHANNEL_ORDER_UNSPEC;
    count.nb_channels = std::max(channels, 0);
    return forAac(count);
}

namespace {

// The mix of `in` into `out` (rows of `out`, columns of `in`) in which every channel is heard,
// and whether it differs from the resampler's own.
std::vector<double> buildMix(const AVChannelLayout& in, const AVChannelLayout& out, bool& repaired) {
    std::vector<double> matrix(static_cast<size_t>(in.nb_channels) * out.nb_channels, 0.0);
    repaired = writeMix(in, out, matrix.data());
    return matrix;
}

}  // namespace

bool writeMix(const AVChannelLayout& in, const AVChannelLayout& out, double* matrix) {
    const int inputs = in.nb_channels;
    const int outputs = out.nb_channels;
    const size_t size = static_cast<size_t>(inputs) * outputs;
    std::fill(matrix, matrix + size, 0.0);
    // The resampler's own matrix, as it makes it for float output (no scaling); none for
    // channels without positions. It writes the coefficients at the stride it is given, then
    // scales its whole matrix of 64 x 64 there (matrix[stride * i + j] for every i, j below 64),
    // far past a matrix of these channels: it is built in one of that size, and its first rows
    // and columns copied.
    constexpr int kWhole = 64;
    bool built = false;
    if (in.order == AV_CHANNEL_ORDER_NATIVE && out.order == AV_CHANNEL_ORDER_NATIVE && inputs <= kWhole &&
        outputs <= kWhole) {
        std::vector<double> whole(static_cast<size_t>(kWhole) * kWhole, 0.0);
        built = swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0, INT_MAX, 1, whole.data(), kWhole,
                                  AV_MATRIX_ENCODING_NONE, nullptr) >= 0;
        for (int o = 0; built && o < outputs; ++o) {
            std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(o) * kWhole, inputs,
                        matrix + static_cast<size_t>(o) * inputs);
        }
    }
    bool repaired = false;
    for (int i = 0; i < inputs; ++i) {
        if (built && isLowFrequency(in, i)) continue;
        bool heard = false;
        for (int o = 0; o < outputs && !heard; ++o) heard = matrix[static_cast<size_t>(o) * inputs + i] != 0.0;
        if (heard) continue;
        // Left out: mixed evenly into every output channel.
        for (int o = 0; o < outputs; ++o) matrix[static_cast<size_t>(o) * inputs + i] = 1.0 / std::sqrt(outputs);
        repaired = true;
    }
    if (!repaired) return false;
    double loudest = 0;
    for (int o = 0; o < outputs; ++o) {
        double sum = 0;
        for (int i = 0; i < inputs; ++i) sum += std::abs(matrix[static_cast<size_t>(o) * inputs + i]);
        loudest = std::max(loudest, sum);
    }
    if (loudest > 1.0) {
        for (size_t k = 0; k < size; ++k) matrix[k] /= loudest;
    }
    return true;
}

std::optional<std::vector<double>> mixMatrix(const AVChannelLayout& in, const AVChannelLayout& out) {
    if (in.nb_channels <= 0 || out.nb_channels <= 0 || av_channel_layout_compare(&in, &out) == 0) return std::nullopt;
    bool repaired = false;
    std::vector<double> matrix = buildMix(in, out, repaired);
    if (!repaired) return std::nullopt;
    return matrix;
}

std::optional<QString> panFilter(const AVChannelLayout& in, const AVChannelLayout& out) {
    const int inputs = in.nb_channels;
    const int outputs = out.nb_channels;
    if (inputs <= 0 || outputs <= 0 || av_channel_layout_compare(&in, &out) == 0) return std::nullopt;
    bool repaired = false;
    const std::vector<double> matrix = buildMix(in, out, repaired);
    QString filter = QStringLiteral("pan=") + describe(out);
    for (int o = 0; o < outputs; ++o) {
        QStringList terms;
        for (int i = 0; i < inputs; ++i) {
            const double coefficient = matrix[static_cast<size_t>(o) * inputs + i];
            if (coefficient != 0.0) terms << QString::number(coefficient, 'g', 6) + QStringLiteral("*c") + QString::number(i);
        }
        filter += QStringLiteral("|c%1=").arg(o) + (terms.isEmpty() ? QStringLiteral("0*c0") : terms.join(QLatin1Char('+')));
    }
    return filter;
}

}  // namespace kivo::SoundLayout
