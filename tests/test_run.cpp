// The run of many files: the results of the files done ahead of their turn wait in memory, and a
// run whose next file takes long does not let them grow without bound.
#include "run.hpp"
#include "support.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#endif

using namespace testsupport;

namespace {

// Standard output on the null device while the object lives.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
#ifdef _WIN32
        const int null = _open("NUL", 1);
#else
        const int null = open("/dev/null", O_WRONLY);
#endif
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_;
};

TEST(Run, ResultsWaitingForTheirTurnTakeBoundedMemory) {
    // 40 files of 1 MiB of output each; the first is held until the others are all done, or for
    // two seconds: meanwhile the other worker does only as many as 16 MiB of results allow.
    constexpr int kFiles = 40;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back(std::to_string(i));
    }
    zandrel::FileNames files(names);
    std::atomic<int> done{0};
    int done_when_released = -1;
    zandrel::RunEnd end;
    {
        const QuietStdout quiet;
        end = zandrel::run_files(files, {.jobs = 2}, [&](const std::string&, std::size_t index) {
            if (index == 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (done < kFiles - 1 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                done_when_released = done;
            } else {
                ++done;
            }
            zandrel::FileOutcome out;
            out.output.assign(std::size_t{1} << 20, 'x');
            out.output.back() = '\n';
            return out;
        });
    }
    EXPECT_EQ(end.verdict, zandrel::fine);
    EXPECT_EQ(done, kFiles - 1);
    EXPECT_GE(done_when_released, 1);
    EXPECT_LE(done_when_released, 17);
}

} // namespace
