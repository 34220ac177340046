/*
 * Checks how site icons are found, scaled, cached and cleaned up, using a fake HTTP session, a
 * temporary cache folder and a clock moved by hand. The fixture asks for an icon, settles the
 * pending work and returns what was delivered. The session's request log shows which addresses
 * were tried and in what order, and file times set relative to the platform clock make cache
 * entries young or old. Solid red and blue pictures tell which source an icon came from.
 */
#include "Fenwarden/ExternalIP/Favicons.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/RequestMemoryScope.h"
#include "Platform/Storage/Files.h"
#include "Support/Platform/FakeHTTPSession.h"
#include "Support/TemporaryFolder.h"

namespace {

using fenwarden::Favicons;
using Script = platform::FakeHTTPSession::Script;
using Strings = std::vector<std::string>;

std::string png(int width, int height, Qt::GlobalColor color) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

Script body(const std::string& bytes) { return Script(platform::HTTPResponse{200}, {bytes}); }

// The colour of a square 64 × 64 picture; none for anything else.
std::optional<QRgb> squareColour(const std::optional<platform::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    QImage image = QImage::fromData(bytes->data(), int(bytes->size()), "PNG");
    // The sources are 16 × 16 and 180 × 180, so a picture of 64 × 64 also proves that the icon was
    // scaled.
    if (image.size() != QSize(64, 64)) return std::nullopt;
    return image.pixel(32, 32);
}

class FaviconsTest : public testing::Test {
protected:
    std::optional<platform::Bytes> icon(const std::string& host, bool fetch = true) {
        // The outer optional tells whether the callback ran at all, the inner one whether it
        // brought an icon. "No icon" is thus kept apart from "no answer", which fails the test.
        std::optional<std::optional<platform::Bytes>> delivered;
        favicons.icon(host, fetch, [&](std::optional<platform::Bytes> png) { delivered = std::move(png); });
        time.settle();
        EXPECT_TRUE(delivered);
        return delivered.value_or(std::nullopt);
    }

    Strings asked() const {
        Strings urls;
        for (const auto& request : session->requests()) urls.push_back(request.url);
        return urls;
    }

    std::filesystem::path file(const std::string& name) const { return cache / name; }

    // A file of the cache, last changed `age` seconds before the platform clock's now.
    void putFile(const std::string& name, const std::string& bytes, double age) {
        std::filesystem::create_directories(file(name).parent_path());
        // A fatal assertion leaves just this helper; the test that called it goes on.
        ASSERT_TRUE(platform::writeFileAtomically(file(name), bytes));
        setAge(file(name), age);
    }

    void setAge(const std::filesystem::path& path, double age) {
        const double at = platform::now().adding(-age).unixTime();
        const timespec times[2] = {{time_t(at), 0}, {time_t(at), 0}};
        // Without following links the time is set on the link itself, so the prune test can age
        // link.png and not its target.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    std::optional<double> ageOf(const std::string& name) const {
        struct stat status {};
        if (::lstat(file(name).c_str(), &status) != 0) return std::nullopt;
        return platform::now().unixTime() - double(status.st_mtim.tv_sec);
    }

    // Members are built in this order, and the later ones depend on it: `cache` needs `folder`,
    // and `favicons` needs `session` and `cache`.
    testsupport::AppTestTime time;
    testsupport::RequestMemoryScope memory;
    testsupport::TemporaryFolder folder{"favicons-test"};
    const std::filesystem::path cache = folder.path() / "caches" / "favicons";
    std::shared_ptr<platform::FakeHTTPSession> session = std::make_shared<platform::FakeHTTPSession>();
    Favicons favicons{session, cache, fenwarden::SiteIconImages::standard()};
    const std::string red = png(16, 16, Qt::red);
    const std::string blue = png(180, 180, Qt::blue);
};

TEST_F(FaviconsTest, SearchesTheNameThenWithWWW) {
    EXPECT_EQ(icon("h.example"), std::nullopt);
    EXPECT_EQ(asked(), (Strings{"https://h.example/", "https://h.example/favicon.ico", "https://www.h.example/",
                                "https://www.h.example/favicon.ico"}));

    EXPECT_EQ(icon("www.w.example"), std::nullopt);
    // A name that already begins with www adds two requests to the four before; no second www is
    // put in front.
    EXPECT_EQ(asked().size(), 6u);
    EXPECT_EQ(asked().back(), "https://www.w.example/favicon.ico");
}

TEST_F(FaviconsTest, APageWithoutUsableLinkFallsBackToFavicon) {
    session->answer("https://h.example/", Script(platform::HTTPResponse{404}));
    session->answer("https://h.example/favicon.ico", body(red));
    EXPECT_EQ(squareColour(icon("h.example")), qRgba(255, 0, 0, 255));
    EXPECT_EQ(asked(), (Strings{"https://h.example/", "https://h.example/favicon.ico"}));

    // The linked icon is no image: the fallback still serves.
    session->answer("https://g.example/", body(R"(<link rel="icon" sizes="64x64" href="/broken.png">)"));
    session->answer("https://g.example/broken.png", body("not an image"));
    session->answer("https://g.example/favicon.ico", body(red));
    EXPECT_EQ(squareColour(icon("g.example")), qRgba(255, 0, 0, 255));
}

TEST_F(FaviconsTest, TheBestLinkIsLoadedAndKept) {
    // The link with a size of 180x180 is chosen over the one without a size, although that comes
    // first in the page. The log below shows that /r.png is never requested.
    session->answer("https://h.example/", body(R"(<link rel="icon" href="/r.png">)"
                                               R"(<link rel="apple-touch-icon" sizes="180x180" href="/b.png">)"));
    session->answer("https://h.example/b.png", body(blue));
    EXPECT_EQ(squareColour(icon("h.example")), qRgba(0, 0, 255, 255));
    EXPECT_EQ(asked(), (Strings{"https://h.example/", "https://h.example/b.png"}));
    EXPECT_EQ(squareColour(platform::readFile(file("h.example.png"))), qRgba(0, 0, 255, 255));
    EXPECT_EQ(ageOf("h.example.png"), 0);

    // From memory now, without fetching.
    EXPECT_EQ(squareColour(icon("h.example", false)), qRgba(0, 0, 255, 255));
    EXPECT_EQ(asked().size(), 2u);
}

TEST_F(FaviconsTest, AnIconAboveOneMebibyteIsNotUsed) {
    std::string large = red;
    // The padding leaves the picture readable, so its size is the only reason to refuse it.
    // Exactly iconCap bytes are accepted and one more is not.
    large.resize(Favicons::iconCap + 1, '\0');  // a valid picture with trailing bytes
    std::string fits = red;
    fits.resize(Favicons::iconCap, '\0');
    session->answer("https://h.example/favicon.ico", body(large));
    session->answer("https://g.example/favicon.ico", body(fits));
    EXPECT_EQ(icon("h.example"), std::nullopt);
    EXPECT_EQ(squareColour(icon("g.example")), qRgba(255, 0, 0, 255));
}

TEST_F(FaviconsTest, AHostWithoutIconIsLeftAloneForAnHour) {
    EXPECT_EQ(icon("h.example"), std::nullopt);
    EXPECT_EQ(asked().size(), 4u);

    // One second short of the hour the failure is still remembered and nothing is requested. At
    // 3600 seconds the search runs again and succeeds at its second address, so the count goes
    // from 4 to 6.
    time.advance(3599);
    EXPECT_EQ(icon("h.example"), std::nullopt);
    EXPECT_EQ(asked().size(), 4u);

    time.advance(1);
    session->answer("https://h.example/favicon.ico", body(red));
    EXPECT_EQ(squareColour(icon("h.example")), qRgba(255, 0, 0, 255));
    EXPECT_EQ(asked().size(), 6u);
}

TEST_F(FaviconsTest, FilesServeForSevenDays) {
    putFile("young.example.png", blue, Favicons::maxAge - 1);
    // The bytes come back exactly as they were put in the file; a cached picture is not scaled
    // again when it is read.
    EXPECT_EQ(icon("young.example", false), platform::Bytes(blue.begin(), blue.end()));

    // An age of exactly maxAge is already too old. Without fetching that means no icon; with
    // fetching the new one replaces the file and its time.
    putFile("h.example.png", blue, Favicons::maxAge);
    EXPECT_EQ(icon("h.example", false), std::nullopt);
    session->answer("https://h.example/favicon.ico", body(red));
    EXPECT_EQ(squareColour(icon("h.example", true)), qRgba(255, 0, 0, 255));
    EXPECT_EQ(squareColour(platform::readFile(file("h.example.png"))), qRgba(255, 0, 0, 255));
    EXPECT_EQ(ageOf("h.example.png"), 0);
    EXPECT_EQ(asked().size(), 2u);
}

TEST_F(FaviconsTest, ConcurrentRequestsShareOneDownload) {
    session->answer("https://h.example/favicon.ico", body(red));
    // Holding the session keeps the first download open while the other nine requests arrive, so
    // they have something to join.
    session->hold();
    std::vector<std::optional<platform::Bytes>> delivered;
    for (int index = 0; index < 10; ++index) {
        favicons.icon("h.example", true, [&](std::optional<platform::Bytes> png) { delivered.push_back(png); });
    }
    time.settle();
    EXPECT_TRUE(delivered.empty());
    session->release();
    time.settle();
    ASSERT_EQ(delivered.size(), 10u);
    for (const auto& each : delivered) EXPECT_EQ(each, delivered.front());
    EXPECT_EQ(squareColour(delivered.front()), qRgba(255, 0, 0, 255));
    EXPECT_EQ(asked(), (Strings{"https://h.example/", "https://h.example/favicon.ico"}));
}

TEST_F(FaviconsTest, PruneRemovesOldIconFilesOnly) {
    putFile("old.example.png", red, Favicons::maxAge);
    putFile("young.example.png", red, Favicons::maxAge - 1);
    putFile("notes.txt", "x", Favicons::maxAge * 2);
    // A folder and a symbolic link, both named like icons and twice the age limit, must survive:
    // the name and the age alone do not make something an icon file to delete.
    std::filesystem::create_directory(file("folder.png"));
    setAge(file("folder.png"), Favicons::maxAge * 2);
    std::filesystem::create_symlink(file("notes.txt"), file("link.png"));
    setAge(file("link.png"), Favicons::maxAge * 2);

    favicons.prune();
    time.settle();
    EXPECT_FALSE(std::filesystem::exists(file("old.example.png")));
    for (const char* kept : {"young.example.png", "notes.txt", "folder.png", "link.png"}) {
        // symlink_status looks at the link itself, so the check does not depend on its target.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file(kept)))) << kept;
    }
}

TEST_F(FaviconsTest, HostsThatCannotNameAFileNeverReachTheDisk) {
    // Files where those names would lead, fresh enough to be read.
    putFile("../x.png", red, 0);
    putFile(".x.png", red, 0);
    for (const char* host : {"../x", "a/b", ".x"}) {
        SCOPED_TRACE(host);
        // Fetching is off, so a result could only come from the planted files.
        EXPECT_EQ(icon(host, false), std::nullopt);
    }

    // An icon of a name beyond ASCII stays in memory.
    session->answer("https://xn--bcher-kva.example/favicon.ico", body(red));
    EXPECT_EQ(squareColour(icon("b\xC3\xBC" "cher.example")), qRgba(255, 0, 0, 255));
    EXPECT_EQ(squareColour(icon("b\xC3\xBC" "cher.example", false)), qRgba(255, 0, 0, 255));
    Strings files;
    for (const auto& entry : std::filesystem::directory_iterator(cache)) files.push_back(entry.path().filename());
    // The planted .x.png is all the cache folder holds: ../x.png lies outside it, and the icon
    // just fetched was not written.
    EXPECT_EQ(files, Strings{".x.png"});
}

}  // namespace
