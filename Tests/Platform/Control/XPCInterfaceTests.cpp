/*
 * Checks the table that maps a selector to the kinds of its arguments and reply: a lookup needs
 * the whole selector, and a second declaration ends the process.
 */
#include "Platform/Control/XPCInterface.h"

#include <gtest/gtest.h>

using platform::XPCInterface;
using platform::XPCKind;

namespace {

TEST(XPCInterfaceTest, FindsMethodsBySelector) {
    XPCInterface interface;
    interface.add("setMode:revertAfter:reply:", {XPCKind::text, XPCKind::number}, {XPCKind::flag})
        .add("statusWithReply:", {}, {XPCKind::data});
    const auto* method = interface.method("setMode:revertAfter:reply:");
    ASSERT_TRUE(method);
    EXPECT_EQ(method->arguments, (std::vector<XPCKind>{XPCKind::text, XPCKind::number}));
    EXPECT_EQ(method->reply, std::vector<XPCKind>{XPCKind::flag});
    // One part left out is enough to find nothing.
    EXPECT_FALSE(interface.method("setMode:reply:"));
    EXPECT_FALSE(interface.method(""));
}

TEST(XPCInterfaceDeathTest, SelectorDeclaredTwiceStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave threads running
    XPCInterface interface;
    interface.add("statusWithReply:", {}, {XPCKind::data});
    // EXPECT_DEATH runs this in a child process. Another reply kind does not make it another
    // method.
    EXPECT_DEATH(interface.add("statusWithReply:", {}, {XPCKind::flag}), "declared twice");
}

}  // namespace
