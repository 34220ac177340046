/*
 * Each panel call logs a line in `asked` and returns at once with the front of its answer queue.
 * Text and settings panels draw from the same save and open queues, so a test must script their
 * answers in the order the panels will appear.
 */
#include "Support/Fenwarden/FakeFilePanels.h"

namespace fenwarden {

namespace {

template <typename Answer>
Answer next(std::deque<Answer>& answers) {
    // An empty `Answer` is what a cancelled panel gives: no path for the optional kinds, an empty
    // list for programs.
    if (answers.empty()) return Answer{};
    Answer answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

}  // namespace

std::optional<std::filesystem::path> FakeFilePanels::saveText(const std::string& suggestedName) {
    asked.push_back("save " + suggestedName);
    return next(saveAnswers);
}

std::optional<std::filesystem::path> FakeFilePanels::openText(const std::string& message) {
    asked.push_back("open " + message);
    return next(openAnswers);
}

std::vector<std::filesystem::path> FakeFilePanels::openPrograms() {
    asked.emplace_back("programs");
    return next(programAnswers);
}

std::optional<std::filesystem::path> FakeFilePanels::saveSettings(const std::string& suggestedName,
                                                                  const std::string& message) {
    asked.push_back("save settings " + suggestedName + " (" + message + ")");
    return next(saveAnswers);
}

std::optional<std::filesystem::path> FakeFilePanels::openSettings(const std::string& message) {
    asked.push_back("open settings " + message);
    return next(openAnswers);
}

}  // namespace fenwarden
