// The hidden mode's burst planner: a few bursts around fixed anchor fractions of the video,
// jittered by a seeded SplitMix64 generator, kept off the edges and apart from each other.

#include "Engines/Watermark/WatermarkSettings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <random>

namespace kivo {

namespace {

// Plans where a hidden watermark shows up in a video. buildPlan picks a seed, derives one burst
// length from the working length, draws a start near each anchor fraction, and passes the bursts
// through normalizeSegments, which sorts and trims them. The returned plan carries the seed, so
// handing it back as seedOverride with the same settings and duration repeats the plan.
// shortClipBurst and applyQuickPreset stand beside that path: one builds a single burst directly,
// the other fills in the settings from the duration.
const std::array<std::vector<double>, 6> anchorFractions = {{
    {0.5},
    {0.28, 0.72},
    {0.16, 0.5, 0.84},
    {0.13, 0.38, 0.62, 0.87},
    {0.11, 0.28, 0.5, 0.72, 0.89},
    {0.1, 0.22, 0.38, 0.62, 0.78, 0.9},
}};

__extension__ using UInt128 = unsigned __int128;

constexpr std::uint64_t goldenGamma = 0x9e3779b97f4a7c15ULL;

class SplitMix64 {
public:
    // Seed 0 is replaced, so it gives the same sequence as a seed equal to goldenGamma.
    explicit SplitMix64(std::uint64_t seed) : state_(seed == 0 ? goldenGamma : seed) {}

    std::uint64_t next() {
        state_ += goldenGamma;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // A uniform double of the closed range lo...hi: an unbiased integer r of 0...2^53, then
    // hi for r = 2^53, else lo + (hi - lo) × r × 2^-53.
    double uniform(double lo, double hi) {
        constexpr std::uint64_t span = (1ULL << 53) + 1;
        constexpr std::uint64_t rejectBelow = (1ULL << 53) - 2047;  // 2^64 mod span
        // The high 64 bits of draw × span are the result r. Draws whose low half falls below
        // rejectBelow are redrawn, which leaves exactly 2047 draws for each r; about one in 2048
        // is rejected.
        UInt128 product = static_cast<UInt128>(next()) * span;
        while (static_cast<std::uint64_t>(product) < rejectBelow) {
            product = static_cast<UInt128>(next()) * span;
        }
        const auto r = static_cast<std::uint64_t>(product >> 64);
        if (r == (1ULL << 53)) return hi;
        // Two separately rounded steps; no fused multiply-add.
        volatile double scaled = (hi - lo) * (static_cast<double>(r) * 0x1p-53);
        return lo + scaled;
    }

private:
    std::uint64_t state_;
};

// A keyed 64-bit hash whose key is drawn once per process: equal inputs give equal seeds within
// a run and different ones across runs.
std::uint64_t processKey() {
    static const std::uint64_t key = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return key;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h ^= word + goldenGamma + (h << 6) + (h >> 2);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

// The doubles are hashed by their bits, and each mix feeds the next, so swapping duration and
// burstDuration changes the seed.
std::uint64_t derivedSeed(double duration, std::int64_t occurrences, double burstDuration) {
    std::uint64_t h = processKey();
    h = mix(h, std::bit_cast<std::uint64_t>(duration));
    h = mix(h, static_cast<std::uint64_t>(occurrences));
    h = mix(h, std::bit_cast<std::uint64_t>(burstDuration));
    return h;
}

// How far bursts stay from both ends of a video of working length m.
double burstEdgePadding(double m, bool quick) {
    return quick ? std::min(std::max(0.008 * m, 0.2), 1.4) : std::min(std::max(0.015 * m, 0.35), 2.5);
}

std::vector<WatermarkSegment> normalizeSegments(std::vector<WatermarkSegment> bursts, double duration, double minGap,
                                                double edgePadding) {
    std::stable_sort(bursts.begin(), bursts.end(),
                     [](const WatermarkSegment& a, const WatermarkSegment& b) { return a.start < b.start; });
    const double endLimit = duration - edgePadding;
    double cursor = edgePadding;
    std::vector<WatermarkSegment> result;
    for (const WatermarkSegment& burst : bursts) {
        // A burst longer than the room between the margins starts at the left margin; the next
        // step then trims its length.
        const double latestStart = std::max(endLimit - burst.duration, edgePadding);
        const double start = std::min(std::max(burst.start, cursor), latestStart);
        const double length = std::min(std::max(endLimit, start) - start, burst.duration);
        // Trimmed bursts under one second are dropped, so the result can be empty: at m = 1.5
        // without quick, the margins of 0.35 leave 0.8 s.
        if (length < 1) continue;
        // zoneIndex still holds the burst's anchor index, whatever its place after sorting.
        result.emplace_back(start, length, burst.zoneIndex);
        cursor = (start + length) + minGap;
    }
    return result;
}

}  // namespace

WatermarkPlan WatermarkHiddenSettings::buildPlan(double duration, bool quick, std::optional<std::uint64_t> seedOverride) const {
    const std::uint64_t chosenSeed = seedOverride ? *seedOverride
                                     : seed       ? *seed
                                                  : derivedSeed(duration, occurrences, burstDuration);
    SplitMix64 generator(chosenSeed);

    // The comparison also turns a NaN duration into 1.
    const double m = duration > 1 ? duration : 1;
    // The clamp keeps n − 1 a valid row of anchorFractions, whose row n − 1 holds n fractions.
    const std::int64_t n = std::clamp<std::int64_t>(occurrences, 1, quick ? 3 : 6);
    const double divisor = quick ? 2.0 * static_cast<double>(n) : 3.0 * static_cast<double>(n);
    const double cap = quick ? std::min(0.24 * m, 1.05 * burstDuration) : std::min(0.22 * m, burstDuration);
    const double floor = quick ? 0.9 : 1.0;
    // For 60 s, 3 occurrences, burstDuration 5 and no quick: 60 / 9 = 6.67, capped at min(13.2,
    // 5), gives 5 s.
    const double length = std::max(std::min(std::max(m / divisor, 1.0), std::max(cap, floor)), 1.0);
    const double edge = burstEdgePadding(m, quick);
    const double gap = quick ? std::min(std::max(0.002 * m, 0.12), 0.35) : std::min(std::max(0.004 * m, 0.2), 0.8);

    // Continuing that example, reach is max(4, 5.4) = 5.4, so the middle burst, centred on 30,
    // starts between 22.1 and 32.9.
    const double reach = std::max(0.8 * length, 0.45 * m / static_cast<double>(n + 2));
    const double half = 0.5 * length;
    const double latestStart = (m - edge) - length;

    std::vector<WatermarkSegment> bursts;
    const auto& fractions = anchorFractions[static_cast<std::size_t>(n - 1)];
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        const double centre = m * fractions[i];
        const double lo = std::max(edge, (centre - reach) - half);
        const double hi = std::min((reach + centre) - half, latestStart);
        // Without room to jitter, the burst is centred on its anchor within the limits and takes
        // no number from the generator.
        const double start = hi > lo ? generator.uniform(lo, hi) : std::max(edge, std::min(centre - half, latestStart));
        bursts.emplace_back(std::max(edge, start), length, static_cast<std::int64_t>(i));
    }
    return WatermarkPlan{chosenSeed, duration, normalizeSegments(std::move(bursts), m, gap, edge)};
}

std::optional<WatermarkSegment> WatermarkHiddenSettings::shortClipBurst(double duration, bool quick) const {
    // Written as a negation so that NaN is refused too.
    if (!(duration > 0)) return std::nullopt;
    const double edge = burstEdgePadding(duration > 1 ? duration : 1, quick);
    // No minimum length applies here: 5 s without quick gives 0.35 to 4.65, while 0.5 s has no
    // room between margins and is covered whole.
    if (duration - 2 * edge > 0) return WatermarkSegment(edge, duration - 2 * edge, 0);
    return WatermarkSegment(0, duration, 0);
}

void WatermarkHiddenSettings::applyQuickPreset(double duration) {
    quickMode = true;
    double cap = 4.8;
    if (duration < 30) {
        occurrences = 1;
        cap = 1.8;
    } else if (duration < 90) {
        occurrences = 2;
        cap = 2.6;
    } else {
        occurrences = 3;
        cap = duration < 180 ? 3.4 : duration < 420 ? 4.2 : 4.8;
    }
    // A 60 s video gets min(10.8, 2.6) = 2.6 s, an 8 s one 1.44 s.
    burstDuration = std::min(std::max(0.18 * duration, 1.0), cap);
}

}  // namespace kivo
