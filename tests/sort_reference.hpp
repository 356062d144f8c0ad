// The recursive step of the quicksorts with companion index written out literally: the
// reference for the exact final order of keys and companion entries, shared by the tests and the
// sort fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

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

} // namespace sortreference
