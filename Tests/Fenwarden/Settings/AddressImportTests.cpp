/*
 * Writes small files into a temporary folder, imports them and compares the text or the error that
 * comes back. Paths take one of two routes: textOf passes them through readable and then read, as
 * a whole import, while the size and pipe tests call readFile on a single path. Outcomes hold
 * either a string or an error, and the fixture's helpers flatten them so that one comparison
 * covers both. The derived fixture adds a named pipe, for sources whose length can't be known
 * beforehand.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Settings/AddressImport.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

namespace fs = std::filesystem;
using Failure = ListDownload::Failure;

class AddressImportTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        const auto file = folder.path() / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before its path is handed out.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    // A file of exactly `size` bytes of addresses.
    fs::path sized(const std::string& name, size_t size) {
        // Whole lines of 10 bytes go in while they fit, then spaces fill the rest: a size of 25
        // gives two lines and 5 spaces.
        std::string text;
        while (text.size() + 10 <= size) text += "a.example\n";
        text.append(size - text.size(), ' ');
        return write(name, text);
    }
    // What importing the paths gives: "<none>" when none may be read.
    static std::string textOf(const std::vector<fs::path>& paths) {
        // An empty selection returns here, so read is not called without files. Errors get a
        // prefix, which keeps them apart from imported text in the table.
        const auto files = AddressImport::readable(paths);
        if (files.empty()) return "<none>";
        const auto outcome = AddressImport::read(files);
        if (const auto* text = std::get_if<std::string>(&outcome)) return *text;
        return "error: " + AddressImport::message(std::get<AddressImport::Error>(outcome));
    }
    // Success gives nullopt, so a comparison with an expected error fails cleanly instead of
    // throwing from std::get.
    static std::optional<AddressImport::Error> errorOf(const AddressImport::Outcome& outcome) {
        if (const auto* error = std::get_if<AddressImport::Error>(&outcome)) return *error;
        return std::nullopt;
    }

    testsupport::TemporaryFolder folder{"address-import"};
};

// A failing file is passed over as long as another one gives text; with no text at all, the error
// of the first file counts, so big before binary reports tooBig. The doubled \r in the first file
// makes an empty line, which the result leaves out.
TEST_F(AddressImportTest, KeepsTheLinesOfReadableFilesAndReportsOnlyTheFirstErrorOfNone) {
    const auto good = write("good.txt", "a.example\r\n#dropped\n #kept\u2028b.example\r\rc.example\n");
    const auto second = write("second.txt", "d.example");
    const auto big = sized("big.txt", ListDownload::sizeLimit);
    // The length is given because the zero byte would otherwise end the string. 0xC3 opens a
    // two-byte UTF-8 sequence that 0x28 can't continue.
    const auto binary = write("binary.txt", std::string("\xC3\x28\x00\xFF", 4));
    // The little-endian byte order mark, then each ASCII letter followed by a zero byte: 10
    // letters make 22 bytes in all.
    std::string utf16Text = "\xFF\xFE";
    for (const char letter : std::string("e.example\n")) utf16Text += {letter, '\0'};
    const auto utf16 = write("utf16.txt", utf16Text);
    // Never created, yet expected to pass readable and fail only in read, with the system's own
    // message, unlike a folder, which readable leaves out.
    const fs::path missing = folder.path() / "gone.txt";
    fs::create_directory(folder.path() / "folder");

    struct Case {
        std::string label;
        std::vector<fs::path> files;
        std::string expected;
    } cases[] = {
        {"lines split at every break, '#' dropped, ' #' kept", {good}, "a.example\n #kept\nb.example\nc.example"},
        {"two files joined", {good, second}, "a.example\n #kept\nb.example\nc.example\nd.example"},
        {"a too big first file and a good second", {big, second}, "d.example"},
        {"UTF-16 by its mark", {utf16}, "e.example"},
        {"not local", {"relative.txt"}, "<none>"},
        {"none", {}, "<none>"},
        {"the first error", {big, binary}, "error: " + Failure{Failure::Case::tooBig}.message()},
        {"binary", {binary}, "error: " + Failure{Failure::Case::notText}.message()},
        {"empty", {write("empty.txt", "")}, "error: " + Failure{Failure::Case::empty}.message()},
        {"comments only", {write("comments.txt", "# a.example\n")}, "error: " +
                                                                      Failure{Failure::Case::empty}.message()},
        {"a folder", {folder.path() / "folder"}, "<none>"},
        {"a folder beside a file", {folder.path() / "folder", second}, "d.example"},
        {"a vanished file", {missing}, std::string("error: ") + std::strerror(ENOENT)},
    };
    for (const auto& test : cases) EXPECT_EQ(textOf(test.files), test.expected) << test.label;
}

TEST_F(AddressImportTest, AFileBelowTheLimitIsReadAndOneAtItFails) {
    // The limit itself is already too much. The full size is expected back, padding included, so
    // readFile hands over the text before it is split into lines.
    const auto below = AddressImport::readFile(sized("below.txt", ListDownload::sizeLimit - 1));
    ASSERT_TRUE(std::holds_alternative<std::string>(below));
    EXPECT_EQ(std::get<std::string>(below).size(), ListDownload::sizeLimit - 1);
    EXPECT_EQ(errorOf(AddressImport::readFile(sized("at.txt", ListDownload::sizeLimit))),
              AddressImport::Error(Failure{Failure::Case::tooBig}));
}

// Sources without a size: each read stops at the limit or at its end, and
// never waits for a writer that is not there.
class ImportBoundTest : public AddressImportTest {
protected:
    fs::path fifo() {
        const auto path = folder.path() / "pipe";
        // EXPECT, since ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
};

TEST_F(ImportBoundTest, AFIFOWithoutWriterGivesNoBytes) {
    // A blocking open for reading would wait for a writer, so a mistake here shows as a hang
    // rather than a failed comparison.
    EXPECT_EQ(errorOf(AddressImport::readFile(fifo())), AddressImport::Error(Failure{Failure::Case::empty}));
}

TEST_F(ImportBoundTest, AFIFOFedWithoutEndIsCutAtTheLimit) {
    const auto path = fifo();
    // A reader that never reads lets the writer open at once; once it
    // closes too, the writer's next write fails and it ends.
    platform::FileDescriptor idleReader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    platform::FileDescriptor writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(idleReader && writer);
    std::thread feeding([fd = writer.get()] {
        // Writing to a pipe without readers raises SIGPIPE, which by default ends the whole test
        // process. Blocked in this thread, it leaves write to return -1, and the loop ends.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const std::string lines(4096, '\n');
        while (::write(fd, lines.data(), lines.size()) > 0) {
        }
    });
    const auto outcome = AddressImport::readFile(path);
    // Must come after readFile, or the writer could find no reader before readFile opens the pipe,
    // and before join, or the writer would stay blocked on a full pipe and join would never
    // return.
    idleReader.close();
    feeding.join();
    EXPECT_EQ(errorOf(outcome), AddressImport::Error(Failure{Failure::Case::tooBig}));
}

TEST_F(ImportBoundTest, ADeviceWithoutEndIsCutAtTheLimit) {
    // The device reports a size of 0, so only counting the bytes as they are read can stop this.
    EXPECT_EQ(errorOf(AddressImport::readFile("/dev/zero")), AddressImport::Error(Failure{Failure::Case::tooBig}));
}

}  // namespace
}  // namespace fenwarden
