#pragma once

// What the status item and its menu say about the filter, condensed into one
// value: a plain state from the filter's own condition, merged with the most
// urgent menu problem and the unfinished-setup fix. Computed afresh on every
// use from inputs handed in. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/StatusMenuTarget.h"
#include "Fenwarden/Problems/MenuProblem.h"
#include "FilterExtension/Records/FilterStatus.h"
#include "Platform/Time/Date.h"

class QMenu;

namespace fenwarden {

class MenuRowView;
struct Site;
class TitleMenuRow;
class UIModel;

struct StatusMenu {
    // The appearance class of a state. Colours are named roles the menu maps
    // to its palette: on green, attention and paused orange, off secondary,
    // failure red, starting tertiary.
    enum class Look { on, attention, paused, off, failure, starting };

    struct State {
        // How far connections are protected now.
        enum class Protection : uint8_t { on, paused, off, unavailable };

        struct Problem {
            std::string title{};
            std::string detail{};
            bool operator==(const Problem&) const = default;
        };

        std::string title{};
        std::optional<std::string> detail{};
        std::optional<Problem> problem{};
        // The program whose icon the problem row draws.
        std::optional<ProgramItem> problemIcon{};
        std::vector<MenuFix> fixes{};
        std::optional<std::string> subject{};
        Protection protection = Protection::unavailable;
        Look look = Look::starting;

        bool operator==(const State&) const = default;
    };

    // The plain state, whether it reports a failure the user has to act on,
    // and the status it was computed from (none when decided before one).
    struct Plain {
        State state{};
        bool fault = false;
        std::optional<FilterStatus> status{};
    };

    // What the plain state reads.
    struct Inputs {
        FilterController::Setup setup{};
        std::optional<FilterStatus> status{};
        bool unresponsive = false;
        // The daemon turns this copy of the application away.
        bool refused = false;
        bool signInPauseActive = false;
        int64_t blockedToday = 0;
        Policy::ListMode listMode = Policy::ListMode::allowlist;
        bool blackListIsEmpty = false;
    };

    static Plain plainState(const Inputs& inputs, const Calendar& calendar);
    // Merges the most urgent problem into the plain state and, unless setup
    // is done, offers "Continue Setup…" last. `programItem` makes the item of
    // a program a problem names.
    static State merged(const Plain& plain, const std::vector<MenuProblem>& problems, bool setupDone,
                        const std::function<ProgramItem(const std::string&)>& programItem);

    // What the current list mode blocks, as one sentence.
    static std::string listModeNote(Policy::ListMode mode);

    // The recent blocks the menu shows at most, one per target.
    static constexpr size_t recentBlockRows = 3;

    // The width of a text in one font, in points.
    using TextWidth = std::function<double(std::string_view)>;
    // The first `count` user-perceived characters and "…"; in the middle, the
    // first count − count/2, "…" and the last count/2.
    static std::string cutText(std::string_view text, size_t count, bool middle);
    // The text, or the longest cut of it whose width, raised to a whole
    // point, fits `room`; at least one character and "…". Bisects, so n
    // characters cost about log2(n) measurements.
    static std::string fitText(std::string_view text, const TextWidth& width, bool middle, double room);
    // How long ago `time` was: "just now" under a minute (and for a time
    // ahead), then minutes, then hours.
    static std::string ageText(platform::Date time);
    // A recent block's title in two runs: the target (and two spaces before
    // a known program), then in the small secondary font the program and
    // the age.
    struct BlockTitle {
        std::string name{};
        std::string tail{};
        bool operator==(const BlockTitle&) const = default;
    };
    static BlockTitle blockTitle(const BlockRecord& record, const TextWidth& menuFont, const TextWidth& smallFont);

    // Empties the menu and fills it again from the state and the model;
    // every item with an action sends it to `target` while that lives.
    static void build(QMenu& menu, const State& state, const UIModel& model,
                      const std::weak_ptr<StatusMenuTarget>& target);
    // Gives the menu's rows one width: the widest they ask for, at least
    // `minimumWidth` and at most 420, or the menu's own when it is wider.
    static void fitRows(QMenu& menu, double minimumWidth);
    static void setRowWidths(const std::vector<MenuRowView*>& rows, double width);
    // The title row of the last build, while it is shown.
    static TitleMenuRow* titleRow();

    // A text of everything the menu would show for the state and the model
    // except the title row's detail text: equal texts mean that an open menu
    // needs no rebuild.
    static std::string shape(const State& state, const UIModel& model);
    // One watched site in the shape: its title, its exit address state and
    // whether its icon is known.
    static std::string siteLine(const Site& site, const UIModel& model);
    // The first record of each distinct target, in order, for the first
    // `recentBlockRows` targets.
    static std::vector<BlockRecord> distinctTargets(const std::vector<BlockRecord>& blocks);
};

}  // namespace fenwarden
