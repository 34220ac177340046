#pragma once

#include <string>
#include <vector>

namespace fenwarden {

// The names learned from DNS answers. Only what the filter state calls is
// declared so far; the store and its file belong to the network watch issue,
// so until then it holds no names and keeps no file.
class LookedUpNames {
public:
    virtual ~LookedUpNames() = default;

    static LookedUpNames& shared();

    // Empties both generations of names, restarts their dates and marks the
    // store unsaved.
    virtual void clear();
    // The names DNS answers gave for the address text; empty when none.
    virtual std::vector<std::string> names(const std::string& address) const;
    // Writes "looked-up-names.json" at once when the store has a file.
    virtual void save();
    // Records that the addresses were looked up for the name (lower-cased).
    virtual void remember(const std::vector<std::string>& addresses, const std::string& name);
};

}  // namespace fenwarden
