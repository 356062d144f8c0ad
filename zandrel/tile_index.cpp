#include "tile_index.hpp"

#include "crs_names.hpp"
#include "json.hpp"
#include "platform.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>

namespace zandrel {

namespace {

// Lines longer than this are no line of `zandrel check --json`, and are not read whole.
constexpr std::size_t kLongestLine = std::size_t{16} << 20;

// A line of the stream without its end (and without a CR before it); false at the end. A line
// longer than the limit is cut there, and `whole` says so.
bool next_line(std::istream& in, std::string& line, bool& whole) {
    line.clear();
    whole = true;
    std::streambuf* buf = in.rdbuf();
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            if (line.empty()) {
                in.setstate(std::ios::eofbit);
                return false;
            }
            break;
        }
        if (c == '\n') {
            break;
        }
        if (line.size() == kLongestLine) {
            whole = false;
            continue;
        }
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

// The calendar date of a year and a day of the year ("2023-05-14"), or "" when they make none.
std::string calendar_date(unsigned year, unsigned day) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned days[12] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year == 0 || year > 9999 || day == 0 || day > (leap ? 366u : 365u)) {
        return "";
    }
    unsigned month = 0;
    while (day > days[month]) {
        day -= days[month++];
    }
    char out[40];
    std::snprintf(out, sizeof out, "%04u-%02u-%02u", year, month + 1, day);
    return out;
}

// A longitude or latitude to seven decimals (about a centimetre), without trailing zeros.
std::string degrees(double v) {
    char out[48];
    const auto end = std::to_chars(out, out + sizeof out, v, std::chars_format::fixed, 7).ptr;
    std::string s(out, end);
    while (s.back() == '0') {
        s.pop_back();
    }
    if (s.back() == '.') {
        s.pop_back();
    }
    return s == "-0" ? "0" : s;
}

// How far a point may stray from the straight line between its neighbours before it is kept,
// in degrees (about ten centimetres: a 1 km tile in UTM needs none), and how often an edge is
// halved at most.
constexpr double kTolerance = 1e-6;
constexpr int kDeepest = 6;

struct Edge {
    const CrsSource& source;
    double x0, y0, x1, y1; // the edge in the tile's own coordinates
    std::vector<double>& lon;
    std::vector<double>& lat;
};

// Whether the point (lon, lat) strays from the straight line between its neighbours.
bool strays(double lon0, double lat0, double lon, double lat, double lon1, double lat1) {
    const double off_lon = (lon - (lon0 + lon1) / 2) * std::cos(lat * std::numbers::pi / 180);
    const double off_lat = lat - (lat0 + lat1) / 2;
    return std::max(std::fabs(off_lon), std::fabs(off_lat)) > kTolerance;
}

// Appends the points of the stretch of the edge from parameter t0 (at lon0, lat0) to t1, whose
// middle is at (lon, lat), that keep its course: the middle when it strays, with the points of
// each half. "" when done, else why not.
std::string refine(Edge& e, double t0, double lon0, double lat0, double lon, double lat, double t1,
                   double lon1, double lat1, int depth) {
    if (depth == kDeepest || !strays(lon0, lat0, lon, lat, lon1, lat1)) {
        return "";
    }
    const double t = (t0 + t1) / 2;
    std::array<double, 2> x{}, y{};
    for (int k = 0; k < 2; ++k) {
        const double at = k == 0 ? (t0 + t) / 2 : (t + t1) / 2;
        x[k] = e.x0 + (e.x1 - e.x0) * at;
        y[k] = e.y0 + (e.y1 - e.y0) * at;
    }
    if (std::string why = to_lon_lat(e.source.epsg, e.source.wkt, x, y); !why.empty()) {
        return why;
    }
    if (std::string why = refine(e, t0, lon0, lat0, x[0], y[0], t, lon, lat, depth + 1);
        !why.empty()) {
        return why;
    }
    e.lon.push_back(lon);
    e.lat.push_back(lat);
    return refine(e, t, lon, lat, x[1], y[1], t1, lon1, lat1, depth + 1);
}

} // namespace

namespace {

std::string read_lines(std::istream& in, CheckResults& out) {
    std::string line;
    bool whole = true;
    for (uint64_t number = 1; next_line(in, line, whole); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!whole) {
            return where + "longer than " + std::to_string(kLongestLine >> 20) + " MiB";
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) {
            return where + "not JSON";
        }
        const auto text = [&](const char* key) -> const std::string* {
            const auto found = j.is_object() ? j.find(key) : j.end();
            return j.is_object() && found != j.end() && found->is_string()
                       ? found->get_ptr<const std::string*>()
                       : nullptr;
        };
        const auto count = [&](const char* key, uint64_t& value) {
            const auto found = j.find(key);
            if (found == j.end()) {
                return true; // a result without the count (an old check) counts none
            }
            if (!found->is_number_unsigned()) {
                return false;
            }
            value = found->get<uint64_t>();
            return true;
        };
        const std::string* file = text("file");
        const std::string* status = text("status");
        if (file == nullptr || status == nullptr) {
            return where + "no \"file\" and \"status\": not a line of zandrel check --json";
        }
        std::string name = *file;
        if (const std::string* exact = text("file_base64"); exact != nullptr) {
            if (!from_base64(*exact, name)) {
                return where + "its file_base64 is not base64";
            }
        }
        CheckResult result{*status, 0, 0};
        if (!count("errors", result.errors) || !count("warnings", result.warnings)) {
            return where + "its errors or warnings are not counts";
        }
        out.insert_or_assign(std::move(name), std::move(result));
    }
    if (in.bad()) {
        return "it cannot be read";
    }
    return "";
}

} // namespace

std::string read_check_results(std::istream& in, CheckResults& out) {
    // A read error of the stream's buffer (a folder, a failing disk) comes as an exception.
    try {
        return read_lines(in, out);
    } catch (const std::ios_base::failure&) {
        return "it cannot be read";
    }
}

std::string tile_polygon(const CrsSource& source, const Tile& tile, std::vector<double>& lon,
                         std::vector<double>& lat) {
    lon.clear();
    lat.clear();
    // The corners counterclockwise from the lower left, then the middles of the edges after
    // them, in one call.
    const double x0 = tile.min[0], y0 = tile.min[1], x1 = tile.max[0], y1 = tile.max[1];
    const double cx[4] = {x0, x1, x1, x0}, cy[4] = {y0, y0, y1, y1};
    std::array<double, 8> plon{}, plat{};
    for (int k = 0; k < 4; ++k) {
        plon[k] = cx[k];
        plat[k] = cy[k];
        plon[4 + k] = (cx[k] + cx[(k + 1) % 4]) / 2;
        plat[4 + k] = (cy[k] + cy[(k + 1) % 4]) / 2;
    }
    if (std::string why = to_lon_lat(source.epsg, source.wkt, plon, plat); !why.empty()) {
        return why;
    }
    const double* clon = plon.data();
    const double* clat = plat.data();
    for (int k = 0; k < 4; ++k) {
        const int next = (k + 1) % 4;
        lon.push_back(clon[k]);
        lat.push_back(clat[k]);
        Edge edge{source, cx[k], cy[k], cx[next], cy[next], lon, lat};
        if (std::string why = refine(edge, 0, clon[k], clat[k], plon[4 + k], plat[4 + k], 1,
                                     clon[next], clat[next], 0);
            !why.empty()) {
            return why;
        }
    }
    lon.push_back(clon[0]);
    lat.push_back(clat[0]);
    // RFC 7946: an outer ring runs counterclockwise, whatever the axes of the source did to it.
    double twice_area = 0;
    for (std::size_t i = 0; i + 1 < lon.size(); ++i) {
        twice_area += lon[i] * lat[i + 1] - lon[i + 1] * lat[i];
    }
    if (twice_area < 0) {
        std::reverse(lon.begin(), lon.end());
        std::reverse(lat.begin(), lat.end());
    }
    return "";
}

namespace {

// A tile's polygon, or why it has none.
struct Polygon {
    std::vector<double> lon, lat;
    std::string why;
};

// The polygons of the tiles of a delivery, worked out by several threads, each taking the next
// tile.
struct Polygons {
    const Delivery& delivery;
    std::vector<Polygon> out;
    std::atomic<std::size_t> next;
};

void polygons_of(void* context, unsigned) {
    Polygons& work = *static_cast<Polygons*>(context);
    const std::vector<Tile>& tiles = work.delivery.tiles();
    for (std::size_t i; (i = work.next.fetch_add(1)) < tiles.size();) {
        const Tile& t = tiles[i];
        const CrsSource& source = work.delivery.crs_source(t.values[crs]);
        Polygon& polygon = work.out[i];
        try {
            if (!has_box(t)) {
                polygon.why = t.points == 0 ? "no points, so its header box says nothing"
                                            : "its header box is not a box (a bound is not "
                                              "finite, or a minimum lies above its maximum)";
            } else if (!source.known()) {
                polygon.why = "no coordinate system with an EPSG code or a WKT text";
            } else if (std::string failed = tile_polygon(source, t, polygon.lon, polygon.lat);
                       !failed.empty()) {
                polygon.why = "its box cannot be given in longitude and latitude: " + failed;
            }
        } catch (const std::exception&) {
            polygon = Polygon{{}, {}, "out of memory"};
        }
    }
}

} // namespace

IndexReport write_index(const std::string& path, const Delivery& delivery,
                        const CheckResults* checks, unsigned threads) {
    IndexReport report;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Through a symbolic link, the file it names is replaced, not the link.
    fs::path target(std::u8string(path.begin(), path.end()));
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        target = fs::weakly_canonical(target, ec);
    }
    if (const fs::file_status was = fs::status(target, ec);
        fs::exists(was) && !fs::is_regular_file(was)) {
        report.error = "it is not a regular file";
        return report;
    }
    // The part is made new, never opened through whatever its name held before.
    fs::path part = target;
    part += ".part";
    fs::remove(part, ec);
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(part.string().c_str(), "wbx"),
                                                        std::fclose);
    if (!out) {
        report.error = std::string("it cannot be created (") + std::strerror(errno) + ")";
        return report;
    }
    const auto put = [&](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), out.get());
    };
    // The polygons first, on `threads` threads (each with its own PROJ context); then the
    // features in the order of the tiles.
    const std::vector<Tile>& tiles = delivery.tiles();
    Polygons work{delivery, std::vector<Polygon>(tiles.size()), {0}};
    os::run_parallel(std::max(1u, threads), polygons_of, &work);
    put("{\"type\":\"FeatureCollection\",\"features\":[");
    for (uint32_t i = 0; i < tiles.size(); ++i) {
        const Tile& t = tiles[i];
        Polygon& polygon = work.out[i];
        if (!polygon.why.empty()) {
            report.left_out.emplace_back(i, std::move(polygon.why));
            continue;
        }
        const std::vector<double>& lon = polygon.lon;
        const std::vector<double>& lat = polygon.lat;
        std::string feature = report.tiles++ ? "," : "";
        feature += "{\"type\":\"Feature\",\"properties\":{\"file\":" + json_text(delivery.name(t));
        feature += ",\"points\":" + std::to_string(t.points);
        feature += ",\"version\":" + json_text(delivery.values(version).text(t.values[version]));
        const std::string& format = delivery.values(point_format).text(t.values[point_format]);
        const bool digits = !format.empty() && format.size() <= 3 &&
                            format.find_first_not_of("0123456789") == std::string::npos;
        feature += ",\"point_format\":" + (digits ? format : json_text(format));
        feature += ",\"crs\":" + json_text(delivery.values(crs).text(t.values[crs]));
        const std::string date = calendar_date(t.creation_year, t.creation_day);
        feature += ",\"creation\":" + (date.empty() ? std::string("null") : json_text(date));
        if (checks != nullptr) {
            const auto found = checks->find(std::string(delivery.name(t)));
            if (found == checks->end()) {
                feature += ",\"status\":null,\"errors\":null,\"warnings\":null";
            } else {
                feature += ",\"status\":" + json_text(found->second.status) +
                           ",\"errors\":" + std::to_string(found->second.errors) +
                           ",\"warnings\":" + std::to_string(found->second.warnings);
            }
        }
        feature += "},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[";
        for (std::size_t k = 0; k < lon.size(); ++k) {
            feature += (k ? ",[" : "[") + degrees(lon[k]) + "," + degrees(lat[k]) + "]";
        }
        feature += "]]}}";
        put(feature);
        polygon = Polygon{};
    }
    put("]}\n");
    errno = 0;
    const bool written = std::fflush(out.get()) == 0 && std::ferror(out.get()) == 0;
    const int error = errno;
    if (std::fclose(out.release()) != 0 || !written) {
        report.error =
            std::string("it cannot be written (") + std::strerror(error != 0 ? error : errno) + ")";
    } else {
        fs::rename(part, target, ec);
        if (ec) {
            report.error = ec.message();
        }
    }
    if (!report.error.empty()) {
        fs::remove(part, ec);
    }
    return report;
}

} // namespace zandrel
