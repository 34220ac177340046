#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/PlatformUI/FilePanels.h"

namespace fenwarden {

// For tests: answers each panel from a script, in order (a panel without a
// scripted answer is cancelled), and records what was asked.
class FakeFilePanels final : public FilePanels {
public:
    std::optional<std::filesystem::path> saveText(const std::string& suggestedName) override;
    std::optional<std::filesystem::path> openText(const std::string& message) override;
    std::vector<std::filesystem::path> openPrograms() override;
    std::optional<std::filesystem::path> saveSettings(const std::string& suggestedName,
                                                      const std::string& message) override;
    std::optional<std::filesystem::path> openSettings(const std::string& message) override;

    // Answers of the next panels of each kind; none: cancelled.
    std::deque<std::optional<std::filesystem::path>> saveAnswers;
    std::deque<std::optional<std::filesystem::path>> openAnswers;
    std::deque<std::vector<std::filesystem::path>> programAnswers;

    // Settings files share the answers of their kind: `saveAnswers` and `openAnswers`.
    // "save <name>", "open <message>", "programs", "save settings <name>
    // (<message>)", "open settings <message>", in order of asking.
    std::vector<std::string> asked;
};

}  // namespace fenwarden
