// The sort kernel of the quicksorts with companion index: a Hoare partition around the value at
// the middle position, found a block at a time without branches. Measured against the literal
// scan loop (bench_sorts, 4 million keys): 1.6 times as fast on random int32 keys and 1.4 times on
// random doubles, 1.1 times on 16 distinct values, about 1.5 times slower on sorted, reversed
// and all-equal keys.
#include "sort.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zandrel {
namespace {

// The pivot position (left + right) / 2, truncating toward zero, formed in 64 bits.
constexpr int64_t middle_of(int64_t left, int64_t right) {
    return (left + right) / 2;
}

template <typename Key> inline void exchange(Key* p, int32_t* ind, int64_t a, int64_t b) {
    const Key key = p[a];
    p[a] = p[b];
    p[b] = key;
    const int32_t payload = ind[a];
    ind[a] = ind[b];
    ind[b] = payload;
}

// The partition loop of the step on [left, right], from a state (i, j) with i <= j that the
// loop can be in at the start of a round.
template <typename Key>
inline void partition_rounds(Key* p, int32_t* ind, int64_t left, int64_t right, Key v, int64_t& i,
                             int64_t& j) {
    do {
        while (i < right && p[i] < v) {
            ++i;
        }
        while (j > left && p[j] > v) {
            --j;
        }
        if (i <= j) {
            exchange(p, ind, i, j);
            ++i;
            --j;
        }
    } while (i <= j);
}

// The partition of the step on [left, right], returning the final (i, j) of the loop.
//
// The i-scan stops at the positions that do not hold a key less than v, the j-scan at those that
// do not hold a key greater than v, and the k-th exchange pairs the k-th stop of each: positions
// strictly between the last exchanged pair are untouched, so their keys are those the range had
// at the start. While whole blocks remain between the two fronts, the stops of a block are
// therefore found from its keys in one pass without branches and paired in order; every pair
// lies below the unclassified middle on one side and above it on the other, so each is exactly
// the exchange that the loop would make. When a block no longer fits, the loop takes over from
// the state after the last exchange, with its first scans starting at the first stops already
// known (or past the positions known to hold none).
template <typename Key>
inline std::pair<int64_t, int64_t> partition(Key* p, int32_t* ind, int64_t left, int64_t right) {
    constexpr int kBlock = 64;
    const Key v = p[middle_of(left, right)];
    int64_t i = left;
    int64_t j = right;
    int64_t lo = left; // [lo, hi] is not classified yet
    int64_t hi = right;
    std::array<uint8_t, kBlock> lo_stops;
    std::array<uint8_t, kBlock> hi_stops;
    int64_t lo_base = 0;
    int64_t hi_base = 0;
    int lo_first = 0; // the stops not yet exchanged are [first, first + count)
    int lo_count = 0;
    int hi_first = 0;
    int hi_count = 0;
    for (;;) {
        while (lo_count == 0 && hi - lo + 1 >= kBlock) {
            for (int t = 0; t < kBlock; ++t) {
                lo_stops[static_cast<std::size_t>(lo_count)] = static_cast<uint8_t>(t);
                lo_count += !(p[lo + t] < v);
            }
            lo_first = 0;
            lo_base = lo;
            lo += kBlock;
        }
        while (hi_count == 0 && hi - lo + 1 >= kBlock) {
            for (int t = 0; t < kBlock; ++t) {
                hi_stops[static_cast<std::size_t>(hi_count)] = static_cast<uint8_t>(t);
                hi_count += !(p[hi - t] > v);
            }
            hi_first = 0;
            hi_base = hi;
            hi -= kBlock;
        }
        if (lo_count == 0 || hi_count == 0) {
            break;
        }
        const int n = std::min(lo_count, hi_count);
        if (n == kBlock) {
            // Every position of both blocks stops its scan (keys equal to v, or blocks on the
            // wrong sides): the blocks are exchanged position by position, mirrored.
            for (int t = 0; t < kBlock; ++t) {
                exchange(p, ind, lo_base + t, hi_base - t);
            }
        } else {
            for (int t = 0; t < n; ++t) {
                exchange(p, ind, lo_base + lo_stops[static_cast<std::size_t>(lo_first + t)],
                         hi_base - hi_stops[static_cast<std::size_t>(hi_first + t)]);
            }
        }
        i = lo_base + lo_stops[static_cast<std::size_t>(lo_first + n - 1)] + 1;
        j = hi_base - hi_stops[static_cast<std::size_t>(hi_first + n - 1)] - 1;
        lo_first += n;
        lo_count -= n;
        hi_first += n;
        hi_count -= n;
    }
    if (i <= j) {
        // The next round's scans: positions from i up to the first known stop (or to lo when
        // none is known) hold no stop of the i-scan, likewise down to hi for the j-scan, and
        // neither scan passes the bounds of the range.
        i = std::min(lo_count > 0 ? lo_base + lo_stops[static_cast<std::size_t>(lo_first)] : lo,
                     right);
        j = std::max(hi_count > 0 ? hi_base - hi_stops[static_cast<std::size_t>(hi_first)] : hi,
                     left);
        partition_rounds(p, ind, left, right, v, i, j);
    }
    return {i, j};
}

// Sorts [left, right]; empty and one-element ranges are left alone without being read.
template <typename Key> void sort_range_of(Key* p, int32_t* ind, int64_t left, int64_t right) {
    struct Range {
        int64_t left, right;
    };
    // Each pending range is at most half of the one before it was split.
    std::array<Range, 64> pending;
    std::size_t top = 0;
    for (;;) {
        while (left < right) {
            const auto [i, j] = partition(p, ind, left, right);
            const bool lower = left < j;
            const bool upper = i < right;
            if (lower && upper) {
                if (j - left < right - i) {
                    pending[top++] = {i, right};
                    right = j;
                } else {
                    pending[top++] = {left, j};
                    left = i;
                }
            } else if (lower) {
                right = j;
            } else if (upper) {
                left = i;
            } else {
                break;
            }
        }
        if (top == 0) {
            return;
        }
        --top;
        left = pending[top].left;
        right = pending[top].right;
    }
}

} // namespace

void sort_range(int32_t* p, int32_t* ind, int64_t left, int64_t right) {
    sort_range_of(p, ind, left, right);
}

void sort_range(double* p, int32_t* ind, int64_t left, int64_t right) {
    sort_range_of(p, ind, left, right);
}

} // namespace zandrel
