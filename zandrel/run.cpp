#include "run.hpp"

#include "terminal.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace zandrel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The line is first drawn after this long (quick runs stay clean), then at most every tick.
constexpr auto first_draw = 100ms;
constexpr auto tick = 100ms;

std::string size_text(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char out[32];
    std::snprintf(out, sizeof out, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
    return out;
}

std::string duration_text(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char out[32];
    if (s >= 3600) {
        std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(out, sizeof out, "%ld:%02ld", s / 60, s % 60);
    }
    return out;
}

// The progress line on standard error: files and bytes done, the rate and the time left. The
// total of bytes comes from a background pass over the arguments' sizes.
class Progress {
  public:
    Progress(const std::vector<std::string>& files, bool on)
        : files_(files), on_(on), start_(Clock::now()) {
        if (on_) {
            sizer_ = std::thread([this] { sum_sizes(); });
        }
    }
    ~Progress() {
        stop_ = true;
        if (sizer_.joinable()) {
            sizer_.join();
        }
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void finished(std::uint64_t bytes) {
        done_files_.fetch_add(1, std::memory_order_relaxed);
        done_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
    bool on() const { return on_; }

    // Draws the line when the first draw is due and a tick has passed since the last one.
    void maybe_draw() {
        const auto now = Clock::now();
        if (!on_ || now - start_ < first_draw || now - last_ < tick) {
            return;
        }
        last_ = now;
        shown_ = true;
        std::string line = "\r" + text(now);
        line.resize(std::min<std::size_t>(line.size(), terminal_width(stderr)));
        line += "\x1b[K";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    // Clears the line; the next draw still waits for its tick.
    void clear() {
        if (shown_) {
            std::fputs("\r\x1b[K", stderr);
            std::fflush(stderr);
            shown_ = false;
        }
    }

  private:
    void sum_sizes() {
        std::uint64_t total = 0;
        for (const std::string& f : files_) {
            if (stop_) {
                return;
            }
            std::error_code ec;
            const auto size = std::filesystem::file_size(f, ec);
            total += ec ? 0 : size;
        }
        total_bytes_ = total;
        total_known_ = true;
    }

    std::string text(Clock::time_point now) const {
        const std::size_t files = done_files_.load(std::memory_order_relaxed);
        const double bytes = static_cast<double>(done_bytes_.load(std::memory_order_relaxed));
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? bytes / seconds : 0;
        std::string out = "zandrel: " + std::to_string(files) + "/" +
                          std::to_string(files_.size()) + " files, " + size_text(bytes);
        double left = -1;
        if (total_known_) {
            const double total = static_cast<double>(total_bytes_.load());
            out += " of " + size_text(total);
            if (rate > 0) {
                left = std::max(0.0, total - bytes) / rate;
            }
        } else if (files > 0) {
            left =
                seconds / static_cast<double>(files) * static_cast<double>(files_.size() - files);
        }
        out += ", " + size_text(rate) + "/s";
        if (left >= 0) {
            out += ", " + duration_text(left) + " left";
        }
        return out;
    }

    const std::vector<std::string>& files_;
    const bool on_;
    const Clock::time_point start_;
    Clock::time_point last_{};
    bool shown_ = false;
    std::atomic<std::size_t> done_files_{0};
    std::atomic<std::uint64_t> done_bytes_{0};
    std::atomic<std::uint64_t> total_bytes_{0};
    std::atomic<bool> total_known_{false};
    std::atomic<bool> stop_{false};
    std::thread sizer_;
};

// Finished outputs waiting for their turn, in a ring of `window` slots. The thread that finishes
// the next file to print prints it, with every finished file after it: there is no printing
// thread to hand each result to. A worker takes an index only within the window ahead of the
// printed ones, so memory stays small whatever the file count.
class Ordered {
  public:
    Ordered(std::size_t window, Progress& progress, bool share_terminal)
        : slots_(window), progress_(progress), share_terminal_(share_terminal) {}

    // Blocks until `index` fits in the window.
    void wait_for_room(std::size_t index) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return index < printed_ + slots_.size(); });
    }
    // Stores the outcome of file `index`, and prints what is ready in order.
    void put(std::size_t index, FileOutcome outcome) {
        std::unique_lock lock(mutex_);
        slots_[index % slots_.size()] = std::move(outcome);
        auto* next = &slots_[printed_ % slots_.size()];
        if (!next->has_value()) {
            return;
        }
        if (share_terminal_) {
            progress_.clear();
        }
        for (; next->has_value(); next = &slots_[printed_ % slots_.size()]) {
            std::fwrite((*next)->output.data(), 1, (*next)->output.size(), stdout);
            verdict_ = std::max(verdict_, (*next)->verdict);
            next->reset();
            ++printed_;
        }
        room_.notify_all();
        if (share_terminal_) {
            std::fflush(stdout); // before the progress line is drawn again
        }
    }
    // Draws the progress line unless a result is being printed.
    void tick() {
        std::lock_guard lock(mutex_);
        progress_.maybe_draw();
    }
    Verdict verdict() {
        std::lock_guard lock(mutex_);
        return verdict_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::vector<std::optional<FileOutcome>> slots_;
    std::size_t printed_ = 0;
    Verdict verdict_ = fine;
    Progress& progress_;
    const bool share_terminal_;
};

} // namespace

Verdict run_files(const std::vector<std::string>& files, const RunOptions& options,
                  const Work& work) {
    const std::size_t count = files.size();
    const std::size_t jobs =
        std::clamp<std::size_t>(options.jobs, 1, std::max<std::size_t>(count, 1));
    Progress progress(files, options.progress);
    const bool share_terminal = progress.on() && same_terminal(stdout, stderr);
    Ordered ordered(std::max<std::size_t>(64, 16 * jobs), progress, share_terminal);

    // This thread is one of the workers; the others are started for -j above 1.
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            ordered.wait_for_room(i);
            FileOutcome outcome = work(files[i], i);
            progress.finished(outcome.bytes);
            ordered.put(i, std::move(outcome));
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(jobs - 1);
    for (std::size_t j = 1; j < jobs; ++j) {
        pool.emplace_back(worker);
    }
    // The progress line is drawn by a thread of its own, so that it moves on during long files.
    std::atomic<bool> done{false};
    std::thread ticker;
    if (progress.on()) {
        ticker = std::thread([&] {
            while (!done) {
                ordered.tick();
                std::this_thread::sleep_for(tick / 2);
            }
        });
    }
    worker();
    for (std::thread& t : pool) {
        t.join();
    }
    done = true;
    if (ticker.joinable()) {
        ticker.join();
    }
    progress.clear();
    return ordered.verdict();
}

} // namespace zandrel
