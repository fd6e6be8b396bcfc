#pragma once

// A rational media time: value / timescale seconds. Engines build their times at timescale 600;
// times read from files keep the stream's own timescale. Besides numeric times there are an
// invalid time and the two infinities (used for "no limit" tolerances and unknown durations).

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace kivo {

namespace detail {
__extension__ typedef __int128 MediaTimeWide;
}

struct MediaTime {
    enum class Kind : std::uint8_t { numeric, invalid, positiveInfinity, negativeInfinity };

    static constexpr std::int32_t kDefaultTimescale = 600;

    std::int64_t value = 0;
    std::int32_t timescale = kDefaultTimescale;
    Kind kind = Kind::numeric;

    constexpr MediaTime() = default;
    constexpr MediaTime(std::int64_t v, std::int32_t scale) : value(v), timescale(scale) {
        if (scale <= 0) kind = Kind::invalid;
    }

    static constexpr MediaTime zero() { return MediaTime(0, kDefaultTimescale); }
    static constexpr MediaTime invalid() {
        MediaTime t;
        t.kind = Kind::invalid;
        return t;
    }
    static constexpr MediaTime positiveInfinity() {
        MediaTime t;
        t.kind = Kind::positiveInfinity;
        return t;
    }
    static constexpr MediaTime negativeInfinity() {
        MediaTime t;
        t.kind = Kind::negativeInfinity;
        return t;
    }

    // The nearest time at `scale` (halves away from zero). NaN gives the invalid time, the
    // infinities give the infinite times, values beyond the 64-bit range saturate to them.
    static MediaTime fromSeconds(double seconds, std::int32_t scale = kDefaultTimescale) {
        if (std::isnan(seconds) || scale <= 0) return invalid();
        const double scaled = std::round(seconds * scale);
        if (scaled >= 9.2e18) return positiveInfinity();
        if (scaled <= -9.2e18) return negativeInfinity();
        return MediaTime(static_cast<std::int64_t>(scaled), scale);
    }

    constexpr bool isValid() const { return kind != Kind::invalid; }
    constexpr bool isNumeric() const { return kind == Kind::numeric; }
    constexpr bool isIndefinite() const {
        return kind == Kind::positiveInfinity || kind == Kind::negativeInfinity;
    }

    // Seconds as a double: NaN for the invalid time, ±infinity for the infinite ones.
    double seconds() const {
        switch (kind) {
            case Kind::numeric: return static_cast<double>(value) / static_cast<double>(timescale);
            case Kind::positiveInfinity: return std::numeric_limits<double>::infinity();
            case Kind::negativeInfinity: return -std::numeric_limits<double>::infinity();
            case Kind::invalid: break;
        }
        return std::numeric_limits<double>::quiet_NaN();
    }

    // The same time at another timescale, rounded to the nearest tick (halves away from zero).
    MediaTime convertScale(std::int32_t scale) const {
        if (!isNumeric()) return *this;
        if (scale <= 0) return invalid();
        const detail::MediaTimeWide n = static_cast<detail::MediaTimeWide>(value) * scale;
        const detail::MediaTimeWide d = timescale;
        detail::MediaTimeWide q = n / d;
        const detail::MediaTimeWide r = n % d;
        if (2 * (r < 0 ? -r : r) >= d) q += (n < 0) ? -1 : 1;
        return MediaTime(static_cast<std::int64_t>(q), scale);
    }

    // Exact comparison across timescales. Invalid times compare equal to each other and below
    // everything else; -inf < every number < +inf.
    friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
        const int ra = a.rank(), rb = b.rank();
        if (ra != rb || ra != 2) return ra <=> rb;
        const detail::MediaTimeWide left = static_cast<detail::MediaTimeWide>(a.value) * b.timescale;
        const detail::MediaTimeWide right = static_cast<detail::MediaTimeWide>(b.value) * a.timescale;
        return left < right ? std::strong_ordering::less
                            : (left > right ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
    friend bool operator==(const MediaTime& a, const MediaTime& b) { return (a <=> b) == 0; }

    // Sums and differences keep the left operand's timescale when both share it, otherwise they
    // are computed at the finer of the two.
    friend MediaTime operator+(const MediaTime& a, const MediaTime& b) { return combine(a, b, 1); }
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b) { return combine(a, b, -1); }
    MediaTime& operator+=(const MediaTime& other) { return *this = *this + other; }
    MediaTime& operator-=(const MediaTime& other) { return *this = *this - other; }

private:
    constexpr int rank() const {
        switch (kind) {
            case Kind::invalid: return 0;
            case Kind::negativeInfinity: return 1;
            case Kind::numeric: return 2;
            case Kind::positiveInfinity: return 3;
        }
        return 0;
    }
    static MediaTime combine(const MediaTime& a, const MediaTime& b, int sign) {
        if (!a.isValid() || !b.isValid()) return invalid();
        if (a.isIndefinite() || b.isIndefinite()) {
            const int sa = a.kind == Kind::positiveInfinity ? 1 : (a.kind == Kind::negativeInfinity ? -1 : 0);
            int sb = b.kind == Kind::positiveInfinity ? 1 : (b.kind == Kind::negativeInfinity ? -1 : 0);
            sb *= sign;
            if (sa != 0 && sb != 0 && sa != sb) return invalid();
            return (sa + sb) > 0 ? positiveInfinity() : negativeInfinity();
        }
        const std::int32_t scale = a.timescale >= b.timescale ? a.timescale : b.timescale;
        const MediaTime x = a.convertScale(scale), y = b.convertScale(scale);
        return MediaTime(x.value + sign * y.value, scale);
    }
};

// A start and a duration, like a track's time range.
struct MediaTimeRange {
    MediaTime start = MediaTime::zero();
    MediaTime duration = MediaTime::zero();

    MediaTime end() const { return start + duration; }
    bool containsTime(const MediaTime& t) const { return t >= start && t < end(); }
    friend bool operator==(const MediaTimeRange&, const MediaTimeRange&) = default;
};

}  // namespace kivo
