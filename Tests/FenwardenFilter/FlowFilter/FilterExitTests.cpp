/*
 * Proposes a client, stops the filter a mere 0.1 s later and then parses memory.json from the
 * scratch folder, to show that the stop itself leaves the change on disk. The file is read only
 * once the stop has succeeded.
 */
#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"
#include "Tests/FenwardenFilter/FlowFilter/FilterProviderFixture.h"

namespace fenwarden::testing {
namespace {

using FilterExitTest = FilterProviderTest;

TEST_F(FilterExitTest, AMemoryChangeJustBeforeTheStopIsOnDiskAfterIt) {
    enable();
    settleAll();
    state().proposeClient("com.vpn", "code:1", "/opt/vpn", true, false);
    time.advance(0.1);
    ASSERT_TRUE(host->disable(platform::NEProviderStopReason::userInitiated));

    const auto text = platform::readTextFile(folder / "memory.json");
    ASSERT_TRUE(text);
    const auto memory = platform::parseJSON(*text);
    ASSERT_TRUE(memory);
    EXPECT_TRUE((*memory)["proposedClients"].contains("com.vpn")) << *text;
}

}  // namespace
}  // namespace fenwarden::testing
