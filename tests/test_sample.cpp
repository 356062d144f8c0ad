// The repository's sample file is the suite's own work: the generator writes it again byte for
// byte, and Pelgrin reports it.
#include "support.hpp"

using namespace testsupport;

TEST(Sample, GeneratorWritesTheCommittedSample) {
    TempDir dir;
    const std::string path = dir.file("sample.las");
    const Outcome made = run_program({MAKE_SAMPLE_PATH, path});
    ASSERT_EQ(made.status, 0) << made.out;
    EXPECT_EQ(made.out, "\rHeader of file " + path +
                            " has been updated    \n4520 points written to " + path + "\n");
    EXPECT_PRED_FORMAT2(SameBytes, read_file(path), read_file(SAMPLE_LAS))
        << "samples/sample.las differs from what make_sample writes now";

    const Outcome report = run_pelgrin({path});
    EXPECT_EQ(report.status, 0);
    EXPECT_NE(report.out.find("Total Returns            4520\n1st Returns              1500\n"),
              std::string::npos)
        << report.out;
}
