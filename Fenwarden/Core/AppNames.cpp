/*
 * Turns program identities into display names and, where one is found, their desktop entries.
 * found answers from a cache and otherwise runs lookUp, which tries the rules from the most direct
 * to the raw identity. learn and learnStatusPrograms store facts about programs and drop the
 * cached answers these could change. All of it shares one Context, created on first use, so
 * references into it must not be kept across resetForTest.
 */
#include "Fenwarden/Core/AppNames.h"

#include <memory>

#include "Platform/Text/Text.h"

namespace fenwarden {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view entrySuffix = ".desktop";
constexpr std::string_view ownName = "Fenwarden";
constexpr std::string_view ownDesktopID = "fenwarden";

std::string joined(const std::vector<std::string_view>& parts, size_t count) {
    std::string text;
    for (size_t index = 0; index < count; ++index) {
        if (index > 0) text.push_back('.');
        text.append(parts[index]);
    }
    return text;
}

// A program named by an application identifier, or by an auxiliary
// identifier below it ("org.example.Editor.Helper"): the longest prefix of
// at least two components that names a desktop entry. Single-word ids
// ("firefox-esr") are common here and are tried as they are.
std::optional<fs::path> entryOfIdentifier(std::string_view identity) {
    const auto parts = platform::text::splitNonEmpty(identity, '.');
    if (parts.size() == 1) return InstalledApps::entry(parts.front());
    // For four components this tries four, then three, then two; one component alone, such as
    // "org", is not tried. An identity without components skips the loop and gives nothing.
    for (size_t count = parts.size(); count >= 2; --count) {
        if (auto entry = InstalledApps::entry(joined(parts, count))) return entry;
    }
    return std::nullopt;
}

// Null when nothing has been learned. The pointer refers into `known`, so it must not be held
// while that entry is replaced or the context is reset.
const AppNames::Facts* knownFacts(std::string_view identity) {
    const auto& known = AppNames::context().known;
    const auto found = known.find(identity);
    return found == known.end() ? nullptr : &found->second;
}

AppNames::Found application(const fs::path& entry) { return {AppNames::bundleName(entry), entry}; }

std::optional<fs::path> entryOfKnownFacts(std::string_view identity) {
    const auto* facts = knownFacts(identity);
    if (facts && facts->path) {
        // The program's own file is tried first, then the identity itself, and the team last.
        if (auto entry = InstalledApps::appOfProgram(*facts->path)) return entry;
    }
    if (auto entry = InstalledApps::app(identity)) return entry;
    if (facts && facts->team) return InstalledApps::appOfTeam(*facts->team);
    return std::nullopt;
}

// Has to follow each change to `known`; otherwise found would keep returning the name worked out
// without the new facts.
void forget(const std::string& identity) {
    auto& context = AppNames::context();
    context.cache.erase(identity);
    context.icons.erase(identity);
}

std::unique_ptr<AppNames::Context>& currentContext() {
    static std::unique_ptr<AppNames::Context> context;
    return context;
}

}  // namespace

AppNames::Context& AppNames::context() {
    auto& context = currentContext();
    if (!context) context = std::make_unique<Context>(Context{.folders = ApplicationFolders::fromEnvironment()});
    return *context;
}

void AppNames::resetForTest(ApplicationFolders folders) {
    currentContext() = std::make_unique<Context>(Context{.folders = std::move(folders)});
}

AppNames::Found AppNames::found(std::string_view identity) {
    auto& cache = context().cache;
    if (const auto hit = cache.find(identity); hit != cache.end()) return hit->second;
    auto result = lookUp(identity);
    // Failed lookups are cached too, so a desktop entry installed later is not noticed until the
    // identity is forgotten.
    cache.emplace(std::string(identity), result);
    return result;
}

bool AppNames::isOwnProgram(std::string_view identity) {
    return identity.starts_with(ownIdentifier) &&
           (identity.size() == ownIdentifier.size() || identity[ownIdentifier.size()] == '.');
}

// The order matters: paths, the application itself and native programs are settled before the
// desktop entry searches, which could otherwise match them. An absolute path gives its file name,
// so "/usr/bin/editor" becomes "editor".
AppNames::Found AppNames::lookUp(std::string_view identity) {
    if (identity.starts_with('/')) return {fs::path(identity).filename().string(), std::nullopt};
    if (isOwnProgram(identity)) {
        if (auto entry = InstalledApps::entry(ownDesktopID)) return application(*entry);
        return {std::string(ownName), std::nullopt};
    }
    if (SecureConnectionApp::isNative(identity)) {
        const auto* facts = knownFacts(identity);
        if (facts && facts->name) return {*facts->name, std::nullopt};
        return {std::string(identity.substr(SecureConnectionApp::nativePrefix.size())), std::nullopt};
    }
    if (auto entry = entryOfIdentifier(identity)) return application(*entry);
    if (auto entry = entryOfKnownFacts(identity)) return application(*entry);
    return {std::string(identity), std::nullopt};
}

std::optional<std::string> AppNames::path(std::string_view identity) {
    if (identity.starts_with('/')) return std::string(identity);
    const auto* facts = knownFacts(identity);
    // Empty both for an unknown identity and for one learned without a path.
    return facts ? facts->path : std::nullopt;
}

bool AppNames::learn(const std::map<std::string, TrafficReport::ProgramFile>& reportFiles) {
    bool changed = false;
    for (const auto& [identity, file] : reportFiles) {
        // Facts already known are not replaced here, unlike in learnStatusPrograms, and a file
        // with neither path nor team has nothing to add.
        if (knownFacts(identity) || (!file.path && !file.team)) continue;
        // An identity that already leads to an entry needs no facts. This call also caches the
        // failed lookup, which is why forget has to follow below.
        if (found(identity).app) continue;
        context().known[identity] = Facts{file.team, file.path, std::nullopt};
        forget(identity);
        changed = true;
    }
    return changed;
}

bool AppNames::learnStatusPrograms(const std::vector<SecureConnectionApp>& statusPrograms) {
    bool changed = false;
    for (const auto& program : statusPrograms) {
        // Skipping a program without details keeps it from wiping facts learned earlier.
        if (!program.team && !program.path && !program.name) continue;
        const Facts facts{program.team, program.path, program.name};
        const auto* known = knownFacts(program.id);
        // Equal facts keep the cache, so repeating the same status returns false.
        if (known && *known == facts) continue;
        context().known[program.id] = facts;
        forget(program.id);
        changed = true;
    }
    return changed;
}

std::string AppNames::bundleName(const fs::path& app) {
    if (const auto entry = readDesktopEntry(app)) {
        if (auto name = entry->nameFor(context().folders.language)) return *name;
    }
    auto name = app.filename().string();
    // Without a readable name the file name serves: "org.example.Editor.desktop" becomes
    // "org.example.Editor".
    if (name.ends_with(entrySuffix)) name.resize(name.size() - entrySuffix.size());
    return name;
}

}  // namespace fenwarden
