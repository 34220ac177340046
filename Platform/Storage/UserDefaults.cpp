/*
 * Keeps the stored values in a dictionary in memory and mirrors it to a JSON file. The constructor
 * fills it through `load` and `decode`; `set` and `remove` change it under `lock` and queue a
 * flush on the main queue, which encodes the whole dictionary and writes it. `writeLock` is always
 * taken before `lock`, and the opposite order could deadlock. The file is written without holding
 * `lock`, so readers and setters need not wait for the disk.
 */
#include "Platform/Storage/UserDefaults.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace platform {

namespace {

using Json = nlohmann::json;

// Far beyond any real defaults file; a larger one is not ours to parse.
constexpr size_t fileLimit = size_t(4) << 20;
// Values nested deeper than this are not choices anyone stored.
constexpr int nestingLimit = 64;

// Data, and a dictionary that would read as one of these escapes, are
// wrapped in an object whose only key names them.
constexpr std::string_view dataKey = "$data";
constexpr std::string_view dictionaryKey = "$dict";

const Logger& log() {
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "defaults");
    return *instance;
}

Json encode(const DefaultsValue& value);

Json encodeDictionary(const DefaultsValue::Dictionary& dictionary) {
    Json object = Json::object();
    for (const auto& [key, element] : dictionary) object[key] = encode(element);
    return object;
}

Json encode(const DefaultsValue& value) {
    if (const auto* flag = value.getIf<bool>()) return *flag;
    if (const auto* integer = value.getIf<int64_t>()) return *integer;
    if (const auto* number = value.getIf<double>()) return *number;
    if (const auto* text = value.getIf<std::string>()) return *text;
    // One inner pair that starts with a string is read by nlohmann::json as an object with one
    // key, not as an array.
    if (const auto* data = value.getIf<Bytes>()) return Json{{dataKey, base64Encode(*data)}};
    if (const auto* array = value.getIf<DefaultsValue::Array>()) {
        Json elements = Json::array();
        for (const auto& element : *array) elements.push_back(encode(element));
        return elements;
    }
    // Dereferenced unchecked: a kind added to DefaultsValue needs its own branch above, or this is
    // a null pointer.
    const auto& dictionary = *value.getIf<DefaultsValue::Dictionary>();
    // A stored dictionary {"$data": 5} is written as {"$dict": {"$data": 5}}; unwrapped,
    // `decodeObject` would take it for data and refuse it. Larger dictionaries need no wrapping,
    // since only objects of one key are read as escapes.
    const bool looksEscaped = dictionary.size() == 1 && (dictionary.begin()->first == dataKey ||
                                                         dictionary.begin()->first == dictionaryKey);
    if (looksEscaped) return Json{{dictionaryKey, encodeDictionary(dictionary)}};
    return encodeDictionary(dictionary);
}

std::optional<DefaultsValue> decode(const Json& value, int depth);

std::optional<DefaultsValue::Dictionary> decodeDictionary(const Json& object, int depth) {
    DefaultsValue::Dictionary dictionary;
    for (const auto& [key, element] : object.items()) {
        auto decoded = decode(element, depth + 1);
        // One faulty element refuses the whole dictionary, and so on outwards up to the top-level
        // key, which `load` then leaves out.
        if (!decoded) return std::nullopt;
        dictionary.emplace(key, std::move(*decoded));
    }
    return dictionary;
}

std::optional<DefaultsValue> decodeObject(const Json& object, int depth) {
    if (object.size() == 1) {
        if (const Json* data = member(object, dataKey)) {
            if (!data->is_string()) return std::nullopt;
            auto bytes = base64Decode(data->get_ref<const std::string&>());
            if (!bytes) return std::nullopt;
            return DefaultsValue(std::move(*bytes));
        }
        if (const Json* inner = member(object, dictionaryKey)) {
            if (!inner->is_object()) return std::nullopt;
            // The inner object goes straight to `decodeDictionary`, not `decodeObject`, so its own
            // single key is not taken for an escape again. The wrapper counts as a level of
            // nesting.
            auto dictionary = decodeDictionary(*inner, depth + 1);
            if (!dictionary) return std::nullopt;
            return DefaultsValue(std::move(*dictionary));
        }
    }
    auto dictionary = decodeDictionary(object, depth);
    if (!dictionary) return std::nullopt;
    return DefaultsValue(std::move(*dictionary));
}

std::optional<DefaultsValue> decode(const Json& value, int depth) {
    // Bounds the recursion. `load` starts at 1, so a value at depth 64 is still read and one at 65
    // is refused.
    if (depth > nestingLimit) return std::nullopt;
    switch (value.type()) {
        case Json::value_t::boolean:
            return DefaultsValue(value.get<bool>());
        case Json::value_t::number_integer:
            return DefaultsValue(value.get<int64_t>());
        // The parser gives non-negative integers this type, so a stored 5 comes back here and is
        // turned into int64_t again. 9223372036854775808, one above the largest int64_t, is
        // refused rather than wrapped to a negative number.
        case Json::value_t::number_unsigned: {
            auto number = value.get<uint64_t>();
            if (number > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return DefaultsValue(int64_t(number));
        }
        case Json::value_t::number_float:
            return DefaultsValue(value.get<double>());
        case Json::value_t::string:
            return DefaultsValue(value.get<std::string>());
        case Json::value_t::array: {
            DefaultsValue::Array elements;
            for (const auto& element : value) {
                auto decoded = decode(element, depth + 1);
                if (!decoded) return std::nullopt;
                elements.push_back(std::move(*decoded));
            }
            return DefaultsValue(std::move(elements));
        }
        case Json::value_t::object:
            return decodeObject(value, depth);
        default:
            return std::nullopt;
    }
}

// What the file holds; faulty keys are left out. `problem` tells what was
// wrong, for the one log line.
DefaultsValue::Dictionary load(const std::filesystem::path& file, std::string& problem) {
    std::error_code error;
    // A missing file is the ordinary first start: `problem` stays empty and nothing is logged.
    if (!std::filesystem::exists(file, error)) return {};
    auto text = readTextFile(file, fileLimit);
    if (!text) {
        problem = "cannot be read or is larger than " + std::to_string(fileLimit) + " bytes";
        return {};
    }
    auto document = parseJSON(*text);
    if (!document || !document->is_object()) {
        problem = "is not a JSON object";
        return {};
    }
    DefaultsValue::Dictionary values;
    int faulty = 0;
    for (const auto& [key, element] : document->items()) {
        if (auto decoded = decode(element, 1)) {
            values.emplace(key, std::move(*decoded));
        } else {
            // A key left out here is also gone from the file after the next write, which replaces
            // it with what is in memory.
            ++faulty;
        }
    }
    if (faulty > 0) problem = std::to_string(faulty) + " values of no known kind";
    return values;
}

}  // namespace

struct UserDefaults::Store {
    explicit Store(std::filesystem::path file) : file(std::move(file)) {}

    const std::filesystem::path file;
    // Held for a whole write, so files are written in the order of their contents.
    std::mutex writeLock;
    // Guards `values`, `changed` and `flushQueued`.
    mutable std::mutex lock;
    DefaultsValue::Dictionary values;
    // Whether `values` holds something that no successful or running write has taken up.
    bool changed = false;
    bool flushQueued = false;

    // The caller holds `lock`. Many changes before the flush runs share the one already queued.
    void changedLocked(const std::shared_ptr<Store>& self) {
        changed = true;
        if (flushQueued) return;
        flushQueued = true;
        // The weak pointer keeps a waiting flush from prolonging the store's life; once the owner
        // is gone, its destructor has already tried the last write.
        DispatchQueue::main().async([weakSelf = std::weak_ptr<Store>(self)] {
            auto strong = weakSelf.lock();
            if (!strong) return;
            {
                std::lock_guard guard(strong->lock);
                // Cleared before the write, so a change made while the file is being written
                // queues a flush of its own instead of relying on this one.
                strong->flushQueued = false;
            }
            // Called after the guard's scope has ended, because `writeIfChanged` takes `lock`
            // itself and the mutex is not recursive.
            strong->synchronize();
        });
    }

    bool synchronize() {
        const bool written = writeIfChanged();
        if (!written) log().error("user defaults: cannot write %{public}s", file.string());
        return written;
    }

    bool writeIfChanged() {
        std::lock_guard writing(writeLock);
        std::string text;
        {
            std::lock_guard guard(lock);
            // Having waited for `writeLock`, this sees the outcome of any write that was under
            // way: a failed one has set `changed` again.
            if (!changed) return true;
            text = prettyJSON(encodeDictionary(values));
            // Reset under the same hold of `lock` that took the snapshot, so a later change sets
            // it anew and is not lost.
            changed = false;
        }
        if (makeFolder(file.parent_path(), 0700) && writeFileAtomically(file, text, 0600)) return true;
        // Kept as changed, so the next turn or the exit tries again.
        std::lock_guard guard(lock);
        changed = true;
        return false;
    }
};

UserDefaults::UserDefaults(std::filesystem::path file) : store(std::make_shared<Store>(std::move(file))) {
    std::string problem;
    // No lock is needed, as no other thread can know the object yet. `changed` stays false, so
    // loading alone never rewrites the file.
    store->values = load(store->file, problem);
    if (!problem.empty()) {
        log().error("user defaults: %{public}s %{public}s; faulty values take their defaults", store->file.string(),
                    problem);
    }
}

UserDefaults::~UserDefaults() {
    store->synchronize();
}

UserDefaults& UserDefaults::standard() {
    // Never deleted, so the destructor's final write does not happen for this object; changes
    // still waiting at exit need a call of `synchronize`.
    static auto* instance = new UserDefaults(Paths::shared().userDefaultsFile());
    return *instance;
}

DefaultsValue::Dictionary UserDefaults::persisted() const {
    std::lock_guard guard(store->lock);
    return store->values;
}

void UserDefaults::set(std::string_view key, DefaultsValue value) {
    std::lock_guard guard(store->lock);
    store->values.insert_or_assign(std::string(key), std::move(value));
    store->changedLocked(store);
}

void UserDefaults::remove(std::string_view key) {
    std::lock_guard guard(store->lock);
    auto found = store->values.find(key);
    // An absent key changes nothing and so causes no write.
    if (found == store->values.end()) return;
    store->values.erase(found);
    store->changedLocked(store);
}

void UserDefaults::removePersistentDomain() {
    // Held until the file is gone, so a write under way ends first and cannot bring the old values
    // back after the removal.
    std::lock_guard writing(store->writeLock);
    {
        std::lock_guard guard(store->lock);
        store->values.clear();
        // A flush that is already queued then finds nothing to write and does not create the file
        // again.
        store->changed = false;
    }
    removeFile(store->file);
}

bool UserDefaults::synchronize() {
    return store->synchronize();
}

}  // namespace platform
