/*
 * Answers questions about coordinate systems through PROJ, which is opened at run time and
 * resolved name by name into a table of function pointers; when the library or any one of its
 * functions is missing, or the build has no PROJ, each answer is empty or a reason. Each calling
 * thread gets its own PROJ context, made lazily in a thread_local and destroyed at thread exit,
 * holding caches of EPSG names and of transformations to WGS 84 keyed by their source. Every
 * public function first checks that the library loaded, then that the thread's context exists, and
 * only then asks PROJ anything. Object ties each temporary PJ to a scope so that every early
 * return destroys it.
 */
#include "crs_names.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#if ZANDREL_HAVE_PROJ
#include <proj.h>

#include "platform.hpp"
#endif

namespace zandrel {

#if ZANDREL_HAVE_PROJ

namespace {

// PROJ is loaded on first use, not at start: with its own libraries it would add several
// milliseconds to every run of zandrel, and most runs (verify, rebuild, files without a
// coordinate system) never ask it anything. Without it every answer is empty.
struct Proj {
// ZANDREL_PROJ_CALLS names each PROJ function once; applied to ZANDREL_PROJ_CALL it declares a
// member pointer typed as that function, starting null, and applied to ZANDREL_PROJ_LOAD below it
// resolves the same names, so a function added to the list is both declared and loaded.
#define ZANDREL_PROJ_CALL(name) decltype(&::name) name = nullptr;
#define ZANDREL_PROJ_CALLS(X)                                                                      \
    X(proj_context_create)                                                                         \
    X(proj_context_destroy)                                                                        \
    X(proj_log_level)                                                                              \
    X(proj_create_from_database)                                                                   \
    X(proj_create_from_wkt)                                                                        \
    X(proj_destroy)                                                                                \
    X(proj_get_name)                                                                               \
    X(proj_get_id_code)                                                                            \
    X(proj_get_type)                                                                               \
    X(proj_is_crs)                                                                                 \
    X(proj_crs_get_sub_crs)                                                                        \
    X(proj_identify)                                                                               \
    X(proj_list_get_count)                                                                         \
    X(proj_list_get)                                                                               \
    X(proj_list_destroy)                                                                           \
    X(proj_int_list_destroy)                                                                       \
    X(proj_string_list_destroy)                                                                    \
    X(proj_create_crs_to_crs_from_pj)                                                              \
    X(proj_normalize_for_visualization)                                                            \
    X(proj_trans_generic)                                                                          \
    X(proj_context_errno)                                                                          \
    X(proj_context_errno_string)
    ZANDREL_PROJ_CALLS(ZANDREL_PROJ_CALL)
#undef ZANDREL_PROJ_CALL
};

// The loaded library, or nullptr when it cannot be loaded.
const Proj* proj() {
    static Proj loaded;
    static bool ok = false;
    static std::once_flag once;
    // call_once runs the load exactly once even when several threads ask at the same time, and
    // every later caller sees the finished table and flag.
    std::call_once(once, [] {
        void* library = os::load_library(ZANDREL_PROJ_SONAME);
        if (library == nullptr) {
            return;
        }
        // ok turns true once the library opens, and each symbol that fails to resolve turns it
        // false, so a library lacking even one function counts as absent for the whole run.
        ok = true;
#define ZANDREL_PROJ_LOAD(name)                                                                    \
    loaded.name = reinterpret_cast<decltype(&::name)>(os::library_symbol(library, #name));         \
    ok = ok && loaded.name != nullptr;
        ZANDREL_PROJ_CALLS(ZANDREL_PROJ_LOAD)
#undef ZANDREL_PROJ_LOAD
    });
    return ok ? &loaded : nullptr;
}

// One context per thread (once PROJ is loaded), made on first use and destroyed when the thread
// ends, with the names looked up so far: files of one survey share their codes.
class ThreadContext {
  public:
    // Reached only through context(), which every caller invokes after proj() returned non-null,
    // so proj() here is the loaded table; a null context is kept and makes later calls return
    // nothing.
    ThreadContext() : context_(proj()->proj_context_create()) {
        if (context_ != nullptr) {
            proj()->proj_log_level(context_, PJ_LOG_NONE);
        }
    }
    ~ThreadContext() {
        // The cached transformations were made in this context and are destroyed before it.
        for (auto& [source, made] : transforms) {
            if (made.pj != nullptr) {
                proj()->proj_destroy(made.pj);
            }
        }
        if (context_ != nullptr) {
            proj()->proj_context_destroy(context_);
        }
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    PJ_CONTEXT* get() const { return context_; }
    // Cache from EPSG code to name; a code the database lacks is stored as nothing, so it is asked
    // about once per thread.
    std::unordered_map<uint32_t, std::optional<std::string>> names;
    // The transformations to longitude and latitude made so far, by source, or why none.
    struct Transform {
        PJ* pj = nullptr;
        std::string why;
    };
    // Keyed by "E" plus the code or "W" plus the whole WKT text; a failure is cached with its
    // reason, so it is not retried.
    std::unordered_map<std::string, Transform> transforms;

  private:
    PJ_CONTEXT* context_;
};

ThreadContext& context() {
    // thread_local: each thread builds its own context on first call and destroys it when the
    // thread ends, so contexts and caches are never shared between threads.
    thread_local ThreadContext here;
    return here;
}

// A coordinate-system object, destroyed with the scope.
class Object {
  public:
    explicit Object(PJ* pj) : pj_(pj) {}
    ~Object() {
        if (pj_ != nullptr) {
            proj()->proj_destroy(pj_);
        }
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    PJ* get() const { return pj_; }

  private:
    PJ* pj_;
};

PJ* from_wkt(PJ_CONTEXT* ctx, const char* wkt) {
    PROJ_STRING_LIST warnings = nullptr;
    PROJ_STRING_LIST errors = nullptr;
    // Warnings and errors are requested and discarded; only whether an object came back matters to
    // the callers.
    PJ* pj = proj()->proj_create_from_wkt(ctx, wkt, nullptr, &warnings, &errors);
    proj()->proj_string_list_destroy(warnings);
    proj()->proj_string_list_destroy(errors);
    return pj;
}

} // namespace

std::optional<std::string> epsg_name(uint32_t code) {
    const Proj* P = proj();
    if (P == nullptr) {
        return std::nullopt;
    }
    ThreadContext& here = context();
    // Code 0 returns nothing without a lookup and without a cache entry.
    if (here.get() == nullptr || code == 0) {
        return std::nullopt;
    }
    if (const auto found = here.names.find(code); found != here.names.end()) {
        return found->second;
    }
    // A uint32_t has at most ten digits, so sixteen bytes with one kept back always hold the
    // digits and the terminator; 26916 becomes "26916".
    char digits[16];
    *std::to_chars(digits, digits + sizeof digits - 1, code).ptr = '\0';
    const Object crs(
        P->proj_create_from_database(here.get(), "EPSG", digits, PJ_CATEGORY_CRS, 0, nullptr));
    std::optional<std::string> name;
    if (crs.get() != nullptr) {
        if (const char* text = P->proj_get_name(crs.get()); text != nullptr) {
            name = text;
        }
    }
    // The result, found or not, is cached under the code.
    here.names.emplace(code, name);
    return name;
}

std::optional<bool> wkt_readable(const char* wkt) {
    const Proj* P = proj();
    if (P == nullptr) {
        return std::nullopt;
    }
    ThreadContext& here = context();
    if (here.get() == nullptr) {
        return std::nullopt;
    }
    // A null text is false rather than nothing: the library is there, there is just nothing to
    // read.
    if (wkt == nullptr) {
        return false;
    }
    const Object crs(from_wkt(here.get(), wkt));
    // A text that reads as some object other than a coordinate system also gives false.
    return crs.get() != nullptr && P->proj_is_crs(crs.get());
}

std::optional<Identified> identify_wkt(const char* wkt) {
    const Proj* P = proj();
    if (P == nullptr) {
        return std::nullopt;
    }
    ThreadContext& here = context();
    if (here.get() == nullptr || wkt == nullptr) {
        return std::nullopt;
    }
    const Object crs(from_wkt(here.get(), wkt));
    if (crs.get() == nullptr || !P->proj_is_crs(crs.get())) {
        return std::nullopt;
    }
    // For a compound system such as EPSG:6339+5703 the first part is identified; if that part
    // cannot be taken out, nothing is returned.
    const bool compound = P->proj_get_type(crs.get()) == PJ_TYPE_COMPOUND_CRS;
    const Object part(compound ? P->proj_crs_get_sub_crs(here.get(), crs.get(), 0) : nullptr);
    const PJ* target = compound ? part.get() : crs.get();
    if (target == nullptr) {
        return std::nullopt;
    }
    int* confidence = nullptr;
    PJ_OBJ_LIST* matches = P->proj_identify(here.get(), target, "EPSG", nullptr, &confidence);
    std::optional<Identified> best;
    if (matches != nullptr && P->proj_list_get_count(matches) > 0) {
        // Only the first match in the list the library returns is used, with the first confidence
        // value; a code that is not a nonzero number yields nothing.
        const Object first(P->proj_list_get(here.get(), matches, 0));
        const char* code = first.get() != nullptr ? P->proj_get_id_code(first.get(), 0) : nullptr;
        uint32_t value = 0;
        if (code != nullptr &&
            std::from_chars(code, code + std::strlen(code), value).ec == std::errc() &&
            value != 0) {
            best = Identified{value, confidence != nullptr ? confidence[0] : 0};
        }
    }
    // Both lists are destroyed on every path that reached proj_identify, including when nothing
    // matched.
    P->proj_int_list_destroy(confidence);
    P->proj_list_destroy(matches);
    return best;
}

bool can_transform() {
    // True only means the library loaded; a context or a transformation may still fail later.
    return proj() != nullptr;
}

namespace {

// The library's text for the context's last error, or `otherwise`.
std::string last_error(PJ_CONTEXT* ctx, const char* otherwise) {
    const int error = proj()->proj_context_errno(ctx);
    const char* text = error != 0 ? proj()->proj_context_errno_string(ctx, error) : nullptr;
    // An error number of 0, or an empty text for it, falls back to `otherwise`.
    return text != nullptr && *text != '\0' ? text : otherwise;
}

// The transformation from EPSG code `epsg`, or else from the WKT text `wkt`, to WGS 84
// longitude and latitude, for maps. A WKT text is read as WKT only (never as a PROJ string,
// which could name files of grids).
ThreadContext::Transform make_transform(PJ_CONTEXT* ctx, uint32_t epsg, const std::string& wkt) {
    const Proj* P = proj();
    char digits[16];
    *std::to_chars(digits, digits + sizeof digits - 1, epsg).ptr = '\0';
    // A nonzero EPSG code wins and the WKT text is not read at all.
    const Object crs(
        epsg != 0 ? P->proj_create_from_database(ctx, "EPSG", digits, PJ_CATEGORY_CRS, 0, nullptr)
                  : from_wkt(ctx, wkt.c_str()));
    if (crs.get() == nullptr || !P->proj_is_crs(crs.get())) {
        return {nullptr, epsg != 0 ? "PROJ does not know EPSG:" + std::string(digits)
                                   : std::string("PROJ does not read the WKT text as a "
                                                 "coordinate system")};
    }
    const bool compound = P->proj_get_type(crs.get()) == PJ_TYPE_COMPOUND_CRS;
    const Object part(compound ? P->proj_crs_get_sub_crs(ctx, crs.get(), 0) : nullptr);
    const PJ* from = compound ? part.get() : crs.get();
    const Object wgs84(
        P->proj_create_from_database(ctx, "EPSG", "4326", PJ_CATEGORY_CRS, 0, nullptr));
    if (from == nullptr || wgs84.get() == nullptr) {
        return {nullptr, "PROJ has no WGS 84 (" + last_error(ctx, "its database is missing") + ")"};
    }
    const Object operation(
        P->proj_create_crs_to_crs_from_pj(ctx, from, wgs84.get(), nullptr, nullptr));
    // The operation is destroyed with the scope, while the normalized copy, with axes in map
    // order, is returned and owned by the thread's cache until ~ThreadContext destroys it.
    PJ* for_maps = operation.get() != nullptr
                       ? P->proj_normalize_for_visualization(ctx, operation.get())
                       : nullptr;
    if (for_maps == nullptr) {
        return {nullptr, "no transformation to WGS 84 (" + last_error(ctx, "none is known") + ")"};
    }
    return {for_maps, ""};
}

} // namespace

std::string to_lon_lat(uint32_t epsg, const std::string& wkt, std::span<double> x,
                       std::span<double> y) {
    const Proj* P = proj();
    if (P == nullptr) {
        return "PROJ cannot be loaded";
    }
    ThreadContext& here = context();
    if (here.get() == nullptr) {
        return "PROJ gives no context";
    }
    // The "E" and "W" prefixes keep an EPSG key and a WKT key apart.
    const std::string source = epsg != 0 ? "E" + std::to_string(epsg) : "W" + wkt;
    auto found = here.transforms.find(source);
    if (found == here.transforms.end()) {
        found = here.transforms.emplace(source, make_transform(here.get(), epsg, wkt)).first;
    }
    const ThreadContext::Transform& t = found->second;
    if (t.pj == nullptr) {
        return t.why;
    }
    // Only the first n points of the longer span are transformed; the rest are left untouched.
    const std::size_t n = std::min(x.size(), y.size());
    P->proj_trans_generic(t.pj, PJ_FWD, x.data(), sizeof(double), n, y.data(), sizeof(double), n,
                          nullptr, 0, 0, nullptr, 0, 0);
    // The first failing point ends the check, and the points are already transformed in place by
    // then.
    for (std::size_t i = 0; i < n; ++i) {
        // A point the transformation fails on comes back as HUGE_VAL.
        if (!std::isfinite(x[i]) || !std::isfinite(y[i]) || std::fabs(x[i]) > 360 ||
            std::fabs(y[i]) > 90) {
            return "a corner or an edge of the box has no longitude and latitude";
        }
    }
    return "";
}

#else // built without the coordinate-system library: no names, nothing read

// Every answer in this build is empty, so callers treat it as a system without the library.
std::optional<std::string> epsg_name(uint32_t) {
    return std::nullopt;
}

std::optional<bool> wkt_readable(const char*) {
    return std::nullopt;
}

std::optional<Identified> identify_wkt(const char*) {
    return std::nullopt;
}

bool can_transform() {
    return false;
}

std::string to_lon_lat(uint32_t, const std::string&, std::span<double>, std::span<double>) {
    return "this zandrel is built without PROJ";
}

#endif

} // namespace zandrel
