// The quicksorts with companion index: l_quicksort, l_qs, d_quicksort, d_qs and the budgeted
// l_parallel_* and d_parallel_* routines.
#include "sort_reference.hpp"
#include "support.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include <pthread.h>

namespace {

using sortreference::middle_pivot_killer;
using sortreference::reference_qs;

template <typename Key> void reference_sort(std::vector<Key>& p, std::vector<int32_t>& ind) {
    if (!p.empty()) {
        reference_qs(p.data(), 0, static_cast<int64_t>(p.size()) - 1, ind.data());
    }
}

// Each routine of a key type, called on a whole array of `count` elements.
template <typename Key> struct Routine {
    const char* name;
    void (*sort)(Key* p, int32_t count, int32_t* ind);
};

const std::vector<Routine<int32_t>> kIntRoutines = {
    {"l_quicksort", l_quicksort},
    {"l_parallel_quicksort", l_parallel_quicksort},
    {"l_qs", [](int32_t* p, int32_t n, int32_t* ind) { l_qs(p, 0, n - 1, ind); }},
    {"l_parallel_qs 15",
     [](int32_t* p, int32_t n, int32_t* ind) { l_parallel_qs(p, 0, n - 1, ind, 15); }},
    {"l_parallel_qs 0",
     [](int32_t* p, int32_t n, int32_t* ind) { l_parallel_qs(p, 0, n - 1, ind, 0); }},
    {"l_parallel_qs 2",
     [](int32_t* p, int32_t n, int32_t* ind) { l_parallel_qs(p, 0, n - 1, ind, 2); }},
    {"l_parallel_qs -1",
     [](int32_t* p, int32_t n, int32_t* ind) { l_parallel_qs(p, 0, n - 1, ind, -1); }},
    {"l_parallel_qs min",
     [](int32_t* p, int32_t n, int32_t* ind) {
         l_parallel_qs(p, 0, n - 1, ind, std::numeric_limits<int32_t>::min());
     }},
};

const std::vector<Routine<double>> kDoubleRoutines = {
    {"d_quicksort", d_quicksort},
    {"d_parallel_quicksort", d_parallel_quicksort},
    {"d_qs", [](double* p, int32_t n, int32_t* ind) { d_qs(p, 0, n - 1, ind); }},
    {"d_parallel_qs 15",
     [](double* p, int32_t n, int32_t* ind) { d_parallel_qs(p, 0, n - 1, ind, 15); }},
    {"d_parallel_qs 0",
     [](double* p, int32_t n, int32_t* ind) { d_parallel_qs(p, 0, n - 1, ind, 0); }},
    {"d_parallel_qs 2",
     [](double* p, int32_t n, int32_t* ind) { d_parallel_qs(p, 0, n - 1, ind, 2); }},
    {"d_parallel_qs -1",
     [](double* p, int32_t n, int32_t* ind) { d_parallel_qs(p, 0, n - 1, ind, -1); }},
    {"d_parallel_qs min",
     [](double* p, int32_t n, int32_t* ind) {
         d_parallel_qs(p, 0, n - 1, ind, std::numeric_limits<int32_t>::min());
     }},
};

template <typename Key> const std::vector<Routine<Key>>& routines() {
    if constexpr (std::is_same_v<Key, int32_t>) {
        return kIntRoutines;
    } else {
        return kDoubleRoutines;
    }
}

// Keys compared bit for bit, so that -0.0 and 0.0 differ and NaN equals itself.
template <typename Key> bool same_bits(const std::vector<Key>& a, const std::vector<Key>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Key)) == 0);
}

std::vector<int32_t> iota_index(std::size_t n) {
    std::vector<int32_t> ind(n);
    std::iota(ind.begin(), ind.end(), 0);
    return ind;
}

// Runs every routine of the key type on a copy of `keys` and `ind`, and checks that keys and
// companion entries end exactly as the reference leaves them.
template <typename Key>
void expect_like_reference(const std::vector<Key>& keys, const std::vector<int32_t>& ind,
                           const std::string& what) {
    std::vector<Key> want_keys = keys;
    std::vector<int32_t> want_ind = ind;
    reference_sort(want_keys, want_ind);
    for (const auto& routine : routines<Key>()) {
        std::vector<Key> got_keys = keys;
        std::vector<int32_t> got_ind = ind;
        routine.sort(got_keys.data(), static_cast<int32_t>(got_keys.size()), got_ind.data());
        EXPECT_TRUE(same_bits(got_keys, want_keys)) << routine.name << ": " << what;
        EXPECT_EQ(got_ind, want_ind) << routine.name << ": " << what;
    }
}

// --- Small cases with known results ------------------------------------------------------------

template <typename Key> struct SmallCase {
    const char* what;
    std::vector<Key> keys;
    std::vector<Key> sorted;
    std::vector<int32_t> ind; // companion entries afterwards, starting from 0, 1, 2, ...
};

template <typename Key> void check_small_cases(const std::vector<SmallCase<Key>>& cases) {
    for (const auto& c : cases) {
        for (const auto& routine : routines<Key>()) {
            std::vector<Key> keys = c.keys;
            std::vector<int32_t> ind = iota_index(keys.size());
            routine.sort(keys.data(), static_cast<int32_t>(keys.size()), ind.data());
            EXPECT_TRUE(same_bits(keys, c.sorted)) << routine.name << ": " << c.what;
            EXPECT_EQ(ind, c.ind) << routine.name << ": " << c.what;
        }
    }
}

TEST(Sorts, SmallIntegerCasesEndInTheOrderOfTheExchanges) {
    const int32_t lo = std::numeric_limits<int32_t>::min();
    const int32_t hi = std::numeric_limits<int32_t>::max();
    check_small_cases<int32_t>({
        {"one element", {7}, {7}, {0}},
        {"three distinct", {3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
        {"three equal", {5, 5, 5}, {5, 5, 5}, {2, 1, 0}},
        {"four equal", {5, 5, 5, 5}, {5, 5, 5, 5}, {2, 3, 0, 1}},
        {"two equal are exchanged", {4, 4}, {4, 4}, {1, 0}},
        {"sorted distinct", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}},
        {"signed", {2, -1, 0, -7}, {-7, -1, 0, 2}, {3, 1, 2, 0}},
        {"extremes", {hi, lo, 0, hi, lo}, {lo, lo, 0, hi, hi}, {1, 4, 2, 0, 3}},
    });
}

TEST(Sorts, SmallDoubleCasesIncludingNaNAndSignedZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    check_small_cases<double>({
        {"three distinct", {3.0, 1.0, 2.0}, {1.0, 2.0, 3.0}, {1, 2, 0}},
        {"three equal", {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {2, 1, 0}},
        {"NaN pivot stops every scan", {1.0, nan, 2.0}, {2.0, nan, 1.0}, {2, 1, 0}},
        // -0.0 and 0.0 compare equal, so they are exchanged like any equal pair.
        {"signed zeros", {0.0, -0.0}, {-0.0, 0.0}, {1, 0}},
        {"signed zeros among others", {1.0, -0.0, 0.0, -1.0}, {-1.0, 0.0, -0.0, 1.0}, {3, 2, 1, 0}},
        {"infinities", {inf, -inf, 0.0}, {-inf, 0.0, inf}, {1, 2, 0}},
    });
}

// --- Randomised comparison with the reference ----------------------------------------------------

// Arrays of every small size and some larger ones, with keys from a few distinct values up to a
// wide spread, so that runs of equal keys and all the sizes of the small sub-ranges occur.
TEST(Sorts, RandomIntegerArraysMatchTheReference) {
    std::mt19937 rng(20240605);
    const int32_t lo = std::numeric_limits<int32_t>::min();
    const int32_t hi = std::numeric_limits<int32_t>::max();
    for (int round = 0; round < 600; ++round) {
        const std::size_t n =
            round < 200 ? round % 40 : std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
        const int spread = std::array{1, 2, 3, 8, 50, 1 << 30}[round % 6];
        std::uniform_int_distribution<int32_t> key(-spread, spread);
        std::vector<int32_t> keys(n);
        for (auto& k : keys) {
            k = key(rng);
            if (rng() % 50 == 0) {
                k = rng() % 2 ? lo : hi;
            }
        }
        // Some arrays get a run already in order or in reverse.
        if (round % 7 == 3) {
            std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n / 2));
        } else if (round % 7 == 5) {
            std::sort(keys.rbegin(), keys.rend());
        }
        // The companion array is a payload as well as an index: any values are carried along.
        std::vector<int32_t> ind = iota_index(n);
        if (round % 5 == 4) {
            for (auto& x : ind) {
                x = static_cast<int32_t>(rng());
            }
        }
        expect_like_reference(keys, ind, "round " + std::to_string(round));
        if (HasFailure()) {
            return;
        }
    }
}

TEST(Sorts, RandomDoubleArraysWithNaNAndSignedZerosMatchTheReference) {
    std::mt19937 rng(987654);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 600; ++round) {
        const std::size_t n =
            round < 200 ? round % 40 : std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
        const int spread = std::array{1, 2, 4, 30, 1 << 20}[round % 5];
        std::uniform_int_distribution<int> key(-spread, spread);
        const unsigned specials = round % 3 == 0 ? 0 : 20; // one key in `specials` is special
        std::vector<double> keys(n);
        for (auto& k : keys) {
            k = key(rng) * 0.25;
            if (k == 0.0 && rng() % 2) {
                k = -0.0;
            }
            if (specials != 0 && rng() % specials == 0) {
                k = std::array{nan, inf, -inf, -0.0}[rng() % 4];
            }
        }
        expect_like_reference(keys, iota_index(n), "round " + std::to_string(round));
        if (HasFailure()) {
            return;
        }
    }
}

// Ordered patterns around the sizes at which ranges are handled a block at a time: long runs of
// positions that stop neither scan, or every scan, and all the ways a block can be cut short.
TEST(Sorts, PatternedArraysMatchTheReference) {
    using Pattern = int32_t (*)(int32_t k, int32_t n);
    const std::pair<const char*, Pattern> patterns[] = {
        {"ascending", [](int32_t k, int32_t) { return k; }},
        {"descending", [](int32_t k, int32_t n) { return n - k; }},
        {"organ pipe", [](int32_t k, int32_t n) { return std::min(k, n - k); }},
        {"saw tooth", [](int32_t k, int32_t) { return k % 37; }},
        {"equal", [](int32_t, int32_t) { return 3; }},
        {"alternating", [](int32_t k, int32_t) { return k % 2; }},
        {"one small key at the end", [](int32_t k, int32_t n) { return k == n - 1 ? -1 : 5; }},
        {"one large key first", [](int32_t k, int32_t) { return k == 0 ? 9 : k % 3; }},
    };
    for (const int32_t n : {63, 64, 65, 127, 128, 129, 130, 191, 192, 256, 1000, 4099}) {
        for (const auto& [name, pattern] : patterns) {
            std::vector<int32_t> keys(static_cast<std::size_t>(n));
            for (int32_t k = 0; k < n; ++k) {
                keys[static_cast<std::size_t>(k)] = pattern(k, n);
            }
            const std::string what = std::string(name) + " of " + std::to_string(n);
            expect_like_reference(keys, iota_index(keys.size()), what);
            expect_like_reference(std::vector<double>(keys.begin(), keys.end()),
                                  iota_index(keys.size()), what);
        }
    }
}

// Without a NaN the keys end ascending and each companion entry names where its key came from.
TEST(Sorts, WideRandomArraysEndSortedWithTheirIndex) {
    std::mt19937 rng(5);
    std::vector<double> keys(200000);
    for (auto& k : keys) {
        k = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    }
    std::vector<double> sorted = keys;
    std::vector<int32_t> ind = iota_index(keys.size());
    d_quicksort(sorted.data(), static_cast<int32_t>(sorted.size()), ind.data());
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        ASSERT_EQ(sorted[k], keys[static_cast<std::size_t>(ind[k])]) << k;
    }
    expect_like_reference(keys, iota_index(keys.size()), "wide doubles");
}

// --- Sub-ranges and empty ranges ---------------------------------------------------------------

// The recursive steps sort [left, right] of a larger array and leave every other position alone.
// `p` may point into the middle of the caller's array, so `left` can be negative; the pivot
// position then truncates toward zero (for -3..0 it is -1, not -2).
template <typename Key, typename Step> void check_sub_ranges(Step step, uint32_t seed) {
    std::mt19937 rng(seed);
    const int32_t size = 400;
    const int32_t origin = 200; // p points at this element of the array
    for (int round = 0; round < 400; ++round) {
        std::vector<Key> keys(size);
        for (auto& k : keys) {
            k = static_cast<Key>(rng() % 6);
        }
        const std::vector<int32_t> ind = iota_index(size);
        int32_t left = static_cast<int32_t>(rng() % size) - origin;
        int32_t right = static_cast<int32_t>(rng() % size) - origin;
        if (round % 4 == 0) {
            // Short ranges with a negative sum left + right.
            left = -static_cast<int32_t>(rng() % 8) - 1;
            right = left + static_cast<int32_t>(rng() % 6);
        }
        if (left > right) {
            std::swap(left, right);
        }
        std::vector<Key> want_keys = keys;
        std::vector<int32_t> want_ind = ind;
        reference_qs(want_keys.data() + origin, left, right, want_ind.data() + origin);
        std::vector<Key> got_keys = keys;
        std::vector<int32_t> got_ind = ind;
        step(got_keys.data() + origin, left, right, got_ind.data() + origin);
        ASSERT_EQ(got_keys, want_keys) << left << ".." << right;
        ASSERT_EQ(got_ind, want_ind) << left << ".." << right;
    }
}

TEST(Sorts, RecursiveStepsSortOnlyTheirRange) {
    check_sub_ranges<int32_t>(l_qs, 1);
    check_sub_ranges<double>(d_qs, 2);
    check_sub_ranges<int32_t>(
        [](int32_t* p, int32_t l, int32_t r, int32_t* ind) { l_parallel_qs(p, l, r, ind, 3); }, 3);
    check_sub_ranges<double>(
        [](double* p, int32_t l, int32_t r, int32_t* ind) { d_parallel_qs(p, l, r, ind, -5); }, 4);
}

TEST(Sorts, EmptyRangesReadAndWriteNothing) {
    const int32_t lo = std::numeric_limits<int32_t>::min();
    const int32_t hi = std::numeric_limits<int32_t>::max();
    for (const int32_t count : {0, -1, lo}) {
        l_quicksort(nullptr, count, nullptr);
        d_quicksort(nullptr, count, nullptr);
        l_parallel_quicksort(nullptr, count, nullptr);
        d_parallel_quicksort(nullptr, count, nullptr);
    }
    const std::pair<int32_t, int32_t> empty[] = {{1, 0}, {0, -1}, {3, 1}, {hi, lo}, {lo + 1, lo}};
    for (const auto& [left, right] : empty) {
        l_qs(nullptr, left, right, nullptr);
        d_qs(nullptr, left, right, nullptr);
        l_parallel_qs(nullptr, left, right, nullptr, 15);
        d_parallel_qs(nullptr, left, right, nullptr, -1);
    }
    // With real arrays as well: nothing moves.
    std::vector<int32_t> keys{9, 8, 7, 6};
    std::vector<double> dkeys{9, 8, 7, 6};
    std::vector<int32_t> ind{0, 1, 2, 3};
    l_qs(keys.data(), 2, 1, ind.data());
    d_qs(dkeys.data(), 3, 0, ind.data());
    l_parallel_qs(keys.data(), 1, 0, ind.data(), 0);
    d_parallel_qs(dkeys.data(), 2, 2, ind.data(), 15); // one element
    EXPECT_EQ(keys, (std::vector<int32_t>{9, 8, 7, 6}));
    EXPECT_EQ(dkeys, (std::vector<double>{9, 8, 7, 6}));
    EXPECT_EQ(ind, (std::vector<int32_t>{0, 1, 2, 3}));
}

// --- Inputs that defeat a middle pivot ---------------------------------------------------------

TEST(Sorts, KillerInputDrivesTheStepsToFullDepth) {
    const int32_t n = 1000;
    std::vector<int32_t> keys = middle_pivot_killer(n);
    std::vector<int32_t> ind = iota_index(keys.size());
    int depth = 0;
    reference_qs(keys.data(), 0, n - 1, ind.data(), 1, &depth);
    EXPECT_GE(depth, n - 1);
    expect_like_reference(middle_pivot_killer(n), iota_index(keys.size()), "killer");
}

// Runs `body` on a thread whose stack is far smaller than the n levels that the steps' own
// recursion would need, so an unbounded recursion ends in a crash rather than a pass.
void run_on_small_stack(void (*body)(void*), void* arg) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    struct Call {
        void (*body)(void*);
        void* arg;
    } call{body, arg};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* c) -> void* {
                      auto* call = static_cast<Call*>(c);
                      call->body(call->arg);
                      return nullptr;
                  },
                  &call),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

template <typename Key> struct KillerRun {
    void (*sort)(Key*, int32_t, int32_t*);
    std::vector<Key> keys;
    std::vector<int32_t> ind;

    static void body(void* self) {
        auto* run = static_cast<KillerRun*>(self);
        run->sort(run->keys.data(), static_cast<int32_t>(run->keys.size()), run->ind.data());
    }
};

template <typename Key>
void check_killer(void (*sort)(Key*, int32_t, int32_t*), const std::vector<int32_t>& killer,
                  const char* name) {
    KillerRun<Key> run{sort, std::vector<Key>(killer.begin(), killer.end()),
                       iota_index(killer.size())};
    run_on_small_stack(&KillerRun<Key>::body, &run);
    // Distinct keys: the sorted order, and with it the index, is fully determined.
    for (std::size_t k = 0; k < killer.size(); ++k) {
        ASSERT_EQ(run.keys[k], static_cast<Key>(k)) << name;
        ASSERT_EQ(killer[static_cast<std::size_t>(run.ind[k])], static_cast<int32_t>(k)) << name;
    }
}

TEST(Sorts, KillerInputSortsWithBoundedStack) {
    const std::vector<int32_t> killer = middle_pivot_killer(1 << 15);
    check_killer<int32_t>(l_quicksort, killer, "l_quicksort");
    check_killer<int32_t>(l_parallel_quicksort, killer, "l_parallel_quicksort");
    check_killer<double>(d_quicksort, killer, "d_quicksort");
    check_killer<double>(d_parallel_quicksort, killer, "d_parallel_quicksort");
}

} // namespace
