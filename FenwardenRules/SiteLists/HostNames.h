#pragma once

// The forms of host names that site lists store and show: plain lower-case
// ASCII names, with internationalised labels in their "xn--" form.

#include <optional>
#include <string>
#include <string_view>

namespace fenwarden::HostNames {

// At most 253 bytes in at least two labels of 1 to 63 bytes of "a"-"z",
// "0"-"9" and "-", no label beginning or ending with "-", and a last label of
// two or more bytes that is not all digits.
bool isValidHostName(std::string_view name);

// 2 to 63 bytes without ".": letters "a"-"z" only, or "xn--" and at least one
// byte of letters, digits and "-" that does not end with "-".
bool isValidTopLevelLabel(std::string_view label);

// An ASCII name unchanged; otherwise the NFC form with each non-ASCII label
// Punycode-encoded behind "xn--". Nothing when a label has 60 or more scalars
// or would encode to 60 or more characters.
std::optional<std::string> asciiName(std::string_view name);

// The name with every "xn--" label that decodes shown in Unicode.
std::string readable(std::string_view name);

}  // namespace fenwarden::HostNames
