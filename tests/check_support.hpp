// A builder of LAS files for the tests of the conformance check: a file of any version and point
// format whose header agrees with its points (counts, bounds, and in LAS 1.5 the GPS time range)
// unless a case says otherwise, with VLRs and EVLRs; and the ids of what a check finds.
#pragma once

#include "support.hpp"

#include <cmath>
#include <set>

namespace testsupport {

// One point, with the fields of every format (a format keeps those it has).
struct CheckPoint {
    // Both r and n are packed into byte 14: formats 0-5 take the low three bits of each (r in bits
    // 0-2, n in 3-5), formats 6-10 the low four (r in bits 0-3, n in 4-7). Higher bits are
    // dropped.
    int32_t x = 0, y = 0, z = 0;
    uint16_t intensity = 1000;
    uint8_t r = 1, n = 1;
    uint8_t cls = 2;
    uint8_t flags = 0; // bit 0 synthetic, 1 key-point, 2 withheld, 3 overlap (formats 6-10)
    uint8_t channel = 0;
    int16_t angle = 0; // formats 0-5 keep the low byte
    uint8_t user = 0;
    uint16_t psid = 1;
    // bytes() leaves a time of exactly 0.0 out of the GPS time range it writes for LAS 1.5.
    double t = 0.0;
    uint16_t rgb[3] = {4096, 8192, 12288};
};

// One record for bytes(): up to 16 bytes of user and 32 of description are copied, and shorter
// ones are zero-padded. The payload size goes out as a u16 in a VLR and as a u64 in an EVLR.
struct CheckVlr {
    std::string user;
    uint16_t id = 0;
    Bytes payload;
    uint16_t reserved = 0;
    std::string description = "made by the tests";
};

// bytes() lays the file out as header block, VLRs, point records, `trailing`, then EVLRs. The
// offsets to the points and the EVLRs are taken from where each part actually lands.
struct CheckFile {
    uint8_t minor = 4;
    uint8_t format = 6;
    uint16_t header_size = 0;   // 0: the version's
    uint16_t record_length = 0; // 0: the format's least
    uint16_t encoding = 0;
    uint16_t day = 45, year = 2026;
    std::string system = "ZX-100 airborne scanner";
    std::string software = "Zandrel test builder";
    double scale[3] = {0.01, 0.01, 0.01};
    double offset[3] = {500000.0, 4100000.0, 0.0};
    uint16_t time_offset = 0; // LAS 1.5
    std::vector<CheckPoint> points;
    std::vector<CheckVlr> vlrs, evlrs;
    Bytes trailing; // after the records, before the EVLRs

    // The least record length of formats 0 to 10, the same values as kPointFormats; format 6 gives
    // 30.
    static uint16_t least_length(uint8_t format) {
        constexpr uint16_t kLeast[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
        return kLeast[format];
    }
    // Any minor above 4 gets the 393-byte block of LAS 1.5.
    uint16_t block_size() const {
        return minor <= 2 ? 227 : minor == 3 ? 235 : minor == 4 ? 375 : 393;
    }
    uint16_t length() const { return record_length != 0 ? record_length : least_length(format); }

    // The record starts zeroed at length() bytes, so any bytes beyond a format's fields stay zero.
    Bytes record(const CheckPoint& p) const {
        Bytes out(length(), 0);
        put(out, 0, p.x);
        put(out, 4, p.y);
        put(out, 8, p.z);
        put(out, 12, p.intensity);
        const bool legacy = format <= 5;
        if (legacy) {
            // For example, r = 2 and n = 3 give 2 | 3 << 3 = 26.
            out[14] = static_cast<unsigned char>((p.r & 7) | (p.n & 7) << 3);
            // Class takes bits 0-4 and only the first three flags fit, in bits 5-7.
            out[15] = static_cast<unsigned char>((p.cls & 31) | (p.flags & 7) << 5);
            // Only the angle's low byte is kept, so -1 is stored as 0xFF.
            out[16] = static_cast<unsigned char>(static_cast<int8_t>(p.angle));
            out[17] = p.user;
            put(out, 18, p.psid);
            // GPS time follows the point source id in formats 1, 3, 4 and 5.
            if (format == 1 || format >= 3) {
                put(out, 20, p.t);
            }
            // RGB sits at 20 in format 2 and at 28, after the time, in formats 3 and 5. Formats 0,
            // 1 and 4 have none.
            const std::size_t rgb = format == 2 ? 20 : 28;
            if (format == 2 || format == 3 || format == 5) {
                for (int i = 0; i < 3; ++i) {
                    put(out, rgb + 2 * i, p.rgb[i]);
                }
            }
        } else {
            // For example, r = 3 and n = 3 give 0x33.
            out[14] = static_cast<unsigned char>((p.r & 15) | (p.n & 15) << 4);
            // Channel goes in bits 4-5. Bits 6-7 are left zero.
            out[15] = static_cast<unsigned char>((p.flags & 15) | (p.channel & 3) << 4);
            out[16] = p.cls;
            out[17] = p.user;
            put(out, 18, p.angle);
            put(out, 20, p.psid);
            put(out, 22, p.t);
            // Only formats 7, 8 and 10 have RGB at 30. Any later bytes, such as format 8's, stay
            // zero.
            if (format == 7 || format == 8 || format == 10) {
                for (int i = 0; i < 3; ++i) {
                    put(out, 30 + 2 * i, p.rgb[i]);
                }
            }
        }
        return out;
    }

    Bytes bytes() const {
        const bool legacy = format <= 5;
        const uint16_t hsize = header_size != 0 ? header_size : block_size();
        // put grows `out` to hold each field it writes. A header_size smaller than the version's
        // fields therefore still gets them all, and the records start after the last of them, not
        // at header_size.
        Bytes out(hsize, 0);
        std::memcpy(out.data(), "LASF", 4);
        // Bytes 4-5 stay zero. Version 1.minor goes at 24 and 25.
        put<uint16_t>(out, 6, encoding);
        out[24] = 1;
        out[25] = minor;
        std::memcpy(&out[26], system.data(), std::min<std::size_t>(32, system.size()));
        std::memcpy(&out[58], software.data(), std::min<std::size_t>(32, software.size()));
        put<uint16_t>(out, 90, day);
        put<uint16_t>(out, 92, year);
        put<uint16_t>(out, 94, hsize);
        put<uint32_t>(out, 100, static_cast<uint32_t>(vlrs.size()));
        out[104] = format;
        put<uint16_t>(out, 105, length());
        // Counts, bounds and times from the points.
        uint64_t by_return[15] = {};
        int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX},
                hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
        double t_lo = 0, t_hi = 0;
        bool any_time = false;
        for (const CheckPoint& p : points) {
            const unsigned r = legacy ? (p.r & 7) : (p.r & 15);
            // Return numbers outside 1 to 5 (formats 0-5) or 1 to 15 are left out of the return
            // counts. A point with r = 0 is never counted.
            if (r >= 1 && r <= (legacy ? 5u : 15u)) {
                ++by_return[r - 1];
            }
            const int32_t v[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
            if (p.t != 0.0) {
                t_lo = any_time ? std::min(t_lo, p.t) : p.t;
                t_hi = any_time ? std::max(t_hi, p.t) : p.t;
                any_time = true;
            }
        }
        const uint64_t count = points.size();
        // The 32-bit counts are written for every version before 1.4. From 1.4 on, only formats
        // 0-5 get them, and only when the count fits in 32 bits; otherwise they stay zero.
        if (minor < 4 || (legacy && count <= UINT32_MAX)) {
            put<uint32_t>(out, 107, static_cast<uint32_t>(count));
            for (int r = 0; r < 5; ++r) {
                put<uint32_t>(out, 111 + 4 * r, static_cast<uint32_t>(by_return[r]));
            }
        }
        for (int a = 0; a < 3; ++a) {
            put(out, 131 + 8 * a, scale[a]);
            put(out, 155 + 8 * a, offset[a]);
            // Bounds are raw values scaled and offset. An x of 100 with scale 0.01 and offset
            // 500000 gives 500001.0. A file with no points gets 0.0 bounds. Each axis stores its
            // max before its min.
            const double mn = count > 0 ? lo[a] * scale[a] + offset[a] : 0.0;
            const double mx = count > 0 ? hi[a] * scale[a] + offset[a] : 0.0;
            put(out, 179 + 16 * a, mx);
            put(out, 187 + 16 * a, mn);
        }
        // The 64-bit count and 15 return counts, from 1.4 on.
        if (minor >= 4) {
            put<uint64_t>(out, 247, count);
            for (int r = 0; r < 15; ++r) {
                put<uint64_t>(out, 255 + 8 * r, by_return[r]);
            }
        }
        // The GPS time range and time offset that only 1.5 has, at 375, 383 and 391.
        if (minor == 5) {
            put(out, 375, t_hi);
            put(out, 383, t_lo);
            put<uint16_t>(out, 391, time_offset);
        }
        // Appends a 54-byte VLR header or a 60-byte EVLR header, then the payload, at the current
        // end of `out`.
        const auto add_record = [&out](const CheckVlr& v, bool extended) {
            const std::size_t at = out.size();
            out.resize(at + (extended ? 60 : 54), 0);
            put<uint16_t>(out, at, v.reserved);
            std::memcpy(&out[at + 2], v.user.data(), std::min<std::size_t>(16, v.user.size()));
            put<uint16_t>(out, at + 18, v.id);
            if (extended) {
                put<uint64_t>(out, at + 20, v.payload.size());
            } else {
                put<uint16_t>(out, at + 20, static_cast<uint16_t>(v.payload.size()));
            }
            std::memcpy(&out[at + (extended ? 28 : 22)], v.description.data(),
                        std::min<std::size_t>(32, v.description.size()));
            out.insert(out.end(), v.payload.begin(), v.payload.end());
        };
        for (const CheckVlr& v : vlrs) {
            add_record(v, false);
        }
        // The point data starts where the last VLR ends. That offset is only known once the VLRs
        // are in, so it is written afterwards.
        put<uint32_t>(out, 96, static_cast<uint32_t>(out.size()));
        for (const CheckPoint& p : points) {
            const Bytes r = record(p);
            out.insert(out.end(), r.begin(), r.end());
        }
        out.insert(out.end(), trailing.begin(), trailing.end());
        // The EVLR start is the end of the points and `trailing`. Before 1.4, or with no EVLRs,
        // the EVLR fields stay zero.
        if (minor >= 4 && !evlrs.empty()) {
            put<uint64_t>(out, 235, out.size());
            put<uint32_t>(out, 243, static_cast<uint32_t>(evlrs.size()));
            for (const CheckVlr& v : evlrs) {
                add_record(v, true);
            }
        }
        return out;
    }
};

// The text with a terminating zero byte after it.
inline Bytes text_bytes(const std::string& text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// A compound WKT (horizontal and vertical), as a delivery wants it.
inline CheckVlr wkt_record(const std::string& text = "COMPD_CS[\"NAD83 / UTM 16N + NAVD88\","
                                                     "PROJCS[\"NAD83 / UTM zone 16N\"],"
                                                     "VERT_CS[\"NAVD88 height\"]]") {
    return {"LASF_Projection", 2112, text_bytes(text)};
}

// A GeoTIFF key directory of one key (ProjectedCSTypeGeoKey 26916).
inline CheckVlr geokeys_record() {
    Bytes keys(16, 0);
    // The GeoTIFF key directory layout: four header words (key directory version 1, revision 1,
    // minor revision 0, one key), then one key entry (key id, location 0 for a value held in the
    // entry, count 1, value).
    const uint16_t words[8] = {1, 1, 0, 1, 3072, 0, 1, 26916};
    std::memcpy(keys.data(), words, sizeof words);
    return {"LASF_Projection", 34735, keys};
}

// Pulses whose returns share their time: a single return, a pulse of two, a single return, a
// pulse of three, each at its own time from `t0` on, with 16-bit intensities.
inline std::vector<CheckPoint> pulses(double t0, double step = 1e-3) {
    std::vector<CheckPoint> out;
    // Pairs of (return number, number of returns). Each first return starts a new pulse. The seven
    // points make four pulses, timed t0 + step through t0 + 4 * step.
    const int shape[][2] = {{1, 1}, {1, 2}, {2, 2}, {1, 1}, {1, 3}, {2, 3}, {3, 3}};
    int pulse = 0;
    for (std::size_t i = 0; i < std::size(shape); ++i) {
        CheckPoint p;
        p.r = static_cast<uint8_t>(shape[i][0]);
        p.n = static_cast<uint8_t>(shape[i][1]);
        if (p.r == 1) {
            ++pulse;
        }
        p.t = t0 + pulse * step;
        // Points differ by index i: x runs 100 to 142, y runs 200 to 170, z cycles 300 to 302, and
        // intensity runs 300 to 6300, which needs 16 bits.
        p.x = 100 + static_cast<int32_t>(i) * 7;
        p.y = 200 - static_cast<int32_t>(i) * 5;
        p.z = 300 + static_cast<int32_t>(i % 3);
        p.intensity = static_cast<uint16_t>(300 + 1000 * i);
        // Class 2 on even indices and 1 on odd ones.
        p.cls = i % 2 == 0 ? 2 : 1;
        out.push_back(p);
    }
    return out;
}

// Adjusted standard GPS time of early 2026 (GPS seconds less 10^9).
inline constexpr double kStandard2026 = 4.5e8;

// Conforming files of each family, which no rule fires on.
inline CheckFile las14_format6() {
    CheckFile f;
    f.minor = 4;
    f.format = 6;
    f.encoding = 0x11; // standard GPS time, WKT
    f.vlrs = {wkt_record()};
    f.points = pulses(kStandard2026);
    return f;
}

inline CheckFile las12(uint8_t format) {
    CheckFile f;
    f.minor = 2;
    f.format = format;
    f.vlrs = {geokeys_record()};
    f.points = pulses(300000.0); // GPS week time
    return f;
}

// The 1.4 format 6 file raised to LAS 1.5. Its record length follows the new format because
// record_length stays 0.
inline CheckFile las15_format(uint8_t format) {
    CheckFile f = las14_format6();
    f.minor = 5;
    f.format = format;
    return f;
}

// What a check found, by id.
struct Found {
    int status = 0;
    std::map<std::string, zandrel_finding> rules;
    std::set<std::string> ids() const {
        std::set<std::string> out;
        for (const auto& [id, f] : rules) {
            out.insert(id);
        }
        return out;
    }
};

// A finding's id is the key in `rules`, so a later finding with the same id replaces the earlier
// one. An empty `ignore` passes its data() with a count of 0.
inline Found check_path(const std::string& path, unsigned flags = 0, unsigned threads = 1,
                        const std::vector<const char*>& ignore = {}) {
    zandrel_check_report* report = nullptr;
    Found out;
    out.status = zandrel_check(path.c_str(), flags, threads, ignore.data(),
                               static_cast<uint32_t>(ignore.size()), &report);
    if (report == nullptr) {
        // Without a report the test is marked failed, and only the status is returned.
        ADD_FAILURE() << "no report for " << path;
        return out;
    }
    for (uint32_t i = 0; i < report->finding_count; ++i) {
        out.rules[report->findings[i].id] = report->findings[i];
    }
    zandrel_check_free(report);
    return out;
}

} // namespace testsupport
