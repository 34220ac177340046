#pragma once

// Keeps the user notifications that mirror a changing state in step with it.
// A caller hands it, again and again, the complete list of notices that should
// be visible for one group; the board posts only what is new or changed,
// remembers what was told so that a refresh does not post it again, and
// withdraws the group's notices that are no longer listed. A notice marked
// `once` is told a single time for the same words and never withdrawn.
// Main thread only; posts complete on the main thread, possibly after later
// calls of `show`, and a late completion is harmless.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Fenwarden/Problems/MenuProblem.h"

namespace fenwarden {

class NoticeBoard : public std::enable_shared_from_this<NoticeBoard> {
public:
    // Hands a notice to the notification centre; `done` tells whether it
    // was accepted.
    using Post = std::function<void(const MenuProblem::Notice&, std::function<void(bool posted)> done)>;
    // Removes the delivered notifications with these identifiers.
    using Withdraw = std::function<void(const std::vector<std::string>& identifiers)>;

    // Completions of posts hold the board weakly, so it lives in a shared
    // pointer.
    static std::shared_ptr<NoticeBoard> make(Post post, Withdraw withdraw);

    // Brings the notification centre in line with `notices`, the complete
    // list that should now be visible for `group`.
    void show(const std::vector<MenuProblem::Notice>& notices, const std::string& group);

    Post post;
    Withdraw withdraw;

private:
    struct Told {
        std::string group{};
        std::string words{};  // title, line break, body
        bool once = false;

        bool operator==(const Told&) const = default;
    };

    NoticeBoard(Post post, Withdraw withdraw) : post(std::move(post)), withdraw(std::move(withdraw)) {}

    void withdrawStale(const std::vector<MenuProblem::Notice>& notices, const std::string& group);
    bool alreadyTold(const std::string& id, const Told& notice) const;
    void completed(const std::string& id, const Told& sent, bool posted);

    // Confirmed posts of notices that are not `once`.
    std::map<std::string, Told> told;
    // The words with which `once` notices were confirmed.
    std::map<std::string, std::string> toldOnce;
    // Posts whose completion has not come yet.
    std::map<std::string, Told> pending;
};

}  // namespace fenwarden
