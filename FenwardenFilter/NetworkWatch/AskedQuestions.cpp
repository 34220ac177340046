/*
 * Remembers when each DNS question was asked on a filter flow and lets an answer claim it once.
 * Both note and answered build their key with questionOf, so id, lower-case name and type must all
 * agree. Questions lie under their flow, which keeps an answer on one flow from using up a
 * question of another.
 */
#include "FenwardenFilter/NetworkWatch/AskedQuestions.h"

#include <algorithm>

#include "FenwardenRules/Wire/DNSMessage.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

AskedQuestions& AskedQuestions::shared() {
    static auto* const questions = new AskedQuestions;  // never freed: asked until the process ends
    return *questions;
}

AskedQuestions::Question AskedQuestions::questionOf(const DNSMessage& message) {
    return {message.id, message.name ? platform::text::lowercased(*message.name) : std::string(), message.type};
}

void AskedQuestions::note(const DNSMessage& message, const platform::UUID& flow, platform::Date at) {
    const auto young = [at](const auto& entry) { return at.secondsSince(entry.second) < lifetime; };
    std::lock_guard hold(lock);
    if (asked.size() >= mostFlows) {
        std::erase_if(asked, [&](const auto& entry) {
            return std::none_of(entry.second.begin(), entry.second.end(), young);
        });
        // If every flow still has a young question, the whole table goes, and answers still on
        // their way count as unasked.
        if (asked.size() >= mostFlows) asked.clear();
    }
    Questions& questions = asked[flow];
    if (questions.size() >= mostQuestions) {
        std::erase_if(questions, [&](const auto& entry) { return !young(entry); });
        if (questions.size() >= mostQuestions) questions.clear();
    }
    // Asking the same question again replaces its time, so its 15 s start anew.
    questions[questionOf(message)] = at;
}

bool AskedQuestions::answered(const DNSMessage& message, const platform::UUID& flow, platform::Date now) {
    std::lock_guard hold(lock);
    const auto entry = asked.find(flow);
    if (entry == asked.end()) return false;
    const auto question = entry->second.find(questionOf(message));
    if (question == entry->second.end()) return false;
    const platform::Date at = question->second;
    entry->second.erase(question);
    // A flow with no open question leaves the table and frees its place.
    if (entry->second.empty()) asked.erase(entry);
    return now.secondsSince(at) < lifetime;
}

size_t AskedQuestions::flowCount() const {
    std::lock_guard hold(lock);
    return asked.size();
}

}  // namespace fenwarden
