#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Identity/CodeIdentity.h"

namespace platform {

// A code-signing requirement: a predicate over code identities written in
// the requirement language, e.g.
//
//     anchor apple generic and identifier "tech.tavrin.fenwarden"
//         and certificate leaf[subject.OU] = "FENWARDEN"
//
// Clauses, joined by "and" (binding tighter) and "or", grouped by
// parentheses:
//   anchor apple                       a system program (`isApple`)
//   anchor apple generic               a program only root can change
//   identifier "x"                     `identifier` is x (quotes optional for
//                                      plain names; "identifier = x" too)
//   certificate leaf[subject.OU] = "T" `team` is T
//   certificate <slot>[field.<oid>]    holds for nothing: Linux programs carry
//     (alone, "exists" or "= value")   no certificates of that kind
// Any other text does not parse.
//
//     auto requirement = platform::CodeRequirement::parse(text);  // empty: does not parse
//     bool admitted = platform::CodeRequirement::admits(text, identity);
class CodeRequirement {
public:
    // Empty when the text does not parse.
    static std::optional<CodeRequirement> parse(std::string_view text);
    // Whether `identity` meets the requirement `text`; a text that does not
    // parse admits no one.
    static bool admits(std::string_view text, const CodeIdentity& identity);

    bool isSatisfiedBy(const CodeIdentity& identity) const;
    const std::string& text() const { return source; }

    struct Node;

private:
    CodeRequirement(std::string text, std::shared_ptr<const Node> root);

    std::string source;
    std::shared_ptr<const Node> root;
};

}  // namespace platform
