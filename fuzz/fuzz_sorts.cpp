// The quicksorts with companion index on arbitrary arrays, against the recursive step written
// out literally: keys and companion entries must end exactly as the literal steps leave them,
// bit for bit (NaN and -0.0 included), and nothing outside the sorted range may change.
//
// Input: byte 0 picks the routine (bits 0 and 1: top level, budgeted top level, step, budgeted
// step), the key type (bit 2: doubles) and narrow keys (bit 3: one byte per key from a small
// alphabet, so that equal keys and, for doubles, NaN, infinities and signed zeros are
// frequent); bytes 1 and 2 trim the range of the recursive steps from the left and the right;
// byte 3 is the budget of the budgeted steps, signed; the rest are the keys.
#include "Zandrel_LiDAR.h"
#include "fuzz_support.hpp"
#include "sort_reference.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

using namespace fuzzsupport;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNarrowDoubles[16] = {0.0,
                                       -0.0,
                                       1.0,
                                       -1.0,
                                       2.0,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       kInf,
                                       -kInf,
                                       0.5,
                                       std::numeric_limits<double>::denorm_min(),
                                       std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::lowest(),
                                       3.0,
                                       3.0,
                                       -std::numeric_limits<double>::quiet_NaN(),
                                       -2.0};

template <typename Key>
std::vector<Key> keys_from(const unsigned char* data, std::size_t size, bool narrow) {
    std::vector<Key> keys;
    if (narrow) {
        for (std::size_t k = 0; k < size; ++k) {
            if constexpr (std::is_same_v<Key, double>) {
                keys.push_back(kNarrowDoubles[data[k] & 15u]);
            } else {
                keys.push_back(static_cast<int32_t>(static_cast<int8_t>(data[k])) / 16);
            }
        }
    } else {
        for (std::size_t k = 0; k + sizeof(Key) <= size; k += sizeof(Key)) {
            Key key;
            std::memcpy(&key, data + k, sizeof key);
            keys.push_back(key);
        }
    }
    return keys;
}

template <typename Key> bool same_bits(const std::vector<Key>& a, const std::vector<Key>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Key)) == 0);
}

template <typename Key>
void check(unsigned routine, const unsigned char* head, const unsigned char* data, std::size_t size,
           bool narrow) {
    std::vector<Key> keys = keys_from<Key>(data, size, narrow);
    const auto n = static_cast<int32_t>(keys.size());
    std::vector<int32_t> ind(keys.size());
    for (int32_t k = 0; k < n; ++k) {
        ind[static_cast<std::size_t>(k)] = k;
    }
    // The whole array for the top-level routines, a trimmed range (possibly empty) for the steps.
    int32_t left = 0;
    int32_t right = n - 1;
    if (routine >= 2) {
        left = static_cast<int32_t>(head[1] % (n + 1));
        right = n - 1 - static_cast<int32_t>(head[2] % (n + 1));
    }
    const int32_t deep = static_cast<int8_t>(head[3]);

    std::vector<Key> want_keys = keys;
    std::vector<int32_t> want_ind = ind;
    if (left <= right) {
        sortreference::reference_qs(want_keys.data(), left, right, want_ind.data());
    }

    Key* const p = keys.data();
    int32_t* const q = ind.data();
    if constexpr (std::is_same_v<Key, double>) {
        switch (routine) {
        case 0:
            d_quicksort(p, n, q);
            break;
        case 1:
            d_parallel_quicksort(p, n, q);
            break;
        case 2:
            d_qs(p, left, right, q);
            break;
        default:
            d_parallel_qs(p, left, right, q, deep);
            break;
        }
    } else {
        switch (routine) {
        case 0:
            l_quicksort(p, n, q);
            break;
        case 1:
            l_parallel_quicksort(p, n, q);
            break;
        case 2:
            l_qs(p, left, right, q);
            break;
        default:
            l_parallel_qs(p, left, right, q, deep);
            break;
        }
    }
    FUZZ_CHECK(same_bits(keys, want_keys));
    FUZZ_CHECK(ind == want_ind);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const unsigned routine = data[0] & 3u;
    const bool doubles = (data[0] & 4u) != 0;
    const bool narrow = (data[0] & 8u) != 0;
    if (doubles) {
        check<double>(routine, data, data + 4, size - 4, narrow);
    } else {
        check<int32_t>(routine, data, data + 4, size - 4, narrow);
    }
    return 0;
}
