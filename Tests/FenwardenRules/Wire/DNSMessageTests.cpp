/*
 * Builds DNS messages octet by octet and checks what the parser reads from them. Small helpers
 * make the header, names, questions and records, and the tests join these into whole messages or
 * damage them on purpose. The parser is held to two standards: an unreadable header or question
 * refuses the whole message, while an unreadable answer only ends the list of answers. From a
 * response it follows CNAME records from the asked name and collects the addresses of the names on
 * that chain.
 */
#include "FenwardenRules/Wire/DNSMessage.h"

#include <gtest/gtest.h>

#include "FenwardenRules/Wire/WireTestData.h"
#include "Support/Numbered.h"

namespace {

using fenwarden::DNSMessage;
using namespace wiretest;
using testsupport::numbered;

constexpr uint16_t typeA = 1, typeCNAME = 5, typeTXT = 16, typeAAAA = 28, typeOPT = 41;
// 0x8180 sets the response bit with recursion desired and available; 0x0100 sets only recursion
// desired.
constexpr uint16_t responseFlags = 0x8180, queryFlags = 0x0100;

// Gives the 12 octets of a header: an id, the flags and four counts. The counts are written as
// passed and not compared with what follows, so a test can announce more than it sends.
Bytes header(uint16_t flags, uint16_t questions, uint16_t answers, uint16_t authority = 0, uint16_t additional = 0) {
    Bytes out;
    platform::appendBigEndian16(out, 0x1234);
    for (uint16_t value : {flags, questions, answers, authority, additional}) platform::appendBigEndian16(out, value);
    return out;
}

// Writes each label behind its length and ends with a zero octet: "a.bc" becomes 1 a 2 b c 0, and
// empty text gives only the zero, the root name. Length limits are not checked, which lets a test
// build a name that is too long.
Bytes name(std::string_view dotted) {
    Bytes out;
    for (std::string_view label : {dotted}) {
        size_t start = 0;
        while (start < label.size()) {
            size_t end = label.find('.', start);
            if (end == std::string_view::npos) end = label.size();
            out.push_back(uint8_t(end - start));
            out.insert(out.end(), label.begin() + ptrdiff_t(start), label.begin() + ptrdiff_t(end));
            // Steps over the dot. After the last label this lands past the end and stops the loop.
            start = end + 1;
        }
    }
    out.push_back(0);
    return out;
}

// The two top bits mark a pointer and leave 14 for the offset, so offset 12 becomes C0 0C. The
// offset must stay below 0x4000, or it would run into the marker bits.
Bytes pointer(uint16_t offset) { return {uint8_t(0xC0 | (offset >> 8)), uint8_t(offset)}; }

// The owner comes already encoded, so that a test can pass a pointer or a broken name. The final 1
// is the Internet class.
Bytes question(ByteSpan owner, uint16_t type = typeA) {
    Bytes out(owner.begin(), owner.end());
    platform::appendBigEndian16(out, type);
    platform::appendBigEndian16(out, 1);
    return out;
}

// The length field is taken from the data, whatever the type, so an A record with five octets of
// data can be built and is still well framed. 300 is the time to live.
Bytes record(ByteSpan owner, uint16_t type, ByteSpan data) {
    Bytes out(owner.begin(), owner.end());
    platform::appendBigEndian16(out, type);
    platform::appendBigEndian16(out, 1);
    platform::appendBigEndian32(out, 300);
    platform::appendBigEndian16(out, uint16_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes a(std::string_view owner, std::initializer_list<uint8_t> address) {
    return record(name(owner), typeA, Bytes(address));
}
Bytes cname(std::string_view owner, std::string_view target) { return record(name(owner), typeCNAME, name(target)); }

// Puts the question straight after the header, so its name is always at offset 12, where
// compressed names can point. The answer count matches the records given.
Bytes response(std::string_view asked, const std::vector<Bytes>& answers) {
    Bytes out = concat({header(responseFlags, 1, uint16_t(answers.size())), question(name(asked))});
    for (const auto& answer : answers) out.insert(out.end(), answer.begin(), answer.end());
    return out;
}

using Names = std::vector<std::string>;

TEST(DNSMessage, ReadsHeadersAndQuestions) {
    // A header of twelve zero octets is the shortest readable message and leaves every field at
    // its default; one octet fewer is refused.
    const auto empty = DNSMessage::parse(Bytes(12, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, DNSMessage{});
    EXPECT_FALSE(DNSMessage::parse(Bytes(11, 0)));

    // An OPT record belongs to the root name and sits in the additional section, where it must not
    // stop a message from being a query.
    const Bytes opt = record(name(""), typeOPT, {});
    const auto query = DNSMessage::parse(concat({header(queryFlags, 1, 0, 0, 1), question(name("WwW.Example.COM")), opt}));
    ASSERT_TRUE(query);
    EXPECT_EQ(query->id, 0x1234);
    EXPECT_EQ(query->name, "www.example.com");
    EXPECT_EQ(query->type, typeA);
    EXPECT_TRUE(query->isQuery);
    EXPECT_FALSE(query->isResponse);

    // Flags such as TC or AA do not matter for isQuery, but another opcode, an authority record, a
    // second question or the response bit rules it out. These messages still parse, and the name
    // comes from the first question.
    struct Case {
        std::string name;
        Bytes message;
        bool isQuery;
    } cases[] = {
        {"RD and TC set", concat({header(0x0300, 1, 0), question(name("a"))}), true},
        {"AA set", concat({header(0x0400 | 0x0100, 1, 0), question(name("a"))}), true},
        {"NOTIFY", concat({header(0x2000, 1, 0), question(name("a"))}), false},
        {"authority record", concat({header(queryFlags, 1, 0, 1), question(name("a")), a("a", {1, 2, 3, 4})}), false},
        {"two questions", concat({header(queryFlags, 2, 0), question(name("a")), question(name("b"))}), false},
        {"response", concat({header(responseFlags, 1, 0), question(name("a"))}), false},
    };
    for (const auto& c : cases) {
        const auto message = DNSMessage::parse(c.message);
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(message->isQuery, c.isQuery) << c.name;
        EXPECT_EQ(message->name, "a") << c.name;
    }

    // The root name reads as empty text, so the check that parsing succeeded is what tells it from
    // a failure.
    const auto root = DNSMessage::parse(concat({header(queryFlags, 1, 0), question(name(""), 2)}));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "");
    EXPECT_EQ(root->type, 2);
}

TEST(DNSMessage, DecodesLabelsAsUTF8AndLowerCasesThem) {
    // The length 3 counts octets, not characters: two for the accented letter and one for the
    // invalid byte, which becomes U+FFFD.
    const Bytes label = {3, 0xC3, 0x89, 0xFF, 2, 'F', 'R', 0};  // "É" then an invalid byte
    const auto message = DNSMessage::parse(concat({header(queryFlags, 1, 0), question(label)}));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->name, "\u00e9\uFFFD.fr");
}

TEST(DNSMessage, FollowsAliasChains) {
    // In the loop case the asked name is not repeated as an alias, so only b is listed. Addresses
    // of names off the chain are left out, and those kept follow the order of the records. An A
    // record of five octets or a TXT record is stepped over without ending the answers.
    struct Case {
        std::string name;
        std::vector<Bytes> answers;
        Names aliases;
        Names addresses;
    } cases[] = {
        {"chain to an address", {cname("a", "b"), cname("b", "c"), a("c", {192, 0, 2, 7})}, {"b", "c"}, {"192.0.2.7"}},
        {"loop", {cname("a", "b"), cname("b", "a")}, {"b"}, {}},
        {"unrelated owner", {a("a", {192, 0, 2, 1}), a("x", {192, 0, 2, 2})}, {}, {"192.0.2.1"}},
        {"skipped records",
         {record(name("a"), typeA, Bytes{1, 2, 3, 4, 5}), record(name("a"), typeTXT, bytesOf("\x02hi")),
          a("a", {10, 0, 0, 1})},
         {},
         {"10.0.0.1"}},
        {"first CNAME of an owner wins", {cname("a", "b"), cname("a", "c"), a("b", {1, 1, 1, 1}), a("c", {2, 2, 2, 2})},
         {"b"}, {"1.1.1.1"}},
        {"IPv6 and order of records",
         {record(name("A"), typeAAAA, hex("20010db8000000000000000000000001")), a("a", {0, 0, 0, 0})},
         {},
         {"2001:db8::1", "0.0.0.0"}},
        {"upper-case owners", {cname("A", "B"), a("B", {9, 9, 9, 9})}, {"b"}, {"9.9.9.9"}},
    };
    for (const auto& c : cases) {
        const auto message = DNSMessage::parse(response("a", c.answers));
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(message->aliases, c.aliases) << c.name;
        EXPECT_EQ(message->addresses, c.addresses) << c.name;
    }
}

TEST(DNSMessage, StopsAChainOfTenAfterEightAliases) {
    std::vector<Bytes> answers;
    // Links n0 to n1 and so on up to n10, then the next line gives an address to each of the
    // eleven names.
    for (int i = 0; i < 10; ++i) answers.push_back(cname(numbered("n", i), numbered("n", i + 1)));
    for (int i = 0; i <= 10; ++i) answers.push_back(a(numbered("n", i), {10, 0, 0, uint8_t(i)}));
    const auto message = DNSMessage::parse(response("n0", answers));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->aliases, (Names{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}));
    // Nine addresses remain: one for the asked name n0 and one for each of its eight aliases.
    // Those of n9 and n10 belong to names the chain no longer reaches.
    EXPECT_EQ(message->addresses, (Names{"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                         "10.0.0.6", "10.0.0.7", "10.0.0.8"}));
}

TEST(DNSMessage, ReadsCompressedNames) {
    // Answers name their owner by a pointer to the question name at offset 12;
    // the CNAME target points into the middle of another name.
    const Bytes message = response(
        "www.example.com", {record(pointer(12), typeCNAME, concat({bytesOf("\x04""edge"), pointer(16)})),
                            a("edge.example.com", {203, 0, 113, 5})});
    const auto read = DNSMessage::parse(message);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->aliases, Names{"edge.example.com"});
    EXPECT_EQ(read->addresses, Names{"203.0.113.5"});
}

TEST(DNSMessage, KeepsEarlierAnswersWhenALaterOneIsCut) {
    Bytes message = response("a", {a("a", {1, 2, 3, 4}), a("a", {5, 6, 7, 8})});
    // The last record still announces four octets of data but only three are left, so it is
    // dropped and the one before it stays.
    message.pop_back();
    const auto read = DNSMessage::parse(message);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->addresses, Names{"1.2.3.4"});

    // The response bit is clear, so the answer yields no address, yet its presence means the
    // message does not count as a query either.
    const auto query = DNSMessage::parse(concat({header(queryFlags, 1, 1), question(name("a")), a("a", {1, 2, 3, 4})}));
    ASSERT_TRUE(query);
    EXPECT_TRUE(query->addresses.empty());
    EXPECT_FALSE(query->isQuery);
}

// A name at offset 12 that follows `count` pointers before reaching "a".
Bytes pointerChain(size_t count) {
    Bytes message = header(queryFlags, 1, 0);
    // The chain begins at offset 18, after the header, the two-octet pointer that serves as
    // question name, and four octets of type and class.
    const size_t chainStart = 12 + 2 + 4;
    message.insert(message.end(), {0xC0, uint8_t(chainStart)});
    platform::appendBigEndian16(message, typeA);
    platform::appendBigEndian16(message, 1);
    // Starts at 1 because the question name is already the first pointer.
    for (size_t i = 1; i < count; ++i) {
        // Points just past itself, at the next pointer or, after the last one, at the name "a".
        const Bytes next = pointer(uint16_t(message.size() + 2));
        message.insert(message.end(), next.begin(), next.end());
    }
    const Bytes target = name("a");
    message.insert(message.end(), target.begin(), target.end());
    return message;
}

TEST(DNSMessage, RefusesUnreadableQuestionNames) {
    // Sixteen pointers are still followed and the seventeenth is refused.
    EXPECT_EQ(DNSMessage::parse(pointerChain(16))->name, "a");
    EXPECT_FALSE(DNSMessage::parse(pointerChain(17)));

    const std::string label63(63, 'x');
    // As text this is 253 characters. Encoded it takes 3 * 64 + 62 + 1 = 255 octets, the longest
    // name allowed, and one more letter in the table below makes it 256.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
    EXPECT_EQ(DNSMessage::parse(concat({header(queryFlags, 1, 0), question(name(longest))}))->name, longest);

    // Lengths 64 and 128 have just one of the two top bits set, so they are neither a label nor a
    // pointer. In the query, offset 18 is exactly the end of the message. The label of five takes
    // in the type and class and leaves no octet to end the name.
    struct Case {
        std::string name;
        Bytes questionName;
    } cases[] = {
        {"256-octet name", name(longest + "y")},
        {"label length 64", concat({Bytes{64}, Bytes(64, 'a'), Bytes{0}})},
        {"label length 128", Bytes{0x80, 0}},
        {"pointer to the end", pointer(12 + 2 + 4)},
        {"pointer beyond the end", pointer(0x3FFF)},
        {"label past the end", Bytes{5, 'a'}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(DNSMessage::parse(concat({header(queryFlags, 1, 0), question(c.questionName)}))) << c.name;
        // The same fault in an answer's owner only ends the answers.
        const Bytes message = concat({header(responseFlags, 1, 2), question(name("a")), a("a", {1, 1, 1, 1}),
                                      record(c.questionName, typeA, Bytes{2, 2, 2, 2})});
        const auto read = DNSMessage::parse(message);
        ASSERT_TRUE(read) << c.name;
        // The good answer before the broken one must survive, and nothing of the broken one may be
        // taken.
        EXPECT_EQ(read->addresses, Names{"1.1.1.1"}) << c.name;
    }
    EXPECT_FALSE(DNSMessage::parse(concat({header(queryFlags, 1, 0), question(pointer(12))})));  // a loop
    // The question stops after the first octet of its class.
    EXPECT_FALSE(DNSMessage::parse(concat({header(queryFlags, 1, 0), name("a"), Bytes{0, 1, 0}})));
    // The header announces two questions but only one follows.
    EXPECT_FALSE(DNSMessage::parse(concat({header(queryFlags, 2, 0), question(name("a"))})));
}

}  // namespace
