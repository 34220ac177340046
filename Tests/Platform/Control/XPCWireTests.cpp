/*
 * Checks how control messages are put on the wire: values become a JSON array and are decoded
 * against a list of expected kinds, and messages travel as length-prefixed frames. Decoding is
 * strict, with no conversion between kinds. The frame reader keeps state between calls, so it can
 * be fed pieces of any size. The last test runs the fuzzing checks over stored seed files.
 */
#include "Platform/Control/XPCWire.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/ControlFuzzTargets.h"
#include "Platform/Storage/Files.h"
#include "Platform/Data/JSON.h"

using platform::Bytes;
using platform::XPCKind;
using platform::XPCValues;
using platform::detail::FrameReader;

namespace {

TEST(XPCWireTest, ValuesSurviveTheRoundTrip) {
    // The integer is -(2^53 + 1), which a double cannot hold, so passing it through one would
    // change it. JSON has no number for infinity, and the bytes include a zero and 0xff, which
    // plain text would not carry well.
    const XPCValues values{true,
                           int64_t(-9007199254740993),
                           2.5,
                           std::numeric_limits<double>::infinity(),
                           std::string("tekst \xc3\xa9"),
                           Bytes{0, 1, 0xff}};
    const std::vector<XPCKind> kinds{XPCKind::flag, XPCKind::integer, XPCKind::number,
                                     XPCKind::number, XPCKind::text, XPCKind::data};
    auto text = platform::compactJSON(platform::detail::encodeValues(values));
    auto decoded = platform::detail::decodeValues(*platform::parseJSON(text), kinds);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, values);

    // NaN is tested apart because it is not equal to itself, so comparing whole value lists would
    // fail even after a correct round trip.
    auto nan = platform::detail::decodeValues(
        platform::detail::encodeValues({std::numeric_limits<double>::quiet_NaN()}), {XPCKind::number});
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(std::get<double>((*nan)[0])));
}

TEST(XPCWireTest, ValuesOfOtherKindsAreRefused) {
    struct Case {
        const char* json;
        std::vector<XPCKind> kinds;
    };
    // Near misses: a number for a flag, a quoted number, a fraction for an integer, a flag for a
    // number. Data must be an object holding only a valid base64 "data" member, so a bare string
    // or an additional member is refused. The last three have too many values, too few, or an
    // object in place of the array.
    const Case cases[] = {
        {R"([1])", {XPCKind::flag}},
        {R"(["1"])", {XPCKind::integer}},
        {R"([1.5])", {XPCKind::integer}},
        {R"([true])", {XPCKind::number}},
        {R"([{"number":"big"}])", {XPCKind::number}},
        {R"([null])", {XPCKind::text}},
        {R"(["AAEC"])", {XPCKind::data}},
        {R"([{"data":"not base64!"}])", {XPCKind::data}},
        {R"([{"data":"AAEC","more":1}])", {XPCKind::data}},
        {R"([true, true])", {XPCKind::flag}},
        {R"([])", {XPCKind::flag}},
        {R"({"0":true})", {XPCKind::flag}},
    };
    for (const auto& entry : cases)
        EXPECT_FALSE(platform::detail::decodeValues(*platform::parseJSON(entry.json), entry.kinds)) << entry.json;
}

TEST(XPCWireTest, ReaderCutsFramesWhereverTheBytesBreak) {
    Bytes stream;
    for (const char* text : {R"({"id":1})", R"({"id":2,"method":"m"})"}) {
        auto frame = platform::detail::encodeFrame(*platform::parseJSON(text));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Tries each split of the stream, including an empty first or last piece. The frames take 12
    // and 25 bytes, so a cut at 2 breaks the first length, one at 12 falls between the frames, and
    // one at 20 lands inside the second body.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameReader reader(platform::detail::maximumRequestLength);
        std::vector<Bytes> frames;
        reader.take(platform::ByteSpan(stream).first(cut), frames);
        reader.take(platform::ByteSpan(stream).subspan(cut), frames);
        ASSERT_EQ(frames.size(), 2u) << cut;
        EXPECT_EQ(platform::asText(frames[1]), R"({"id":2,"method":"m"})");
    }
}

TEST(XPCWireTest, ReaderRefusesALengthPastItsMaximum) {
    constexpr size_t most = 1000;
    FrameReader reader(most);
    std::vector<Bytes> frames;
    Bytes header;
    platform::appendBigEndian32(header, uint32_t(most));
    // A length of exactly 1000 is allowed, so the reader asks for more: the body has not come yet.
    EXPECT_EQ(reader.take(header, frames), FrameReader::Status::more);

    FrameReader oversize(most);
    Bytes tooLong;
    platform::appendBigEndian32(tooLong, uint32_t(most + 1));
    // 1001 is refused on the four header bytes alone, before any body arrives.
    EXPECT_EQ(oversize.take(tooLong, frames), FrameReader::Status::oversize);
    // The refusal lasts: a header that was fine for a fresh reader is still refused here.
    EXPECT_EQ(oversize.take(header, frames), FrameReader::Status::oversize);
    EXPECT_TRUE(frames.empty());
}

// The fuzzing seeds stay readable and their checks hold.
TEST(XPCWireTest, SeedCorpusHoldsTheFuzzChecks) {
    size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "WireSeeds/ControlFrames")) {
        auto data = platform::readFile(entry.path());
        ASSERT_TRUE(data) << entry.path();
        EXPECT_TRUE(controlfuzz::fuzzControlFrames(*data)) << entry.path();
        ++files;
    }
    // Without this count, an empty seed folder would let the test pass without checking anything.
    EXPECT_GT(files, 0u);
}

}  // namespace
