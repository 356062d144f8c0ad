// zandrel: reads, verifies and rebuilds the headers of LAS files, many at a time, for scripts.
#include "commands.hpp"
#include "file_list.hpp"
#include "platform.hpp"
#include "report.hpp"
#include "run.hpp"
#include "summary.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <thread>

namespace {

using namespace zandrel;

struct Options {
    bool json = false, exact = false, dry_run = false, quiet = false, whole_wkt = false;
    bool quick = false, strict = false;
    std::string profile;             // check: "lbs" or empty
    std::vector<std::string> ignore; // check: rule ids, each option a comma-separated list
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::string> files;
    std::string files_from; // a file list, "-" for standard input
    bool null = false;      // its names end with a zero byte
    std::string shard;      // "K/N"
    // summary
    bool merge = false; // the files are partial summaries
    std::string index;  // the GeoJSON tile index to write
    std::string check;  // results of `zandrel check --json` for the index
    double overlap = 0; // the area above which two boxes overlap
    // report
    std::string page;          // the HTML page to write
    std::string title;         // its title
    std::string stats_results; // results of `zandrel stats --json`
    std::string map = "verdict";
    // stats, check --stats
    bool stats = false;    // check --stats
    double cell = 1.0;     // stats: --cell
    bool withheld = false; // stats: --with-withheld
};

// A subcommand: its name, its help text, which of the shared flags it takes, and its per-file work.
struct Command {
    const char* name;
    const char* about;
    bool compares;  // --exact
    bool writes;    // --dry-run
    bool describes; // --wkt
    bool checks;    // --quick, --profile, --ignore, --strict, --stats
    bool figures;   // --cell, --with-withheld
    FileOutcome (*work)(const std::string&, std::size_t, const Settings&);
    bool summarises = false; // one report for all the files (the work is the summary's)
    bool reports = false;    // one HTML page for all the files (the work is the report's)
};

constexpr Command commands[] = {
    {"info",
     "Print the header, the coordinate system and the VLRs of each file (reads no point record)",
     false, false, true, false, false, info_file},
    {"verify",
     "Recount the point records of each file, write nothing, and compare them with its header",
     true, false, false, false, false, verify_file},
    {"rebuild", "Rewrite the counts and bounds in the header of each file whose header differs",
     true, true, false, false, false, rebuild_file},
    {"summary",
     "Report on the files as one delivery: totals, the values of each header property, "
     "outliers, shared GUIDs and file source ids, overlapping tiles (reads no point record)",
     false, false, false, false, false, nullptr, true},
    {"check",
     "Check that each file conforms to the LAS standard it claims (and COPC, and a delivery "
     "profile), rule by rule",
     false, false, false, true, true, check_file},
    {"stats",
     "Tell what is in the points of each file: classes and flags, returns, ranges, GPS time as "
     "dates, density",
     false, false, false, false, true, stats_file},
    {"report",
     "Write one HTML page that shows the files as a delivery: the verdict, a map of the tiles, "
     "the rules that fire, the files (with check and statistics results when given)",
     false, false, false, false, false, nullptr, false, true},
};

// A cell size: a finite number above 0.
std::string cell_error(const std::string& text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == text.size() && value > 0.0 && value <= 1e300) {
            return {};
        }
    } catch (const std::exception&) {
    }
    return "expected a number above 0, not " + text;
}

void add_command(CLI::App& app, const Command& command, Options& options) {
    CLI::App* sub = app.add_subcommand(command.name, command.about);
    if (command.reports) {
        sub->add_option("-o,--output", options.page, "The HTML page to write")->required();
        sub->add_option("--check", options.check,
                        "Results of `zandrel check --json` (JSON Lines); without them each file "
                        "is checked here with --quick");
        sub->add_option("--stats", options.stats_results,
                        "Results of `zandrel stats --json` (JSON Lines)");
        sub->add_option("--title", options.title, "The page's title");
        sub->add_option("--map", options.map,
                        "What colours the tiles: verdict (default) or density (needs --stats)")
            ->check(CLI::IsMember({"verdict", "density"}));
    } else {
        sub->add_flag("--json", options.json, "One JSON object per file (JSON Lines)");
    }
    if (command.compares) {
        sub->add_flag("--exact", options.exact, "Bounds match only bit for bit");
    }
    if (command.writes) {
        sub->add_flag("--dry-run", options.dry_run, "Show what would change and write nothing");
    }
    if (command.describes) {
        sub->add_flag("--wkt", options.whole_wkt, "Show the whole WKT text, not its first line");
    }
    if (command.checks) {
        sub->add_flag("--quick", options.quick,
                      "Only the rules that need no point record (no recount, no P rules, no "
                      "C10-C13)");
        sub->add_option("--profile", options.profile,
                        "Also the rules of a delivery profile: lbs (the USGS lidar base "
                        "delivery profile)")
            ->check(CLI::IsMember({"lbs"}));
        // One value an occurrence (ids separated by commas), never the names of files after it.
        sub->add_option("--ignore", options.ignore, "Rules not to check (ID[,ID...])")
            ->delimiter(',')
            ->allow_extra_args(false)
            ->check([](const std::string& id) {
                return rule_known(id) ? std::string() : "no rule has the id " + id;
            });
        sub->add_flag("--strict", options.strict, "A warning fails a file as an error does");
        sub->add_flag("--stats", options.stats,
                      "The statistics of each file too, from the same pass over its points");
    }
    if (command.figures) {
        sub->add_option("--cell", options.cell,
                        "The density grid's cell, in the horizontal unit of the file's "
                        "coordinate system (default 1)")
            ->check(cell_error);
        sub->add_flag("--with-withheld", options.withheld, "Withheld points count in the density");
    }
    sub->add_flag("-q,--quiet", options.quiet, "No progress line on standard error");
    sub->add_option("-j,--jobs", options.jobs, "Files worked on at once (default: the cores)")
        ->check(CLI::Range(1u, 4096u));
    sub->add_option("files", options.files, "LAS and LAZ files");
    CLI::Option* from = sub->add_option("--files-from", options.files_from,
                                        "Also the files named in this list, one a line ('-': "
                                        "standard input)");
    sub->add_flag("-0,--null", options.null, "The list's names end with a zero byte (find -print0)")
        ->needs(from);
    CLI::Option* shard =
        sub->add_option("--shard", options.shard,
                        "Only the K-th of N parts of the files, by position (K/N, 1 <= K <= N)")
            ->check([](const std::string& text) {
                return parse_shard(text) ? std::string() : "expected K/N with 1 <= K <= N";
            });
    if (command.summarises) {
        CLI::Option* index = sub->add_option(
            "--index", options.index,
            "Also write the tiles' boxes as a GeoJSON tile index in WGS 84 (needs PROJ)");
        sub->add_option("--check", options.check,
                        "Results of `zandrel check --json` (JSON Lines) to add to the index")
            ->needs(index);
        sub->add_option("--overlap", options.overlap,
                        "Two tiles overlap when they share more than this area (default 0)")
            ->check([](const std::string& text) {
                char* end = nullptr;
                const double area = std::strtod(text.c_str(), &end);
                return !text.empty() && *end == '\0' && std::isfinite(area) && area >= 0
                           ? std::string()
                           : "expected an area of 0 or more";
            });
        sub->add_flag("--merge", options.merge,
                      "The files are partial summaries (summary --json of parts of a delivery): "
                      "report on all their files as one")
            ->excludes(shard);
    }
}

// The file list of --files-from, read as the run goes: its stream, its reader, and whether a
// worker waits for its bytes (while it does, the results are flushed as soon as printed).
class ListSource {
  public:
    ListSource(const std::string& name, bool nul)
        : name_(name), input_(name == "-" ? os::InputStream::standard_input()
                                          : os::InputStream::open(name.c_str())),
          error_(input_.valid() ? 0 : errno),
          reader_([this](char* into, std::size_t size) { return read(into, size); }, nul) {}

    bool opened() const { return input_.valid(); }
    bool regular() const { return input_.regular(); }
    NameReader& reader() { return reader_; }
    const std::atomic<bool>& waiting() const { return waiting_; }

    // Says on standard error why the list was not read to its end; false when it was.
    bool failed() const {
        if (!opened()) {
            std::fprintf(stderr, "zandrel: cannot read the file list %s: %s\n", name_.c_str(),
                         std::strerror(error_));
            return true;
        }
        switch (reader_.stop()) {
        case NameReader::Stop::none:
            return false;
        case NameReader::Stop::read_failed:
            std::fprintf(stderr, "zandrel: cannot read the file list %s after %zu names: %s\n",
                         name_.c_str(), reader_.names(), std::strerror(error_));
            return true;
        case NameReader::Stop::name_too_long:
            std::fprintf(stderr,
                         "zandrel: the file list %s holds a name of more than %zu bytes after "
                         "%zu names; it is not read further\n",
                         name_.c_str(), kLongestListedName, reader_.names());
            return true;
        }
        return true;
    }

  private:
    long long read(char* into, std::size_t size) {
        // A read that may wait: what is printed shows first.
        if (!input_.regular()) {
            waiting_ = true;
            std::fflush(stdout);
        }
        const long long got = input_.read_some(into, size);
        error_ = got < 0 ? errno : 0;
        waiting_ = false;
        return got;
    }

    std::string name_;
    os::InputStream input_;
    int error_;
    std::atomic<bool> waiting_{false};
    NameReader reader_;
};

// Takes every name of a list (for --shard, whose parts by position need the count): false when
// the list cannot be read to its end.
bool read_whole(ListSource& list, std::vector<std::string>& into) {
    for (std::string name; list.reader().next(name);) {
        into.push_back(std::move(name));
    }
    return !list.failed();
}

// Where the subcommand stands: the first argument that starts with no '-'.
int subcommand_at(int argc, char** argv) {
    int subcommand = 1;
    while (subcommand < argc && argv[subcommand][0] == '-') {
        ++subcommand;
    }
    return subcommand;
}

// Where the first "--" after the subcommand stands, which ends the options: every argument after
// it is a name, wherever the names before it stand. `argc` when there is none.
int end_of_options(int argc, char** argv) {
    for (int i = subcommand_at(argc, argv) + 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            return i;
        }
    }
    return argc;
}

// How many of the last arguments are plainly names of files, which are taken as they are rather
// than one by one through the parser (for a run of many thousand names the parser costs more than
// the run itself): those after the subcommand that start with no '-', less the first of them when
// an option stands before it without '=', as that one may be the option's value.
int plain_names_at_end(int argc, char** argv) {
    const int subcommand = subcommand_at(argc, argv);
    int start = argc;
    while (start - 1 > subcommand && argv[start - 1][0] != '-') {
        --start;
    }
    if (start < argc && start - 1 > subcommand && std::strchr(argv[start - 1], '=') == nullptr) {
        ++start;
    }
    return argc - start;
}

// Flushes and closes standard output; a failed write turns into status 2.
int finish(int status, int output_error = 0) {
    errno = output_error;
    if (output_error != 0 || std::fflush(stdout) != 0 || std::ferror(stdout) != 0 ||
        std::fclose(stdout) != 0) {
        std::fprintf(stderr, "zandrel: cannot write to standard output: %s\n",
                     errno != 0 ? std::strerror(errno) : "write error");
        return Verdict::trouble;
    }
    return status;
}

int no_file() {
    std::fputs("zandrel: no file given (name files, or a list with --files-from)\n", stderr);
    return finish(Verdict::trouble);
}

int run(const Command& command, Options& options) {
    // Results of many files go out in large writes.
    static char out_buffer[1 << 16];
    if (!os::is_terminal(stdout)) {
        std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    }
    // The names given, then those of the list. Without --shard the list's names are taken as they
    // come, by one worker at a time; with it, whose parts by position need the count, the list
    // is read whole first.
    std::vector<std::string> given = std::move(options.files);
    std::optional<ListSource> list;
    if (!options.files_from.empty()) {
        list.emplace(options.files_from, options.null);
        if (!list->opened()) {
            list->failed();
            return finish(Verdict::trouble);
        }
    }
    if (!options.shard.empty()) {
        if (list && !read_whole(*list, given)) {
            return finish(Verdict::trouble);
        }
        list.reset();
        if (given.empty()) {
            return no_file();
        }
        given = shard_of(std::move(given), *parse_shard(options.shard));
        if (given.empty()) {
            // A part of a list with fewer files than parts: nothing to do, and nothing to say,
            // so that the parts' outputs concatenated are the output of one run.
            return finish(Verdict::fine);
        }
    }
    FileNames files(std::move(given), list ? &list->reader() : nullptr);
    if (list && list->regular()) {
        // A regular file never makes a read wait: a short list is known whole at once.
        files.read_ahead(options.jobs);
    }
    if (files.count() == std::size_t{0}) {
        return list && list->failed() ? finish(Verdict::trouble) : no_file();
    }
    std::optional<Summary> summary;
    if (command.summarises) {
        summary.emplace(SummaryOptions{options.json, os::is_terminal(stdout), options.overlap,
                                       options.index, options.check, options.jobs});
        if (!summary->prepare()) {
            return finish(Verdict::trouble);
        }
        if (options.merge) {
            // The parts are few: their names are taken whole before any is read.
            std::vector<std::string> parts;
            std::string part;
            for (std::size_t index = 0; files.take(part, index);) {
                parts.push_back(std::move(part));
            }
            if (list && list->failed()) {
                return finish(Verdict::trouble);
            }
            if (parts.empty()) {
                return no_file();
            }
            if (options.json) {
                os::binary_output(stdout);
            }
            return finish(summary->merge(parts) ? summary->report(stdout) : Verdict::trouble);
        }
        if (const std::optional<std::size_t> count = files.count()) {
            summary->expect(*count);
        }
    }
    std::optional<Report> report;
    if (command.reports) {
        report.emplace(
            ReportOptions{options.page, options.title, options.check, options.stats_results,
                          options.map == "density" ? MapColour::density : MapColour::verdict});
        if (!report->prepare()) {
            return finish(Verdict::trouble);
        }
    }
    // Text reports end their lines as the system does (CR LF on Windows); JSON Lines are the same
    // bytes everywhere.
    if (options.json) {
        os::binary_output(stdout);
    }
    // With fewer files than workers, the workers left over decode the chunks of compressed files
    // (when the count is known before the run: not for names that come as a list is read).
    const std::size_t count = files.count().value_or(SIZE_MAX);
    const unsigned per_file =
        count < options.jobs ? options.jobs / static_cast<unsigned>(count) : 1;
    Settings settings{options.json,      options.exact, options.dry_run, os::is_terminal(stdout),
                      options.whole_wkt, per_file};
    settings.quick = options.quick;
    settings.lbs = options.profile == "lbs";
    settings.strict = options.strict;
    settings.ignore = options.ignore;
    settings.stats = options.stats;
    settings.cell = options.cell;
    settings.withheld = options.withheld;
    // A rebuild names each file as soon as its header is written, and an interrupt stops it
    // between two writes, never during one.
    const bool writes = command.writes && !options.dry_run;
    const RunOptions run_options{options.jobs, !options.quiet && os::is_terminal(stderr),
                                 command.writes, list ? &list->waiting() : nullptr};
    if (writes) {
        os::catch_interrupts();
    }
    const RunEnd end =
        run_files(files, run_options, [&](const std::string& file, std::size_t index) {
            try {
                return summary  ? summary->gather(file)
                       : report ? report->gather(file)
                                : command.work(file, index, settings);
            } catch (const std::bad_alloc&) {
                return failed_outcome(file, "out of memory", settings);
            } catch (const std::exception& e) {
                return failed_outcome(file, e.what(), settings);
            }
        });
    if (end.signal != 0) {
        std::fflush(stdout);
        os::end_by_signal(end.signal);
    }
    // A list that could not be read to its end: the names it gave were worked on, the rest is
    // trouble (a summary of a part of the delivery is not printed as if it were the whole). A
    // list that gave no name at all is a run without files.
    if (list && list->failed()) {
        return finish(Verdict::trouble, end.output_error);
    }
    if (files.count() == std::size_t{0}) {
        return no_file();
    }
    if (summary) {
        return finish(std::max(end.verdict, summary->report(stdout)), end.output_error);
    }
    if (report) {
        return finish(std::max(end.verdict, report->finish(stdout)), end.output_error);
    }
    return finish(end.verdict, end.output_error);
}

// Every error that escapes the run (memory, threads) is a message and status 2, never an abort.
int main_of(int argc, char** argv) {
    CLI::App app{"zandrel: read, verify, rebuild, summarise, check and report on LAS and LAZ "
                 "1.0 to 1.5 files, and tell what is in their points",
                 "zandrel"};
    app.set_version_flag("--version", "zandrel " ZANDREL_VERSION);
    app.require_subcommand(1);
    // Options are the same on every system: on Windows too "/name" is a file, never an option.
    app.allow_windows_style_options(false);
    Options options;
    for (const Command& command : commands) {
        add_command(app, command, options);
    }
    // The options end at "--" (names may follow it that start with '-'); before it, the plain
    // names at the end bypass the parser.
    const int options_end = end_of_options(argc, argv);
    const int plain = plain_names_at_end(options_end, argv);
    try {
        app.parse(options_end - plain, argv);
    } catch (const CLI::ParseError& e) {
        return finish(app.exit(e) == 0 ? Verdict::fine : Verdict::trouble);
    }
    options.files.insert(options.files.end(), argv + (options_end - plain), argv + options_end);
    if (options_end < argc) {
        options.files.insert(options.files.end(), argv + options_end + 1, argv + argc);
    }
    for (const Command& command : commands) {
        if (app.got_subcommand(command.name)) {
            return run(command, options);
        }
    }
    return finish(Verdict::trouble);
}

} // namespace

int main(int argc, char** argv) {
    os::utf8_arguments(argc, argv);
    // With a standard stream closed, a LAS file opened for writing would take its number and
    // receive the report: every one of them is open before any file is.
    if (!os::ensure_standard_streams()) {
        return Verdict::trouble;
    }
    // A report past the file size limit is a failed write, named, never a death by signal after
    // a header was written and before its line was.
    os::writes_fail_past_size_limit();
    try {
        return main_of(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("zandrel: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zandrel: %s\n", e.what());
    }
    return Verdict::trouble;
}
