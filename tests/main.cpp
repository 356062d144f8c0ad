// The test program's main: GoogleTest, or, started again by run_routine with --child, one
// routine of the library in a process of its own.
#include "platform.hpp"
#include "support.hpp"

#include <cstring>

namespace testsupport {

int child_main(const char* routine, const char* argument_file) {
    const Bytes argument = read_file(argument_file);
    call_routine(routine, std::string(argument.begin(), argument.end()));
    std::fflush(nullptr);
    return 0;
}

} // namespace testsupport

int main(int argc, char** argv) {
    zandrel::os::utf8_arguments(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        return testsupport::child_main(argv[2], argv[3]);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
