/*
 * Builds a small tree of desktop entries, programs, links and odd files, then checks which
 * identity each chosen path gets. SetUp points the places at folders below the test's own root, so
 * the lookup works on this tree instead of the machine's real folders. Depending on where an item
 * lies, who may change it and what it leads to, the answer is a desktop-file id, an application
 * id, a file name, a manifest's identifier, a resolved path or nothing. The whole tree must stand
 * before the first lookup, as entries and links refer to each other.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/Settings/ChosenPrograms.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

namespace fs = std::filesystem;

// Fixture entries and programs: a system application folder of the test's
// own, a Flatpak export folder, a user folder and a PATH folder.
class ChosenProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& folder : {system(), flatpak(), user(), bin()}) fs::create_directories(folder);
        // Root has to own what counts as the system's. The files made here belong to whoever runs
        // the test, hence the skip for other users.
        places.anchors.owner = 0;
        places.anchors.applicationFolders = {system()};
        places.anchors.systemFolders = {systemPrograms()};
        places.anchors.teamIdentifier = "TEAM";
        places.flatpakExports = {flatpak()};
        // The first folder is never created, so each search by name has to pass over a missing
        // folder before it reaches bin.
        places.searchPath = {root / "empty", bin()};
    }

    fs::path system() const { return root / "share/applications"; }
    fs::path flatpak() const { return root / "flatpak/exports/share/applications"; }
    fs::path user() const { return root / "home/applications"; }
    fs::path bin() const { return root / "bin"; }
    // Not on the search path: a bare name reaches a program here only through a link in bin.
    fs::path systemPrograms() const { return root / "usr/bin"; }

    // The mode is set after writing because the umask would trim the mode of a newly created file,
    // and the 0777 case needs its exact bits. Missing parent folders are created too, which is how
    // the system program folder comes into being.
    static fs::path write(const fs::path& file, const std::string& text, fs::perms perms = fs::perms(0644)) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        fs::permissions(file, perms);
        return file;
    }
    // Takes the whole Exec line, not just its value, so that a case can put TryExec in its place.
    static fs::path entry(const fs::path& folder, const std::string& id, const std::string& exec) {
        return write(folder / (id + ".desktop"), "[Desktop Entry]\nType=Application\nName=X\n" + exec + "\n");
    }
    // The link comes first here, the target second, the reverse of create_symlink. The target need
    // not exist yet, which the loops rely on.
    static fs::path link(const fs::path& at, const fs::path& to) {
        fs::create_symlink(to, at);
        return at;
    }
    std::optional<std::string> identity(const fs::path& item) const { return ChosenPrograms::identity(item, places); }

    testsupport::TemporaryFolder folder{"chosen-programs"};
    // Identities come back with links resolved, so expected paths must start from a resolved root
    // as well. Declared after folder, because members are initialized in that order.
    fs::path root = fs::canonical(folder.path());
    ChosenPrograms::Places places;
};

TEST_F(ChosenProgramsTest, EachKindOfChosenItemGetsTheFiltersIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "the system's entries must be root's";
    // Reached mostly through the link named tool, so an expected real-tool path shows that the
    // link was followed.
    const auto program = write(bin() / "real-tool", "#!/bin/sh\n", fs::perms(0755));
    link(bin() / "tool", program);
    const auto plain = write(root / "plain", "text");
    fs::create_directories(root / "folder.desktop");
    link(root / "loop-a", root / "loop-b");
    link(root / "loop-b", root / "loop-a");
    link(user() / "looping.desktop", user() / "looping.desktop");
    // Nothing ever writes to this pipe, so a blocking open of it as an entry would hang the test.
    ASSERT_EQ(::mkfifo((user() / "pipe.desktop").c_str(), 0600), 0);
    const auto writable = entry(system(), "org.example.Open", "Exec=tool");
    // The filter knows these by name: a path would never match them.
    const auto systemProgram = write(systemPrograms() / "wget", "#!/bin/sh\n", fs::perms(0755));
    const auto ownProgram = write(root / "own/fenwarden-tool", "#!/bin/sh\n", fs::perms(0755));
    // The identifier is read from this file in the program's own folder and replaces the path as
    // the identity.
    write(root / "own/Info.json", R"({"CFBundleIdentifier": "tech.example.own", "CFBundleVersion": "1",)"
                                  R"( "CFBundleShortVersionString": "1"})");
    // Lies in the same folder as wget but is writable by everyone, so it is expected under its
    // path: the folder alone doesn't earn the short name.
    const auto othersMayChange = write(systemPrograms() / "shared-tool", "#!/bin/sh\n", fs::perms(0777));
    // Takes away the entry's standing as the system's: instead of org.example.Open, the program
    // named by its Exec line is expected.
    fs::permissions(writable, fs::perms(0666));

    // An expected nullopt means that the item has no identity. As an example, the fetcher entry
    // runs "fetch -q": the argument is dropped, fetch is found in bin, its link leads to
    // usr/bin/wget, and the answer is "wget". All files are made while the table is built, before
    // any lookup, so a new case needs names of its own: an entry would overwrite its namesake and
    // a link would throw.
    struct Case {
        std::string label;
        fs::path item;
        std::optional<std::string> expected;
    } cases[] = {
        {"system entry: its desktop-file id", entry(system(), "org.example.Editor", "Exec=tool %F"),
         "org.example.Editor"},
        {"system entry of a missing program", entry(system(), "org.example.Gone", "Exec=gone"), "org.example.Gone"},
        {"entry below a system folder", entry(system() / "sub", "nested", "Exec=tool"), program.string()},
        {"link to an entry in a system folder", link(system() / "linked.desktop", entry(user(), "target", "Exec=tool")),
         program.string()},
        {"system entry others may change", writable, program.string()},
        {"Flatpak export: its application id",
         entry(flatpak(), "org.example.Flat", "Exec=/usr/bin/flatpak run org.example.Flat"), "org.example.Flat"},
        {"user entry: its program found through PATH", entry(user(), "user", "Exec=\"tool\" --new"),
         program.string()},
        {"user entry naming its program's path", entry(user(), "absolute", "Exec=" + (bin() / "tool").string()),
         program.string()},
        {"Exec naming a missing program", entry(user(), "missing", "Exec=no-such-tool"), std::nullopt},
        {"Exec naming a relative path", entry(user(), "relative", "Exec=bin/tool"), std::nullopt},
        {"Exec naming a file nobody may run", entry(user(), "plain", "Exec=" + plain.string()), std::nullopt},
        {"entry without Exec", entry(user(), "noexec", "TryExec=tool"), std::nullopt},
        {"no entry group", write(user() / "broken.desktop", "Exec=tool\n"), std::nullopt},
        {"executable", program, program.string()},
        {"system program: its file name", systemProgram, "wget"},
        {"link to a system program", link(bin() / "fetch", systemProgram), "wget"},
        {"user entry of a system program found through PATH", entry(user(), "fetcher", "Exec=fetch -q"), "wget"},
        {"user entry naming a system program's path", entry(user(), "fetch", "Exec=" + systemProgram.string()),
         "wget"},
        {"program beside this project's manifest: its identifier", ownProgram, "tech.example.own"},
        {"program in a system folder that others may change", othersMayChange, othersMayChange.string()},
        {"link to an executable", bin() / "tool", program.string()},
        {"file nobody may run", plain, std::nullopt},
        {"folder", root / "folder.desktop", std::nullopt},
        {"symlink loop", root / "loop-a", std::nullopt},
        {"entry that is a symlink loop", user() / "looping.desktop", std::nullopt},
        {"FIFO named as an entry", user() / "pipe.desktop", std::nullopt},
        {"missing file", root / "gone", std::nullopt},
        {"relative path", "bin/tool", std::nullopt},
    };
    for (const auto& test : cases) EXPECT_EQ(identity(test.item), test.expected) << test.label;
}

}  // namespace
}  // namespace fenwarden
