#include "Fenwarden/SettingsWindow/Views/SecureConnectionPage.h"

#include <gtest/gtest.h>

#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/SettingsWindow/SecureConnectionTab.h"
#include "Fenwarden/SettingsWindow/Views/Box.h"
#include "Fenwarden/SettingsWindow/Views/SwitchLine.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden {
namespace {

using SecureConnectionTab::lines;
using SecureConnectionTab::NoneFound;
using SecureConnectionTab::Program;
using SecureConnectionTab::Searching;
using TabLine = SecureConnectionTab::Line;

std::vector<SecureConnectionItem> twoPrograms() {
    return {{{.name = "Tunnel", .bundle = "org.example.tunnel"}, SecureConnectionApp::State::proposed},
            {{.name = "Guard", .bundle = "org.example.guard", .file = "/usr/bin/guard"},
             SecureConnectionApp::State::allowed}};
}

TEST(SecureConnectionPageTest, EmptySearchingAndRowsWhileSearching) {
    EXPECT_EQ(lines({}, false), std::vector<TabLine>{NoneFound{}});
    EXPECT_EQ(lines({}, true), std::vector<TabLine>{Searching{}});
    EXPECT_EQ(lines(twoPrograms(), true), (std::vector<TabLine>{Program{0}, Program{1}, Searching{}}));
    EXPECT_EQ(lines(twoPrograms(), false), (std::vector<TabLine>{Program{0}, Program{1}}));

    testsupport::AppTestTime time;
    UIModel model;
    model.searchingPrograms = false;
    SecureConnectionPage page(model);
    EXPECT_EQ(page.programs().rowCount(), 1);
    model.secureConnectionApps = twoPrograms();
    model.searchingPrograms = true;
    time.settle();
    EXPECT_EQ(page.programs().rowCount(), 3);
}

TEST(SecureConnectionPageTest, TheSwitchWritesAllowServerEachTime) {
    testsupport::AppTestTime time;
    UIModel model;
    SecureConnectionPage page(model);
    std::vector<bool> written;
    auto watch = model.allowServer.observe([&](const bool& value) { written.push_back(value); });
    EXPECT_TRUE(page.allowServer().isOn());
    page.allowServer().control().click();
    page.allowServer().control().click();
    EXPECT_EQ(written, (std::vector<bool>{false, true}));
    model.allowServer = false;
    time.settle();
    EXPECT_FALSE(page.allowServer().isOn());
}

}  // namespace
}  // namespace fenwarden
