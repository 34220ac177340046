#pragma once

// The page of blocked connections apart from its widgets: which records it
// shows for a search and a program, the detail and buttons of the selected
// record, the footer, and when it asks the bridge for more of the log.
// Its search, program and selection live as long as the page is shown.
// Every action goes through the model's bridge and does nothing once that
// is gone. Main thread only.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Fenwarden/Core/BlockRecord.h"

namespace fenwarden {

class UIModel;

class BlockedLog {
public:
    // What a detail button does.
    enum class Action { allow, exempt, changeCondition, copyAddress };
    struct Button {
        std::string title;
        Action action = Action::copyAddress;

        bool operator==(const Button&) const = default;
    };
    // The selected record explained, with up to three buttons: the list
    // button, the rule button, and "Copy Address".
    struct Detail {
        std::string explanation;
        std::vector<Button> buttons;

        bool operator==(const Detail&) const = default;
    };

    // `copyText` puts plain text on the clipboard.
    BlockedLog(UIModel& model, std::optional<std::string> selecting, std::function<void(const std::string&)> copyText);

    const std::string& search() const { return searchText; }
    const std::string& program() const { return programName; }
    const std::optional<std::string>& selection() const { return selected; }
    // A search or program choice that is not empty covers the whole log.
    void setSearch(std::string text);
    void setProgram(std::string name);
    void select(std::optional<std::string> id);

    // Positions in the model's log of the records shown, in the log's order.
    std::vector<size_t> rows() const;
    // The programs of every record, shown or not.
    std::set<std::string> programNames() const;
    // Whether the table keeps a flag slot in every row: some row has a
    // known country.
    bool flags(const std::vector<size_t>& rows) const;
    // The first shown record with the selected identity.
    std::optional<size_t> selectedRow(const std::vector<size_t>& rows) const;
    // The text over an empty table; none while it has rows. A log the daemon
    // did not give is not called empty, nor its count of today zero.
    std::optional<std::string> emptyText(const std::vector<size_t>& rows) const;
    std::string footer() const;
    bool canClear() const;

    Detail detail(const BlockRecord& record) const;
    void perform(Action action, const BlockRecord& record);
    // The last shown row came into view: the log grows by a step.
    void lastRowShown();
    // Asks first, then clears the daemon's log.
    void clearLog();

private:
    std::optional<Button> listButton(const BlockRecord& record) const;
    std::optional<Button> ruleButton(const BlockRecord& record) const;

    UIModel& model;
    std::function<void(const std::string&)> copyText;
    std::string searchText;
    std::string programName;
    std::optional<std::string> selected;
};

}  // namespace fenwarden
