// The recursive step of the quicksorts with companion index written out literally: the
// reference for the exact final order of keys and companion entries, shared by the tests and the
// sort fuzz target, and the input that drives it to its full depth.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace sortreference {

// `depth` and `max_depth` record how deep the recursion went.
template <typename Key>
void reference_qs(Key* p, int64_t left, int64_t right, int32_t* ind, int depth = 1,
                  int* max_depth = nullptr) {
    if (max_depth != nullptr) {
        *max_depth = std::max(*max_depth, depth);
    }
    const Key v = p[(left + right) / 2];
    int64_t i = left;
    int64_t j = right;
    do {
        while (p[i] < v && i < right) {
            ++i;
        }
        while (p[j] > v && j > left) {
            --j;
        }
        if (i <= j) {
            std::swap(p[i], p[j]);
            std::swap(ind[i], ind[j]);
            ++i;
            --j;
        }
    } while (i <= j);
    if (left < j) {
        reference_qs(p, left, j, ind, depth + 1, max_depth);
    }
    if (i < right) {
        reference_qs(p, i, right, ind, depth + 1, max_depth);
    }
}

// Distinct keys 0..n-1 arranged so that every partition of the step above finds the largest key
// of its range at the middle position and splits off one element: the recursion goes n levels
// deep and the time is quadratic. Built backwards: the element at the middle of [0, m-1] gets
// key m-1 and is exchanged with position m-1, as the partition does. Used by the tests and the
// sort benchmark.
inline std::vector<int32_t> middle_pivot_killer(int32_t n) {
    std::vector<int32_t> at(static_cast<std::size_t>(n)); // original position of each place
    std::iota(at.begin(), at.end(), 0);
    std::vector<int32_t> keys(static_cast<std::size_t>(n));
    for (int32_t m = n; m >= 1; --m) {
        const auto mid = static_cast<std::size_t>((m - 1) / 2);
        keys[static_cast<std::size_t>(at[mid])] = m - 1;
        std::swap(at[mid], at[static_cast<std::size_t>(m - 1)]);
    }
    return keys;
}

} // namespace sortreference
