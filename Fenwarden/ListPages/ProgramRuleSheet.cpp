/*
 * Keeps the state behind one program's launch rule: the last fetched list of launched programs,
 * whether a fetch is running, and a version that tells current answers from outdated ones. The
 * rule and its exceptions are read and written through the bridge, so without one the reads come
 * back empty and the writes do nothing. Changing either raises the version, and a fetch stores its
 * result only if the version it started with still stands. The lines and the status text are
 * worked out from this state on each call.
 */
#include "Fenwarden/ListPages/ProgramRuleSheet.h"

#include <algorithm>
#include <utility>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/ProgramRows.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr std::string_view excepted = "excepted";

std::string displayName(const std::string& key) { return AppNames::found(key).name; }

}  // namespace

ProgramRuleSheet::ProgramRuleSheet(UIModel& model, ProgramRule rule, std::function<void()> done, Fetcher given)
    : model(model), rule(std::move(rule)), done(std::move(done)), fetcher(std::move(given)) {
    if (fetcher) return;
    // Captures the model by reference, so the model must outlive the fetcher.
    fetcher = [&model](const std::string& of, Completion completion) {
        const auto actions = model.actions.lock();
        if (!actions) return completion(std::nullopt);
        actions->launchedPrograms(of, std::move(completion));
    };
}

std::string ProgramRuleSheet::key(const LaunchedProgram& program) { return program.program.key().value_or("?"); }

std::optional<std::string> ProgramRuleSheet::parentKey(const LaunchedProgram& program) {
    return program.launchedBy.key();
}

bool ProgramRuleSheet::ruleOn() const {
    const auto actions = model.actions.lock();
    if (!actions) return false;
    const auto& denied = actions->filterSettings().launched.get().denied;
    return std::find(denied.begin(), denied.end(), rule.program.bundle) != denied.end();
}

std::vector<std::string> ProgramRuleSheet::exceptions() const {
    const auto actions = model.actions.lock();
    return actions ? actions->launchExceptions(rule.program.bundle) : std::vector<std::string>{};
}

void ProgramRuleSheet::fetch() {
    // Counted before the fetcher is called, because it may answer at once, as the default one does
    // without a bridge; the count then returns to where it was.
    ++inFlight;
    assignChanged(asking, true);
    const int64_t started = version.get();
    std::weak_ptr<int> alive = lifetime;
    fetcher(rule.program.bundle, [this, alive, started](UIActions::LaunchedList result) {
        // This test must come first: the sheet may be gone when the answer arrives, and the weak
        // pointer is a local copy that can still be asked.
        if (!alive.lock()) return;
        // An older fetch ending leaves a newer one asking.
        --inFlight;
        assignChanged(asking, inFlight > 0);
        if (version.get() == started) found = std::move(result);
    });
}

void ProgramRuleSheet::setRule(bool on) {
    if (const auto actions = model.actions.lock()) actions->filterSettings().setLauncherRule(rule.program.bundle, on);
    // Raised before the new fetch, which then starts with the new version while answers to earlier
    // fetches are dropped.
    version = version.get() + 1;
    found = std::nullopt;
    if (on) fetch();
}

void ProgramRuleSheet::setException(const std::string& key, bool on) {
    auto list = exceptions();
    if (!on) {
        std::erase(list, key);
    } else if (std::find(list.begin(), list.end(), key) == list.end()) {
        list.push_back(key);
    }
    if (const auto actions = model.actions.lock()) {
        actions->filterSettings().setLauncherExceptions(list, rule.program.bundle);
    }
    // A fetch already under way may still report the old exceptions, so its answer must not
    // overwrite the marks set below.
    version = version.get() + 1;
    if (!found.get()) return;
    auto marked = *found.get();
    for (auto& program : marked) {
        // Goes on after a match, since several running programs can share one key.
        if (ProgramRuleSheet::key(program) != key) continue;
        program.exempt = on ? std::optional<std::string>(excepted) : std::nullopt;
    }
    found = std::move(marked);
}

std::vector<ProgramRuleSheet::Line> ProgramRuleSheet::lines() const {
    std::vector<Line> shown;
    std::vector<std::string> running;
    for (const auto& program : found.get().value_or(std::vector<LaunchedProgram>{})) {
        Line line{.key = key(program), .name = displayName(key(program))};
        const auto parent = parentKey(program);
        // The parent is named only when it is another program than the one the rule belongs to, as
        // in a chain of launches.
        if (parent && *parent != rule.program.bundle) {
            line.launchedBy = localizedFormat("Launched by %@", displayName(*parent));
        }
        // A program without one of these three marks keeps the default, takeOut.
        if (program.exempt == excepted) {
            line.trailing = Line::Trailing::takenOut;
        } else if (program.exempt == "client") {
            line.trailing = Line::Trailing::client;
        } else if (program.exempt == "own") {
            line.trailing = Line::Trailing::own;
        }
        running.push_back(line.key);
        shown.push_back(std::move(line));
    }
    for (const auto& exception : exceptions()) {
        if (std::find(running.begin(), running.end(), exception) != running.end()) continue;
        // Recording the key here also keeps an exception listed twice from giving two lines.
        running.push_back(exception);
        shown.push_back({.key = exception, .name = displayName(exception), .trailing = Line::Trailing::takenOut});
    }
    return shown;
}

std::optional<std::string> ProgramRuleSheet::status() const {
    // An empty list is an answer and differs from no list, which means either a fetch under way or
    // one that brought nothing.
    if (found.get()) {
        if (!found.get()->empty()) return std::nullopt;
        return platform::localized("None of the programs it launched is running now.");
    }
    if (asking.get()) return platform::localized("Searching…");
    return platform::localized("Couldn't get the list of programs from the filter.");
}

std::optional<std::string> ProgramRuleSheet::folder() const {
    if (!rule.program.file) return std::nullopt;
    return programFolder(*rule.program.file);
}

}  // namespace fenwarden
