// test-labels: unit local
// The shared provider behaviour suite over an iCloud container folder.
#include "fileprovider/cloud/CloudFileProvider.hpp"
#include "platform/fs/UbiquityContainer.hpp"
#include "support/ProviderBehaviourSuite.hpp"
#include "fileprovider/local/byte_names_behaviour.hpp"

#include <cstdlib>

namespace {

class CloudTarget : public ostrane_test::ProviderTarget {
public:
    // Creates a uniquely named temporary folder and points the ubiquity container root at its
    // "Mobile Documents" subfolder, so the provider's container lies inside that folder.
    CloudTarget() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrane cloud behaviour XXXXXX").string();
        if (::mkdtemp(pattern.data())) root_ = pattern;
        std::filesystem::create_directories(root_ / "Mobile Documents");
        platform::UbiquityContainer::setRootURL(platform::URL::fileURLWithPath((root_ / "Mobile Documents").string(), true));
    }
    ~CloudTarget() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string kind() const override { return "iCloud"; }
    void start() override {}
    void stop() override {}
    // This is the container folder named by the same identifier that makeProvider passes to
    // CloudFileProvider::make.
    std::filesystem::path contentRoot() const override { return root_ / "Mobile Documents" / "iCloud~org~example~Player"; }
    std::shared_ptr<RiridOzizevud::FileProvider> makeProvider() override {
        return RiridOzizevud::CloudFileProvider::make(std::string("iCloud~org~example~Player"),
                                                      RiridOzizevud::UbiquitousScope::data);
    }

private:
    std::filesystem::path root_;
};

// A single target exists per process, created on first use, and it is the one handed to the test
// instantiation below.
CloudTarget* cloudTarget() {
    static CloudTarget* target = new CloudTarget();
    return target;
}

class RemoveCloudTarget : public ::testing::Environment {
public:
    // Deletes the target after all tests have run, which removes its temporary folder.
    void TearDown() override { delete cloudTarget(); }
};

// The variable exists only so that the environment is registered during static initialisation.
const auto* removeTarget = ::testing::AddGlobalTestEnvironment(new RemoveCloudTarget);

}  // namespace

namespace ostrane_test {
INSTANTIATE_TEST_SUITE_P(Cloud, ProviderBehaviour, ::testing::Values(cloudTarget()), providerBehaviourName);
}
