/*
 * Checks that abbreviatedHome puts ~ for the home folder only where a path component ends, so
 * /home/ab/app stays whole under /home/a.
 */
#include "Fenwarden/Core/AppInfo.h"

#include <gtest/gtest.h>

using fenwarden::abbreviatedHome;

namespace {

struct HomeCase {
    const char* path;
    const char* home;
    const char* shown;
};

TEST(AbbreviatedHomeTest, OnlyAtAFolderBoundary) {
    // A slash at the end of home changes nothing, and an empty home or / shortens no path.
    const HomeCase cases[] = {
        {"/home/a", "/home/a", "~"},
        {"/home/a/", "/home/a", "~/"},
        {"/home/a/VPN/app", "/home/a", "~/VPN/app"},
        {"/home/a/VPN/app", "/home/a/", "~/VPN/app"},
        {"/home/ab/app", "/home/a", "/home/ab/app"},
        {"/opt/app", "/home/a", "/opt/app"},
        {"/home/a/app", "", "/home/a/app"},
        {"/home/a/app", "/", "/home/a/app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " under " + c.home);
        EXPECT_EQ(abbreviatedHome(c.path, c.home), c.shown);
    }
}

}  // namespace
