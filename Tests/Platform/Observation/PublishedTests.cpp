/*
 * Pins down the order in which a published property tells its observers and stores a value. An
 * assignment first runs the object's will-change observers, then the property's own observers with
 * the new value while get() still returns the old one, and last stores the value and runs the
 * after-store hook. The model's journal records each step with the value stored at that moment, so
 * comparing it whole checks order and timing together. Further tests cover the filter options,
 * assignments made inside a delivery, and subscriptions that end during or after one.
 */
#include "Platform/Observation/Published.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using platform::ObservableObject;
using platform::ObserveOptions;
using platform::Published;
using platform::Subscription;
using platform::SubscriptionBag;

namespace {

// A model whose after-store hook writes into a journal, as a store would.
class Model : public ObservableObject {
public:
    // Declared before count, whose hook writes into it, so it is built earlier and destroyed
    // later. The hook captures this and is therefore tied to the address of this one object.
    std::vector<std::string> journal;
    Published<int> count{*this, 0, [this] { note("stored"); }};

    // Builds lines such as "first subscriber 5 (property 0)": the step, the value delivered if
    // there is one, and the value get() returns at that moment.
    void note(const std::string& step, std::optional<int> given = std::nullopt) {
        std::string line = step;
        if (given) line.append(" ").append(std::to_string(*given));
        journal.push_back(line.append(" (property ").append(std::to_string(count.get())).append(")"));
    }
};

}  // namespace

TEST(Published, OneAssignmentAnnouncesThenStores) {
    Model model;
    // The subscriptions are kept in variables although nothing reads them, because an observation
    // ends when its Subscription is destroyed.
    auto whole = model.objectWillChange().observe([&] { model.note("object will change"); });
    auto first = model.count.observe([&](int value) { model.note("first subscriber", value); });
    auto second = model.count.observe([&](int value) { model.note("second subscriber", value); });

    model.count = 5;

    EXPECT_EQ(model.journal, (std::vector<std::string>{
                                 "object will change (property 0)",
                                 "first subscriber 5 (property 0)",
                                 "second subscriber 5 (property 0)",
                                 "stored (property 5)",
                             }));
}

TEST(Published, EqualAssignmentAnnouncesAndStores) {
    Model model;
    int announcements = 0;
    auto whole = model.objectWillChange().observe([&] { ++announcements; });
    std::vector<int> all;
    auto every = model.count.observeAll([&](int value) { all.push_back(value); });

    model.count = 0;
    model.count = 0;

    EXPECT_EQ(announcements, 2);
    // One 0 is the current value, which observeAll passes too; the other two come from the two
    // assignments.
    EXPECT_EQ(all, (std::vector<int>{0, 0, 0}));
    // Only the hook writes to the journal here, so two lines mean that it ran for both equal
    // assignments.
    EXPECT_EQ(model.journal.size(), 2u);
}

TEST(Published, ObserveOptionsFilterWhatIsPassed) {
    struct Case {
        const char* name;
        ObserveOptions options;
        std::vector<int> passed;
    };
    // The property holds 1; then 1, 2, 2, 3 are assigned.
    const std::vector<Case> cases = {
        {"defaults: skip the current value, drop repeats", {}, {2, 3}},
        {"current value, drop repeats", {.skipCurrent = false}, {1, 2, 3}},
        {"skip the current value, keep repeats", {.removeDuplicates = false}, {1, 2, 2, 3}},
        {"everything", {.skipCurrent = false, .removeDuplicates = false}, {1, 1, 2, 2, 3}},
    };
    for (const auto& row : cases) {
        Model model;
        model.count = 1;
        std::vector<int> passed;
        // In the first row the current 1 is skipped but still counts as the last value, so the
        // assigned 1 is dropped as a repeat, then the second 2 as well, which leaves {2, 3}. In
        // the third row repeats are kept, so all four assigned values pass.
        auto subscription = model.count.observe([&](int value) { passed.push_back(value); }, row.options);
        for (int value : {1, 2, 2, 3}) model.count = value;
        EXPECT_EQ(passed, row.passed) << row.name;
    }
}

TEST(Published, AssignmentFromItsOwnDeliveryAppliesAfterItInOrder) {
    Model model;
    auto redirect = model.count.observe([&](int value) {
        // The deliveries of 2 and 3 reach this observer as well; without this check each would
        // assign again without end.
        if (value != 1) return;
        // Neither assignment takes effect here. Each waits until the one before it has reached all
        // observers and been stored, so the watcher hears 2 while the property is 1, and 3 while
        // it is 2.
        model.count = 2;
        model.count = 3;
    });
    auto watcher = model.count.observe([&](int value) { model.note("watcher", value); });

    model.count = 1;

    EXPECT_EQ(model.count.get(), 3);
    EXPECT_EQ(model.journal, (std::vector<std::string>{
                                 "watcher 1 (property 0)",
                                 "stored (property 1)",
                                 "watcher 2 (property 1)",
                                 "stored (property 2)",
                                 "watcher 3 (property 2)",
                                 "stored (property 3)",
                             }));
}

TEST(Published, SubscriptionsChangedDuringADelivery) {
    Model model;
    std::vector<std::string> heard;
    Subscription second, late;
    // The body uses first inside its own initialiser. This works because the default options skip
    // the current value: the body first runs at count = 1, when first already holds its
    // subscription.
    Subscription first = model.count.observe([&](int value) {
        heard.push_back("first " + std::to_string(value));
        second.cancel();  // not yet called in this delivery: it is not called at all
        first.cancel();   // its own subscription, while it runs
        late = model.count.observe([&](int later) { heard.push_back("late " + std::to_string(later)); });
    });
    second = model.count.observe([&](int value) { heard.push_back("second " + std::to_string(value)); });

    model.count = 1;
    model.count = 2;

    // An observer added during the delivery of 1 is not called for 1, so the first value late
    // hears is 2.
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "late 2"}));
}

TEST(Published, SubscriptionsEndWithTheirHolders) {
    std::vector<int> heard;
    Subscription outlivesModel;
    {
        Model model;
        SubscriptionBag bag;
        bag.insert(model.count.observe([&](int value) { heard.push_back(value); }));
        // Negated values mark the calls of this observer, and values times 100 would mark those of
        // the scoped one below.
        outlivesModel = model.count.observe([&](int value) { heard.push_back(-value); });
        model.count = 1;
        bag.cancelAll();
        model.count = 2;
        { auto scoped = model.count.observe([&](int value) { heard.push_back(value * 100); }); }
        model.count = 3;
    }
    outlivesModel.cancel();  // the model is gone: nothing to cancel, nothing breaks

    // 1 and -1 come from the first assignment. After cancelAll only the negating observer hears 2
    // and 3, and 300 is missing because the scoped subscription ended at its closing brace.
    EXPECT_EQ(heard, (std::vector<int>{1, -1, -2, -3}));
}
