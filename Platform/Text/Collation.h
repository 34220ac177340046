#pragma once

// Comparing and searching texts the way people of a language read them.

#include <memory>
#include <string_view>

namespace platform::text {

// The standard order of a language for names in lists: numbers by their
// value ("item 2" before "item 10"), letter case ignored, accents not.
// One object serves a whole sort; not for use by two threads at once.
class Collation {
public:
    explicit Collation(std::string_view language);
    ~Collation();
    Collation(Collation&&) noexcept;
    Collation& operator=(Collation&&) noexcept;

    // Below 0 when `a` comes first, 0 when the two rank equal, else above 0.
    int compare(std::string_view a, std::string_view b) const;
    bool less(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

private:
    struct Collator;
    std::unique_ptr<Collator> collator;
};

// Whether `text` contains `search`, both lower-cased by the rules of the
// language; an empty search is contained in every text.
bool containsIgnoringCase(std::string_view text, std::string_view search, std::string_view language);

}  // namespace platform::text
