#pragma once

// The External IP page's logic, apart from its widgets: the watched sites
// and their edits, the add field and its note, the rows' status and
// condition controls, and the subjects of its three sheets. It writes only
// `UIModel.sites` and its own state; the bridge hands the sites on to the
// checker. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Fenwarden/Core/Site.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"

namespace fenwarden {

class CountryPicker;
class RelatedNamesSheet;
class UndoManager;

// What a site row shows at the right of its first line.
struct SiteStatus {
    enum class Look {
        plain,    // the title, secondary
        warning,  // the caution sign and the title
        country,  // the country view: flag and names
        unknown,  // the country view without a country: "Country unknown", secondary
    };

    std::string title{};
    Look look = Look::plain;
    std::optional<std::string> help{};
    // A caution sign before a plain status or the country view.
    bool caution = false;
    // The country whose flag the country view shows, when it shows one.
    std::optional<std::string> flag{};
    std::string tooltip{};
    std::string spoken{};

    bool operator==(const SiteStatus&) const = default;
};

// The second line of a site row: the condition, its countries and blocking
// on mismatch, and the exit's provider.
struct SiteCondition {
    CountryRule::Kind kind = CountryRule::Kind::any;
    // The countries button and the blocking toggle show.
    bool countriesShown = false;
    std::string countriesLabel{};
    std::string countriesHelp{};
    bool blocking = false;
    bool blockingEnabled = false;
    std::optional<std::string> provider{};

    bool operator==(const SiteCondition&) const = default;
};

// The subject of the site name sheet.
struct SiteNameSubject {
    std::string host{};
    std::string name{};

    bool operator==(const SiteNameSubject&) const = default;
};

class ExternalIPTab final : public platform::ObservableObject {
public:
    using Ids = std::set<std::string>;
    using UndoManagerSource = std::function<std::shared_ptr<UndoManager>()>;

    ExternalIPTab(UIModel& model, UndoManagerSource undoManager = nullptr);

    UIModel& model;
    platform::Published<std::string> newSite{*this, {}};
    platform::Published<std::optional<AddResult>> added{*this, std::nullopt};
    // Ids in their text form, as the list knows its rows.
    platform::Published<Ids> shown{*this, {}};
    platform::Published<Ids> lit{*this, {}};
    platform::Published<std::optional<platform::UUID>> countriesFor{*this, std::nullopt};
    platform::Published<std::optional<platform::UUID>> renaming{*this, std::nullopt};
    platform::Published<std::optional<platform::UUID>> relatedFor{*this, std::nullopt};

    // The add field: typing removes the note; the add action adds the typed
    // address, or tells why not.
    void typeSite(const std::string& text);
    void addSite();
    // Undoably, as "Removal".
    void removeSite(const std::string& id);
    // The dragged site takes the target's place.
    void moveSite(const std::string& dragged, const std::string& target);
    // Brings the site the model asks for into view and lights it.
    void reveal();

    // Edits of one site, found by id at the moment of the edit; a gone site
    // is left alone, an unchanged one is not written.
    void setKind(CountryRule::Kind kind, const platform::UUID& site);
    void setBlocking(bool on, const platform::UUID& site);
    void setName(const std::string& name, const platform::UUID& site);
    void setRelated(const std::vector<std::string>& related, const platform::UUID& site);
    void setCountries(const std::vector<std::string>& countries, const platform::UUID& site);

    // The row.
    SiteStatus siteStatus(const Site& site) const;
    SiteCondition siteCondition(const Site& site) const;
    // The address "Copy IP Address" copies; none disables the item.
    std::optional<std::string> copiedAddress(const Site& site) const;
    IPInfo shownInfo(const IPInfo& info, const Site& site) const;
    std::optional<SiteWatchReport::Site> watchEntry(const Site& site) const;

    // The sheets, each while its field names a site that is still there.
    std::optional<SiteNameSubject> nameSheet() const;
    // Saves the name trimmed of spaces and tabs and closes the sheet.
    void saveName(const std::string& text);
    std::unique_ptr<RelatedNamesSheet> relatedNamesSheet();
    std::unique_ptr<CountryPicker> countryPicker();

    const Site* site(const platform::UUID& id) const;
    std::shared_ptr<UndoManager> undoManager() const;

private:
    void updateSite(const platform::UUID& id, const std::function<void(Site&)>& change);

    UndoManagerSource undoManagerSource;
};

}  // namespace fenwarden
