/*
 * Checks what the bridge does to address lists and to the log of blocks: switching the list mode,
 * export, import, clearing, undo, allowing a blocked target and raising the log's limit. A test
 * calls the bridge, answers the alerts and panels that the world recorded or scripted, then
 * compares settings, files and daemon calls. Panels, file reads and daemon replies come after the
 * call has returned, so the world's time has to settle before their results are examined. The
 * fixture starts in white-list mode with two entries, which is what makes a mode switch worth a
 * question.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Settings/ListDownload.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Storage/Files.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;
using Button = Alert::Button;

// Responses are numbered from firstButton in the order of the dialog's buttons, here Change Mode,
// Cancel and Export….
constexpr int changeMode = Alert::firstButton;
constexpr int cancel = Alert::firstButton + 1;
constexpr int exportFirst = Alert::firstButton + 2;

// Waits, without sleeping and at most 20 s, until a descriptor of this
// process other than `own` has the file open.
bool openedElsewhere(const std::filesystem::path& file, int own) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Entries of /proc/self/fd are named by descriptor number, so the caller's own descriptor,
    // which links to the same file, is left out by name.
    const std::string ownName = std::to_string(own);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            // A descriptor can be closed between being listed and being read. The error code keeps
            // that from throwing, and the empty path that comes back doesn't match the file.
            std::error_code unreadable;
            if (entry.path().filename() != ownName && std::filesystem::read_symlink(entry, unreadable) == file)
                return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// Fixture of the list tests and base of the log limit tests. The flag passed with entries picks
// the list: false is the list of the mode in force, true the addresses that are blocked in either
// mode.
class ListActionsTest : public ::testing::Test {
protected:
    void SetUp() override { world.settings->setEntries({"a.example", "b.example"}, false); }

    AppBridge& bridge() { return *world.bridge; }
    // What a file read hands the page once it is done: "<none>" when nothing was read.
    std::optional<AddressFileRead> readOf(const std::function<void(AddressFileDone)>& start) {
        std::optional<AddressFileRead> read;
        // The callback writes to a local variable, so it has to run before this function returns,
        // which is what settling is for. It also checks that the result is delivered on the main
        // thread, although the reading may take place elsewhere.
        start([&](const AddressFileRead& given) {
            EXPECT_TRUE(world.onMainThread());
            read = given;
        });
        world.time.settle();
        return read;
    }
    // Expects the import to be accepted. Files that are refused at once are tested by calling
    // importAddresses directly, since it returns false for them.
    std::optional<AddressFileRead> imported(const std::vector<std::filesystem::path>& files) {
        return readOf([&](AddressFileDone done) { EXPECT_TRUE(bridge().importAddresses(files, std::move(done))); });
    }
    FilterSettings& settings() { return *world.settings; }
    std::filesystem::path file(const std::string& name) const { return world.scratch.path() / name; }

    BridgeWorld world;
};

TEST_F(ListActionsTest, SwitchingToTheModeInForceOrFromAnEmptyPageAsksNothing) {
    bridge().switchListMode(Mode::allowlist);
    EXPECT_TRUE(world.alerts.shown().empty());

    // With the mode's own list empty there is nothing to lose. The always blocked list has an
    // entry, but it survives the switch and so doesn't call for a question either.
    settings().setEntries({}, false);
    settings().setEntries({"closed.example"}, true);
    bridge().switchListMode(Mode::blocklist);
    EXPECT_TRUE(world.alerts.shown().empty());
    EXPECT_EQ(settings().listMode.get(), Mode::blocklist);
    EXPECT_EQ(settings().entries(true), std::vector<std::string>{"closed.example"});
}

TEST_F(ListActionsTest, TheListModeDialogNamesTheListLeftAndSwitchesOnItsFirstButtonOnly) {
    bridge().switchListMode(Mode::blocklist);
    world.alerts.answer(cancel);
    EXPECT_EQ(settings().listMode.get(), Mode::allowlist);

    ASSERT_EQ(world.alerts.shown().size(), 1u);
    EXPECT_EQ(world.alerts.shown()[0],
              (Alert{"Switch to the black list?",
                     "The addresses and subscriptions of the white list will be deleted. To keep the addresses, "
                     "export the list to a file.",
                     {Button{"Change Mode", true, true, false}, Button{"Cancel", false, false, true},
                      Button{"Export…", false, false, false}}}));

    // Switching through the settings asks nothing, which prepares the opposite direction. The
    // dialog's text must then name the black list as the one to be deleted.
    settings().switchListMode(Mode::blocklist);
    settings().setEntries({"c.example"}, false);
    bridge().switchListMode(Mode::allowlist);
    EXPECT_EQ(world.alerts.shown().back().message, "Switch to the white list?");
    EXPECT_EQ(world.alerts.shown().back().informativeText,
              "The addresses and subscriptions of the black list will be deleted. To keep the addresses, export the "
              "list to a file.");
    world.alerts.answer(changeMode);
    EXPECT_EQ(settings().listMode.get(), Mode::allowlist);
    // The white list comes back empty: its first entries went with the switch above, and c.example
    // went with this one.
    EXPECT_EQ(settings().entries(false), std::vector<std::string>{});
}

TEST_F(ListActionsTest, ExportFromTheListModeDialogAsksAgainAfterASaveAFailureOrACancel) {
    // One answer per round: a file that can be written, a cancelled panel, and a file in a folder
    // that doesn't exist.
    world.panels.saveAnswers = {file("saved.txt"), std::nullopt, file("missing/folder.txt")};
    for (int round = 0; round < 3; ++round) {
        // The bridge is asked to switch in the first round alone. Later rounds answer the dialog
        // that came back by itself, so a dialog that failed to return would stop the test at the
        // assertion below.
        if (round == 0) bridge().switchListMode(Mode::blocklist);
        ASSERT_TRUE(world.alerts.answer(exportFirst));
        // The panel waits until the dialog has gone.
        EXPECT_EQ(world.panels.asked.size(), size_t(round));
        // Settling lets the panel open, take its scripted answer and bring the dialog back.
        world.time.settle();
    }
    EXPECT_EQ(world.panels.asked, std::vector<std::string>(3, "save White List.txt"));
    EXPECT_EQ(platform::readTextFile(file("saved.txt")), "# Fenwarden: White List\na.example\nb.example\n");

    // The failed write's error, then the dialog once more.
    ASSERT_EQ(world.alerts.openCount(), 1u);
    // The error stands alone at this point. The mode dialog waits until the error has been
    // dismissed.
    const auto error = world.alerts.shown().back();
    EXPECT_EQ(error.message, "The file “folder.txt” couldn't be saved.");
    EXPECT_EQ(error.informativeText, std::strerror(ENOENT));
    world.alerts.answer(Alert::firstButton);
    EXPECT_EQ(world.alerts.shown().back().message, "Switch to the black list?");
    // Five alerts in total: the first dialog, its return after the save, its return after the
    // cancel, the error, and the dialog after the error.
    EXPECT_EQ(world.alerts.shown().size(), 5u);
    EXPECT_EQ(settings().listMode.get(), Mode::allowlist);
    EXPECT_EQ(world.app.fronts, 3);
}

TEST_F(ListActionsTest, ExportedFilesBeginWithTheHeaderAndEndWithALineBreak) {
    world.panels.saveAnswers = {file("closed.txt"), file("black.txt"), file("nowhere/x.txt")};
    // The always blocked list is empty here, and its file still gets the header line.
    bridge().exportList(true);
    settings().switchListMode(Mode::blocklist);
    settings().setEntries({"x.example", "10.0.0.0/8"}, false);
    bridge().exportList(false);
    // The third answer points to a missing folder, so this export ends in the error checked below.
    bridge().exportList(false);

    EXPECT_EQ(world.panels.asked, (std::vector<std::string>{"save Always Blocked.txt", "save Black List.txt",
                                                             "save Black List.txt"}));
    EXPECT_EQ(platform::readTextFile(file("closed.txt")), "# Fenwarden: Always Blocked\n");
    EXPECT_EQ(platform::readTextFile(file("black.txt")), "# Fenwarden: Black List\nx.example\n10.0.0.0/8\n");
    ASSERT_EQ(world.alerts.shown().size(), 1u);
    EXPECT_EQ(world.alerts.shown()[0].buttons, (std::vector<Button>{Button{"OK", true, false, false}}));
    world.alerts.answer(Alert::firstButton);
    // An export started outside the mode dialog has nothing to return to, so dismissing the error
    // opens no further alert.
    EXPECT_EQ(world.alerts.shown().size(), 1u);
}

TEST_F(ListActionsTest, AddResults) {
    // The outcome lists the invalid words, the added addresses and those already present, in that
    // order. The expected result holds the message, a flag, the added and present addresses
    // together, the added ones alone, and the invalid words.
    struct Case {
        std::string label;
        AddOutcome outcome;
        AddResult expected;
    } cases[] = {
        {"nothing", {}, {}},
        {"one invalid word", {{"nope"}, {}, {}}, {"Invalid address: nope", true, {}, {}, {"nope"}}},
        {"two invalid words", {{"x", "y"}, {}, {}}, {"Invalid addresses: 2.", true, {}, {}, {"x", "y"}}},
        {"one added", {{}, {"a.example"}, {}}, {"Added: a.example", false, {"a.example"}, {"a.example"}, {}}},
        {"one present", {{}, {}, {"a.example"}}, {"a.example is already on the list", false, {"a.example"}, {}, {}}},
        {"one added, one present",
         {{}, {"n.example"}, {"a.example"}},
         {"Added: 1. Already on the list: 1.", false, {"n.example", "a.example"}, {"n.example"}, {}}},
        {"one added, one invalid",
         {{"bad"}, {"n.example"}, {}},
         {"Added: 1. Invalid addresses: 1.", false, {"n.example"}, {"n.example"}, {"bad"}}},
        {"one present, two invalid",
         {{"x", "y"}, {}, {"a.example"}},
         {"Already on the list: 1. Invalid addresses: 2.", false, {"a.example"}, {}, {"x", "y"}}},
    };
    // A single item is named in the message, while several or mixed ones are counted. The flag is
    // true in the two cases where invalid words are all there is; with n.example added and "bad"
    // invalid it stays false and the message reads "Added: 1. Invalid addresses: 1."
    for (const auto& test : cases) EXPECT_EQ(bridge().addResult(test.outcome), test.expected) << test.label;
}

TEST_F(ListActionsTest, ChoosingAFileOfAddressesReadsTheChosenFile) {
    // The first line starts with "#" and is left out of the text. The third has a space before its
    // "#" and is passed on as it stands, and the final line break is dropped.
    std::ofstream(file("list.txt")) << "#Fenwarden\nn.example\n #x.example\n";
    world.panels.openAnswers = {std::nullopt, file("list.txt"), file("absent.txt")};
    const auto chosen = [&] { return readOf([&](AddressFileDone done) { bridge().chooseAddressFile(std::move(done)); }); };
    // A cancelled panel reads nothing, so the callback isn't called and the optional stays empty.
    EXPECT_EQ(chosen(), std::nullopt);
    EXPECT_EQ(chosen(), AddressFileRead("n.example\n #x.example"));
    EXPECT_EQ(chosen(), AddressFileRead(AddressFileError{std::string(std::strerror(ENOENT))}));
    EXPECT_EQ(world.panels.asked.front(),
              "open Text files up to 8 MB are accepted. Addresses in the file are separated by line breaks, spaces or "
              "commas.");
    // A relative path and a folder are refused by the return value, and the callback must not run
    // as well.
    EXPECT_FALSE(bridge().importAddresses({"relative.txt"}, [](const AddressFileRead&) { ADD_FAILURE(); }));
    EXPECT_FALSE(bridge().importAddresses({world.scratch.path()}, [](const AddressFileRead&) { ADD_FAILURE(); }))
        << "a folder is no file of addresses";
    // Gives a callback that was wrongly queued the chance to run and fail the test before it ends.
    world.time.settle();
}

TEST_F(ListActionsTest, ImportingATooLargeFileAndAGoodOneImportsTheGoodOne) {
    // The file has exactly sizeLimit bytes and already counts as too big, so the largest accepted
    // file is one byte smaller.
    platform::writeFileAtomically(file("big.txt"), std::string(ListDownload::sizeLimit, '\n'));
    std::ofstream(file("good.txt")) << "g.example\n";
    EXPECT_EQ(imported({file("big.txt"), file("good.txt")}), AddressFileRead("g.example"));
    // On its own the same file yields the error that was passed over while a good file stood
    // beside it.
    EXPECT_EQ(imported({file("big.txt")}),
              AddressFileRead(AddressFileError{ListDownload::Failure{ListDownload::Failure::Case::tooBig}}));
}

// A named pipe stands in for a file whose end is slow to come. A read on the calling thread would
// block in importAddresses, and the expectation after it would not be reached.
TEST_F(ListActionsTest, AFileThatKeepsSilentIsReadWithoutHoldingUpTheWindow) {
    const auto pipe = file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Its writer has said something and keeps the file open, so it has not ended.
    platform::FileDescriptor writer(::open(pipe.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    const std::string text = "late.example\n";
    // The few bytes fit into the pipe's buffer, so the write returns before there is a reader.
    ASSERT_EQ(::write(writer.get(), text.data(), text.size()), ssize_t(text.size()));
    std::optional<AddressFileRead> read;
    ASSERT_TRUE(bridge().importAddresses({pipe}, [&](const AddressFileRead& given) { read = given; }));
    EXPECT_FALSE(read) << "the call came back while the file had not ended";
    // The writer ends once the reader has the file open, so nothing written is lost.
    ASSERT_TRUE(openedElsewhere(pipe, writer.get()));
    writer.close();
    ASSERT_TRUE(world.time.settleUntil([&] { return read.has_value(); }));
    EXPECT_EQ(read, AddressFileRead("late.example"));
}

TEST_F(ListActionsTest, ClearingAListAsksFirstAndItsUndoPutsEntriesBack) {
    int cleared = 0;
    // Two dialogs are opened and get one answer each, a cancel and a confirmation. The counter
    // therefore has to end at 1.
    bridge().confirmClearList(3, [&] { ++cleared; });
    bridge().confirmClearList(3, [&] { ++cleared; });
    world.alerts.answer(cancel);
    world.alerts.answer(Alert::firstButton);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(world.alerts.shown()[0],
              (Alert{"Clear the list of addresses?",
                     "Addresses added manually or by import will be removed: 3. Addresses from subscriptions keep "
                     "applying.",
                     {Button{"Clear", true, true, false}, Button{"Cancel", false, false, true}}}));

    settings().setEntries({"b.example", "new.example"}, false);
    // Positions are those from before the clearing, and the list has changed since. a.example goes
    // to 0, b.example is already there and isn't doubled, and z.example, whose position 5 lies
    // beyond the end, goes last.
    bridge().restoreEntries({{5, "z.example"}, {0, "a.example"}, {1, "b.example"}}, false);
    EXPECT_EQ(settings().entries(false), (std::vector<std::string>{"a.example", "b.example", "new.example",
                                                                    "z.example"}));
}

TEST_F(ListActionsTest, AllowingABlockedConnectionActsOnTheListOfItsModeOnly) {
    BlockRecord record;
    record.target = "WWW.Shop.Example.";
    record.listMode = Mode::blocklist;
    // The record comes from black-list mode while the white list is in force, so the entries stay
    // as they were.
    bridge().allowBlocked(record);
    EXPECT_EQ(settings().entries(false), (std::vector<std::string>{"a.example", "b.example"}));

    record.listMode = Mode::allowlist;
    bridge().allowBlocked(record);
    EXPECT_EQ(settings().entries(false), (std::vector<std::string>{"a.example", "b.example", "shop.example"}));

    settings().switchListMode(Mode::blocklist);
    settings().setEntries({"example", "shop.example", "other.example", "192.0.2.0/24"}, false);
    // A host is covered by its own name and by its parent domains, the closest first, whatever
    // their order in the list. other.example is no parent of cart.shop.example and is left out.
    EXPECT_EQ(bridge().blockingEntries("cart.shop.example"), (std::vector<std::string>{"shop.example", "example"}));
    record.listMode = Mode::blocklist;
    record.target = "cart.shop.example";
    // In black-list mode allowing means removing the covering entries. Both shop.example and
    // example have to go, as either would still block the host.
    bridge().allowBlocked(record);
    EXPECT_EQ(settings().entries(false), (std::vector<std::string>{"other.example", "192.0.2.0/24"}));
    // The cover follows the changed list.
    EXPECT_EQ(bridge().blockingEntries("cart.shop.example"), std::vector<std::string>{});
    EXPECT_EQ(bridge().blockingEntries("192.0.2.9"), std::vector<std::string>{"192.0.2.0/24"});
}

TEST_F(ListActionsTest, ClearingTheBlockLogReloadsItOnlyWhenTheFilterCleared) {
    BlockRecord record;
    record.target = "x.example";
    // A block the filter made after it cleared its log.
    const FilterEvent later(world.time.clock().now(), "later.example", std::nullopt, "443", "/usr/bin/curl", true, 2,
                            std::nullopt, "allowlist");
    const std::string left = nlohmann::json(std::vector<FilterEvent>{later}).dump();
    world.daemon.script("blockLogWithLimit:reply:", {platform::Bytes(left.begin(), left.end())});
    // The refusal comes first because the daemon's calls add up over both rounds: no log request
    // after the first, one after the second.
    for (const bool answer : {false, true}) {
        world.bridge->model.log = std::vector<BlockRecord>{record};
        world.bridge->model.blockedToday = 4;
        world.daemon.script("clearLogWithReply:", {answer});
        // A status request follows the clearing whatever the answer, so one more than before shows
        // that the answer has been dealt with.
        const size_t statusAsked = world.callsOf("statusWithReply:");
        bridge().clearBlockLog();
        ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf("statusWithReply:") > statusAsked; }));
        const auto reloaded = [&] {
            const auto& log = world.bridge->model.log.get();
            return !log.empty() && log[0].target == "later.example";
        };
        if (answer) {
            ASSERT_TRUE(world.time.settleUntil(reloaded));
        }
        // After a refusal there is no reload to wait for. Settling gives a mistaken one time to
        // show itself before the old record is checked.
        world.time.settle();
        ASSERT_EQ(world.bridge->model.log.get().size(), 1u);
        EXPECT_EQ(world.bridge->model.log.get()[0].target, answer ? "later.example" : "x.example");
        EXPECT_EQ(world.bridge->model.blockedToday.get(), answer ? 2 : 4) << "counted in the log the filter kept";
        EXPECT_EQ(world.callsOf("blockLogWithLimit:reply:"), answer ? 1u : 0u);
    }
    EXPECT_EQ(bridge().makeClearBlockLogAlert(),
              (Alert{"Clear the log of blocks?",
                     "All records will be deleted with no way to restore them.",
                     {Button{"Clear", true, true, false}, Button{"Cancel", false, false, true}}}));
}

class BlockLogLimitTest : public ListActionsTest {
protected:
    // Collects the limits in the order the daemon received them. Calls that are still on their way
    // are missing, so tests wait before using it.
    std::vector<int64_t> askedLimits() const {
        std::vector<int64_t> limits;
        for (const auto& [selector, arguments] : world.daemon.calls()) {
            if (selector == "blockLogWithLimit:reply:") limits.push_back(std::get<int64_t>(arguments.at(0)));
        }
        return limits;
    }
    // The assertion leaves this helper alone and not the test that calls it, which goes on with
    // its own checks after a failure.
    void settleCalls(size_t count) { ASSERT_TRUE(world.callsArrive(count)); }
};

// The limit starts at 5000, so two requests ask for 10000 and then 15000. The second builds on the
// first without waiting for its reply.
TEST_F(BlockLogLimitTest, EachRequestAddsFiveThousand) {
    bridge().raiseBlockLogLimit(false);
    bridge().raiseBlockLogLimit(false);
    settleCalls(2);
    EXPECT_EQ(world.bridge->model.logLimit.get(), 15000);
    EXPECT_EQ(askedLimits(), (std::vector<int64_t>{10000, 15000}));
}

TEST_F(BlockLogLimitTest, ACompleteLogAsksNothing) {
    world.bridge->model.logComplete = true;
    bridge().raiseBlockLogLimit(true);
    bridge().raiseBlockLogLimit(false);
    // The fence waits for calls already sent. Without it, an empty list of limits could simply
    // mean that a request had not arrived yet.
    world.fence(0);
    EXPECT_EQ(world.bridge->model.logLimit.get(), 5000);
    EXPECT_TRUE(askedLimits().empty());
}

TEST_F(BlockLogLimitTest, MoreAfterAllStaysAtTheLargestIntegerAndAsksNothingMore) {
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    // Asking for everything sets the limit to the largest integer. Adding 5000 to that would
    // overflow, so the next two calls must leave the limit alone and send nothing.
    bridge().raiseBlockLogLimit(true);
    bridge().raiseBlockLogLimit(false);
    bridge().raiseBlockLogLimit(true);
    world.fence(1);
    EXPECT_EQ(world.bridge->model.logLimit.get(), largest);
    EXPECT_EQ(askedLimits(), std::vector<int64_t>{largest});

    // Ten below the largest integer there is still room to grow, but not by 5000. The limit stops
    // at the largest value and, having changed, is asked for once more.
    world.bridge->model.logLimit = largest - 10;
    bridge().raiseBlockLogLimit(false);
    world.fence(3);
    EXPECT_EQ(askedLimits(), (std::vector<int64_t>{largest, largest}));
}

}  // namespace
}  // namespace fenwarden::testing
