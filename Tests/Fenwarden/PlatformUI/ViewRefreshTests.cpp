/*
 * Checks that model announcements lead to one deferred refresh, and that ending the view cancels
 * it. Setting a property only makes a refresh due; time.settle() lets it run, so the expectations
 * about the callback depend on where settle() is called.
 */
#include "Fenwarden/PlatformUI/ViewRefresh.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Observation/Published.h"

using fenwarden::ViewRefresh;
using platform::ObservableObject;
using platform::Published;
using testsupport::AppTestTime;

namespace {

class Model : public ObservableObject {
public:
    Published<int> count{*this, 0};
    Published<bool> enabled{*this, false};
};

}  // namespace

TEST(ViewRefresh, FoldsOneTurnOfAnnouncementsIntoOneRefreshThatReadsTheNewValues) {
    AppTestTime time;
    Model model;
    std::vector<std::pair<int, bool>> shown;
    ViewRefresh refresh(model, [&] { shown.emplace_back(model.count.get(), model.enabled.get()); });

    model.count = 1;
    model.count = 2;
    model.enabled = true;
    EXPECT_TRUE(shown.empty());
    time.settle();
    // The callback reads the model when it runs, so the intermediate count of 1 is never shown.
    EXPECT_EQ(shown, (std::vector<std::pair<int, bool>>{{2, true}}));

    model.count = 2;  // an equal value announces too
    time.settle();
    EXPECT_EQ(shown.size(), 2u);
}

TEST(ViewRefresh, ARefreshDueWhenTheViewEndsDoesNotRun) {
    AppTestTime time;
    Model model;
    int refreshes = 0;
    auto refresh = std::make_unique<ViewRefresh>(model, [&] { ++refreshes; });
    model.count = 1;
    refresh.reset();
    time.settle();
    // A change after the end must not reach the callback either.
    model.count = 2;
    time.settle();
    EXPECT_EQ(refreshes, 0);
}
