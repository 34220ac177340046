/*
 * Gives the statistics tests a temporary folder, a clock moved by hand and a writer that notes
 * each file it is asked for. StatisticsTest makes the folder and writer in SetUp; a test then
 * calls start() before send(), since send() uses the object start() creates. The fixture's own
 * readFile and writeFile go straight to the disk, so starting files never show up in the writer's
 * list. Calling start() again stands for a restart over the same folder.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FilterExtension/Records/RecordCoding.h"
#include "FilterExtension/Statistics/OpenConnections.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Storage/Files.h"
#include "Support/TimeZoneScope.h"

namespace statisticstest {

namespace fs = std::filesystem;
using fenwarden::OpenConnections;
using fenwarden::TrafficReport;
using Route = TrafficReport::Route;

using testsupport::TimeZoneScope;

using testsupport::localDate;
using testsupport::utcDate;

// Puts the number into the first four bytes, lowest first, and leaves the rest zero: 258 gives 2,
// 1, 0, 0. The same number always gives the same id, so a test can go on counting a connection
// that send() opened.
inline platform::UUID flow(uint32_t number) {
    platform::UUID::Bytes bytes{};
    for (int i = 0; i < 4; ++i) bytes[size_t(i)] = uint8_t(number >> (8 * i));
    return platform::UUID(bytes);
}

inline TrafficReport::Connection connection(std::string app, std::string address, Route route,
                                            std::optional<std::string> country = std::nullopt) {
    TrafficReport::Connection made;
    made.app = std::move(app);
    made.address = std::move(address);
    made.route = route;
    made.country = std::move(country);
    return made;
}

// The filter state's writer over a temporary folder. Remembers what it was
// asked to write, and can run a test's step first.
class RecordingWriter final : public OpenConnections::Writer {
public:
    explicit RecordingWriter(const fs::path& folder)
        : files(fenwarden::StateFolder::make(folder, platform::Logger("tech.tavrin.fenwarden", "filter"))) {}

    bool writeFile(platform::ByteSpan bytes, const fs::path& url) override {
        std::function<void(const fs::path&)> step;
        {
            std::lock_guard guard(lock);
            // Noted before the write, so a failed or blocked one is listed too. Only the last part
            // of the path is kept: months/2024-01.json appears as "2024-01.json".
            asked.push_back(url.filename().string());
            // Copied under the lock but run after it is released. A step may block for long, and
            // written() and setBeforeWrite() must stay usable from other threads meanwhile.
            step = beforeWrite;
        }
        if (step) step(url);
        return files->writeFile(bytes, url);
    }

    std::vector<std::string> written() {
        std::lock_guard guard(lock);
        return asked;
    }
    void setBeforeWrite(std::function<void(const fs::path&)> step) {
        std::lock_guard guard(lock);
        beforeWrite = std::move(step);
    }

private:
    std::shared_ptr<fenwarden::StateFolder> files;
    std::mutex lock;
    std::vector<std::string> asked;
    std::function<void(const fs::path&)> beforeWrite;
};

// For statistics without a folder, which write nothing.
class UnusedWriter final : public OpenConnections::Writer {
public:
    // Fails the test on any write, so statistics opened without a folder cannot write unnoticed.
    bool writeFile(platform::ByteSpan, const fs::path& url) override {
        ADD_FAILURE() << "wrote " << url;
        return false;
    }
};

// A temporary filter folder in Berlin, starting at noon on 5 March 2024.
class StatisticsTest : public testing::Test {
protected:
    StatisticsTest() : time(localDate(2024, 3, 5, 12)) {}

    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a string it may change, and
        // `pattern` then holds the real path.
        std::string pattern = (fs::temp_directory_path() / "fenwarden-statistics-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        traffic = folder / "traffic";
        writer = std::make_unique<RecordingWriter>(folder);
    }
    void TearDown() override {
        // The statistics go first, then the queued work is finished, and only then is the folder
        // deleted, so that nothing writes into it afterwards.
        statistics.reset();
        time.settle();
        fs::remove_all(folder);
    }

    OpenConnections& start(bool trafficStatistics = true, bool addressStatistics = true) {
        // The old object is destroyed before the new one opens the same folder. References from an
        // earlier start() are invalid from here on.
        statistics.reset();
        statistics = std::make_unique<OpenConnections>(folder, *writer, trafficStatistics, addressStatistics);
        return *statistics;
    }

    // Opens a connection under `id` and reports `bytes` sent over it.
    void send(uint32_t id, const TrafficReport::Connection& made, int64_t bytes) {
        // The connection has to be opened before bytes are counted for its id. `bytes` is its
        // running total, so a later count() for the same id passes the new total, not the
        // increase.
        statistics->opened(made, flow(id), time.clock().now());
        statistics->count(flow(id), bytes, 0, false);
    }

    template <typename Record>
    std::optional<Record> readFile(const fs::path& url) {
        auto text = platform::readTextFile(url);
        if (!text) return std::nullopt;
        return fenwarden::decodeRecord<Record>(*text);
    }
    template <typename Record>
    void writeFile(const fs::path& url, const Record& record) {
        // Creates missing parents, so tests can write into "months" directly. The failed assertion
        // below only leaves this helper, not the test that called it.
        fs::create_directories(url.parent_path());
        ASSERT_TRUE(platform::writeFileAtomically(url, std::string_view(fenwarden::encodeRecord(record))));
    }

    // Declared before `time` because members are set up in this order: the constructor's localDate
    // needs the Berlin zone to be in force already.
    TimeZoneScope zone{"Europe/Berlin"};
    platform::ManualTimeScope time;
    fs::path folder;
    fs::path traffic;
    // Declared before `statistics`, which is given a reference to it, so it is also destroyed
    // after it.
    std::unique_ptr<RecordingWriter> writer;
    std::unique_ptr<OpenConnections> statistics;
};

}  // namespace statisticstest
