// Runs the per-file work on a fixed pool of threads and prints each file's output in the order of
// the arguments, as soon as it and every file before it are done; optionally with a progress line.
#pragma once

#include "commands.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zandrel {

struct RunOptions {
    unsigned jobs = 1;
    bool progress = false; // the self-updating line on standard error
};

using Work = std::function<FileOutcome(const std::string& file, std::size_t index)>;

// The largest verdict of all files.
Verdict run_files(const std::vector<std::string>& files, const RunOptions& options,
                  const Work& work);

} // namespace zandrel
