// zandrel: reads, verifies and rebuilds the headers of LAS files, many at a time, for scripts.
#include "commands.hpp"
#include "file_list.hpp"
#include "platform.hpp"
#include "run.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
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
    bool stats = false;     // check --stats
    double cell = 1.0;      // stats: --cell
    bool withheld = false;  // stats: --with-withheld
};

// A subcommand: its name, its help text, which of the shared flags it takes, and its per-file work.
struct Command {
    const char* name;
    const char* about;
    bool compares;   // --exact
    bool writes;     // --dry-run
    bool describes;  // --wkt
    bool checks;     // --quick, --profile, --ignore, --strict, --stats
    bool summarises; // --cell, --with-withheld
    FileOutcome (*work)(const std::string&, std::size_t, const Settings&);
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
    {"check",
     "Check that each file conforms to the LAS standard it claims (and COPC, and a delivery "
     "profile), rule by rule",
     false, false, false, true, true, check_file},
    {"stats",
     "Summarise the points of each file: classes and flags, returns, ranges, GPS time as dates, "
     "density",
     false, false, false, false, true, stats_file},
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
    sub->add_flag("--json", options.json, "One JSON object per file (JSON Lines)");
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
                        "Also the rules of a delivery profile: lbs (USGS Lidar Base "
                        "Specification)")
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
    if (command.summarises) {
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
    sub->add_option("--shard", options.shard,
                    "Only the K-th of N parts of the files, by position (K/N, 1 <= K <= N)")
        ->check([](const std::string& text) {
            return parse_shard(text) ? std::string() : "expected K/N with 1 <= K <= N";
        });
}

// A path from a UTF-8 name (on Windows a std::string path would be read in the ANSI code page).
std::filesystem::path utf8_path(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// The files of the run: the arguments, then the names of the file list, then the shard of them.
// Nothing when the list cannot be read or no file is given, after a message.
std::optional<std::vector<std::string>> files_of(Options& options) {
    std::vector<std::string> files = std::move(options.files);
    if (!options.files_from.empty()) {
        std::ifstream list;
        if (options.files_from != "-") {
            // A list of lines is text (on Windows its CR LF ends are read as line ends); a list
            // of NUL-ended names is read byte for byte.
            list.open(utf8_path(options.files_from),
                      options.null ? std::ios::binary : std::ios::in);
            if (!list) {
                std::fprintf(stderr, "zandrel: cannot read the file list %s: %s\n",
                             options.files_from.c_str(), std::strerror(errno));
                return std::nullopt;
            }
        }
        std::istream& in = options.files_from == "-" ? std::cin : list;
        std::vector<std::string> named = read_names(in, options.null);
        if (in.bad()) {
            std::fprintf(stderr, "zandrel: cannot read the file list %s\n",
                         options.files_from.c_str());
            return std::nullopt;
        }
        files.insert(files.end(), std::make_move_iterator(named.begin()),
                     std::make_move_iterator(named.end()));
    }
    if (files.empty()) {
        std::fputs("zandrel: no file given (name files, or a list with --files-from)\n", stderr);
        return std::nullopt;
    }
    if (!options.shard.empty()) {
        files = shard_of(std::move(files), *parse_shard(options.shard));
    }
    return files;
}

// How many of the last arguments are plainly names of files, which are taken as they are rather
// than one by one through the parser (for a run of many thousand names the parser costs more than
// the run itself): those after the subcommand that start with no '-', less the first of them when
// an option stands before it without '=', as that one may be the option's value.
int plain_names_at_end(int argc, char** argv) {
    int subcommand = 1;
    while (subcommand < argc && argv[subcommand][0] == '-') {
        ++subcommand;
    }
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

int run(const Command& command, Options& options) {
    // Results of many files go out in large writes.
    static char out_buffer[1 << 16];
    if (!os::is_terminal(stdout)) {
        std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    }
    const std::optional<std::vector<std::string>> files = files_of(options);
    if (!files) {
        return finish(Verdict::trouble);
    }
    // Text reports end their lines as the system does (CR LF on Windows); JSON Lines are the same
    // bytes everywhere.
    if (options.json) {
        os::binary_output(stdout);
    }
    // With fewer files than workers, the workers left over decode the chunks of compressed files.
    const unsigned per_file =
        files->size() < options.jobs ? options.jobs / static_cast<unsigned>(files->size()) : 1;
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
                                 command.writes};
    if (writes) {
        os::catch_interrupts();
    }
    const RunEnd end =
        run_files(*files, run_options, [&](const std::string& file, std::size_t index) {
            try {
                return command.work(file, index, settings);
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
    return finish(end.verdict, end.output_error);
}

// Every error that escapes the run (memory, threads) is a message and status 2, never an abort.
int main_of(int argc, char** argv) {
    CLI::App app{"zandrel: read, verify, rebuild, check and summarise LAS and LAZ files",
                 "zandrel"};
    app.set_version_flag("--version", "zandrel " ZANDREL_VERSION);
    app.require_subcommand(1);
    // Options are the same on every system: on Windows too "/name" is a file, never an option.
    app.allow_windows_style_options(false);
    Options options;
    for (const Command& command : commands) {
        add_command(app, command, options);
    }
    const int plain = plain_names_at_end(argc, argv);
    try {
        app.parse(argc - plain, argv);
    } catch (const CLI::ParseError& e) {
        return finish(app.exit(e) == 0 ? Verdict::fine : Verdict::trouble);
    }
    options.files.insert(options.files.end(), argv + (argc - plain), argv + argc);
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
    try {
        return main_of(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("zandrel: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zandrel: %s\n", e.what());
    }
    return Verdict::trouble;
}
