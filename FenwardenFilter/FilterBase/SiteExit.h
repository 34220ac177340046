#pragma once

#include <string>

namespace fenwarden {

// Through which country a watched site is reached, and whether that meets the
// site's condition: for flows that reach it directly and for flows through the
// secure connection's server. Lives only in memory.
struct SiteExit {
    // Made only by its five factories, so a case without a payload never
    // carries text and equality is by case and payload text.
    class Verdict {
    public:
        enum class Case { notMet, notMetInTurn, met, pending, unmeasurable };

        // The exit is in `country`, which does not meet the condition.
        static Verdict notMet(std::string country) { return Verdict(Case::notMet, std::move(country)); }
        // The site is seen through addresses of different countries in turn
        // (named by `countries`), and the condition is not met.
        static Verdict notMetInTurn(std::string countries) {
            return Verdict(Case::notMetInTurn, std::move(countries));
        }
        static Verdict met() { return Verdict(Case::met, {}); }
        // The exit is being measured.
        static Verdict pending() { return Verdict(Case::pending, {}); }
        static Verdict unmeasurable() { return Verdict(Case::unmeasurable, {}); }

        Case kind() const { return verdictCase; }
        // The payload of `notMet` (`country`) or `notMetInTurn` (`countries`); empty otherwise.
        const std::string& text() const { return payload; }

        // The flow is to be refused: the two cases that do not meet the condition.
        bool refuses() const;

        bool operator==(const Verdict&) const = default;

    private:
        Verdict(Case kind, std::string text) : verdictCase(kind), payload(std::move(text)) {}

        Case verdictCase;
        std::string payload;
    };

    std::string site;
    Verdict direct = Verdict::pending();
    Verdict viaServer = Verdict::pending();

    bool operator==(const SiteExit&) const = default;
};

}  // namespace fenwarden
