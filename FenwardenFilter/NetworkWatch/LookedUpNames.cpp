/*
 * Learns which names were looked up for an address and keeps them in two generations, a newer one
 * that is written to and an older one that is only read until it expires. DNS answers enter
 * through learn and remember, and names reads them back under canonical addresses. Each access
 * first rotates the generations by age. Changes mark the object unsaved; save writes both
 * generations as one, which load brings back as the older.
 */
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"

#include <algorithm>

#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "Platform/Data/JSON.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

// A generation read from JSON: only arrays of texts, each kept whole.
std::optional<LookedUpNames::Generation> generationOf(const nlohmann::json& json) {
    // One value of the wrong shape rejects the whole generation, so no half-read table comes into
    // use.
    if (!json.is_object()) return std::nullopt;
    LookedUpNames::Generation generation;
    for (const auto& [address, names] : json.items()) {
        if (!names.is_array()) return std::nullopt;
        std::vector<std::string> list;
        for (const auto& name : names) {
            if (!name.is_string()) return std::nullopt;
            list.push_back(name.get<std::string>());
        }
        generation.emplace(address, std::move(list));
    }
    return generation;
}

// The text before the first "%", unless nothing is left of it.
std::string_view withoutZone(std::string_view text) {
    const auto zone = text.find('%');
    if (zone == std::string_view::npos || zone == 0) return text;
    return text.substr(0, zone);
}

}  // namespace

// Members are initialised in the order of their declaration, so newerSince must be declared before
// olderSince, which copies it.
LookedUpNames::LookedUpNames(std::optional<std::filesystem::path> file, platform::Clock& clock, Writer writer)
    : file(std::move(file)),
      clock(clock),
      writer(std::move(writer)),
      newerSince(clock.now()),
      olderSince(newerSince) {
    load();
}

LookedUpNames::LookedUpNames() : LookedUpNames(std::nullopt, platform::Clock::current(), nullptr) {}

LookedUpNames& LookedUpNames::shared() {
    static LookedUpNames* const names = [] {
        const auto& folder = StateFolder::shared().folderURL();
        std::optional<std::filesystem::path> file;
        if (folder) file = *folder / "looked-up-names.json";
        // Never freed: learned until the process ends.
        const auto write = [](platform::ByteSpan bytes, const std::filesystem::path& url) {
            return StateFolder::shared().writeFile(bytes, url);
        };
        return new LookedUpNames(file, platform::Clock::current(), write);
    }();
    return *names;
}

// Accepts two forms: an object with "since" and "names", or a bare table of addresses. The bare
// table carries no time, so its age counts from the construction of this object. Anything
// unreadable leaves the table empty.
void LookedUpNames::load() {
    if (!file) return;
    const auto bytes = platform::readFile(*file);
    if (!bytes) return;
    const auto json = platform::parseJSON(platform::asText(*bytes)).value_or(nullptr);
    if (!json.is_object()) return;
    const auto since = json.find("since");
    const auto names = json.find("names");
    if (since != json.end() && names != json.end()) {
        if (!since->is_number()) return;
        const auto generation = generationOf(*names);
        if (!generation) return;
        older = *generation;
        olderSince = platform::Date{since->get<double>()};
        return;
    }
    if (const auto generation = generationOf(json)) older = *generation;
}

// Expects the lock held. The expired older generation goes first; then, once the newer one has
// reached its age, it takes the older one's place together with its start time.
void LookedUpNames::rotateLocked(platform::Date now) {
    if (!older.empty() && now.secondsSince(olderSince) > oldestAge) {
        older.clear();
        unsaved = true;
    }
    if (now.secondsSince(newerSince) > generationAge) {
        older = std::move(newer);
        olderSince = newerSince;
        // A moved-from map has no promised content, so it is cleared before it is used again.
        newer.clear();
        newerSince = now;
        // After a long time without access, the generation just moved may itself be past the
        // oldest age.
        if (now.secondsSince(olderSince) > oldestAge) older.clear();
        unsaved = true;
    }
}

// Expects the lock held. The newer list can answer alone, because remember copies the older names
// into it when it first writes an address.
std::vector<std::string> LookedUpNames::lookUp(const std::string& address) {
    rotateLocked(clock.now());
    if (const auto found = newer.find(address); found != newer.end()) return found->second;
    if (const auto found = older.find(address); found != older.end()) return found->second;
    return {};
}

std::vector<std::string> LookedUpNames::names(const std::string& address) {
    const auto canonical = canonicalAddress(address);
    if (!canonical) return {};
    std::lock_guard hold(lock);
    return lookUp(*canonical);
}

void LookedUpNames::remember(const std::vector<std::string>& addresses, const std::string& name) {
    const std::string lowered = platform::text::lowercased(name);
    bool saveNow = false;
    {
        std::lock_guard hold(lock);
        const platform::Date now = clock.now();
        rotateLocked(now);
        for (const auto& text : addresses) {
            const auto address = canonicalAddress(withoutZone(text));
            // Text that is no address is skipped, and so are local addresses; the others in the
            // same answer are still learned.
            if (!address || Policy::isLocal(*address)) continue;
            const auto current = newer.find(*address);
            // A name that is already the latest changes nothing, so repeated lookups cause no
            // saving.
            if (current != newer.end() && !current->second.empty() && current->second.back() == lowered) continue;
            std::vector<std::string> list;
            if (current != newer.end()) {
                list = current->second;
            } else if (const auto previous = older.find(*address); previous != older.end()) {
                list = previous->second;
            }
            // The list runs from oldest to latest: remembering "a" in the list "a, b" gives "b,
            // a". When it is too long, names fall off the front.
            std::erase(list, lowered);
            list.push_back(lowered);
            if (list.size() > namesPerAddress) list.erase(list.begin(), list.end() - namesPerAddress);
            // A full generation is rotated whatever its age, which bounds the memory. The former
            // older generation is lost, but this address's names have already been copied into the
            // list.
            if (current == newer.end() && newer.size() >= addressesPerGeneration) {
                older = std::move(newer);
                olderSince = newerSince;
                newer.clear();
                newerSince = now;
            }
            newer[*address] = std::move(list);
            unsaved = true;
        }
        // The time is set under the lock, so only one of several callers starts a save in an
        // interval. A change within the interval stays unsaved until a later call.
        if (unsaved && (!savedAt || now.secondsSince(*savedAt) > saveInterval)) {
            savedAt = now;
            saveNow = true;
        }
    }
    // The task uses this object later, on another thread, so the object must outlive it.
    if (saveNow && file) platform::DispatchQueue::global().async([this] { save(); });
}

void LookedUpNames::learn(const DNSMessage& message) {
    if (!message.isResponse || !message.name || message.addresses.empty()) return;
    remember(message.addresses, Policy::lookupName(*message.name));
}

// The saving lock is held through the write, so snapshots reach the file in the order they were
// taken. It is taken before the data lock, which is held only for the copy, so lookups do not wait
// for the disk.
void LookedUpNames::save() {
    if (!file || !writer) return;
    std::lock_guard serial(saving);
    nlohmann::ordered_json snapshot;
    {
        std::lock_guard hold(lock);
        if (!unsaved) return;
        // Cleared before the write, so that a change made meanwhile sets it again and is not
        // missed.
        unsaved = false;
        Generation names = older;
        for (const auto& [address, list] : newer) names[address] = list;
        // The merged table has a single start time, the older generation's if that has names.
        // After a reload the newer names therefore count as that old too.
        snapshot["since"] = (older.empty() ? newerSince : olderSince).secondsSinceReference;
        snapshot["names"] = names;
    }
    // Invalid UTF-8 in a name is replaced; the default handler would throw.
    const std::string text = snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    writer(platform::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), *file);
}

void LookedUpNames::resetLocked() {
    newer.clear();
    older.clear();
    newerSince = clock.now();
    olderSince = newerSince;
    // Without this mark the save that follows would return early and leave the old names in the
    // file.
    unsaved = true;
}

// The lock is released before save, which takes it again. The file is written at once, without
// regard to the save interval.
void LookedUpNames::clear() {
    {
        std::lock_guard hold(lock);
        resetLocked();
    }
    save();
}

}  // namespace fenwarden
