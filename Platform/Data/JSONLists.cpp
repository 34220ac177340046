/*
 * Parses JSON text in two event-driven passes, so that long string arrays at chosen paths land in
 * plain vectors rather than in the document tree. One handler serves both: without a builder it
 * only counts, with one it builds. It keeps a stack of the open containers and their current keys,
 * compares that with the paths where an array starts, and holds back the events inside a matched
 * array from the builder. The second pass needs the lengths found by the first.
 */
#include "Platform/Data/JSONLists.h"

#include <set>

#include "Platform/Data/BoundedJSONBuilder.h"

namespace platform {

namespace {

using Json = nlohmann::json;

// One pass over the text. Counting, it only measures the lists at the paths;
// building, it feeds everything else to the document's builder and fills the
// lists, each reserved to the length the count found.
class ListTaker {
public:
    using Paths = std::vector<std::vector<std::string_view>>;

    // Counting.
    ListTaker(const Paths& paths, const JSONLimits& limits) : paths(paths), limits(limits), lengths(paths.size()) {}
    // Building, after a count.
    ListTaker(const Paths& paths, const JSONLimits& limits, Json& document, std::vector<size_t> counted)
        : paths(paths), limits(limits), lengths(std::move(counted)), lists(paths.size()) {
        builder.emplace(document, limits);
    }

    bool null() { return value([this] { return builder->null(); }); }
    bool boolean(bool flag) { return value([&] { return builder->boolean(flag); }); }
    bool number_integer(Json::number_integer_t number) {
        return value([&] { return builder->number_integer(number); });
    }
    bool number_unsigned(Json::number_unsigned_t number) {
        return value([&] { return builder->number_unsigned(number); });
    }
    bool number_float(Json::number_float_t number, const Json::string_t& text) {
        return value([&] { return builder->number_float(number, text); });
    }
    bool binary(Json::binary_t& data) { return value([&] { return builder->binary(data); }); }
    bool string(Json::string_t& text) {
        // Only strings sitting directly in the taken array match this depth; one nested deeper
        // falls through to value(), which swallows it. Once the array is spoiled, further strings
        // are skipped, since endTaking() drops the list anyway.
        if (taking && levels.size() == takenDepth) {
            if (spoiled) return true;
            if (builder) {
                lists[*taking]->push_back(text);
            } else {
                ++counted;
            }
            return true;
        }
        return value([&] { return builder->string(text); });
    }
    bool start_object(std::size_t size) {
        if (!enter(true)) return false;
        return building() ? builder->start_object(size) : true;
    }
    bool key(Json::string_t& text) {
        Level& level = levels.back();
        // Returning false stops the parse. The check also covers objects inside a taken array,
        // which the builder never sees.
        if (!level.keys.insert(text).second) return false;  // repeated
        level.key = text;
        return building() ? builder->key(text) : true;
    }
    bool end_object() {
        const bool built = building();
        levels.pop_back();
        return built ? builder->end_object() : true;
    }
    bool start_array(std::size_t size) {
        // Must be looked up before enter() pushes the array's own level: for {"settings":
        // {"ownList": [...]}} two levels are open here, matching a path of two keys. Inside a
        // taken array no path is sought, so takings never nest.
        const auto path = taking ? std::nullopt : pathHere();
        if (!enter(false)) return false;
        if (path) return startTaking(*path);
        return building() ? builder->start_array(size) : true;
    }
    bool end_array() {
        if (taking && levels.size() == takenDepth) return endTaking();
        const bool built = building();
        levels.pop_back();
        return built ? builder->end_array() : true;
    }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return builder ? builder->parse_error(position, token, error) : false;
    }

    bool complete() const { return builder ? builder->complete() : true; }
    std::vector<size_t> takeLengths() { return std::move(lengths); }
    std::vector<std::optional<std::vector<std::string>>> takeLists() { return std::move(lists); }

private:
    struct Level {
        bool object = false;
        std::string key{};
        std::set<std::string, std::less<>> keys{};
    };

    // Whether this value goes to the document: it is built, and not inside a taken array.
    bool building() const { return builder && !taking; }

    template <typename Build>
    bool value(const Build& build) {
        if (taking) {
            // Deeper values need no mark: the container holding them already spoiled the array in
            // enter().
            if (levels.size() == takenDepth) spoiled = true;
            return true;
        }
        return builder ? build() : true;
    }

    bool enter(bool object) {
        if (taking && levels.size() == takenDepth) spoiled = true;
        levels.push_back({object});
        // Containers withheld from the builder count here too. With a depth limit of 3, a fourth
        // open container ends the parse.
        return levels.size() <= limits.depth;
    }

    // The index of the path an array starting here has, if named.
    std::optional<size_t> pathHere() const {
        // A path fits when it has as many keys as there are open containers, each an object
        // standing at that key. If the same path is named twice, the first index wins and the
        // second gets no list.
        for (size_t index = 0; index < paths.size(); ++index) {
            const auto& path = paths[index];
            if (path.size() != levels.size()) continue;
            bool same = true;
            for (size_t at = 0; at < path.size() && same; ++at) same = levels[at].object && levels[at].key == path[at];
            if (same) return index;
        }
        return std::nullopt;
    }

    bool startTaking(size_t index) {
        taking = index;
        takenDepth = levels.size();
        spoiled = false;
        counted = 0;
        if (builder) {
            // Happens at most once for an index: repeated keys are refused, so a path leads to one
            // array at most.
            lists[index].emplace();
            lists[index]->reserve(lengths[index]);
        }
        return true;
    }

    bool endTaking() {
        const size_t index = *taking;
        taking.reset();
        levels.pop_back();
        if (!builder) {
            // Zero for a spoiled array keeps the second pass from reserving room for a list it
            // will discard.
            lengths[index] = spoiled ? 0 : counted;
            return true;
        }
        if (spoiled) {
            lists[index].reset();
            return builder->null();
        }
        // An array under a key had that key passed to the builder before it began, so this empty
        // pair, or the null above, becomes the key's value.
        return builder->start_array(0) && builder->end_array();
    }

    const Paths& paths;
    const JSONLimits& limits;
    std::optional<detail::BoundedJSONBuilder> builder;
    std::vector<Level> levels;
    std::optional<size_t> taking;
    size_t takenDepth = 0;
    bool spoiled = false;
    size_t counted = 0;
    std::vector<size_t> lengths;
    std::vector<std::optional<std::vector<std::string>>> lists;
};

}  // namespace

std::optional<JSONWithLists> parseJSONTakingLists(std::string_view text, const ListTaker::Paths& paths,
                                                  const JSONLimits& limits) {
    try {
        ListTaker counting(paths, limits);
        // The count also refuses malformed text, repeated keys and excess depth before any of the
        // document is built.
        if (!Json::sax_parse(text.begin(), text.end(), &counting)) return std::nullopt;
        JSONWithLists result;
        ListTaker building(paths, limits, result.document, counting.takeLengths());
        if (!Json::sax_parse(text.begin(), text.end(), &building) || !building.complete()) return std::nullopt;
        result.lists = building.takeLists();
        return result;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace platform
