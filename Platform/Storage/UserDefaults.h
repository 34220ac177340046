#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "Platform/Storage/DefaultsValue.h"

namespace platform {

// The application's own stored choices: one JSON file, private to the user
// (folder 0700, file 0600), replaced whole and atomically. Changes are kept in
// memory at once and written once per turn of the main queue after them, and
// by `synchronize()` (at exit).
//
// A file that cannot be read, is too large, is not one JSON object, or holds
// values of no known kind loads as much as it can (every faulty key takes its
// default at its reader), logs one line, and is replaced at the next write.
//
// Thread-safe; the writes themselves are serialised.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);
    // Writes what is still waiting.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The defaults of the user's configuration folder (Paths::userDefaultsFile).
    static UserDefaults& standard();

    // Only what this application stored: nothing is registered or inherited.
    DefaultsValue::Dictionary persisted() const;

    void set(std::string_view key, DefaultsValue value);
    void remove(std::string_view key);
    // Forgets every value and deletes the file.
    void removePersistentDomain();

    // Writes the values now when they changed since the last write; answers
    // whether the file holds them.
    bool synchronize();

private:
    struct Store;
    std::shared_ptr<Store> store;
};

}  // namespace platform
