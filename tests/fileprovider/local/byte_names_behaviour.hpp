#pragma once
// A case of the provider behaviour suite for the providers over local folders (local and iCloud):
// names that are not UTF-8, which only a local file system carries. Include after
// "support/ProviderBehaviourSuite.hpp".
#include "support/ProviderBehaviourSuite.hpp"

namespace ostrane_test {

namespace byte_names_detail {
// The iCloud provider's entry paths have no leading "/".
inline std::string withoutLeadingSlash(const std::string& path) { return path.substr(path.find_first_not_of('/')); }
}  // namespace byte_names_detail

TEST_P(ProviderBehaviour, NamesThatAreNotUTF8AreNamedByTheirBytes) {
    const std::string file = "\xE9t\xE9.txt";          // Latin-1 "été.txt"
    const std::string folder = "dossier \xFF %41";     // a byte no UTF-8 text holds, and an escape-like text
    const std::string inner = "inner \xE9.txt";
    const std::filesystem::path local = target().contentRoot() / work().substr(1);
    behaviour_detail::writeLocal(local / file, "summer");
    std::filesystem::create_directories(local / folder);
    behaviour_detail::writeLocal(local / folder / inner, "inside");

    auto [files, error] = list(work());
    ASSERT_EQ(error, nullptr);
    std::vector<std::string> seen;
    FileObjectRef entry;
    for (const auto& f : files) {
        seen.push_back(f->name());
        if (f->name() == file) entry = f;
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{folder, file}));
    ASSERT_TRUE(entry);
    EXPECT_EQ(byte_names_detail::withoutLeadingSlash(entry->path()), work().substr(1) + "/" + file);

    // The entry's path reads the file back.
    auto [item, itemError] = attributes(entry->path());
    ASSERT_EQ(itemError, nullptr);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name(), file);
    EXPECT_EQ(item->size(), 6);
    EXPECT_EQ(read(entry->path()).first, "summer");
    EXPECT_EQ(read(entry->path(), 2, 3).first, "mme");
    EXPECT_EQ(names(work() + "/" + folder), std::vector<std::string>{inner});

    if (target().searches()) {
        auto r = awaitCompletion<std::vector<FileObjectRef>, ErrorRef>(
            [&](auto done) { provider().searchFiles(work(), true, std::string("inner"), nullptr, done); });
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<1>(*r), nullptr);
        ASSERT_EQ(std::get<0>(*r).size(), 1u);
        EXPECT_EQ(std::get<0>(*r).front()->name(), inner);
        EXPECT_EQ(byte_names_detail::withoutLeadingSlash(std::get<0>(*r).front()->path()),
                  work().substr(1) + "/" + folder + "/" + inner);
    }

    // Copied, moved, written and removed under names of the same kind, byte for byte on the disk.
    const std::string copied = "copie \xE9.txt";
    const std::string moved = "d\xE9plac\xE9.txt";
    EXPECT_EQ(copy(entry->path(), work() + "/" + copied, false), nullptr);
    EXPECT_EQ(behaviour_detail::readLocal(local / copied), "summer");
    EXPECT_EQ(move(work() + "/" + copied, work() + "/" + folder + "/" + moved, false), nullptr);
    EXPECT_EQ(behaviour_detail::readLocal(local / folder / moved), "summer");
    EXPECT_FALSE(std::filesystem::exists(local / copied));
    EXPECT_EQ(write(work() + "/neu \xFC.txt", "new", false), nullptr);
    EXPECT_EQ(behaviour_detail::readLocal(local / "neu \xFC.txt"), "new");
    const auto downloaded = scratch_ / "download";
    EXPECT_EQ(download(entry->path(), downloaded), nullptr);
    EXPECT_EQ(behaviour_detail::readLocal(downloaded), "summer");

    EXPECT_EQ(remove(entry->path()), nullptr);
    EXPECT_EQ(remove(work() + "/" + folder), nullptr);
    EXPECT_EQ(localNames(local), std::vector<std::string>{"neu \xFC.txt"});
}

}  // namespace ostrane_test
