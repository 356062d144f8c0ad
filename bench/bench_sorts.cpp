// Times the quicksorts with companion index against std::sort of (key, index) pairs on the same
// inputs, in the same run, and prints the medians and the ratio routine / std::sort.
//
//   bench_sorts [elements (default 10000000)] [runs (default 3)]
#include "Zandrel_LiDAR.h"
#include "sort_reference.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the vector by value and sorts the copy. An even count gives the upper middle, so 3 runs
// give the second smallest and 4 the third.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median seconds of `runs` timings of `body` on a fresh copy of `input`; the copy is not timed.
template <typename Data>
double time_runs(const Data& input, int runs, const std::function<void(Data&)>& body) {
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
        // Copied before the clock starts, so every run sorts the same unsorted data and the copy's
        // cost stays out of the time.
        Data data = input;
        const auto start = Clock::now();
        body(data);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return median(seconds);
}

// Six named inputs of n keys each, from a fixed seed (42), so every routine and std::sort see
// identical keys in every run.
template <typename Key> std::vector<std::pair<std::string, std::vector<Key>>> inputs(int32_t n) {
    std::mt19937_64 rng(42);
    std::vector<std::pair<std::string, std::vector<Key>>> out;
    std::vector<Key> random(static_cast<std::size_t>(n));
    for (auto& k : random) {
        if constexpr (std::is_same_v<Key, double>) {
            k = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
        } else {
            // Keeps the low 32 bits of each 64-bit draw, so int32 keys span the whole signed
            // range.
            k = static_cast<int32_t>(rng());
        }
    }
    std::vector<Key> sorted = random;
    std::sort(sorted.begin(), sorted.end());
    std::vector<Key> reversed(sorted.rbegin(), sorted.rend());
    std::vector<Key> equal(static_cast<std::size_t>(n), Key(7));
    std::vector<Key> few(static_cast<std::size_t>(n));
    for (auto& k : few) {
        // rng() % 16 gives the values 0 to 15, so each key repeats about n/16 times.
        k = static_cast<Key>(rng() % 16);
    }
    out.emplace_back("random", std::move(random));
    out.emplace_back("sorted", std::move(sorted));
    out.emplace_back("reversed", std::move(reversed));
    out.emplace_back("all-equal", std::move(equal));
    out.emplace_back("16-distinct", std::move(few));
    // Quadratic, so at a size that finishes in seconds; compare its ratio with care.
    const std::vector<int32_t> killer =
        sortreference::middle_pivot_killer(std::min(n, int32_t{1} << 16));
    // The label stays killer-64Ki even when n is below 65,536 and the input is shorter.
    out.emplace_back("killer-64Ki", std::vector<Key>(killer.begin(), killer.end()));
    return out;
}

// A routine to time: its printed name and a function taking the keys, their count and the
// companion index array; the capture-free lambdas in main convert to this pointer.
template <typename Key> struct Routine {
    const char* name;
    void (*sort)(Key*, int32_t, int32_t*);
};

template <typename Key>
void bench(const char* type, const std::vector<Routine<Key>>& routines, int32_t n, int runs) {
    for (const auto& [label, input] : inputs<Key>(n)) {
        using Pairs = std::vector<std::pair<Key, int32_t>>;
        // Each key is paired with its position, and std::sort orders pairs by key, then by index.
        // The baseline thus moves an index with each key, as the routines do.
        Pairs pairs(input.size());
        for (std::size_t k = 0; k < input.size(); ++k) {
            pairs[k] = {input[k], static_cast<int32_t>(k)};
        }
        const double base =
            time_runs<Pairs>(pairs, runs, [](Pairs& data) { std::sort(data.begin(), data.end()); });
        std::printf("%-7s %-12s %-22s %8.3f s\n", type, label.c_str(), "std::sort of pairs", base);

        using Arrays = std::pair<std::vector<Key>, std::vector<int32_t>>;
        Arrays arrays{input, std::vector<int32_t>(input.size())};
        // The companion index starts as 0, 1, ..., n-1, matching the positions in pairs.
        std::iota(arrays.second.begin(), arrays.second.end(), 0);
        const int32_t count = static_cast<int32_t>(input.size());
        for (const auto& routine : routines) {
            const double t = time_runs<Arrays>(arrays, runs, [&](Arrays& data) {
                routine.sort(data.first.data(), count, data.second.data());
            });
            // The ratio is routine time over the std::sort time on the same input: 0.8 s against
            // 1.0 s prints 0.800, and below 1 means the routine was faster.
            std::printf("%-7s %-12s %-22s %8.3f s   ratio %.3f\n", type, label.c_str(),
                        routine.name, t, t / base);
        }
        // Flushed after each input so its lines appear as soon as they are done, even when output
        // goes to a pipe.
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int32_t n = argc > 1 ? std::atoi(argv[1]) : 10000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf("%d elements, median of %d runs; only the sort itself is timed\n", n, runs);
    // l_qs and l_parallel_qs take a first and a last index, so 0 and c - 1 cover the whole array.
    bench<int32_t>("int32",
                   {{"l_quicksort", l_quicksort},
                    {"l_qs", [](int32_t* p, int32_t c, int32_t* i) { l_qs(p, 0, c - 1, i); }},
                    {"l_parallel_quicksort", l_parallel_quicksort},
                    {"l_parallel_qs",
                     [](int32_t* p, int32_t c, int32_t* i) { l_parallel_qs(p, 0, c - 1, i, 15); }}},
                   n, runs);
    bench<double>("double",
                  {{"d_quicksort", d_quicksort},
                   {"d_qs", [](double* p, int32_t c, int32_t* i) { d_qs(p, 0, c - 1, i); }},
                   {"d_parallel_quicksort", d_parallel_quicksort},
                   {"d_parallel_qs",
                    [](double* p, int32_t c, int32_t* i) { d_parallel_qs(p, 0, c - 1, i, 15); }}},
                  n, runs);
    return 0;
}
