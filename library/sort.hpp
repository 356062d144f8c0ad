// The sort kernel of the quicksorts with companion index.
#pragma once

#include <cstdint>

namespace zandrel {

// The recursion budget with which the _parallel_ quicksorts start: the budgeted step is used down
// to sixteen levels, the plain step below. (It chooses between two identical steps, so it never
// changes the order.)
inline constexpr int32_t kParallelDepthBudget = 15;

// Sorts p[left..right] ascending in place, with every exchange applied to ind as well: the
// exchanges of the recursive quicksort step around the middle value. Empty and one-element
// ranges are left alone without being read.
void sort_range(int32_t* p, int32_t* ind, int64_t left, int64_t right);
void sort_range(double* p, int32_t* ind, int64_t left, int64_t right);

} // namespace zandrel
