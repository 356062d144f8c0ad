// zandrel: reads, verifies and rebuilds the headers of LAS files, many at a time, for scripts.
#include "commands.hpp"
#include "run.hpp"
#include "terminal.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

using namespace zandrel;

struct Options {
    bool json = false, exact = false, dry_run = false, quiet = false, whole_wkt = false;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::string> files;
};

// A subcommand: its name, its help text, which of the shared flags it takes, and its per-file work.
struct Command {
    const char* name;
    const char* about;
    bool compares;  // --exact
    bool writes;    // --dry-run
    bool describes; // --wkt
    FileOutcome (*work)(const std::string&, std::size_t, const Settings&);
};

constexpr Command commands[] = {
    {"info",
     "Print the header, the coordinate system and the VLRs of each file (reads no point record)",
     false, false, true, info_file},
    {"verify",
     "Recount the point records of each file, write nothing, and compare them with its header",
     true, false, false, verify_file},
    {"rebuild", "Rewrite the counts and bounds in the header of each file whose header differs",
     true, true, false, rebuild_file},
};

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
    sub->add_flag("-q,--quiet", options.quiet, "No progress line on standard error");
    sub->add_option("-j,--jobs", options.jobs, "Files worked on at once (default: the cores)")
        ->check(CLI::Range(1u, 4096u));
    sub->add_option("files", options.files, "LAS files")->required();
}

// Flushes and closes standard output; a failed write turns into status 2.
int finish(int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::fclose(stdout) != 0) {
        std::fprintf(stderr, "zandrel: cannot write to standard output: %s\n",
                     errno != 0 ? std::strerror(errno) : "write error");
        return Verdict::trouble;
    }
    return status;
}

int run(const Command& command, const Options& options) {
    const Settings settings{options.json, options.exact, options.dry_run, is_terminal(stdout),
                            options.whole_wkt};
    const RunOptions run_options{options.jobs, !options.quiet && is_terminal(stderr)};
    return run_files(options.files, run_options, [&](const std::string& file, std::size_t index) {
        return command.work(file, index, settings);
    });
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"zandrel: read, verify and rebuild the headers of LAS 1.0 to 1.4 files",
                 "zandrel"};
    app.set_version_flag("--version", "zandrel " ZANDREL_VERSION);
    app.require_subcommand(1);
    Options options;
    for (const Command& command : commands) {
        add_command(app, command, options);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return finish(app.exit(e) == 0 ? Verdict::fine : Verdict::trouble);
    }
    for (const Command& command : commands) {
        if (app.got_subcommand(command.name)) {
            return finish(run(command, options));
        }
    }
    return finish(Verdict::trouble);
}
