#include "crs_names.hpp"

#include <charconv>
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
    X(proj_string_list_destroy)
    ZANDREL_PROJ_CALLS(ZANDREL_PROJ_CALL)
#undef ZANDREL_PROJ_CALL
};

// The loaded library, or nullptr when it cannot be loaded.
const Proj* proj() {
    static Proj loaded;
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = os::load_library(ZANDREL_PROJ_SONAME);
        if (library == nullptr) {
            return;
        }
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
    ThreadContext() : context_(proj()->proj_context_create()) {
        if (context_ != nullptr) {
            proj()->proj_log_level(context_, PJ_LOG_NONE);
        }
    }
    ~ThreadContext() {
        if (context_ != nullptr) {
            proj()->proj_context_destroy(context_);
        }
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    PJ_CONTEXT* get() const { return context_; }
    std::unordered_map<uint32_t, std::optional<std::string>> names;

  private:
    PJ_CONTEXT* context_;
};

ThreadContext& context() {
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
    if (here.get() == nullptr || code == 0) {
        return std::nullopt;
    }
    if (const auto found = here.names.find(code); found != here.names.end()) {
        return found->second;
    }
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
    if (wkt == nullptr) {
        return false;
    }
    const Object crs(from_wkt(here.get(), wkt));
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
        const Object first(P->proj_list_get(here.get(), matches, 0));
        const char* code = first.get() != nullptr ? P->proj_get_id_code(first.get(), 0) : nullptr;
        uint32_t value = 0;
        if (code != nullptr &&
            std::from_chars(code, code + std::strlen(code), value).ec == std::errc() &&
            value != 0) {
            best = Identified{value, confidence != nullptr ? confidence[0] : 0};
        }
    }
    P->proj_int_list_destroy(confidence);
    P->proj_list_destroy(matches);
    return best;
}

#else // built without the coordinate-system library: no names, nothing read

std::optional<std::string> epsg_name(uint32_t) {
    return std::nullopt;
}

std::optional<bool> wkt_readable(const char*) {
    return std::nullopt;
}

std::optional<Identified> identify_wkt(const char*) {
    return std::nullopt;
}

#endif

} // namespace zandrel
