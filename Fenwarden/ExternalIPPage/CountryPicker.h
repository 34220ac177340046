#pragma once

// The country picker's logic: the countries of a site's condition ticked
// and unticked, each change stored at once, among all countries or those a
// search finds. Main thread only, but for `allCountries`.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"

namespace fenwarden {

struct Country {
    std::string code{};
    std::string name{};

    bool operator==(const Country&) const = default;
};

// Every selectable country, named in the application's language and sorted
// as file browsers sort names; made once per process, on first use, from
// any thread.
const std::vector<Country>& allCountries();

// The countries among `regions` (two ASCII letters, and no code of a
// region that is not a country), named by `name` and stably sorted by the
// standard order of `language`.
std::vector<Country> selectableCountries(const std::vector<std::string>& regions,
                                         const std::function<std::string(const std::string&)>& name,
                                         std::string_view language);

// Of `countries`, in their order, those with a name in `language` or in
// English that holds `search` as typed; all of them for an empty search.
std::vector<Country> countriesMatching(const std::vector<Country>& countries, const std::string& search,
                                       std::string_view language);

class CountryPicker final : public platform::ObservableObject {
public:
    // Reads and writes the condition's codes; both look the site up each time.
    struct Countries {
        std::function<std::vector<std::string>()> read;
        std::function<void(const std::vector<std::string>&)> write;
    };

    CountryPicker(Countries countries, std::function<void()> done);

    platform::Published<std::string> search{*this, {}};

    std::vector<std::string> countries() const;
    // Every country for an empty search; else those with a name that holds
    // the search as typed, in the same order.
    std::vector<Country> shownCountries() const;
    bool ticked(const std::string& code) const;
    // Unticks the first listed occurrence, or ticks at the end.
    void toggle(const std::string& code);
    void done();

private:
    Countries binding;
    std::function<void()> finish;
};

}  // namespace fenwarden
