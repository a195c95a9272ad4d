/*
 * Sets up what every provider test relies on. It fills a target's content root with fixed files,
 * starts the target once, and wraps each asynchronous provider call in a bounded wait. A
 * completion that never comes becomes a timed-out error instead of a hang. Started targets are
 * kept in a set guarded by a mutex, so later tests reuse them until stopProviderTargets stops them
 * all. SetUp needs that preparation before it makes a provider. It then builds a fresh
 * /work-<test> folder on the provider and a local scratch folder, and TearDown removes both.
 */
#include "support/ProviderBehaviour.hpp"

#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace ostrane_test {

using RiridOzizevud::FileObjectRef;
using platform::ErrorRef;

// gtest allows only letters, digits and '_' in parameter names, so every other character becomes
// '_', and "Google Drive" turns into "Google_Drive".
std::string providerBehaviourName(const ::testing::TestParamInfo<ProviderTarget*>& info) {
    std::string name = info.param->kind();
    // The cast to unsigned char keeps isalnum defined for bytes above 127, such as those of UTF-8
    // text.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The fixed list is cut down to what this kind can carry. A name holding any forbidden character
// is dropped, and the Latin-1 name stays only when the target carries non-UTF-8 names. The order
// of `all` is kept, so callers sort before they compare it with a listing.
std::vector<std::string> providerHostileNames(const ProviderTarget& target) {
    static const std::string latin1 = "caf\xE9 latin-1.txt";
    static const std::vector<std::string> all = {
        "with space.txt",   "quote \" and ' .txt", "question?.txt",  "hash #1.txt",     "percent %41 %.txt",
        "Ünïcödé ☃ 日本.txt", "semi;colon&amp=.txt", "plus+sign.txt", "brackets [x] {y}.txt",
        "-leading dash.txt", latin1,
    };
    const std::string forbidden = target.forbiddenNameCharacters();
    std::vector<std::string> out;
    for (const auto& n : all) {
        if (n.find_first_of(forbidden) != std::string::npos && !forbidden.empty()) continue;
        if (n == latin1 && !target.carriesNamesThatAreNotUTF8()) continue;
        out.push_back(n);
    }
    return out;
}

// Each hostile file holds its own name, so a read served by the wrong file shows up as a mismatch;
// "a.txt" gives "content of a.txt\n".
std::string providerContentOf(const std::string& name) { return "content of " + name + "\n"; }

// Built once, then returned by copy. The size is 3 * 1024 * 1024 + 321 = 3,146,049 bytes, an odd
// number, so no power-of-two chunk size divides it evenly.
std::string providerLargeFile() {
    static const std::string big = [] {
        std::string s(3 * 1024 * 1024 + 321, '\0');
        // Byte i is (i*131 + i/997) & 0xff. So i=0 gives 0, i=1 gives 131 and i=2 gives 262 & 0xff
        // = 6. The i/997 term moves the pattern every 997 bytes, so it does not simply repeat
        // every 256.
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
        return s;
    }();
    return big;
}

namespace {

void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

namespace {
std::mutex preparedMutex;
std::set<ProviderTarget*> prepared;
}  // namespace

// Emptying the set means a later prepareProviderTarget on the same target writes its files and
// starts it again.
void stopProviderTargets() {
    std::lock_guard lock(preparedMutex);
    for (auto* target : prepared) target->stop();
    prepared.clear();
}

// The lock is held for the whole call, so a target is never filled or started twice. The order
// matters: the files go into contentRoot first, handOver then gives them to the server's user, and
// start comes last, so the provider sees the full tree from its first request.
void prepareProviderTarget(ProviderTarget& target) {
    std::lock_guard lock(preparedMutex);
    if (prepared.count(&target)) return;
    const auto root = target.contentRoot();
    writeFile(root / "docs" / "readme.txt", "hello");
    writeFile(root / "docs" / "sub" / "inner note.txt", "inner");
    std::filesystem::create_directories(root / "empty");
    writeFile(root / "media" / "large.bin", providerLargeFile());
    for (const auto& name : providerHostileNames(target)) writeFile(root / "hostile" / name, providerContentOf(name));
    target.handOver();
    target.start();
    prepared.insert(&target);
}

// --- Fixture --------------------------------------------------------------------------------------

void ProviderBehaviour::SetUp() {
    prepareProviderTarget(target());
    provider_ = target().makeProvider();
    ASSERT_TRUE(provider_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    name = name.substr(0, name.find('/'));
    work_ = "/work-" + name;
    // A folder left by an earlier run goes first.
    if (!list(work_).second) remove(work_);
    // create takes the folder name without its leading slash and the parent "/". It must succeed,
    // so any leftover folder has to be gone by now.
    ASSERT_EQ(create(work_.substr(1), "/"), nullptr);
    scratch_ = std::filesystem::temp_directory_path() / ("provider-behaviour-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
}

void ProviderBehaviour::TearDown() {
    // The remote folder is removed only when SetUp got as far as a provider and a name. The
    // error_code form keeps a missing scratch folder from throwing.
    if (provider_ && !work_.empty()) remove(work_);
    provider_.reset();
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
}

std::pair<std::vector<FileObjectRef>, ErrorRef> ProviderBehaviour::list(const std::string& path) {
    auto r = awaitCompletion<std::vector<FileObjectRef>, ErrorRef>(
        [&](auto done) { provider_->contentsOfDirectory(path, done); });
    // When no completion comes within the limit, the result is a URLError timedOut rather than an
    // empty success, so a test that expects no error still fails.
    if (!r) return {{}, platform::URLError::make(platform::URLError::timedOut)};
    return {std::get<0>(*r), std::get<1>(*r)};
}

std::vector<std::string> ProviderBehaviour::names(const std::string& path) {
    std::vector<std::string> out;
    auto [files, error] = list(path);
    EXPECT_EQ(error, nullptr) << path << ": " << (error ? error->localizedDescription() : "");
    for (const auto& f : files) out.push_back(f->name());
    std::sort(out.begin(), out.end());
    return out;
}

std::pair<FileObjectRef, ErrorRef> ProviderBehaviour::attributes(const std::string& path) {
    auto r = awaitCompletion<FileObjectRef, ErrorRef>([&](auto done) { provider_->attributesOfItem(path, done); });
    if (!r) return {nullptr, platform::URLError::make(platform::URLError::timedOut)};
    return {std::get<0>(*r), std::get<1>(*r)};
}

namespace {
ErrorRef single(const std::optional<std::tuple<ErrorRef>>& r) {
    return r ? std::get<0>(*r) : platform::URLError::make(platform::URLError::timedOut);
}
}  // namespace

ErrorRef ProviderBehaviour::write(const std::string& path, const std::string& content, bool overwrite, bool atomically) {
    return single(awaitCompletion<ErrorRef>([&](auto done) {
        // writeContents takes atomically before overwrite, which is the reverse of this wrapper's
        // own parameter order.
        provider_->writeContents(path, platform::Data(content.begin(), content.end()), atomically, overwrite, done);
    }));
}

std::pair<std::optional<std::string>, ErrorRef> ProviderBehaviour::read(const std::string& path, int64_t offset, int64_t length) {
    auto r = awaitCompletion<std::optional<platform::Data>, ErrorRef>(
        [&](auto done) { provider_->contents(path, offset, length, done); });
    if (!r) return {std::nullopt, platform::URLError::make(platform::URLError::timedOut)};
    const auto& data = std::get<0>(*r);
    // Missing Data stays nullopt rather than becoming an empty string, so tests can tell an absent
    // body from an empty one.
    return {data ? std::optional<std::string>(std::string(data->begin(), data->end())) : std::nullopt, std::get<1>(*r)};
}

ErrorRef ProviderBehaviour::create(const std::string& folder, const std::string& at) {
    return single(awaitCompletion<ErrorRef>([&](auto done) { provider_->create(folder, at, done); }));
}
ErrorRef ProviderBehaviour::copy(const std::string& from, const std::string& to, bool overwrite) {
    return single(awaitCompletion<ErrorRef>([&](auto done) { provider_->copyItem(from, to, overwrite, done); }));
}
ErrorRef ProviderBehaviour::move(const std::string& from, const std::string& to, bool overwrite) {
    return single(awaitCompletion<ErrorRef>([&](auto done) { provider_->moveItem(from, to, overwrite, done); }));
}
ErrorRef ProviderBehaviour::remove(const std::string& path) {
    return single(awaitCompletion<ErrorRef>([&](auto done) { provider_->removeItem(path, done); }));
}
ErrorRef ProviderBehaviour::upload(const std::filesystem::path& local, const std::string& to, bool overwrite) {
    return single(awaitCompletion<ErrorRef>([&](auto done) {
        provider_->copyItem(platform::URL::fileURLWithPath(local.string()), to, overwrite, done);
    }));
}
ErrorRef ProviderBehaviour::download(const std::string& path, const std::filesystem::path& to) {
    return single(awaitCompletion<ErrorRef>([&](auto done) {
        provider_->copyItem(path, platform::URL::fileURLWithPath(to.string()), done);
    }));
}

// done is checked every 5 ms, and always at least once. The result is false only when the deadline
// has passed and done is still false.
bool ProviderBehaviour::eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> ProviderBehaviour::localNames(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // Through the error_code form, a missing folder gives an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ostrane_test
