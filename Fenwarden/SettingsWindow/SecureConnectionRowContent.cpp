/*
 * Maps one program of the secure connection to the texts and actions of its row, without keeping
 * any state. The decision text and the offers follow from the item's state alone, the folder and
 * its tooltip from the file's path.
 */
#include "Fenwarden/SettingsWindow/SecureConnectionRowContent.h"

#include "Fenwarden/Core/AppInfo.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using State = SecureConnectionApp::State;

std::string decisionText(State state) {
    switch (state) {
    case State::allowed: return platform::localized("Allowed (program)");
    case State::ignored: return platform::localized("Ignored");
    case State::proposed: return platform::localized("Awaiting decision");
    }
    return {};
}

// The path without its last component.
std::string folderOf(const std::string& file) {
    // "/opt/app/tool" gives "/opt/app" and "tool" gives an empty text. "/tool" needs the case of
    // its own below, as cutting at position 0 would lose the root.
    const auto slash = file.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

}  // namespace

SecureConnectionRowContent SecureConnectionRowContent::of(const SecureConnectionItem& item,
                                                          const std::filesystem::path& home) {
    SecureConnectionRowContent row;
    row.name = item.program.name;
    if (item.program.file) {
        row.file = *item.program.file;
        row.folder = abbreviatedHome(folderOf(*item.program.file), home);
    }
    row.decision = decisionText(item.state);
    row.awaiting = item.state == State::proposed;
    // Each state leaves out the one action that would change nothing, so a row offers two of the
    // three: a proposed program can be ignored or allowed, but has no decision to forget.
    row.offersIgnore = item.state != State::ignored;
    row.offersAllow = item.state != State::allowed;
    row.offersForget = item.state != State::proposed;
    return row;
}

}  // namespace fenwarden
