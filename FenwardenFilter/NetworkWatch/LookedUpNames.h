#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Time/Date.h"

namespace platform {
class Clock;
}

namespace fenwarden {

struct DNSMessage;

// The host names DNS answers gave for addresses: at most 8 names per
// address, the latest last, in two generations that rotate weekly (and early
// at 8192 addresses), kept across restarts in "looked-up-names.json".
//
// Thread-safe. `lock` guards the generations, their dates and the save marks;
// `lookUp` expects it held (the flow filter takes it around its calls). Saves
// run one at a time, never under `lock`.
class LookedUpNames {
public:
    using Generation = std::map<std::string, std::vector<std::string>>;
    using Writer = std::function<bool(platform::ByteSpan bytes, const std::filesystem::path& file)>;

    static constexpr size_t namesPerAddress = 8;
    static constexpr size_t addressesPerGeneration = 8192;
    static constexpr double generationAge = 604'800;   // 7 days
    static constexpr double oldestAge = 1'209'600;     // 14 days
    static constexpr double saveInterval = 300;

    // Loads `file` when there is one; `writer` writes it whole.
    LookedUpNames(std::optional<std::filesystem::path> file, platform::Clock& clock, Writer writer);
    virtual ~LookedUpNames() = default;
    LookedUpNames(const LookedUpNames&) = delete;
    LookedUpNames& operator=(const LookedUpNames&) = delete;

    // The data folder's store.
    static LookedUpNames& shared();

    // The names learned for an address in any text form, oldest first.
    virtual std::vector<std::string> names(const std::string& address);
    // The same for a canonical address; the caller holds `lock`.
    std::vector<std::string> lookUp(const std::string& address);
    // Records the name for each address; may schedule a save.
    void remember(const std::vector<std::string>& addresses, const std::string& name);
    // Records a response's addresses for its question's name.
    void learn(const DNSMessage& message);

    // Writes the file when something changed since the last save.
    virtual void save();
    // Empties both generations and restarts their dates; the caller holds `lock`.
    void resetLocked();
    // Empties the store and saves it.
    virtual void clear();

    mutable std::mutex lock;

protected:
    // For fakes that keep no names.
    LookedUpNames();

private:
    void rotateLocked(platform::Date now);
    void load();

    const std::optional<std::filesystem::path> file;
    platform::Clock& clock;
    const Writer writer;
    std::mutex saving;

    Generation newer;
    Generation older;
    platform::Date newerSince;
    platform::Date olderSince;
    std::optional<platform::Date> savedAt;  // none: the distant past
    bool unsaved = false;
};

}  // namespace fenwarden
