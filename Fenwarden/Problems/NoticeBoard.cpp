/*
 * Compares the listed notices with three maps: `pending` holds posts on their way, `told` the
 * confirmed ones and `toldOnce` the words of confirmed `once` notices. A post enters `pending`
 * first and moves on only when its completion reports success, so a refused notice is tried again
 * at the next `show`. A completion carries its own copy of the entry, since the maps may have
 * changed meanwhile.
 */
#include "Fenwarden/Problems/NoticeBoard.h"

#include <set>

namespace fenwarden {

std::shared_ptr<NoticeBoard> NoticeBoard::make(Post post, Withdraw withdraw) {
    return std::shared_ptr<NoticeBoard>(new NoticeBoard(std::move(post), std::move(withdraw)));
}

void NoticeBoard::show(const std::vector<MenuProblem::Notice>& notices, const std::string& group) {
    withdrawStale(notices, group);
    for (const auto& notice : notices) {
        const Told entry{.group = group, .words = notice.title + "\n" + notice.body, .once = notice.once};
        if (alreadyTold(notice.id, entry)) continue;
        // Entered before the post, so that a completion that comes straight away already finds its
        // entry.
        pending.insert_or_assign(notice.id, entry);
        post(notice, [weak = weak_from_this(), id = notice.id, entry](bool posted) {
            if (const auto board = weak.lock()) board->completed(id, entry, posted);
        });
    }
}

void NoticeBoard::withdrawStale(const std::vector<MenuProblem::Notice>& notices, const std::string& group) {
    std::set<std::string> listed;
    for (const auto& notice : notices) listed.insert(notice.id);
    // Sorted, so the centre hears them in ascending order.
    std::set<std::string> stale;
    for (const auto* entries : {&told, &pending})
        for (const auto& [id, entry] : *entries)
            if (entry.group == group && !listed.contains(id)) stale.insert(id);
    if (stale.empty()) return;
    // Forgotten in both maps, so that a notice listed again later counts as new and is posted.
    for (const auto& id : stale) {
        told.erase(id);
        pending.erase(id);
    }
    withdraw({stale.begin(), stale.end()});
}

bool NoticeBoard::alreadyTold(const std::string& id, const Told& notice) const {
    // For a confirmed `once` notice the words alone decide; otherwise the group counts too, so the
    // same text moved to another group is posted again.
    if (notice.once) {
        const auto once = toldOnce.find(id);
        if (once != toldOnce.end() && once->second == notice.words) return true;
    } else {
        const auto confirmed = told.find(id);
        if (confirmed != told.end() && confirmed->second == notice) return true;
    }
    const auto waiting = pending.find(id);
    return waiting != pending.end() && waiting->second == notice;
}

void NoticeBoard::completed(const std::string& id, const Told& sent, bool posted) {
    const auto waiting = pending.find(id);
    // The id alone is not enough: a newer post with other words under the same id must keep
    // waiting for its own completion.
    if (waiting != pending.end() && waiting->second.group == sent.group && waiting->second.words == sent.words) {
        if (waiting->second.once != sent.once) return;
        pending.erase(waiting);
        if (!posted) return;
        if (sent.once) {
            toldOnce.insert_or_assign(id, sent.words);
        } else {
            told.insert_or_assign(id, sent);
        }
        return;
    }
    // Dropped or replaced while on its way: what reached the screen must not stay.
    if (posted && !sent.once && !pending.contains(id) && !told.contains(id)) withdraw({id});
}

}  // namespace fenwarden
