#pragma once

// The rules of the settings controls and of the window's header, apart from
// their widgets, so they are tested without a display. Sizes are in
// device-independent pixels, the toolkit's points.

#include <optional>
#include <string>
#include <string_view>

#include "Fenwarden/Core/SettingsPage.h"

namespace fenwarden {

// The column a page's form occupies, in the settings detail's coordinates.
struct PageColumnPlace {
    double x = 0;
    double width = 0;

    // A measured frame, each number rounded to a whole point (halves away
    // from zero).
    static PageColumnPlace measured(double x, double width);

    bool operator==(const PageColumnPlace&) const = default;
};

// The column the header follows after a page's report: a column replaces
// the earlier one, a report of none keeps it.
std::optional<PageColumnPlace> reportedColumn(const std::optional<PageColumnPlace>& earlier,
                                              const std::optional<PageColumnPlace>& report);

// The widest a page's column, and the header above it before any report, gets.
inline constexpr double pageColumnWidth = 640;

// Where the page header sits across the detail.
struct HeaderFrame {
    double x = 0;
    double width = 0;

    bool operator==(const HeaderFrame&) const = default;
};

// The logs span the width; other pages follow their column, centred at
// most 640 wide until one is reported.
HeaderFrame headerFrame(SettingsPage page, const std::optional<PageColumnPlace>& column, double detailWidth);

// What a box's header shows.
struct BoxHeader {
    bool present = false;
    bool showsTitle = false;
    // The styled note when given, else the plain one.
    enum class NoteKind { none, plain, styled } note = NoteKind::none;

    bool operator==(const BoxHeader&) const = default;
};

BoxHeader boxHeader(bool hasTitle, bool hasNote, bool hasSymbolNote);

// An add field's button works only for text with something besides
// white space and line breaks.
bool addButtonEnabled(std::string_view text);

// What Escape does in a search field.
enum class SearchEscape {
    emptyEscape,  // calls the field's empty-Escape action
    clear,        // empties the field
    passOn,       // left to the window, as everywhere else
};

SearchEscape searchEscape(bool textEmpty, bool hasEmptyEscape);

// The tallest a fitted sheet gets on a screen of that visible height: 140
// less, within 320…700; 700 without a screen.
double fittedLimit(std::optional<double> screenHeight);

// The height of a fitted sheet's scroll area, and whether it scrolls.
struct FittedSize {
    double height = 0;
    bool scrolls = false;

    bool operator==(const FittedSize&) const = default;
};

FittedSize fittedSize(double contentHeight, double limit);

// The width an `UpTo` of `most` proposes to its child.
double upToProposal(double most, std::optional<double> proposed);

}  // namespace fenwarden
