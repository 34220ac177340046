/*
 * Condenses the sibling edition's settings into a transfer offer: the filled lines of the list in
 * force, the lookup choice and the number of decided programs.
 */
#include "Fenwarden/Settings/TamselSummary.h"

#include <algorithm>

#include "Fenwarden/Core/Texts.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

std::vector<std::string> TamselSummary::lines(std::string_view text) {
    std::vector<std::string> kept;
    for (const auto line : platform::text::splitLines(text)) {
        // Trimmed before the test, so an indented "# note" is dropped too, while "a # b" is kept
        // whole.
        const auto trimmed = trimSpacesAndTabs(line);
        if (!trimmed.empty() && !trimmed.starts_with('#')) kept.emplace_back(trimmed);
    }
    return kept;
}

std::optional<TamselTransfer> TamselSummary::of(const std::optional<TamselSettings>& settings) {
    if (!settings) return std::nullopt;
    const auto& config = settings->config;
    TamselTransfer transfer;
    transfer.mode = config ? config->listMode : std::nullopt;
    // Just one of the two lists is filled. A configuration without a mode is read as an allow
    // list; without any configuration both stay empty and the programs alone decide.
    if (transfer.mode == Policy::ListMode::blocklist) {
        transfer.block = lines(config->blockText);
    } else if (config) {
        transfer.allow = lines(config->listText);
    }
    transfer.checkLookups = config ? config->checkLookups : true;
    transfer.programs = std::count_if(settings->programs.begin(), settings->programs.end(), [](const auto& program) {
        return program.state == SecureConnectionApp::State::allowed ||
               program.state == SecureConnectionApp::State::ignored;
    });
    if (transfer.allow.empty() && transfer.block.empty() && transfer.programs == 0) return std::nullopt;
    return transfer;
}

}  // namespace fenwarden
