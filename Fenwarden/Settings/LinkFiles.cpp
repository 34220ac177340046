#include <algorithm>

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

std::string fileStem(std::string_view url) {
    auto digest = platform::crypto::sha256(platform::asBytes(url));
    return platform::hexText(platform::ByteSpan(digest.data(), nameDigestBytes));
}

}  // namespace

std::filesystem::path FilterSettings::fileURL(std::string_view url) const { return folder / (fileStem(url) + ".txt"); }

std::filesystem::path FilterSettings::previousFileURL(std::string_view url) const {
    return folder / (fileStem(url) + ".prev.txt");
}

std::optional<FilterSettings::TextList> FilterSettings::readLinkEntries(std::string_view url) const {
    auto bytes = platform::readFile(fileURL(url));
    if (!bytes) return std::nullopt;
    // A download is checked before it is written, so a file that is not
    // UTF-8 was not written by us and gives nothing.
    auto text = platform::asText(*bytes);
    if (!platform::text::isValidUTF8(text)) return std::nullopt;
    return SiteList::entries(text);
}

void FilterSettings::loadLinkEntries() {
    EntriesByURL entries = linkEntries;
    for (const auto& link : links.get()) {
        if (entries.contains(link.url)) continue;
        if (auto read = readLinkEntries(link.url)) entries.emplace(link.url, std::move(*read));
    }
    if (entries != linkEntries.get()) linkEntries = std::move(entries);
}

std::vector<std::string> FilterSettings::unkeptURLs(const std::vector<ListLink>& keeping) const {
    std::vector<std::string> urls;
    for (const auto& [url, entries] : linkEntries.get()) {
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
    auto urls = unkeptURLs(keeping);
    for (const auto& url : urls) {
        platform::removeFile(fileURL(url));
        platform::removeFile(previousFileURL(url));
    }
    eraseLinkEntries(urls);
}

}  // namespace fenwarden
