/*
 * Checks the table that pairs DNS answers with the questions a flow has asked. A test notes
 * questions under a flow and a time, then offers answers; a match needs the same flow, identifier,
 * name and type within 15 seconds, and removes the question. Times are passed in, so no test
 * waits. The second test fills the table to its bounds of 64 questions per flow and 4096 flows.
 */
#include "FenwardenFilter/NetworkWatch/AskedQuestions.h"

#include <gtest/gtest.h>

#include "FenwardenRules/Wire/DNSMessage.h"

using fenwarden::AskedQuestions;
using fenwarden::DNSMessage;

namespace {

// Writes the number into the first four bytes, lowest byte first, so different numbers give
// different flows: 5000 becomes 0x88, 0x13, 0, 0.
platform::UUID flow(uint32_t n) {
    platform::UUID::Bytes bytes{};
    for (int index = 0; index < 4; ++index) bytes[index] = uint8_t(n >> (8 * index));
    return platform::UUID(bytes);
}

// Type 1 is an A query and 28 an AAAA query; nullopt is a message without a type.
DNSMessage message(uint16_t id, std::optional<std::string> name, std::optional<uint16_t> type = 1) {
    DNSMessage message;
    message.id = id;
    message.name = std::move(name);
    message.type = type;
    return message;
}

const platform::Date start{725846400};

TEST(AskedQuestionsTest, AnAnswerWithin15SecondsUsesItsQuestionUpOnce) {
    struct Row {
        const char* label;
        DNSMessage answer;
        double after;
        bool answered;
    } rows[] = {
        {"same question in other letters", message(7, "EXAMPLE.com"), 14.9, true},
        {"15 seconds later", message(7, "example.com"), 15, false},
        {"another identifier", message(8, "example.com"), 1, false},
        {"another type", message(7, "example.com", 28), 1, false},
        {"no type", message(7, "example.com", std::nullopt), 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        AskedQuestions questions;
        questions.note(message(7, "example.com"), flow(1), start);
        questions.note(message(7, "Example.COM"), flow(1), start.adding(1));  // one entry, the later time
        EXPECT_FALSE(questions.answered(row.answer, flow(2), start.adding(1))) << "another flow's question";
        // Time runs from the second note. The first row answers at start plus 15.9, too late for
        // the first note but 14.9 after the second. At exactly 15 the question no longer counts.
        EXPECT_EQ(questions.answered(row.answer, flow(1), start.adding(1 + row.after)), row.answered);
        EXPECT_FALSE(questions.answered(row.answer, flow(1), start.adding(1 + row.after))) << "used up";
    }
    AskedQuestions nameless;
    nameless.note(message(3, std::nullopt, std::nullopt), flow(1), start);
    EXPECT_TRUE(nameless.answered(message(3, std::nullopt, std::nullopt), flow(1), start));
    EXPECT_EQ(nameless.flowCount(), 0u) << "the flow goes with its last question";
}

TEST(AskedQuestionsTest, TheBoundsPruneWhatIsOlderThan15SecondsOrEverything) {
    AskedQuestions questions;
    // Fills the flow to its bound. The next note comes when these are exactly 15 seconds old,
    // which is enough for them to be pruned.
    for (uint16_t id = 0; id < 64; ++id) questions.note(message(id, "old.example"), flow(1), start);
    questions.note(message(100, "new.example"), flow(1), start.adding(15));
    EXPECT_FALSE(questions.answered(message(0, "old.example"), flow(1), start.adding(15)));
    EXPECT_TRUE(questions.answered(message(100, "new.example"), flow(1), start.adding(15)));

    for (uint16_t id = 0; id < 64; ++id) questions.note(message(id, "young.example"), flow(2), start);
    // At 14 seconds nothing is old enough to prune, so the flow's 64 questions are all dropped to
    // make room for the new one.
    questions.note(message(100, "new.example"), flow(2), start.adding(14));
    EXPECT_FALSE(questions.answered(message(63, "young.example"), flow(2), start.adding(14)))
        << "64 young questions: the flow starts again";
    EXPECT_TRUE(questions.answered(message(100, "new.example"), flow(2), start.adding(14)));

    AskedQuestions table;
    for (uint32_t n = 0; n < 4096; ++n) table.note(message(1, "a.example"), flow(n), start);
    table.note(message(1, "b.example"), flow(5000), start.adding(15));
    EXPECT_EQ(table.flowCount(), 1u) << "every older flow pruned";
    EXPECT_TRUE(table.answered(message(1, "b.example"), flow(5000), start.adding(15)));

    // The answer just above used up the last question and its flow with it, so the table is empty
    // again and these 4096 flows fill it exactly.
    for (uint32_t n = 0; n < 4096; ++n) table.note(message(1, "c.example"), flow(n), start.adding(20));
    table.note(message(1, "d.example"), flow(6000), start.adding(21));
    EXPECT_EQ(table.flowCount(), 1u) << "4096 young flows: the table is emptied first";
    EXPECT_TRUE(table.answered(message(1, "d.example"), flow(6000), start.adding(21)));
}

}  // namespace
