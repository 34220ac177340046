#pragma once

// What the About page shows and does, apart from its widgets.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fenwarden {

class PageServices;
class UIModel;

namespace AboutTab {

// The product in one paragraph; the setup window shows it too.
std::string productSummary();
// "Version 1.2 (34)".
std::string versionLine(std::string_view version, std::string_view build);

struct Link {
    std::string title;
    std::string address;

    bool operator==(const Link&) const = default;
};

// The web site, the source code and the privacy policy.
std::vector<Link> links();

// The credits of the country data, with links on the first occurrence of
// each name; a name a translation spells otherwise stays plain.
struct Credits {
    struct Span {
        size_t start = 0;   // in bytes of `text`
        size_t length = 0;
        std::string address;

        bool operator==(const Span&) const = default;
    };

    std::string text;
    std::vector<Span> links;

    bool operator==(const Credits&) const = default;
};

// From the localized credits text (the page passes the current one).
Credits credits(std::string_view localized);
// The English text, the localization key.
extern const std::string_view creditsKey;

// Puts the technical report, pretty-printed, on the clipboard, replacing
// what was there; nothing without the bridge.
void copyTechnicalReport(UIModel& model, PageServices& services);

}  // namespace AboutTab

}  // namespace fenwarden
