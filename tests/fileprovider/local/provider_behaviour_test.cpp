// test-labels: unit local
// The shared provider behaviour suite over a local folder.
#include "fileprovider/local/LocalFileProvider.hpp"
#include "support/ProviderBehaviourSuite.hpp"
#include "fileprovider/local/byte_names_behaviour.hpp"

#include <cstdlib>

namespace {

// Gives the shared behaviour suite a fresh folder under the system temporary directory; start and
// stop do nothing, since a local folder needs no server.
class LocalTarget : public ostrane_test::ProviderTarget {
public:
    LocalTarget() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrane behaviour XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place and returns null on failure, in which case
        // root_ stays empty.
        if (::mkdtemp(pattern.data())) root_ = pattern;
    }
    ~LocalTarget() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string kind() const override { return "Local"; }
    // Local folders can hold names whose bytes are not valid UTF-8, so the suite runs its
    // byte-name cases against this target.
    bool carriesNamesThatAreNotUTF8() const override { return true; }
    void start() override {}
    void stop() override {}
    std::filesystem::path contentRoot() const override { return root_; }
    std::shared_ptr<RiridOzizevud::FileProvider> makeProvider() override {
        return RiridOzizevud::LocalFileProvider::make(platform::URL::fileURLWithPath(root_.string(), true));
    }

private:
    std::filesystem::path root_;
};

// One target lives for the whole run, because INSTANTIATE_TEST_SUITE_P takes the pointer during
// static initialisation; it is built on the first call and deleted by the environment below.
LocalTarget* localTarget() {
    static LocalTarget* target = new LocalTarget();
    return target;
}

class RemoveLocalTarget : public ::testing::Environment {
public:
    void TearDown() override { delete localTarget(); }
};

// Registering at namespace scope makes gtest call TearDown after every test has run, which deletes
// the target and so removes its folder.
const auto* removeTarget = ::testing::AddGlobalTestEnvironment(new RemoveLocalTarget);

}  // namespace

namespace ostrane_test {
// Every ProviderBehaviour test runs once against this single local target.
INSTANTIATE_TEST_SUITE_P(Local, ProviderBehaviour, ::testing::Values(localTarget()), providerBehaviourName);
}
