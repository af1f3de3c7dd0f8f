#include "vimbra_plugin/platform/core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace process = vimbra_plugin::platform::process;

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Output still in the streams' buffers when Exit comes reaches the file, in
// the order it was written, whether it went through C's streams or C++'s.
TEST(ProcessExit, FlushesWhatWasWrittenThroughCAndCxxStreams) {
    const std::string out = ::testing::TempDir() + "process_exit_out";
    const std::string err = ::testing::TempDir() + "process_exit_err";
    EXPECT_EXIT(
        {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            // Buffered in full, as a pipe or a file would be: a line end
            // flushes nothing before Exit.
            std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            std::setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
            // Standard error first: std::cerr flushes std::cout, its tie,
            // before each write.
            std::cerr << "cerr ";
            std::fputs("fputs\n", stderr);
            std::printf("printf ");
            std::cout << "cout ";
            std::fputs("fputs\n", stdout);
            process::Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(contents(out), "printf cout fputs\n");
    EXPECT_EQ(contents(err), "cerr fputs\n");
}

}  // namespace
