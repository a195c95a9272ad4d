#pragma once
// Helpers for the keychain tests: readable values in failure messages, captured standard output,
// and the Status inside a thrown platform::Exception.
#include "keychain/Keychain.hpp"
#include "keychain/SecItem.hpp"
#include "keychain/Status.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace KeychainStore::Security {
inline void PrintTo(const Value& value, std::ostream* os) { *os << value.description(); }
}  // namespace KeychainStore::Security

namespace keychain_test {

using namespace KeychainStore;
using namespace KeychainStore::Security;

/// What `action` writes to standard output.
inline std::string stdoutOf(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

/// The code of the Status that `action` throws; no value when it throws nothing. Any other
/// error is a test failure.
inline std::optional<int> thrownStatus(const std::function<void()>& action) {
    try {
        action();
    } catch (const platform::Exception& e) {
        if (auto status = std::dynamic_pointer_cast<const Status>(e.error())) return status->rawValue();
        ADD_FAILURE() << "not a Status: " << e.what();
        return static_cast<int>(e.error()->code());
    }
    return std::nullopt;
}

inline Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

/// A locale whose decimal separator is a comma: de_DE.UTF-8, built by localedef (Debian's
/// `locales`) into a temporary folder that LOCPATH then names, once per process and removed at
/// its end. The empty string when it cannot be built.
inline std::string commaLocale() {
    struct Built {
        std::filesystem::path folder;
        std::string name;
        ~Built() {
            std::error_code ignored;
            if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
        }
    };
    static const Built built = [] {
        Built b;
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrane-locale-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return b;
        b.folder = pattern;
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + (b.folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        // localedef exits non-zero for mere warnings; the locale is there when setlocale takes it.
        (void)std::system(command.c_str());
        setenv("LOCPATH", b.folder.c_str(), 1);
        const std::string old = std::setlocale(LC_NUMERIC, nullptr);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) b.name = "de_DE.UTF-8";
        std::setlocale(LC_NUMERIC, old.c_str());
        return b;
    }();
    return built.name;
}

/// The process's locale (every category, as a desktop program takes the user's) for one scope.
class LocaleScope {
public:
    explicit LocaleScope(const std::string& name) : old_(std::setlocale(LC_ALL, nullptr)) {
        active_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, old_.c_str()); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool active() const { return active_; }

private:
    std::string old_;
    bool active_ = false;
};

}  // namespace keychain_test
