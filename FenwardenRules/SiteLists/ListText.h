#pragma once

// The list text format: plain host names, URLs, hosts-file lines, address
// ranges and the network rules of ad-block filter lists, read word by word.
// Whatever cannot be used is dropped without a message.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwarden::ListText {

// Calls onWord with each word, a slice of text, in order. Words are split at
// line breaks, tabs, spaces, "," and ";" and non-ASCII White_Space; "#" and
// a "!" that opens a line start comments, and a line holding an ad-block
// cosmetic rule ("##", "#@#", "#?#", "#$#", "#%#" inside a word) gives no words.
void forEachWord(std::string_view text, const std::function<void(std::string_view)>& onWord);
std::vector<std::string_view> words(std::string_view text);

// The entry of one word: a host name, "." and a top-level label, or an
// address range as written; nothing when the word gives no entry.
std::optional<std::string> entry(std::string_view word);

// The same without allocating for a plain lower-case host name: the answer is
// then the word itself, otherwise it is held in scratch.
std::optional<std::string_view> entry(std::string_view word, std::string& scratch);

// The entries of the words of text, each distinct entry once, in order of
// first appearance.
std::vector<std::string> entries(std::string_view text);

}  // namespace fenwarden::ListText
