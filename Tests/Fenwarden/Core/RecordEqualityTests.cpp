/*
 * Checks which fields tell the interface's records apart. Most tests copy a value, change one part
 * and compare, so a field left out of a comparison shows up as a failure. Hashes are checked
 * beside equality, because equal values must have equal hashes, while unequal ones may share one.
 */
#include <gtest/gtest.h>

#include "Fenwarden/Core/AddressState.h"
#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/SubscriptionItem.h"
#include "Fenwarden/Core/UIModel.h"

namespace fenwarden {
namespace {

TEST(RecordEqualityTest, SubscriptionItemsCompareAllFieldsButHashByID) {
    SubscriptionItem item{.id = platform::UUID::random(), .url = "https://lists.example/a.txt", .count = 12};
    auto failed = item;
    failed.error = "The server answered 404.";
    EXPECT_NE(item, failed);
    // The hash follows the id alone, so an item keeps it when its error or count changes.
    EXPECT_EQ(std::hash<SubscriptionItem>{}(item), std::hash<SubscriptionItem>{}(failed));

    auto changed = item;
    changed.change = SubscriptionItem::Change{3, 1};
    EXPECT_NE(item, changed);
    auto changedOtherwise = changed;
    // Both items have a change, so the comparison must look inside the optional and not just at
    // whether it is filled.
    changedOtherwise.change->dropped = 2;
    EXPECT_NE(changed, changedOtherwise);

    auto other = item;
    other.id = platform::UUID::random();
    EXPECT_NE(std::hash<SubscriptionItem>{}(item), std::hash<SubscriptionItem>{}(other));
}

TEST(RecordEqualityTest, SecureConnectionItemsCompareTheProgramAndTheState) {
    const SecureConnectionItem item{{"Tunnel", "org.example.Tunnel", "/usr/bin/tunnel", std::nullopt},
                                    SecureConnectionApp::State::allowed};
    auto ignored = item;
    ignored.state = SecureConnectionApp::State::ignored;
    auto noted = item;
    // The note sits in the nested program, so this fails if only the state or the id is compared.
    noted.program.note = "also the programs it launches";
    EXPECT_NE(item, ignored);
    EXPECT_NE(item, noted);
    EXPECT_EQ(item.id(), "org.example.Tunnel");
    // Hashing a copy shows that the hash depends on the value and not on the object's address.
    EXPECT_EQ(std::hash<SecureConnectionItem>{}(item), std::hash<SecureConnectionItem>{}(SecureConnectionItem(item)));
}

TEST(RecordEqualityTest, AddressStatesCompareCaseAndMeasurement) {
    const IPInfo exit{.ip = "198.51.100.7", .country = "DE", .org = "Example Net"};
    auto otherExit = exit;
    otherExit.country = "FR";
    // Two separately built states are equal if their measurements are; the next line changes the
    // country alone.
    EXPECT_EQ(AddressState::found(exit), AddressState::found(exit));
    EXPECT_NE(AddressState::found(exit), AddressState::found(otherExit));
    EXPECT_NE(AddressState::checking(), AddressState::failed());
    EXPECT_NE(AddressState::unavailable(), AddressState::closed());
    EXPECT_EQ(AddressState::closed(), AddressState::closed());
    // info() is null for a state without a measurement, so callers have to check it before use.
    ASSERT_NE(AddressState::found(exit).info(), nullptr);
    EXPECT_EQ(AddressState::failed().info(), nullptr);
}

TEST(RecordEqualityTest, IPProblemKindsCompareTheirPayloads) {
    using Problem = UIModel::IPProblem;
    const CountryRule onlyGermany{CountryRule::Kind::only, {"DE"}};
    // The starting point for the comparisons below: France was seen where the rule admits only
    // Germany.
    const Problem outside{"Bank sees France", std::nullopt, std::nullopt, Problem::Outside{"FR", onlyGermany}, true};
    const auto hash = [](const Problem& problem) { return std::hash<Problem>{}(problem); };

    auto sameCopy = outside;
    EXPECT_EQ(outside, sameCopy);
    EXPECT_EQ(hash(outside), hash(sameCopy));

    // The first three stay Outside and differ in one thing each: the country, the rule's kind,
    // then the rule's list. The others differ in the type of case itself.
    const std::vector<Problem::Kind> otherKinds{
        Problem::Outside{"IT", onlyGermany},
        Problem::Outside{"FR", CountryRule{CountryRule::Kind::except, {"DE"}}},
        Problem::Outside{"FR", CountryRule{CountryRule::Kind::only, {"DE", "AT"}}},
        Problem::Offline{},
        Problem::AllFailed{},
        Problem::Failed{},
    };
    for (const auto& kind : otherKinds) {
        // Texts and flag stay as they were, so the kind alone has to make the two unequal.
        auto other = outside;
        other.kind = kind;
        EXPECT_NE(outside, other) << kind.index();
    }
    // Neither of these kinds is given a payload, so only the type held can tell them apart.
    EXPECT_NE((Problem{"x", {}, {}, Problem::AllFailed{}, false}), (Problem{"x", {}, {}, Problem::Failed{}, false}));
}

}  // namespace
}  // namespace fenwarden
