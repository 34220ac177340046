/*
 * Keeps the downloaded text of subscriptions on disk and their parsed entries in memory, both
 * keyed by the link's url. File names are derived from the url alone, so a copy is found without
 * an index. Reading goes from file to UTF-8 check to entries, and loadLinkEntries fills in only
 * the urls the shared map lacks. forgetLinks works from that map, while removeStaleLinkFiles goes
 * through the folder itself and so also finds files whose entries were not loaded.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "Fenwarden/Settings/FileWrites.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Storage/Files.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

// 96 bits of the url's digest keep the names short and still distinct.
constexpr size_t nameDigestBytes = 12;

// 12 bytes give 24 hex digits. isSubscriptionFileName recognizes files by exactly this shape, so
// the two must change together.
std::string fileStem(std::string_view url) {
    auto digest = platform::crypto::sha256(platform::asBytes(url));
    return platform::hexText(platform::ByteSpan(digest.data(), nameDigestBytes));
}

// A current or previous copy of some url: "<24 hex digits>[.prev].txt".
bool isSubscriptionFileName(std::string_view name) {
    if (!name.ends_with(".txt")) return false;
    name.remove_suffix(4);
    // "<digits>.prev.txt" is by now "<digits>.prev". Left on, the ending would make the name 29
    // characters long and fail the length test below.
    if (name.ends_with(".prev")) name.remove_suffix(5);
    return name.size() == nameDigestBytes * 2 && std::all_of(name.begin(), name.end(), [](char each) {
               return std::isxdigit(static_cast<unsigned char>(each));
           });
}

std::optional<std::string> readUTF8File(const std::filesystem::path& path) {
    auto bytes = platform::readFile(path);
    if (!bytes) return std::nullopt;
    auto text = platform::asText(*bytes);
    if (!platform::text::isValidUTF8(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::filesystem::path FilterSettings::fileURL(std::string_view url) const { return folder / (fileStem(url) + ".txt"); }

std::filesystem::path FilterSettings::previousFileURL(std::string_view url) const {
    return folder / (fileStem(url) + ".prev.txt");
}

// A download is checked before it is written, so a file that is not UTF-8
// was not written by us and gives nothing.
std::optional<FilterSettings::TextList> FilterSettings::readLinkEntries(std::string_view url) const {
    auto text = readUTF8File(fileURL(url));
    if (!text) return std::nullopt;
    return SiteList::entries(*text);
}

std::optional<std::string> FilterSettings::previousText(std::string_view url) const {
    return readUTF8File(previousFileURL(url));
}

// The old copies are replaced only once the new text is safely on disk; the
// previous copy is written from the current one, so a failure at any step
// leaves a current copy.
std::optional<std::string> FilterSettings::writeLinkFile(std::string_view text, const std::string& url,
                                                         bool keepPrevious) const {
    // Nothing returned means no failure was met, which includes this case, where no file is
    // touched.
    if (!mayWrite) return std::nullopt;
    makeListsFolder();
    auto current = fileURL(url);
    if (keepPrevious) {
        // On a first download there is no current file, so no previous copy is made. The old bytes
        // are copied as they are, without a UTF-8 check.
        if (auto old = platform::readFile(current)) {
            if (auto failure = writeFailure(previousFileURL(url), *old)) return failure;
        }
    }
    return writeFailure(current, platform::asBytes(text));
}

bool FilterSettings::restoreLinkFile(std::string_view url) const {
    // The previous copy takes the current one's place and is used up by it: a second call fails
    // until writeLinkFile has kept a new one. The entries in memory are not touched here.
    return std::rename(previousFileURL(url).c_str(), fileURL(url).c_str()) == 0;
}

void FilterSettings::removeStaleLinkFiles(const std::vector<std::string>& keeping) const {
    std::set<std::string> kept;
    for (const auto& url : keeping) {
        kept.insert(fileURL(url).filename());
        kept.insert(previousFileURL(url).filename());
    }
    // With an error code, a missing folder ends the sweep quietly instead of throwing.
    std::error_code error;
    std::filesystem::directory_iterator items(folder, error);
    if (error) return;
    for (const auto& item : items) {
        std::string name = item.path().filename();
        // The shape test comes first so that other files in the folder are left alone.
        if (isSubscriptionFileName(name) && !kept.contains(name)) platform::removeFile(item.path());
    }
}

void FilterSettings::loadLinkEntries() {
    EntriesByURL entries = linkEntries;
    for (const auto& link : links.get()) {
        // A url already in the map is not read again, even if its file has changed. One whose file
        // gives nothing stays out and is tried again at the next call.
        if (entries.contains(link.url)) continue;
        if (auto read = readLinkEntries(link.url)) entries.emplace(link.url, std::move(*read));
    }
    if (entries != linkEntries.get()) linkEntries = std::move(entries);
}

std::vector<std::string> FilterSettings::unkeptURLs(const std::vector<ListLink>& keeping) const {
    std::vector<std::string> urls;
    for (const auto& entry : linkEntries.get()) {
        const std::string& url = entry.first;
        // Compared by url, not by id: if two links share a url, its entries stay until both are
        // gone.
        bool kept = std::any_of(keeping.begin(), keeping.end(), [&](const ListLink& link) { return link.url == url; });
        if (!kept) urls.push_back(url);
    }
    return urls;
}

void FilterSettings::eraseLinkEntries(const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    EntriesByURL entries = linkEntries;
    for (const auto& url : urls) entries.erase(url);
    linkEntries = std::move(entries);
}

void FilterSettings::forgetLinks(const std::vector<ListLink>& keeping) {
    // Taken before anything is erased, since the urls come from the very map that eraseLinkEntries
    // shortens.
    auto urls = unkeptURLs(keeping);
    for (const auto& url : urls) {
        platform::removeFile(fileURL(url));
        platform::removeFile(previousFileURL(url));
    }
    eraseLinkEntries(urls);
}

}  // namespace fenwarden
