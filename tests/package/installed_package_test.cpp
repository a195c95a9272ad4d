// test-labels: package
// The installed package as a user meets it: this build installed into a fresh prefix, then a small
// program (tests/package/consumer) built against that prefix alone, once through
// find_package(Ostrane) and once through pkg-config, and run; the installed programs run.
#include "support/ServerScript.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ostrane_test::runCommand;
using ostrane_test::shellQuote;

// Building against a library of this size on a busy machine is slow; reaching this means a hang.
constexpr int buildLimit = 900;

const std::string consumerSource = std::string(OSTRANE_SOURCE_DIR) + "/tests/package/consumer";

// Headers of the libraries the package links privately: a user of the package never needs them.
const std::vector<std::string> privateHeaderMarks = {
    "/openssl/",   "/libssh/",     "/samba-4.0/", "libsmbclient", "/glib-2.0/", "/libsecret-1/", "/poppler/",
    "/curl/",      "/sqlite3",     "/expat",      "/unicode/",    "/libxml2/",  "/libavformat/", "/libavcodec/",
    "/libavutil/", "/libswscale/", "/libheif/",   "/exiv2/",      "/uuid/"};

// The sanitizer flags this build was made with: a program that loads the library needs them too.
std::string sanitizerFlags() {
    const std::string sanitize = OSTRANE_TEST_SANITIZE;
    return sanitize.empty() ? "" : "-fsanitize=" + sanitize;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string word; in >> word;) all.push_back(word);
    return all;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The shared libraries an ELF file asks the loader for.
std::set<std::string> neededLibraries(const fs::path& file) {
    std::string output;
    EXPECT_EQ(runCommand("readelf -d " + shellQuote(file.string()), ostrane_test::commandLimit(), &output), 0)
        << output;
    std::set<std::string> needed;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('[');
        const auto close = line.find(']', open);
        if (open != std::string::npos && close != std::string::npos)
            needed.insert(line.substr(open + 1, close - open - 1));
    }
    return needed;
}

bool anyStartsWith(const std::set<std::string>& names, const std::string& prefix) {
    for (const auto& name : names) {
        if (startsWith(name, prefix)) return true;
    }
    return false;
}

class InstalledPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Outside the build tree: a library there would take the build tree's worker program.
        folder_ = new testsupport::TempFolder("ostrane-package");
        std::string output;
        const int status = runCommand(std::string(OSTRANE_TEST_CMAKE) + " --install " + shellQuote(OSTRANE_BINARY_DIR) +
                                          " --prefix " + shellQuote(prefix().string()),
                                      buildLimit, &output);
        installed_ = status == 0;
        installOutput_ = output;
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << installOutput_; }

    static fs::path prefix() { return folder_->path / "prefix"; }
    static fs::path libdir() { return prefix() / OSTRANE_TEST_LIBDIR; }
    static fs::path bindir() { return prefix() / OSTRANE_TEST_BINDIR; }
    static fs::path includedir() { return prefix() / OSTRANE_TEST_INCLUDEDIR / "ostrane"; }
    static fs::path scratch(const std::string& name) { return folder_->path / name; }

    // Runs a built consumer against a port nothing listens on; returns what it printed.
    static std::string runConsumer(const fs::path& program, const std::string& environment = "") {
        const int port = ostrane_test::freeLoopbackPort();
        std::string output;
        const int status =
            runCommand(environment + "OSTRANE_KEYCHAIN_STORE=memory " + shellQuote(program.string()) + " " + std::to_string(port),
                       ostrane_test::commandLimit(), &output);
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    // What every run of the consumer shows: the record came back through JSON, the version is this
    // build's, the login reached the installed SMB worker, which found nothing listening, and the
    // installed PDF worker read the document.
    static void expectWorkingConsumer(const std::string& output) {
        EXPECT_NE(output.find("pdf: 1 page\n"), std::string::npos) << output;
        EXPECT_NE(output.find("version: @(#)PROGRAM:Ostrane  PROJECT:Ostrane-" OSTRANE_TEST_VERSION "\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("\"type\":\"SMB\""), std::string::npos) << output;
        EXPECT_NE(output.find("\"baseDir\":\"share\""), std::string::npos) << output;
        EXPECT_NE(output.find("login: Connection refused\n"), std::string::npos) << output;
    }

    static testsupport::TempFolder* folder_;
    static bool installed_;
    static std::string installOutput_;
};

testsupport::TempFolder* InstalledPackage::folder_ = nullptr;
bool InstalledPackage::installed_ = false;
std::string InstalledPackage::installOutput_;

// The libraries that only a worker program links: the library itself never loads them.
TEST_F(InstalledPackage, OnlyEachWorkerLinksItsLibrary) {
    const auto library = libdir() / "libostrane.so";
    ASSERT_TRUE(fs::exists(library));
    const auto needed = neededLibraries(library);
    EXPECT_TRUE(anyStartsWith(needed, "libssh")) << "readelf output not understood";
    struct Case { const char* linked; const char* worker; };
    for (const Case c : {Case{"libsmbclient", "ostrane-smb-worker"}, Case{"libpoppler", "ostrane-pdf-worker"}}) {
        SCOPED_TRACE(c.worker);
        EXPECT_FALSE(anyStartsWith(needed, c.linked)) << "libostrane.so asks for " << c.linked;
        const auto worker = prefix() / OSTRANE_TEST_LIBEXECDIR / "ostrane" / c.worker;
        ASSERT_TRUE(fs::exists(worker));
        EXPECT_TRUE(anyStartsWith(neededLibraries(worker), c.linked));
    }
}

// The RUNPATH entries of an ELF file.
std::vector<std::string> runPaths(const fs::path& file) {
    std::string output;
    EXPECT_EQ(runCommand("readelf -d " + shellQuote(file.string()), ostrane_test::commandLimit(), &output), 0) << output;
    std::vector<std::string> paths;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos) continue;
        const auto open = line.find('[');
        const auto close = line.find(']', open);
        if (open != std::string::npos && close != std::string::npos) paths.push_back(line.substr(open + 1, close - open - 1));
    }
    return paths;
}

// The installed programs start as a user starts them: no library path set, from the prefix where
// they were installed and from the same tree moved elsewhere.
TEST_F(InstalledPackage, InstalledProgramsStart) {
    const std::string fromBin = fs::path(OSTRANE_TEST_LIBDIR).lexically_relative(OSTRANE_TEST_BINDIR);
    for (const char* program : {"brevane", "ostrane-cli"}) {
        SCOPED_TRACE(program);
        const auto file = bindir() / program;
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(runPaths(file), std::vector<std::string>{"$ORIGIN/" + fromBin});
    }

    const auto records = scratch("records.json");
    auto cli = [&](const fs::path& root, const std::string& arguments, std::string* output) {
        return runCommand("env -u LD_LIBRARY_PATH OSTRANE_KEYCHAIN_STORE=memory OSTRANE_CLI_RECORDS=" +
                              shellQuote(records.string()) + " " + shellQuote((root / OSTRANE_TEST_BINDIR / "ostrane-cli").string()) +
                              " " + arguments,
                          ostrane_test::commandLimit(), output);
    };
    std::string output;
    ASSERT_EQ(cli(prefix(), "add --type smb --host 127.0.0.1 --share media --id one", &output), 0) << output;
    EXPECT_EQ(output, "one\n");
    ASSERT_EQ(cli(prefix(), "servers", &output), 0) << output;
    EXPECT_EQ(output, "one  SMB  127.0.0.1  media\n");

    const auto moved = scratch("moved prefix");
    fs::rename(prefix(), moved);
    const int status = cli(moved, "servers", &output);
    EXPECT_EQ(runCommand("env -u LD_LIBRARY_PATH " + shellQuote((moved / OSTRANE_TEST_BINDIR / "brevane").string()) + " </dev/null",
                         ostrane_test::commandLimit()),
              0);
    fs::rename(moved, prefix());
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "one  SMB  127.0.0.1  media\n");
}

// A browser starts the helper from the absolute path in a host manifest named after the host; the
// user copies the installed template to where the browser looks and fills in the extension.
TEST_F(InstalledPackage, HostManifestTemplateBesideTheHelper) {
    const std::string name = "com.pellmorrow.brevane";
    auto expectTemplate = [&](const fs::path& manifest, const fs::path& helper) {
        ASSERT_TRUE(fs::exists(manifest)) << manifest;
        const auto json = nlohmann::json::parse(readFile(manifest));
        EXPECT_EQ(json.at("name"), name);
        EXPECT_TRUE(json.at("description").is_string() && !json.at("description").get<std::string>().empty()) << json;
        EXPECT_EQ(json.at("path"), helper.string());
        EXPECT_EQ(json.at("type"), "stdio");
        EXPECT_TRUE(json.at("allowed_origins").is_array()) << json;
        EXPECT_TRUE(json.at("allowed_extensions").is_array()) << json;
    };
    expectTemplate(bindir() / (name + ".json"), bindir() / "brevane");

    // A package staged under DESTDIR names the helper where it will run, not where it was staged.
    const auto staged = scratch("staged");
    const fs::path runsFrom = R"(/opt/ostrane "staged")";
    std::string output;
    ASSERT_EQ(runCommand("DESTDIR=" + shellQuote(staged.string()) + " " + OSTRANE_TEST_CMAKE + " --install " +
                             shellQuote(OSTRANE_BINARY_DIR) + " --prefix " + shellQuote(runsFrom.string()),
                         buildLimit, &output),
              0)
        << output;
    expectTemplate(staged.string() + (runsFrom / OSTRANE_TEST_BINDIR / (name + ".json")).string(),
                   runsFrom / OSTRANE_TEST_BINDIR / "brevane");
}

TEST_F(InstalledPackage, NamesNeitherTheSourceNorTheBuildTree) {
    std::vector<fs::path> files{libdir() / "pkgconfig" / "ostrane.pc"};
    for (const auto& entry : fs::directory_iterator(libdir() / "cmake" / "Ostrane")) files.push_back(entry.path());
    for (const auto& file : files) {
        const std::string text = readFile(file);
        EXPECT_EQ(text.find(OSTRANE_SOURCE_DIR), std::string::npos) << file;
        EXPECT_EQ(text.find(OSTRANE_BINARY_DIR), std::string::npos) << file;
        EXPECT_EQ(text.find("smbclient"), std::string::npos) << file;
    }
    EXPECT_FALSE(fs::exists(includedir() / "ostrane" / "smb" / "worker"))
        << "the worker program's headers are installed";
}

TEST_F(InstalledPackage, EveryHeaderCompilesWithThePackageIncludePathAlone) {
    const fs::path include = includedir();
    std::string all;
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(include)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".hpp" && extension != ".h")) continue;
        all += "#include \"" + fs::relative(entry.path(), include).string() + "\"\n";
        ++count;
    }
    ASSERT_GT(count, 50) << "headers not installed";
    const auto source = scratch("all_headers.cpp");
    std::ofstream(source) << all;

    // -H lists every file the compiler opens, one per line after the dots of its depth.
    std::string output;
    const int status = runCommand(std::string(OSTRANE_TEST_CXX_COMPILER) + " -std=c++20 -fsyntax-only -H -I " +
                                      shellQuote(include.string()) + " " + shellQuote(source.string()),
                                  buildLimit, &output);
    ASSERT_EQ(status, 0) << output;
    std::set<std::string> privateHeaders;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto path = line.find(". ");
        if (line.empty() || line.front() != '.' || path == std::string::npos) continue;
        const std::string opened = line.substr(path + 2);
        if (startsWith(opened, include.string())) continue;
        for (const auto& mark : privateHeaderMarks) {
            if (opened.find(mark) != std::string::npos) privateHeaders.insert(opened);
        }
    }
    EXPECT_TRUE(privateHeaders.empty()) << "installed headers include " << *privateHeaders.begin();
}

TEST_F(InstalledPackage, ProgramBuiltWithFindPackage) {
    const auto build = scratch("consumer-cmake");
    std::string output;
    const std::string flags = sanitizerFlags();
    int status = runCommand(
        std::string(OSTRANE_TEST_CMAKE) + " -S " + shellQuote(consumerSource) + " -B " + shellQuote(build.string()) +
            " -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=" + shellQuote(prefix().string()) +
            " -DCMAKE_CXX_COMPILER=" + shellQuote(OSTRANE_TEST_CXX_COMPILER) +
            " -DCMAKE_CXX_FLAGS=" + shellQuote(flags) + " -DCMAKE_EXE_LINKER_FLAGS=" + shellQuote(flags),
        buildLimit, &output);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Ostrane package: " + (libdir() / "cmake" / "Ostrane").string()), std::string::npos)
        << "the package was not found in the prefix\n"
        << output;
    status =
        runCommand(std::string(OSTRANE_TEST_CMAKE) + " --build " + shellQuote(build.string()), buildLimit, &output);
    ASSERT_EQ(status, 0) << output;

    // The compile lines name the package's include folder, and nothing of the source tree.
    const std::string commands = readFile(build / "build.ninja");
    EXPECT_EQ(commands.find(std::string(OSTRANE_SOURCE_DIR) + "/src"), std::string::npos);
    EXPECT_NE(commands.find((includedir()).string()), std::string::npos);

    expectWorkingConsumer(runConsumer(build / "consumer"));
}

// Words of the package's flags that point into a library it links privately.
std::vector<std::string> privateFlags(const std::string& flags) {
    std::vector<std::string> found;
    for (const auto& word : words(flags)) {
        for (const auto& mark : privateHeaderMarks) {
            if (word.find(mark) != std::string::npos) found.push_back(word);
        }
    }
    return found;
}

TEST_F(InstalledPackage, ProgramBuiltWithPkgConfig) {
    // The search path holds the package and nlohmann-json alone: nothing the library links
    // privately has to be there (or installed at all) to build against it.
    const auto searched = scratch("pkgconfig-only");
    fs::create_directories(searched);
    std::string nlohmann;
    ASSERT_EQ(runCommand(std::string(OSTRANE_TEST_PKG_CONFIG) + " --variable=pcfiledir nlohmann_json",
                         ostrane_test::commandLimit(), &nlohmann),
              0)
        << nlohmann;
    fs::copy_file(fs::path(nlohmann.substr(0, nlohmann.find('\n'))) / "nlohmann_json.pc", searched / "nlohmann_json.pc",
                  fs::copy_options::overwrite_existing);
    const std::string environment = "env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=" +
                                    shellQuote((libdir() / "pkgconfig").string() + ":" + searched.string()) + " ";
    std::string cflags;
    std::string libs;
    ASSERT_EQ(runCommand(environment + std::string(OSTRANE_TEST_PKG_CONFIG) + " --cflags ostrane",
                         ostrane_test::commandLimit(), &cflags),
              0)
        << cflags;
    ASSERT_EQ(runCommand(environment + std::string(OSTRANE_TEST_PKG_CONFIG) + " --libs ostrane",
                         ostrane_test::commandLimit(), &libs),
              0)
        << libs;

    // The package's own folders come from where ostrane.pc lies, not from the configured prefix.
    const auto canonicalPrefix = fs::canonical(prefix()).string();
    bool ownInclude = false;
    for (const auto& word : words(cflags)) {
        if (startsWith(word, "-I") &&
            fs::weakly_canonical(word.substr(2)) == fs::path(canonicalPrefix) / OSTRANE_TEST_INCLUDEDIR / "ostrane")
            ownInclude = true;
    }
    EXPECT_TRUE(ownInclude) << cflags;
    bool ownLibrary = false;
    for (const auto& word : words(libs)) {
        if (startsWith(word, "-L") &&
            fs::weakly_canonical(word.substr(2)) == fs::path(canonicalPrefix) / OSTRANE_TEST_LIBDIR)
            ownLibrary = true;
    }
    EXPECT_TRUE(ownLibrary) << libs;
    // Where the private libraries are installed too, the flags still name none of their folders.
    std::string everything;
    ASSERT_EQ(runCommand("PKG_CONFIG_PATH=" + shellQuote((libdir() / "pkgconfig").string()) + " " +
                             OSTRANE_TEST_PKG_CONFIG + " --cflags --libs ostrane",
                         ostrane_test::commandLimit(), &everything),
              0)
        << everything;
    EXPECT_EQ(privateFlags(everything), std::vector<std::string>{}) << everything;

    const auto program = scratch("consumer-pkg-config");
    std::string output;
    const int status =
        runCommand(std::string(OSTRANE_TEST_CXX_COMPILER) + " " + sanitizerFlags() + " " +
                       shellQuote(consumerSource + "/main.cpp") + " -o " + shellQuote(program.string()) + " " +
                       cflags.substr(0, cflags.find('\n')) + " " + libs.substr(0, libs.find('\n')) + " -Wl,-rpath," +
                       shellQuote((libdir()).string()),
                   buildLimit, &output);
    ASSERT_EQ(status, 0) << output;
    expectWorkingConsumer(runConsumer(program));

    // Without the worker beside it the library says where it looked: in its own prefix.
    const auto worker = prefix() / OSTRANE_TEST_LIBEXECDIR / "ostrane" / "ostrane-smb-worker";
    const auto away = scratch("ostrane-smb-worker");
    fs::rename(worker, away);
    const std::string missing = runConsumer(program);
    fs::rename(away, worker);
    const auto expected = fs::path(canonicalPrefix) / OSTRANE_TEST_LIBEXECDIR / "ostrane" / "ostrane-smb-worker";
    EXPECT_NE(missing.find("worker program is missing: " + expected.string()), std::string::npos) << missing;

    // The PDF worker is found beside the library wherever the prefix is, and only there.
    const auto moved = scratch("moved prefix");
    fs::rename(prefix(), moved);
    const auto movedLibrary = "LD_LIBRARY_PATH=" + shellQuote((moved / OSTRANE_TEST_LIBDIR).string()) + " ";
    const std::string fromMoved = runConsumer(program, movedLibrary);
    const auto pdfWorker = moved / OSTRANE_TEST_LIBEXECDIR / "ostrane" / "ostrane-pdf-worker";
    const auto pdfAway = scratch("ostrane-pdf-worker");
    fs::rename(pdfWorker, pdfAway);
    const std::string withoutWorker = runConsumer(program, movedLibrary);
    fs::rename(pdfAway, pdfWorker);
    fs::rename(moved, prefix());
    EXPECT_NE(fromMoved.find("pdf: 1 page\n"), std::string::npos) << fromMoved;
    EXPECT_NE(withoutWorker.find("pdf: not read\n"), std::string::npos) << withoutWorker;
}

}  // namespace
