/*
 * Turns the text of a code requirement into a tree of conditions and evaluates that tree against a
 * CodeIdentity. The text is first split into tokens, then a recursive-descent parser builds nodes
 * from them, and the finished requirement keeps both the source text and the root node. Evaluation
 * reads only facts already stored in the identity, so it opens no file. Text that fails at either
 * stage yields no requirement at all, never a partial one.
 */
#include "Platform/Identity/CodeRequirement.h"

#include <cctype>
#include <vector>

namespace platform {

struct CodeRequirement::Node {
    enum class Kind { anyOf, allOf, systemProgram, rootProtected, identifier, team, never };

    // A node whose kind is not set holds for no program.
    Kind kind = Kind::never;
    std::string value;  // identifier, team
    std::vector<std::shared_ptr<const Node>> children;  // anyOf, allOf

    // Walks the tree from this node down, stopping at the first child that settles an "or" or an
    // "and". The parser gives a joined node at least two children, so the results for an empty
    // list do not arise from parsed text.
    bool holdsFor(const CodeIdentity& identity) const {
        switch (kind) {
            case Kind::anyOf:
                for (const auto& child : children)
                    if (child->holdsFor(identity)) return true;
                return false;
            case Kind::allOf:
                for (const auto& child : children)
                    if (!child->holdsFor(identity)) return false;
                return true;
            case Kind::systemProgram: return identity.isApple;
            case Kind::rootProtected: return identity.onlyRootCanChange;
            // An absent identifier equals no value, not even an empty one; the same goes for the
            // team below.
            case Kind::identifier: return identity.identifier == value;
            case Kind::team: return identity.team == value;
            case Kind::never: return false;
        }
        return false;
    }
};

namespace {

using Node = CodeRequirement::Node;
using NodePointer = std::shared_ptr<const Node>;

struct Token {
    enum class Kind { word, text, symbol, end };
    Kind kind = Kind::end;
    std::string value;

    bool is(Kind wanted, std::string_view text) const { return kind == wanted && value == text; }
};

// The cast matters because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Splits the text into words ("anchor", "1", "field.1.2.840"), quoted texts
// and the symbols ( ) [ ] =. Empty on a character outside these or an
// unterminated quote.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    size_t at = 0;
    while (at < text.size()) {
        char c = text[at];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++at;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
            tokens.push_back({Token::Kind::symbol, std::string(1, c)});
            ++at;
        } else if (c == '"') {
            std::string value;
            ++at;
            while (true) {
                if (at >= text.size()) return std::nullopt;
                char next = text[at++];
                if (next == '"') break;
                // A backslash makes the next character literal, so "a\"b" yields a"b and the inner
                // quote does not end the text.
                if (next == '\\') {
                    if (at >= text.size()) return std::nullopt;
                    next = text[at++];
                }
                value.push_back(next);
            }
            tokens.push_back({Token::Kind::text, std::move(value)});
        } else if (isWordCharacter(c)) {
            size_t start = at;
            while (at < text.size() && isWordCharacter(text[at])) ++at;
            tokens.push_back({Token::Kind::word, std::string(text.substr(start, at - start))});
        } else {
            return std::nullopt;
        }
    }
    // The closing end token lets the parser look at the current token without a bounds check.
    tokens.push_back({Token::Kind::end, {}});
    return tokens;
}

// Accepts a named slot or a whole number with an optional minus, such as "0" or "-1". The
// tokenizer counts '-' as a word character, so "-1" arrives as one word; a lone "-" is refused.
bool isCertificateSlot(const std::string& word) {
    if (word == "leaf" || word == "root" || word == "anchor") return true;
    size_t start = word.starts_with('-') ? 1 : 0;
    if (start == word.size()) return false;
    for (size_t index = start; index < word.size(); ++index)
        if (!std::isdigit(static_cast<unsigned char>(word[index]))) return false;
    return true;
}

// "field." and a dotted object identifier, or "subject." and an attribute.
bool isCertificateKey(const std::string& word) {
    if (word.starts_with("subject.")) return word.size() > 8;
    if (!word.starts_with("field.")) return false;
    std::string_view oid(word);
    oid.remove_prefix(6);
    if (oid.empty() || oid.front() == '.' || oid.back() == '.') return false;
    for (size_t index = 0; index < oid.size(); ++index) {
        char c = oid[index];
        // Looking back one character stays in range because a leading dot was refused above.
        // "1.2.840" passes, while "1..2" fails at its second dot.
        if (c == '.' ? oid[index - 1] == '.' : !std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Recursive descent over the tokens; every method answers null on a text
// that does not parse.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens(std::move(tokens)) {}

    // The whole text must be used up: "anchor apple anchor" parses a valid start but is refused
    // for what follows it.
    NodePointer parseAll() {
        auto root = parseAnyOf();
        return root && peek().kind == Token::Kind::end ? root : nullptr;
    }

private:
    // Nesting deeper than any real requirement is refused rather than
    // allowed to exhaust the stack.
    static constexpr int maximumDepth = 32;

    const Token& peek() const { return tokens[position]; }
    // Stays on the end token once it is reached, so position always names a valid token however
    // often this is called.
    const Token& take() { return tokens[position < tokens.size() - 1 ? position++ : position]; }
    bool accept(Token::Kind kind, std::string_view text) {
        if (!peek().is(kind, text)) return false;
        take();
        return true;
    }

    // "or" takes "and" groups as its operands, so "and" binds tighter: A or B and C becomes
    // anyOf(A, allOf(B, C)). Parentheses override this.
    NodePointer parseAnyOf() { return parseJoined("or", Node::Kind::anyOf, &Parser::parseAllOf); }
    NodePointer parseAllOf() { return parseJoined("and", Node::Kind::allOf, &Parser::parsePrimary); }

    // Parses one operand and returns it unwrapped unless the joining word follows. Otherwise a run
    // of the same word becomes one flat node, so A or B or C has three children. A joining word
    // without a valid operand after it fails the parse.
    NodePointer parseJoined(std::string_view word, Node::Kind kind, NodePointer (Parser::*operand)()) {
        auto first = (this->*operand)();
        if (!first || !peek().is(Token::Kind::word, word)) return first;
        auto joined = std::make_shared<Node>();
        joined->kind = kind;
        joined->children.push_back(std::move(first));
        while (accept(Token::Kind::word, word)) {
            auto next = (this->*operand)();
            if (!next) return nullptr;
            joined->children.push_back(std::move(next));
        }
        return joined;
    }

    NodePointer parsePrimary() {
        if (accept(Token::Kind::symbol, "(")) {
            // 32 open parentheses are accepted and the 33rd is refused. The early return leaves
            // depth raised, which does no harm because a null result fails the whole parse.
            if (++depth > maximumDepth) return nullptr;
            auto inner = parseAnyOf();
            --depth;
            return inner && accept(Token::Kind::symbol, ")") ? inner : nullptr;
        }
        if (accept(Token::Kind::word, "anchor")) return parseAnchor();
        if (accept(Token::Kind::word, "identifier")) return parseIdentifier();
        if (accept(Token::Kind::word, "certificate")) return parseCertificate();
        return nullptr;
    }

    // "anchor" must be followed by "apple". Adding "generic" asks only that the program be
    // root-protected, whether or not it is a system program.
    NodePointer parseAnchor() {
        if (!accept(Token::Kind::word, "apple")) return nullptr;
        bool generic = accept(Token::Kind::word, "generic");
        return leaf(generic ? Node::Kind::rootProtected : Node::Kind::systemProgram);
    }

    NodePointer parseIdentifier() {
        // The equals sign is optional, so its result is ignored: identifier "x" and identifier =
        // "x" mean the same.
        accept(Token::Kind::symbol, "=");
        auto value = parseValue();
        return value ? leaf(Node::Kind::identifier, std::move(*value)) : nullptr;
    }

    // certificate <slot>[<key>], alone, with "exists" or with "= value". Only
    // the leaf's organisational unit (the team) can hold here: Linux programs
    // carry no certificates.
    NodePointer parseCertificate() {
        const Token slot = take();
        if (slot.kind != Token::Kind::word || !isCertificateSlot(slot.value)) return nullptr;
        if (!accept(Token::Kind::symbol, "[")) return nullptr;
        const Token key = take();
        if (key.kind != Token::Kind::word || !isCertificateKey(key.value)) return nullptr;
        if (!accept(Token::Kind::symbol, "]")) return nullptr;

        std::optional<std::string> expected;
        if (accept(Token::Kind::symbol, "=")) {
            expected = parseValue();
            if (!expected) return nullptr;
        } else {
            accept(Token::Kind::word, "exists");
        }
        // Other well-formed certificate tests, including the team key with no value, still parse
        // but become a node that never holds. The requirement can then still be met through
        // another branch of an "or".
        if (slot.value == "leaf" && key.value == "subject.OU" && expected)
            return leaf(Node::Kind::team, std::move(*expected));
        return leaf(Node::Kind::never);
    }

    std::optional<std::string> parseValue() {
        if (peek().kind != Token::Kind::text && peek().kind != Token::Kind::word) return std::nullopt;
        // A bare "and" or "or" is a joining word and not a value, so "identifier and anchor apple"
        // is refused. Quoted, either word is accepted.
        if (peek().kind == Token::Kind::word && (peek().value == "and" || peek().value == "or")) return std::nullopt;
        return take().value;
    }

    static NodePointer leaf(Node::Kind kind, std::string value = {}) {
        auto node = std::make_shared<Node>();
        node->kind = kind;
        node->value = std::move(value);
        return node;
    }

    std::vector<Token> tokens;
    size_t position = 0;
    int depth = 0;
};

}  // namespace

// The root must not be null, since evaluation dereferences it unchecked; parse returns before this
// point when there is no tree.
CodeRequirement::CodeRequirement(std::string text, std::shared_ptr<const Node> root)
    : source(std::move(text)), root(std::move(root)) {}

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return std::nullopt;
    auto root = Parser(std::move(*tokens)).parseAll();
    if (!root) return std::nullopt;
    return CodeRequirement(std::string(text), std::move(root));
}

// Text that does not parse admits no program, the same answer as a requirement that is not met.
// Callers that need to tell the two apart have to call parse themselves.
bool CodeRequirement::admits(std::string_view text, const CodeIdentity& identity) {
    auto requirement = parse(text);
    return requirement && requirement->isSatisfiedBy(identity);
}

bool CodeRequirement::isSatisfiedBy(const CodeIdentity& identity) const { return root->holdsFor(identity); }

}  // namespace platform
