/*
 * Holds the layout and input decisions of the settings controls as plain functions of their
 * arguments, with no state kept between calls. A page's column is rounded when measured, passes
 * through reportedColumn and then places the header, while fittedLimit supplies the limit that
 * fittedSize applies to a sheet's content.
 */
#include "Fenwarden/Controls/ControlRules.h"

#include <algorithm>
#include <cmath>

#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

constexpr double fittedMargin = 140;
constexpr double fittedLowest = 320;
constexpr double fittedHighest = 700;

}  // namespace

PageColumnPlace PageColumnPlace::measured(double x, double width) { return {std::round(x), std::round(width)}; }

std::optional<PageColumnPlace> reportedColumn(const std::optional<PageColumnPlace>& earlier,
                                              const std::optional<PageColumnPlace>& report) {
    return report ? report : earlier;
}

HeaderFrame headerFrame(SettingsPage page, const std::optional<PageColumnPlace>& column, double detailWidth) {
    if (page == SettingsPage::blocked || page == SettingsPage::connections) return {0, detailWidth};
    if (column) return {column->x, column->width};
    // A detail 1000 wide gives a 640 header at x 180; one 500 wide is filled from x 0.
    const double width = std::min(pageColumnWidth, detailWidth);
    return {(detailWidth - width) / 2, width};
}

BoxHeader boxHeader(bool hasTitle, bool hasNote, bool hasSymbolNote) {
    BoxHeader header;
    header.showsTitle = hasTitle;
    // The styled note wins when both are given, and either note alone makes the header present.
    header.note = hasSymbolNote ? BoxHeader::NoteKind::styled
                  : hasNote     ? BoxHeader::NoteKind::plain
                                : BoxHeader::NoteKind::none;
    header.present = hasTitle || header.note != BoxHeader::NoteKind::none;
    return header;
}

bool addButtonEnabled(std::string_view text) { return !platform::text::trimWhitespace(text).empty(); }

SearchEscape searchEscape(bool textEmpty, bool hasEmptyEscape) {
    if (!textEmpty) return SearchEscape::clear;
    return hasEmptyEscape ? SearchEscape::emptyEscape : SearchEscape::passOn;
}

double fittedLimit(std::optional<double> screenHeight) {
    if (!screenHeight) return fittedHighest;
    // A height of 800 gives 660; 400 gives 260, raised to 320; 1000 gives 860, cut to 700.
    return std::clamp(*screenHeight - fittedMargin, fittedLowest, fittedHighest);
}

FittedSize fittedSize(double contentHeight, double limit) {
    // Empty content still gets a height of 1, and content exactly at the limit does not scroll.
    return {std::max(1.0, std::min(contentHeight, limit)), contentHeight > limit};
}

double upToProposal(double most, std::optional<double> proposed) { return proposed ? std::min(most, *proposed) : most; }

}  // namespace fenwarden
