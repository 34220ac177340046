#pragma once

// The setup window's state and every rule of its nine pages: the step and
// its navigation, the question for the sibling edition's settings, the
// installation checks, the choices, the list page's additions and the
// completion state. The window's widgets only draw it and call it.
//
// It reaches the bridge only through `UIModel.actions`, skipping a call when
// the bridge is gone, and the window through `SetupHost`. Made with `make`,
// since the tick, the replies and the time-outs hold it weakly. Main thread
// only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/TamselTransfer.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Setup/SetupSteps.h"
#include "FilterExtension/Records/TamselSettings.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"
#include "Platform/Observation/Subscription.h"

namespace platform {
class UserDefaults;
}

namespace fenwarden {

class UIModel;

// What the state asks of the window that shows it.
class SetupHost {
public:
    virtual ~SetupHost() = default;
    // Shown on screen and not minimised.
    virtual bool showsOnScreen() const = 0;
};

class SetupState final : public platform::ObservableObject, public std::enable_shared_from_this<SetupState> {
public:
    struct Collaborators {
        UIModel& model;
        FilterController& filter;
        // Where "setupStep" is written and read back.
        platform::UserDefaults& defaults;
        // Ends the setup: "Done" on the last step.
        std::function<void()> finish;
    };

    // One check of the installation page.
    enum class Mark { pending, working, done, failed };
    // What the installation page offers under its checks.
    enum class InstallAction { none, install, askAgain, retry };
    enum class Completion { working, waiting, yielded };

    // One row of the carry-over list.
    struct TransferRow {
        std::string symbol;
        std::string title;
        std::string value;
        bool operator==(const TransferRow&) const = default;
    };

    // One line of the connection page's program list: a program, or a note
    // when `item` is none.
    struct ProgramLine {
        std::optional<SecureConnectionItem> item{};
        std::string note{};
        bool searching = false;
        bool divider = false;
        bool operator==(const ProgramLine&) const = default;
    };

    // One entry of the list page, newest first.
    struct EntryRow {
        std::string value;
        std::string readable;
        bool first = false;
        bool operator==(const EntryRow&) const = default;
    };

    static std::shared_ptr<SetupState> make(Collaborators collaborators);
    ~SetupState();

    // The window that shows this state; none while there is none.
    void setHost(SetupHost* shown) { host = shown; }
    // The repeating 2-second tick on the main queue; stops with the state.
    void startTick();

    // Navigation.
    SetupPage currentPage() const;
    bool showsTransfer() const;
    bool centersContent() const;
    bool canContinue() const;
    std::string mainTitle() const;
    bool showsBack() const;
    bool showsSkip() const;
    void goForward();
    void goBack();
    void skip();
    void onTick();
    // The title of a page with a header; empty for the others.
    std::string pageHeading(SetupPage page) const;
    // The symbol of a page's header tile.
    std::string pageSymbol(SetupPage page) const;

    // The sibling edition's settings.
    void lookForTamsel();
    // `question` numbers the question the answer or the time-out belongs
    // to; only the current question's end it.
    void tamselArrived(int64_t question, const std::optional<TamselTransfer>& transfer);
    void tamselTimedOut(int64_t question);
    void decideTransfer(bool adopt);
    static std::vector<TransferRow> transferRows(const TamselTransfer& transfer);
    // The import sheet shows while a pending import was made from here.
    bool showsImportSheet() const;
    void restoreFromFile();

    // The installation page.
    static Mark extensionMark(FilterController::Setup::Kind setup, bool extensionActive);
    static Mark filteringMark(FilterController::Setup::Kind setup, bool extensionActive);
    static InstallAction installAction(FilterController::Setup::Kind setup);
    // The installation as the page shows it: failed with the refusal while
    // the daemon turns this copy away.
    FilterController::Setup shownSetup() const;
    // The red line of a failure: its cause, or for a refused permission the
    // permission's sentence.
    static std::string failureText(const FilterController::Setup& setup);
    void install();
    void askAgain();

    // The mode, connection and route pages.
    void chooseListMode(Policy::ListMode mode);
    static std::string modeDetail(Policy::ListMode mode);
    // The programs known; below them the note that the daemon did not answer
    // when it did not, else the searching note while a search runs, else,
    // when there is no program, the note that none was found.
    std::vector<ProgramLine> programLines() const;
    bool anyProgramAllowed() const;
    bool showsConnectionWarning() const;
    static std::string routeDetail(Policy::ListMode mode);
    void setSplitRoutes(bool on);

    // The list page.
    static std::string listDetail(Policy::ListMode mode);
    void entryChanged(const std::string& text);
    void addEntry();
    void removeEntry(const std::string& value);
    std::vector<EntryRow> entryRows() const;

    // The statistics and completion pages.
    bool addressesEnabled() const;
    Completion completion() const;
    static std::string completionText(Completion state);
    static bool paused(Completion state) { return state != Completion::working; }
    void chooseConnection();

    UIModel& model;
    FilterController& filter;
    platform::Published<int64_t> step;
    platform::Published<std::string> newEntry{*this, ""};
    platform::Published<std::optional<AddResult>> added{*this, std::nullopt};
    platform::Published<std::optional<TamselTransfer>> tamsel{*this, std::nullopt};
    platform::Published<bool> atTamsel{*this, false};
    platform::Published<bool> lookingForTamsel{*this, false};

private:
    explicit SetupState(Collaborators collaborators);
    void watch();
    void stepChanged(int64_t to);
    void jump(const std::optional<int64_t>& to);
    void arrived(SetupPage page);
    void readTamselSettings(int64_t question, const TamselSettings& settings);
    std::shared_ptr<UIActions> actions() const;

    Collaborators collaborators;
    SetupHost* host = nullptr;
    // Numbers the questions for the sibling edition's settings; the last
    // one asked is the current one.
    int64_t question = 0;
    std::optional<platform::DispatchTimer> tick;
    platform::SubscriptionBag bag;
};

}  // namespace fenwarden
