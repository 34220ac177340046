#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "BuildPaths.h"

// The host's tests against the kernel run in an executable of their own that
// moves into a network namespace before any thread starts.
TEST(NetfilterFlowHost, InANetworkNamespaceOfItsOwn) {
    std::string report;
    FILE* pipe = popen(FENWARDEN_NETFILTER_NAMESPACE_TESTS " 2>&1", "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) report.append(buffer, count);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}
