#pragma once

// The rule of one denied program over the programs it launches: whether it
// applies, which launched programs run now and how the rule treats each,
// and the programs the user took out of it. Fetches of the running programs
// may overlap (the sheet appearing, "Refresh", the rule turned on); a fetch
// that started before a change in the sheet is dropped. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "FenwardenRules/Lineage/LaunchedProgram.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"

namespace fenwarden {

class UIModel;

class ProgramRuleSheet final : public platform::ObservableObject {
public:
    using Completion = std::function<void(UIActions::LaunchedList)>;
    // Asks for the programs that `of` launched; answers on the main queue.
    using Fetcher = std::function<void(const std::string& of, Completion completion)>;

    // A line under "Under the rule now".
    struct Line {
        enum class Trailing { takeOut, takenOut, client, own };

        std::string key;
        std::string name;
        std::optional<std::string> launchedBy{};  // the parent's name
        Trailing trailing = Trailing::takeOut;

        bool operator==(const Line&) const = default;
    };

    // Without a fetcher, the bridge's list of launched programs.
    ProgramRuleSheet(UIModel& model, ProgramRule rule, std::function<void()> done, Fetcher fetcher = {});

    UIModel& model;
    const ProgramRule rule;
    const std::function<void()> done;

    platform::Published<std::optional<std::vector<LaunchedProgram>>> found{*this, std::nullopt};
    platform::Published<bool> asking{*this, false};
    platform::Published<int64_t> version{*this, 0};

    bool ruleOn() const;
    std::vector<std::string> exceptions() const;

    void fetch();
    void setRule(bool on);
    void setException(const std::string& key, bool on);

    // The running programs in the reported order, then the exceptions that
    // are not running.
    std::vector<Line> lines() const;
    // The text in place of the running programs, none while they show.
    std::optional<std::string> status() const;
    // The folder of the program's file; none without a file.
    std::optional<std::string> folder() const;

    static std::string key(const LaunchedProgram& program);
    static std::optional<std::string> parentKey(const LaunchedProgram& program);

private:
    Fetcher fetcher;
    // Fetches not yet ended: the sheet is asking while any is left.
    int inFlight = 0;
    std::shared_ptr<int> lifetime = std::make_shared<int>();
};

}  // namespace fenwarden
