// Runs the per-file work on a pool of threads and prints each file's output in the order of the
// arguments, as soon as it and every file before it are done; optionally with a progress line.
#pragma once

#include "commands.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zandrel {

struct RunOptions {
    unsigned jobs = 1;
    bool progress = false;  // the self-updating line on standard error
    bool immediate = false; // each file's output written at once, with one write call
};

using Work = std::function<FileOutcome(const std::string& file, std::size_t index)>;

// How a run ended.
struct RunEnd {
    Verdict verdict = fine; // the largest verdict of the files reported
    int output_error = 0;   // the error number of a failed immediate write, 0 when none
    int signal = 0;         // the interrupt that stopped the run, 0 when none
};

// Works on every file with up to `options.jobs` threads: as many as can be started, down to the
// calling thread alone. The commits of the outcomes (see FileOutcome) run one at a time in the
// order of the files, each just before its output is printed. A run stops taking files after an
// interrupt caught by os::catch_interrupts or a failed immediate write; the files it did not
// commit are left as they are.
RunEnd run_files(const std::vector<std::string>& files, const RunOptions& options,
                 const Work& work);

} // namespace zandrel
