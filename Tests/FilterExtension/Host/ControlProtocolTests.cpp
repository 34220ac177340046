#include <gtest/gtest.h>

#include "FilterExtension/Host/IPCServer.h"
#include "FilterExtension/Records/FilterXPC.h"

namespace fenwarden::testing {
namespace {

// The daemon serves exactly the protocol the application calls.
TEST(ControlProtocolTest, TheServerExportsTheSharedProtocol) {
    EXPECT_EQ(IPCServer::interface(), FilterXPC::interface());
    EXPECT_EQ(FilterXPC::methods().size(), 20u);
}

}  // namespace
}  // namespace fenwarden::testing
