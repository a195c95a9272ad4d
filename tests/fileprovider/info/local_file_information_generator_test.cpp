// test-labels: unit media
#include "MediaFixtures.hpp"

#include "fileprovider/info/LocalFileInformationGenerator.hpp"
#include "fileprovider/local/LocalFileProvider.hpp"
#include "platform/media/Image.hpp"
#include "platform/media/ImageSource.hpp"
#include "platform/media/PDFDocument.hpp"
#include "platform/text/CharacterSet.hpp"
#include "support/Wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// x265, which only the HEIF fixture's encoder uses, keeps one allocation past its end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

namespace fs = std::filesystem;
using RiridOzizevud::LocalFileInformationGenerator;
using Generator = LocalFileInformationGenerator;
using platform::Size;
using platform::URL;

// Root of the fixture directory. SetUpTestSuite fills it once, every test reads from it, and
// TearDownTestSuite removes it unless KEEP_FIXTURES is set in the environment.
fs::path dir;
// Stays false when the fixture helper could not encode a HEIF file, so the HEIF cases skip
// themselves instead of failing.
bool haveHeic = false;

// Builds a file URL for a fixture name, so tests call the generator as a provider would and not
// with a bare path.
URL fileURL(const std::string& name) { return URL::fileURLWithPath((dir / name).string()); }

// Reads a property for comparison: a string value as it is, any other value through its
// description, and a missing label as the marker "<absent>", which no real property equals.
std::string text(const Generator::Properties& p, const std::string& label) {
    auto it = p.prop.find(label);
    if (it == p.prop.end()) return "<absent>";
    if (auto s = it->second.asString()) return *s;
    return it->second.description();
}

// Checks the ordered key list, not the dictionary, because the key list is what decides whether
// and where a property is shown.
bool listed(const Generator::Properties& p, const std::string& label) {
    return std::find(p.keys.begin(), p.keys.end(), label) != p.keys.end();
}

// Index of a label in the display order, or -1 when absent, so tests can compare relative
// positions such as Title before Duration.
int position(const Generator::Properties& p, const std::string& label) {
    auto it = std::find(p.keys.begin(), p.keys.end(), label);
    return it == p.keys.end() ? -1 : static_cast<int>(it - p.keys.begin());
}

// Suite fixture: every fixture file is made once here and shared by all TEST_F cases; the
// InformationGeneratorRules tests below use no files.
class InformationGenerator : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X's in place, so the buffer must be writable and must keep
        // exactly that ending.
        char tmpl[] = "/tmp/ostrane-info-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        using namespace fixtures;
        // 100 × 200: white above, red below.
        const Colour halves = [](int, int y) { return std::array<uint8_t, 4>{255, y < 100 ? uint8_t(255) : uint8_t(0), y < 100 ? uint8_t(255) : uint8_t(0), 255}; };
        // Fixture sizes chosen so each fitted thumbnail size is an exact number, for example 100 ×
        // 200 fitted to 40 gives 20 × 40.
        writeFile(dir / "tall.png", image(AV_CODEC_ID_PNG, 100, 200, halves));
        writeFile(dir / "wide.png", image(AV_CODEC_ID_PNG, 256, 128, solid(0, 0, 255)));
        // The trailing 150 gives this PNG a resolution that the DPI test reads back as 150.
        writeFile(dir / "print.png", image(AV_CODEC_ID_PNG, 16, 16, solid(0, 0, 0), 150));
        writeFile(dir / "photo.JPG", image(AV_CODEC_ID_MJPEG, 320, 240, solid(0, 200, 0)));
        // Artist is stored empty so the properties test can check that empty tags are left out of
        // the result.
        addExif(dir / "photo.JPG", {{{"Exif.Image.Make", "Maker Co"},
                                     {"Exif.Image.Model", "Model 7"},
                                     {"Exif.Image.Artist", ""},
                                     {"Exif.Image.Copyright", "Someone"},
                                     {"Exif.Image.DateTime", "2020:01:02 03:04:05"},
                                     {"Exif.Image.XResolution", "300/1"},
                                     {"Exif.Image.ResolutionUnit", "2"},
                                     {"Exif.Photo.LensModel", "Lens 50"},
                                     {"Exif.Photo.FNumber", "28/10"},
                                     {"Exif.Photo.ExposureTime", "1/250"},
                                     {"Exif.Photo.FocalLength", "50/1"},
                                     {"Exif.Photo.WhiteBalance", "0"},
                                     {"Exif.Photo.ExposureProgram", "2"},
                                     {"Exif.Photo.ISOSpeedRatings", "200"},
                                     {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                                     {"Exif.GPSInfo.GPSLongitudeRef", "W"},
                                     {"Exif.GPSInfo.GPSAltitude", "1234/1"}}});
        setIccProfile(dir / "photo.JPG", iccProfile("Test Profile"));
        // Degrees, minutes and seconds as rationals: 2952/100 is 29.52 seconds, so the latitude is
        // 48°51'29.52", about 48.86.
        setExifRational(dir / "photo.JPG", "Exif.GPSInfo.GPSLatitude", {{48, 1}, {51, 1}, {2952, 100}});
        setExifRational(dir / "photo.JPG", "Exif.GPSInfo.GPSLongitude", {{2, 1}, {17, 1}, {4020, 100}});
        // Returns whether the encoder was available; when it is not, shot.heic may be missing and
        // haveHeic stays false.
        haveHeic = heic(dir / "shot.heic", 128, 64, solid(200, 40, 40));
        writeFile(dir / "plain.bmp", image(AV_CODEC_ID_BMP, 40, 30, solid(10, 20, 30)));
        writeFile(dir / "scan.tiff", image(AV_CODEC_ID_TIFF, 60, 90, solid(255, 255, 0)));
        writeFile(dir / "anim.gif", image(AV_CODEC_ID_GIF, 50, 20, solid(255, 0, 0)));
        ico(dir / "icon.ico", 32, 32, solid(255, 0, 0));
        const Bytes cover = image(AV_CODEC_ID_PNG, 300, 150, solid(0, 0, 255));
        flac(dir / "song.flac",
             {{"title", "A Song"}, {"artist", "The Band"}, {"album", "First"}, {"location", "+48.8577+002.2950/"}},
             &cover, 300, 150);
        // A FLAC file with no cover picture, for the case where an audio file gives no thumbnail
        // at all.
        flac(dir / "bare.flac", {{"title", "Bare"}}, nullptr);
        movie(dir / "clip.mov", 30, true);
        movie(dir / "silent.mp4", 30, false);
        movie(dir / "turned.mov", 3, false, -90); // shown turned a quarter clockwise
        // Same position as song.flac plus a third altitude field, so the formatted location gains
        // its metres part.
        flac(dir / "high.flac", {{"location", "+48.8577+002.2950+1035.4/"}}, nullptr);
        writeFile(dir / "doc.pdf", pdf({{"Title", "A Title"},
                                        {"Author", "An Author"},
                                        {"Subject", ""},
                                        {"Keywords", "one, two"},
                                        {"Creator", "Writer"},
                                        {"CreationDate", "D:20200102030405+01'00'"}}));
        // The trailing true makes the fixture encrypted; the tests expect no thumbnail, no Title,
        // 0 pages and "Password Protected" for it.
        writeFile(dir / "locked.pdf", pdf({{"Title", "Hidden"}}, 612, 792, true));
        // A page of zero height, which must give no thumbnail instead of a divide by zero or an
        // empty image.
        writeFile(dir / "sliver.pdf", pdf({{"Title", "Thin"}}, 612, 0));
        // Damaged and mislabelled files.
        const std::string jpeg = [] { std::ifstream in(dir / "photo.JPG", std::ios::binary); return std::string(std::istreambuf_iterator<char>(in), {}); }();
        // Keeps only the first 600 bytes of the real JPEG, so the header is valid and the picture
        // data stops early.
        writeFile(dir / "truncated.jpg", jpeg.substr(0, 600));
        writeFile(dir / "noise.png", std::string(4096, '\x5a'));
        writeFile(dir / "noise.mp3", std::string(4096, '\x11'));
        // Only the first 12 bytes look like a movie's header; the rest is filler, so parsing has
        // to fail after detection.
        writeFile(dir / "noise.mov", std::string("\0\0\0\x18" "ftypqt  ", 12) + std::string(2000, '\x7f'));
        writeFile(dir / "noise.pdf", std::string("%PDF-1.4\n") + std::string(500, 'x'));
        // A zero-length file with a supported extension.
        writeFile(dir / "empty.heic", std::string());
        writeFile(dir / "notes.txt", std::string("hello"));
        // Named pipes nobody writes to.
        for (const char* name : {"pipe.png", "pipe.flac", "pipe.mov", "pipe.pdf", "pipe.heic"})
            ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
        // A PNG whose header claims 60000 × 60000 pixels.
        Bytes huge = image(AV_CODEC_ID_PNG, 8, 8, solid(1, 2, 3));
        // The PNG signature is 8 bytes and the IHDR length and type another 8, so width and height
        // are the 8 big-endian bytes from offset 16.
        const uint8_t dims[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60};
        std::copy(dims, dims + 8, huge.begin() + 16);
        // PNG's CRC-32 covers the chunk type and data, 4 + 13 = 17 bytes from offset 12. Without
        // this update the header would be rejected as damaged before its size is read.
        const uint32_t crc = ~av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), 0xFFFFFFFFu, huge.data() + 12, 17);
        // The CRC follows the 13 data bytes at offset 16 + 13 = 29 and is stored big-endian, as
        // PNG requires.
        for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        writeFile(dir / "huge.png", huge);
        // A picture's first chunks, then 4 GiB of nothing.
        writeFile(dir / "sparse.png", Bytes(huge.begin(), huge.begin() + 33));
        // off_t{4} << 30 is 4 GiB. truncate makes the file sparse, so the disk holds almost
        // nothing while a reader that reads it whole would read 4 GiB of zeros.
        ASSERT_EQ(::truncate((dir / "sparse.png").c_str(), off_t{4} << 30), 0);
    }
    // Set KEEP_FIXTURES to look at the generated files after a run.
    static void TearDownTestSuite() { if (!getenv("KEEP_FIXTURES")) fs::remove_all(dir); }
};

// ---- Tables and the choice of generator ----

TEST_F(InformationGenerator, SupportFollowsTheTablesWhateverTheCase) {
    // Each row names a path and whether it should be supported for thumbnails and for properties.
    struct Case { const char* path; bool thumbnail; bool properties; };
    // Support depends on the extension of the last path part, matched without regard to case:
    // "dir.jpg/file" has none, "trailing." has an empty one, and "a/.x.png" counts as png.
    const Case cases[] = {
        {"a/photo.JPG", true, true},  {"x.jpeg", true, true},     {"icon.ico", true, false},
        {"song.MP3", true, true},     {"clip.mov", true, true},   {"doc.pdf", true, true},
        {"archive.zip", false, false}, {"notes.txt", false, false}, {"noext", false, false},
        {"dir.jpg/file", false, false}, {"trailing.", false, false},
        // A hidden name has no extension, for the support test as for the request.
        {".jpg", false, false},          {"a/.MP3", false, false}, {"a/.x.png", true, true},
    };
    // The same table is checked against both support tests, since icon.ico is supported for
    // thumbnails only.
    for (const auto& c : cases) {
        EXPECT_EQ(Generator::thumbnailOfFileSupported(c.path), c.thumbnail) << c.path;
        EXPECT_EQ(Generator::propertiesOfFileSupported(c.path), c.properties) << c.path;
    }
}

TEST_F(InformationGenerator, TablesHoldTheirEntriesInOrder) {
    // Order matters here, not just membership, because the comparison is of whole vectors.
    EXPECT_EQ(Generator::imagePropertiesExtensions(),
              (Generator::Extensions{"heic", "jpg", "jpeg", "bmp", "gif", "png", "tif", "tiff"}));
    EXPECT_EQ(Generator::audioThumbnailExtensions().size(), 30u);
    EXPECT_EQ(Generator::videoThumbnailExtensions().size(), 14u);
    // Audio properties use the same extension list as audio thumbnails, entry for entry.
    EXPECT_EQ(Generator::audioPropertiesExtensions(), Generator::audioThumbnailExtensions());
    EXPECT_TRUE(Generator::archivePropertiesExtensions().empty());
    // No archive handler is installed by default, so archives are unsupported until a host
    // supplies both a table and a closure.
    EXPECT_FALSE(Generator::archiveProperties());
}

// The custom tables and closures are process-wide, so this test saves them first and restores them
// at the end; otherwise later tests would see "thing" and "zip" as supported.
TEST_F(InformationGenerator, HostReplacementsAreUsedByLaterRequests) {
    const auto savedTable = Generator::customThumbnailExtensions();
    const auto savedGenerator = Generator::customThumbnail();
    Generator::setCustomThumbnailExtensions({"thing"});
    // The closure dereferences size. The 64 × 64 result for a nullopt request shows the generator
    // passes its 64 × 64 default in that case, never nullopt.
    Generator::setCustomThumbnail([](const URL&, const std::optional<Size>& size) {
        // RGBA, so 4 bytes per pixel, every byte set to 9.
        return platform::Image::make(static_cast<int>(size->width), static_cast<int>(size->height),
                                     std::vector<uint8_t>(static_cast<std::size_t>(size->width * size->height * 4), 9));
    });
    EXPECT_TRUE(Generator::thumbnailOfFileSupported("x.THING"));
    // The file need not exist, because the custom closure never reads it.
    auto image = Generator::thumbnail(fileURL("x.thing"), std::nullopt);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (Size{64, 64}));
    // An empty closure does not leave the generator unusable.
    Generator::setCustomThumbnail(nullptr);
    // Once the closure is cleared, a request for a still-supported extension returns null instead
    // of calling an empty function.
    EXPECT_EQ(Generator::thumbnail(fileURL("x.thing"), std::nullopt), nullptr);

    // A table without a closure is not enough: support requires both.
    Generator::setArchivePropertiesExtensions({"zip"});
    EXPECT_FALSE(Generator::propertiesOfFileSupported("a.zip"));
    // Properties are the value dictionary followed by the display order of its keys.
    Generator::setArchiveProperties([](const URL&) { return Generator::Properties{{{"Files", 3}}, {"Files"}}; });
    EXPECT_TRUE(Generator::propertiesOfFileSupported("a.zip"));
    EXPECT_EQ(Generator::properties(fileURL("a.zip")).keys, std::vector<std::string>{"Files"});
    // Cleared in the reverse order of setting, so no state is left where only one of the two hooks
    // is set.
    Generator::setArchiveProperties(nullptr);
    Generator::setArchivePropertiesExtensions({});
    Generator::setCustomThumbnailExtensions(savedTable);
    Generator::setCustomThumbnail(savedGenerator);
}

// ---- Provider entry points ----

TEST_F(InformationGenerator, ProviderRequestsCompleteOnceOnTheProviderQueue) {
    // Through the local provider's own entry points, which hand over to the generator.
    auto provider = RiridOzizevud::LocalFileProvider::make(URL::fileURLWithPath(dir.string(), true));
    // A name that is not UTF-8 names its file by its bytes.
    const std::string latin1 = "\xE9t\xE9 \xFF.png";
    // Latin-1 bytes are not valid UTF-8, so this name can be reached only by passing its raw bytes
    // through to the file system.
    std::filesystem::copy_file(dir / "wide.png", dir / latin1);
    std::filesystem::copy_file(dir / "doc.pdf", dir / "\xE9t\xE9.pdf");
    // dimension is what the provider is asked for, and expected is the thumbnail size, or nullopt
    // when no image should come back.
    struct Case { const char* path; std::optional<Size> dimension; std::optional<Size> expected; };
    const Case cases[] = {
        {"wide.png", std::nullopt, Size{64, 32}},   // no dimension: 64 × 64
        {latin1.c_str(), std::nullopt, Size{64, 32}},
        {"tall.png", Size{20, 10}, Size{10, 20}},   // relatively taller: the requested width decides
        {"notes.txt", Size{20, 10}, std::nullopt},  // unknown extension
        {"missing.png", Size{20, 10}, std::nullopt},
        {"../etc/passwd.png", Size{20, 10}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The promise is set only on the first call. A second completion would otherwise throw
        // future_error, and the count below catches it instead.
        std::promise<std::pair<std::shared_ptr<platform::Image>, platform::ErrorRef>> done;
        std::atomic<int> calls{0};
        // Completion arrives through the callback; the call's own return is expected to be null in
        // every case.
        EXPECT_EQ(provider->thumbnailOfFile(c.path, c.dimension,
                                             [&](std::shared_ptr<platform::Image> image, platform::ErrorRef error) {
                                                 if (calls++ == 0) done.set_value({image, error});
                                             }),
                  nullptr);
        auto f = done.get_future();
        ASSERT_TRUE(ostrane_test::becomesReady(f)) << c.path;
        // Error is null even when no image is made: "no thumbnail" is not an error.
        const auto [image, error] = f.get();
        EXPECT_EQ(error, nullptr);
        if (c.expected) {
            ASSERT_TRUE(image) << c.path;
            EXPECT_EQ(image->size(), *c.expected) << c.path;
        } else {
            EXPECT_EQ(image, nullptr) << c.path;
        }
        // Exactly one completion per request, whether or not an image was made.
        EXPECT_EQ(calls.load(), 1);
    }

    std::promise<Generator::Properties> props;
    // An unsupported file still completes, with no error and no keys.
    provider->propertiesOfFile("notes.txt", [&](platform::ValueDictionary d, std::vector<std::string> k, platform::ErrorRef e) {
        EXPECT_EQ(e, nullptr);
        props.set_value({std::move(d), std::move(k)});
    });
    auto f = props.get_future();
    ASSERT_TRUE(ostrane_test::becomesReady(f));
    EXPECT_TRUE(f.get().keys.empty());

    std::promise<Generator::Properties> named;
    // Paths given to the provider start at its root, so the leading slash does not mean the
    // file-system root.
    provider->propertiesOfFile("/\xE9t\xE9.pdf", [&](platform::ValueDictionary d, std::vector<std::string> k, platform::ErrorRef e) {
        EXPECT_EQ(e, nullptr);
        named.set_value({std::move(d), std::move(k)});
    });
    auto g = named.get_future();
    ASSERT_TRUE(ostrane_test::becomesReady(g));
    const auto document = g.get();
    EXPECT_EQ(text(document, "Title"), "A Title");
}

// ---- Thumbnails ----

TEST(InformationGeneratorRules, MaximumPixelSizeFollowsTheShapeOfImageAndRequest) {
    // 1000 × 2000 is relatively taller than 200 × 100 (aspect 0.5 against 2), and the expected
    // bound is the requested width, 200. With equal aspects, as in 2000 × 1000 against 200 × 100,
    // it is the requested height, 100.
    EXPECT_EQ(Generator::maximumPixelSize(1000, 2000, {200, 100}), 200);
    EXPECT_EQ(Generator::maximumPixelSize(1000, 2000, {100, 100}), 100);
    EXPECT_EQ(Generator::maximumPixelSize(2000, 1000, {200, 100}), 100);
    // Without known image dimensions the expected bound is the request's height, 80.
    EXPECT_EQ(Generator::maximumPixelSize(std::nullopt, std::nullopt, {30, 80}), 80);
}

TEST_F(InformationGenerator, ImageThumbnailsKeepTheirPicture) {
    // 100 × 200 fitted to 40 × 40 keeps the aspect ratio: the height becomes 40 and the width 20.
    auto tall = Generator::thumbnail(fileURL("tall.png"), Size{40, 40});
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->size(), (Size{20, 40}));
    // Row 2 of 40 is in the white upper half, and row 37 in the red lower half, so the picture was
    // scaled and not cropped or flipped.
    EXPECT_EQ(tall->pixel(10, 2), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(tall->pixel(10, 37), (std::array<uint8_t, 4>{255, 0, 0, 255}));

    // Each row gives the fixture, the requested box and the size expected after fitting without
    // enlarging.
    struct Case { const char* name; Size size; Size expected; };
    const Case cases[] = {
        {"photo.JPG", {64, 64}, {64, 48}},   // decoded at reduced size, then fitted
        {"photo.JPG", {1000, 1000}, {320, 240}}, // never enlarged
        {"plain.bmp", {20, 20}, {20, 15}},
        {"icon.ico", {16, 16}, {16, 16}},
        {"scan.tiff", {30, 30}, {20, 30}},
        {"anim.gif", {25, 25}, {25, 10}},
    };
    for (const auto& c : cases) {
        // For example scan.tiff, 60 × 90 in a 30 × 30 box, scales by 30/90 to 20 × 30.
        auto image = Generator::thumbnail(fileURL(c.name), c.size);
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->size(), c.expected) << c.name;
    }
    auto green = Generator::thumbnail(fileURL("photo.JPG"), Size{64, 64});
    const auto p = green->pixel(32, 24);
    // JPEG is lossy, so the green level is allowed to drift by 6 from the 200 it was encoded with.
    EXPECT_NEAR(p[1], 200, 6);
    EXPECT_LT(p[0], 10);
}

TEST_F(InformationGenerator, DamagedOrMislabelledFilesGiveNoThumbnail) {
    // Each of these must give null, whether it is damaged, mislabelled, missing, too large, sparse
    // or a pipe with no writer.
    for (const char* name : {"truncated.jpg", "noise.png", "noise.mp3", "noise.mov", "noise.pdf", "empty.heic",
                             "huge.png", "sparse.png", "missing.jpg", "sliver.pdf", "pipe.png", "pipe.flac", "pipe.mov", "pipe.pdf",
                             "pipe.heic"}) {
        // Time is bounded as well as the result: a pipe nobody writes to would block a reader
        // forever, and a sparse file would take long to read.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Generator::thumbnail(fileURL(name), Size{64, 64}), nullptr) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, ostrane_test::hangLimit / 2) << name;
    }
    // A zero or non-finite request draws nothing instead of the whole image.
    EXPECT_EQ(Generator::thumbnail(fileURL("wide.png"), Size{0, 0}), nullptr);
    // NaN in either dimension.
    EXPECT_EQ(Generator::thumbnail(fileURL("doc.pdf"), Size{NAN, 64}), nullptr);
    // A request so large that drawing it would need an enormous buffer.
    EXPECT_EQ(Generator::thumbnail(fileURL("doc.pdf"), Size{1e12, 1e12}), nullptr);
}

// Puts a named pipe in a file's place the moment a reader first opens the file, as when a file is
// replaced while its information is made. A reader that opens the name again meets the pipe.
class SwapForPipeOnFirstOpen {
public:
    // nullptr when this process may not have the file-access notices this needs.
    static std::unique_ptr<SwapForPipeOnFirstOpen> make(const fs::path& file) {
        // FAN_CLASS_CONTENT is needed for permission events, and it fails without CAP_SYS_ADMIN,
        // which is when make returns nullptr.
        const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        // The mark is placed on the file the path names at this moment. Once the pipe is renamed
        // over that path, opening the name reaches the pipe, which is not marked, so only the
        // first open is stopped here.
        if (fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<SwapForPipeOnFirstOpen>(new SwapForPipeOnFirstOpen(fd, file));
    }
    ~SwapForPipeOnFirstOpen() {
        // serve checks this flag at least every 20 ms, the poll timeout, so join returns soon.
        stopping_ = true;
        thread_.join();
        ::close(fd_);  // lets any open still waiting through
    }
    // Whether some open of the file happened and the swap was made.
    bool swapped() const { return swapped_; }
    // Whether a reader holds the pipe open; it is let go (it reads an end of file).
    bool readerMetThePipe() const {
        if (!swapped_) return false;
        // Opening a FIFO write-only and non-blocking fails with ENXIO unless a reader has it open
        // or is waiting in open. Success therefore means a reader met the pipe, and closing again
        // releases it with end of file.
        const int w = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w < 0) return false;
        struct stat st {};
        // The fstat check tells the pipe apart from the original file in case no swap has replaced
        // it.
        const bool pipe = ::fstat(w, &st) == 0 && S_ISFIFO(st.st_mode);
        ::close(w);
        return pipe;
    }

private:
    // The pipe is made next to the file, in the same directory and file system, so the rename in
    // serve replaces the file in one step.
    SwapForPipeOnFirstOpen(int fd, fs::path file) : fd_(fd), file_(std::move(file)), pipe_(file_.string() + ".pipe") {
        EXPECT_EQ(mkfifo(pipe_.c_str(), 0600), 0);
        // Started last, after every member it uses has been set.
        thread_ = std::thread([this] { serve(); });
    }
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // A short timeout instead of blocking, so a stop request is seen even when no event
            // comes.
            if (::poll(&p, 1, 20) <= 0) continue;
            // Aligned so the buffer can be read through fanotify_event_metadata pointers.
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            // One read may return several events, and FAN_EVENT_OK and FAN_EVENT_NEXT walk them
            // within the byte count.
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                // exchange makes the rename happen only once, on the first event. The opener that
                // caused it is still held, and it goes on to open the file it already named.
                if (!swapped_.exchange(true)) std::filesystem::rename(pipe_, file_);
                // Every permission event must be answered, or the opener waits forever; all of
                // them are allowed.
                const fanotify_response allow{event->fd, FAN_ALLOW};
                EXPECT_EQ(::write(fd_, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
                // Each event carries its own open descriptor to the file, which must be closed or
                // it leaks.
                if (event->fd >= 0) ::close(event->fd);
            }
        }
    }
    // The fanotify descriptor; it is closed only after the thread has stopped.
    int fd_;
    fs::path file_, pipe_;
    std::atomic<bool> stopping_{false}, swapped_{false};
    std::thread thread_;
};

TEST_F(InformationGenerator, AFileReplacedByAPipeAfterItsFirstOpenIsStillReadWhole) {
    struct Case { const char* fixture; bool thumbnail; };
    std::vector<Case> cases = {{"wide.png", true},  {"wide.png", false}, {"photo.JPG", true},
                               {"photo.JPG", false}, {"doc.pdf", true},   {"doc.pdf", false}};
    if (haveHeic) cases.insert(cases.end(), {{"shot.heic", true}, {"shot.heic", false}});
    int n = 0;
    for (const auto& c : cases) {
        // A fresh copy with a new name for each case, so every case has its own file and mark and
        // no earlier swap affects it.
        const fs::path file = dir / ("swapped-" + std::to_string(n++) + fs::path(c.fixture).extension().string());
        fs::copy_file(dir / c.fixture, file);
        auto swap = SwapForPipeOnFirstOpen::make(file);
        // The whole test is skipped, not failed, where this process may not use fanotify.
        if (!swap) GTEST_SKIP() << "file-access notices (fanotify) need CAP_SYS_ADMIN";
        std::promise<bool> made;
        // The request runs on its own thread because its first open waits for serve's answer,
        // while this thread keeps checking the pipe.
        std::thread request([&] {
            const URL url = URL::fileURLWithPath(file.string());
            made.set_value(c.thumbnail ? Generator::thumbnail(url, Size{64, 64}) != nullptr
                                       : !Generator::properties(url).keys.empty());
        });
        auto result = made.get_future();
        bool metThePipe = false;
        // The check runs repeatedly while the request is pending: a reader that opened the pipe
        // would otherwise block forever, and each check both notices it and lets it go.
        ASSERT_TRUE(ostrane_test::waitUntil([&] {
            if (swap->readerMetThePipe()) metThePipe = true;
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        })) << c.fixture;
        request.join();
        EXPECT_TRUE(swap->swapped()) << c.fixture;
        // The generator must read everything through its first open and never open the name again.
        EXPECT_FALSE(metThePipe) << c.fixture << (c.thumbnail ? " thumbnail" : " properties");
        // The swapped file must still give a result, which shows the content came from the first
        // open.
        EXPECT_TRUE(result.get()) << c.fixture << (c.thumbnail ? " thumbnail" : " properties");
    }
}

TEST_F(InformationGenerator, AudioThumbnailIsTheCoverOrNothing) {
    auto cover = Generator::thumbnail(fileURL("song.flac"), Size{64, 64});
    ASSERT_TRUE(cover);
    // The 300 × 150 cover fitted to 64 × 64 is 64 × 32.
    EXPECT_EQ(cover->size(), (Size{64, 32}));
    EXPECT_EQ(cover->pixel(30, 15), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    // With no cover there is no thumbnail, not a placeholder.
    EXPECT_EQ(Generator::thumbnail(fileURL("bare.flac"), Size{64, 64}), nullptr);
}

TEST_F(InformationGenerator, VideoThumbnailIsTheFrameAtOneThird) {
    // 3 s at 10 frames per second: the frame at 1 s is frame 10, grey level 80.
    auto frame = Generator::thumbnail(fileURL("clip.mov"), Size{32, 32});
    ASSERT_TRUE(frame);
    // The clip is 64 × 48 and fits 32 × 32 as 32 × 24.
    EXPECT_EQ(frame->size(), (Size{32, 24}));
    EXPECT_NEAR(frame->pixel(16, 12)[0], 80, 4);
    auto turned = Generator::thumbnail(fileURL("turned.mov"), Size{32, 32});
    ASSERT_TRUE(turned);
    // The rotation is applied, so the 64 × 48 frame is shown as 48 × 64 and fits as 24 × 32.
    EXPECT_EQ(turned->size(), (Size{24, 32}));
    auto silent = Generator::thumbnail(fileURL("silent.mp4"), std::nullopt);
    ASSERT_TRUE(silent);
    // With no requested size the default 64 × 64 box applies, and 64 × 48 already fits it.
    EXPECT_EQ(silent->size(), (Size{64, 48}));
}

TEST_F(InformationGenerator, PdfThumbnailScalesThePageToTheRequest) {
    auto page = Generator::thumbnail(fileURL("doc.pdf"), Size{64, 64});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), (Size{49, 64})); // 612 × 792 scaled by 64/792
    EXPECT_EQ(page->pixel(5, 5), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(page->pixel(45, 60), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    // An encrypted PDF gives no thumbnail.
    EXPECT_EQ(Generator::thumbnail(fileURL("locked.pdf"), Size{64, 64}), nullptr);
}

// Bytes this process has read from files so far.
uint64_t bytesRead() {
    // Linux per-process I/O counters; rchar counts bytes returned by read calls, whether they came
    // from disk or from the cache.
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    // 0 when the file or the field cannot be read.
    return 0;
}

// Runs `request` on a thread of its own and waits for it, or for `gaveUp` to hold; a request that
// never ends is left behind (only a faulty build has one).
template <class Result>
std::optional<Result> unlessItGoesOn(std::function<Result()> request, std::function<bool()> gaveUp) {
    // The promise is shared with the thread, so a request still running after this function
    // returns has somewhere to put its result.
    auto result = std::make_shared<std::promise<Result>>();
    auto future = result->get_future();
    // Detached: a request that never ends cannot hold up the test.
    std::thread([request, result] { result->set_value(request()); }).detach();
    ostrane_test::waitUntil([&] { return gaveUp() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // Not ready means the wait ended because gaveUp held or waitUntil stopped waiting, and the
    // result is reported as nullopt.
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST_F(InformationGenerator, PdfWorkAndReadingAreBounded) {
    using fixtures::writeFile;
    // The PDF work limit is process-wide, so it is saved and restored below.
    const auto saved = platform::PDFDocument::workLimit();
    platform::PDFDocument::setWorkLimit(std::chrono::seconds(1));
    // Forms 30 deep, each drawing the next four times: opening is quick, drawing would never end.
    writeFile(dir / "nested.pdf", fixtures::nestedFormsPdf(30));
    // 64 GiB of nothing after a PDF header.
    {
        writeFile(dir / "sparse.pdf", std::string("%PDF-1.4\n"));
        ASSERT_EQ(::truncate((dir / "sparse.pdf").c_str(), off_t{64} << 30), 0);
    }
    const uint64_t before = bytesRead();
    // 256 MiB is far more than either fixture needs when handled correctly, and far less than the
    // 64 GiB of the sparse file.
    const auto readTooMuch = [&] { return bytesRead() - before > (uint64_t{256} << 20); };
    struct Case { const char* name; bool pages; };
    // The nested file opens, so its page count is listed; the sparse one has nothing after its
    // header, so it must not be.
    for (const Case c : {Case{"nested.pdf", true}, Case{"sparse.pdf", false}}) {
        const URL url = fileURL(c.name);
        const auto image = unlessItGoesOn<std::shared_ptr<platform::Image>>(
            [url] { return Generator::thumbnail(url, Size{64, 64}); }, readTooMuch);
        ASSERT_TRUE(image) << c.name << ": the thumbnail went on";
        // Within the limits neither file gives a thumbnail: the nested file's drawing is cut off
        // and the sparse one has no page.
        EXPECT_EQ(*image, nullptr) << c.name;
        const auto properties = unlessItGoesOn<Generator::Properties>([url] { return Generator::properties(url); },
                                                                      readTooMuch);
        ASSERT_TRUE(properties) << c.name << ": the properties went on";
        EXPECT_EQ(listed(*properties, "Pages"), c.pages) << c.name;
        // Nothing that gave up goes on working.
        errno = 0;
        // -1 with ECHILD means this process has no children at all, running or waiting to be
        // reaped.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
        EXPECT_EQ(errno, ECHILD) << c.name;
    }
    // The read total covers both requests on both files together.
    EXPECT_LT(bytesRead() - before, uint64_t{256} << 20);
    platform::PDFDocument::setWorkLimit(saved);
    // Removed at once because it is large in apparent size, even though it takes little disk
    // space.
    fs::remove(dir / "sparse.pdf");
}

TEST_F(InformationGenerator, HeicStillImage) {
    // Skipped, not failed, where the fixture could not be encoded.
    if (!haveHeic) GTEST_SKIP() << "libheif has no HEVC encoder here";
    auto image = Generator::thumbnail(fileURL("shot.heic"), Size{32, 32});
    ASSERT_TRUE(image);
    // 128 × 64 fitted to 32 × 32 is 32 × 16.
    EXPECT_EQ(image->size(), (Size{32, 16}));
    const auto p = image->pixel(16, 8);
    // HEVC is lossy, so the colour is checked within 12 of what was encoded.
    EXPECT_NEAR(p[0], 200, 12);
    EXPECT_NEAR(p[1], 40, 12);
    const auto props = Generator::properties(fileURL("shot.heic"));
    EXPECT_EQ(text(props, "Dimensions"), "128x64");
    EXPECT_EQ(text(props, "Color space"), "RGB");
    EXPECT_EQ(text(props, "Color depth"), "8 bits");
}

// ---- Properties ----

TEST_F(InformationGenerator, ImagePropertiesInDisplayOrder) {
    const auto p = Generator::properties(fileURL("photo.JPG"));
    // The exact display order, and only properties whose tags were present and not empty; the
    // label "White banance" is matched as spelled.
    const std::vector<std::string> expected{"Dimensions", "DPI", "Device maker", "Device model", "Lens model",
                                            "Copyright", "Date taken", "Location", "Color space", "Color depth",
                                            "Color profile", "Focal length", "White banance", "F number", "Exposure program",
                                            "Exposure time", "ISO speed"};
    EXPECT_EQ(p.keys, expected);
    EXPECT_EQ(text(p, "Dimensions"), "320x240");
    // DPI is a number, not text, which is why it is compared as a Value.
    EXPECT_EQ(p.prop.at("DPI"), platform::Value(300));
    EXPECT_EQ(text(p, "Device maker"), "Maker Co");
    EXPECT_FALSE(listed(p, "Artist")); // stored empty
    EXPECT_EQ(text(p, "Date taken"), "2020:01:02 03:04:05");
    // 48°51'29.52" and 2°17'40.2", hemisphere references not applied; altitude grouped.
    EXPECT_EQ(text(p, "Location"), "48.86, 2.29 at 1,234m");
    EXPECT_EQ(text(p, "Color space"), "RGB");
    EXPECT_EQ(text(p, "Color depth"), "8 bits");
    EXPECT_EQ(text(p, "Color profile"), "Test Profile");
    // The rational 28/10 is kept as the number 2.8.
    EXPECT_EQ(p.prop.at("F number"), platform::Value(2.8));
    // Exposure time is shown as a fraction, as exposureTimeText makes it.
    EXPECT_EQ(text(p, "Exposure time"), "1/250");
    EXPECT_EQ(p.prop.at("ISO speed"), platform::Value(200));

    for (const auto& [name, dimensions] : {std::pair{"scan.tiff", "60x90"}, {"anim.gif", "50x20"}, {"plain.bmp", "40x30"}}) {
        const auto still = Generator::properties(fileURL(name));
        EXPECT_EQ(text(still, "Dimensions"), dimensions) << name;
        EXPECT_EQ(text(still, "Color space"), "RGB") << name;
    }
    // Resolution comes from the PNG's own metadata, set to 150 when the fixture was written.
    EXPECT_EQ(Generator::properties(fileURL("print.png")).prop.at("DPI"), platform::Value(150));
    const auto png = Generator::properties(fileURL("wide.png"));
    // A PNG with no EXIF, resolution or profile gives only these three keys, in this order.
    EXPECT_EQ(png.keys, (std::vector<std::string>{"Dimensions", "Color space", "Color depth"}));
    EXPECT_EQ(text(png, "Dimensions"), "256x128");
    // Unreadable files and formats without image properties, icon.ico among them, give no keys at
    // all, not an error entry.
    for (const char* name : {"noise.png", "missing.png", "empty.heic", "icon.ico", "pipe.png"})
        EXPECT_TRUE(Generator::properties(fileURL(name)).keys.empty()) << name;
}

TEST_F(InformationGenerator, TextPropertiesAreUTF8WhateverTheTagsHeld) {
    using namespace fixtures;
    // Cameras write Latin-1 ("©" as the byte 0xA9); UTF-8 tags stay as they are.
    writeFile(dir / "latin1.jpg", image(AV_CODEC_ID_MJPEG, 32, 24, solid(0, 0, 0)));
    // Make is all Latin-1, Model all UTF-8, and Artist mixes both within one tag.
    addExif(dir / "latin1.jpg", {{{"Exif.Image.Make", "Gr\xFCn & S\xF6hne"},
                                  {"Exif.Image.Model", "Mod\xC3\xA8le 7"},
                                  {"Exif.Image.Artist", "Jos\xE9 & Bj\xC3\xB6rk"},
                                  {"Exif.Image.Copyright", "\xA9 2024 Jos\xE9"}}});
    flac(dir / "latin1.flac", {{"title", "\xE9t\xE9"}, {"artist", "Bj\xC3\xB6rk"}}, nullptr);
    // Document info in PDFDocEncoding, in UTF-16 with half a surrogate pair, and with a terminator.
    writeFile(dir / "odd.pdf", pdf({{"Title", std::string("\xFE\xFF\xD8\x00\x00" "A", 6)},
                                    {"Author", std::string("\xFE\xFF\x00O\x00k\x00\x00", 8)},
                                    {"Keywords", "\xE9t\xE9"}}));

    // The expected values show every tag read back as UTF-8, however it was stored.
    const auto photo = Generator::properties(fileURL("latin1.jpg"));
    EXPECT_EQ(text(photo, "Device maker"), "Gr\u00FCn & S\u00F6hne");
    EXPECT_EQ(text(photo, "Device model"), "Mod\u00E8le 7");
    EXPECT_EQ(text(photo, "Artist"), "Jos\u00E9 & Bj\u00F6rk") << "the UTF-8 part of a mixed tag is kept";
    EXPECT_EQ(text(photo, "Copyright"), "\u00A9 2024 Jos\u00E9");
    const auto song = Generator::properties(fileURL("latin1.flac"));
    EXPECT_EQ(text(song, "Title"), "\u00E9t\u00E9");
    EXPECT_EQ(text(song, "Artist"), "Bj\u00F6rk");
    const auto document = Generator::properties(fileURL("odd.pdf"));
    // The expected value shows the lone surrogate half replaced by U+FFFD and the character after
    // it kept.
    EXPECT_EQ(text(document, "Title"), "\uFFFDA");
    // The trailing zero code unit is dropped and not kept as a NUL character.
    EXPECT_EQ(text(document, "Author"), "Ok");
    EXPECT_EQ(text(document, "Keywords"), "\u00E9t\u00E9");
    // Beyond the chosen labels, every string property of all three files must be valid UTF-8.
    for (const auto* p : {&photo, &song, &document}) {
        for (const auto& [label, value] : p->prop) {
            if (const auto s = value.asString()) {
                EXPECT_TRUE(platform::isValidUTF8(*s)) << label;
            }
        }
    }
}

TEST(InformationGeneratorRules, ExposureTimeIsAReducedFraction) {
    struct Case { double seconds; std::optional<std::string> expected; };
    // 2.5 becomes 5/2 in lowest terms, 0 becomes 0/1, and 1/3 is found exactly and not as a
    // decimal approximation; negative, NaN and huge values give no text.
    const Case cases[] = {{1.0 / 250, "1/250"}, {2.5, "5/2"}, {0, "0/1"}, {1.0 / 3, "1/3"},
                          {-1, std::nullopt}, {NAN, std::nullopt}, {1e300, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(Generator::exposureTimeText(c.seconds), c.expected) << c.seconds;
}

TEST(InformationGeneratorRules, PdfDatesInTheirFourForms) {
    struct Case { std::optional<std::string> text; std::optional<double> seconds; };
    // Every expected value below is this instant shifted by the text's zone offset.
    const double base = 1577934245; // 2020-01-02 03:04:05 UTC
    const Case cases[] = {
        {"D:20200102030405+01'00'", base - 3600},
        {"D:20200102030405-05'30'", base + 5 * 3600 + 1800},
        {"20200102030405Z", base},
        {"D:20200102030405+0100", base - 3600},
        {"D:20200102030405T+0200", base - 7200},
        {"D:2020", std::nullopt},
        {"D:20201302030405Z", std::nullopt},
        {"D:20200230030405Z", std::nullopt},
        {"D:20200102030405+25'00'", std::nullopt},
        {"garbage", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto date = Generator::pdfDate(c.text);
        ASSERT_EQ(date.has_value(), c.seconds.has_value()) << c.text.value_or("<none>");
        if (date) {
            EXPECT_EQ(date->timeIntervalSince1970(), *c.seconds) << *c.text;
        }
    }
    // Without a zone the text is local time.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(Generator::pdfDate("D:20200102030405"));
    EXPECT_EQ(Generator::pdfDate("D:20200102030405")->timeIntervalSince1970(), base);
}

// The most memory the process has held so far, in bytes.
int64_t peakMemory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in kilobytes.
    return int64_t{usage.ru_maxrss} * 1024;
}

TEST_F(InformationGenerator, PngMetadataChunksAreBoundedBeforeTheyAreInflated) {
    using namespace fixtures;
    const Bytes png = image(AV_CODEC_ID_PNG, 8, 8, solid(0, 128, 0));
    // A colour profile named "Big" that inflates to 192 MiB, and texts that do the same.
    constexpr uint64_t inflated = uint64_t{192} << 20;
    std::string profile = iccProfile("Big");
    const uint32_t declared = static_cast<uint32_t>(profile.size() + inflated);
    // An ICC profile starts with its total size as a big-endian 32-bit number, so this claims 192
    // MiB more than the bytes present.
    for (int i = 0; i < 4; ++i) profile[i] = static_cast<char>(declared >> (24 - 8 * i));
    const auto chunk = [](const std::string& head, const Bytes& compressed) {
        Bytes data(head.begin(), head.end());
        data.insert(data.end(), compressed.begin(), compressed.end());
        return data;
    };
    const Bytes zeros = zlibOf("", inflated);
    struct Case { const char* name; const char* type; Bytes data; };
    const Case cases[] = {
        {"profile.png", "iCCP", chunk(std::string("Big\0\0", 5), zlibOf(profile, inflated - profile.size()))},
        {"ztext.png", "zTXt", chunk(std::string("Comment\0\0", 9), zeros)},
        {"itext.png", "iTXt", chunk(std::string("Comment\0\1\0\0\0", 12), zeros)},
        // And one that is kept: a profile of its own size.
        {"small-profile.png", "iCCP", chunk(std::string("Small\0\0", 7), zlibOf(iccProfile("Small"), 0))},
    };
    for (const auto& c : cases) writeFile(dir / c.name, withChunk(png, c.type, c.data));

    // Measured in a child of its own, whose peak starts where this process stands.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    // Only the child runs the requests, so the parent's own peak does not hide their growth.
    if (child == 0) {
        const int64_t before = peakMemory();
        bool drawn = true;
        for (const auto& c : cases) {
            // && stops further requests once one fails, and growth is then reported as -1.
            drawn = drawn && Generator::thumbnail(fileURL(c.name), Size{64, 64}) != nullptr;
            drawn = drawn && listed(Generator::properties(fileURL(c.name)), "Dimensions");
        }
        const int64_t growth = drawn ? peakMemory() - before : -1;
        // _exit ends the child without running the test framework's exit handlers, which belong to
        // the parent.
        _exit(::write(answer[1], &growth, sizeof growth) == sizeof growth ? 0 : 1);
    }
    ::close(answer[1]);
    // -2 stays only if the read fails, and the EXPECT_GE below then reports it.
    int64_t growth = -2;
    EXPECT_EQ(::read(answer[0], &growth, sizeof growth), static_cast<ssize_t>(sizeof growth));
    ::close(answer[0]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_GE(growth, 0) << "a picture gave no thumbnail or no dimensions";
    // An inflated chunk would raise the peak by about 192 MiB, so a bound of 64 MiB shows none was
    // inflated whole.
    EXPECT_LT(growth, int64_t{64} << 20);

    // The profile past the bound is left out; the picture is drawn without it. One within it is read.
    const auto big = Generator::properties(fileURL("profile.png"));
    EXPECT_EQ(text(big, "Dimensions"), "8x8");
    // The oversized profile is left out while the rest of the properties are still given.
    EXPECT_FALSE(listed(big, "Color profile"));
    EXPECT_EQ(text(Generator::properties(fileURL("small-profile.png")), "Color profile"), "Small");
    const auto thumbnail = Generator::thumbnail(fileURL("profile.png"), Size{64, 64});
    ASSERT_TRUE(thumbnail);
    // Drawn without the profile, the pixel keeps its encoded colour exactly.
    EXPECT_EQ(thumbnail->pixel(4, 4), (std::array<uint8_t, 4>{0, 128, 0, 255}));
}

// An icon's pictures may be PNGs, drawn by the same decoder: an icon holding one whose chunk would
// inflate past the bounds is not read at all, in bounded memory; an icon of a plain PNG is drawn.
TEST_F(InformationGenerator, IconsOfPngPicturesAreBoundedAlike) {
    using namespace fixtures;
    const auto icon = [](const std::vector<Bytes>& pictures) {
        // The 6-byte icon header: reserved 0, type 1, then the picture count as 16 bits
        // little-endian, so fewer than 256 pictures fit.
        Bytes out = {0, 0, 1, 0, static_cast<uint8_t>(pictures.size()), 0};
        const auto put32 = [&](std::size_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i))); };
        // Picture data starts after the header and one 16-byte entry per picture: 6 + 16 × 2 = 38
        // for two pictures.
        std::size_t offset = 6 + 16 * pictures.size();
        for (const auto& p : pictures) {
            // Each entry gives width 8, height 8, no palette, a reserved 0, 1 plane and 32 bits
            // per pixel, then size and offset.
            out.insert(out.end(), {8, 8, 0, 0, 1, 0, 32, 0});
            put32(p.size());
            put32(offset);
            offset += p.size();
        }
        for (const auto& p : pictures) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes png = image(AV_CODEC_ID_PNG, 8, 8, solid(0, 128, 0));
    const Bytes bomb = withChunk(png, "zTXt", [] {
        const std::string head("Comment\0\0", 9);
        Bytes data(head.begin(), head.end());
        const Bytes zeros = zlibOf("", uint64_t{192} << 20);
        data.insert(data.end(), zeros.begin(), zeros.end());
        return data;
    }());
    writeFile(dir / "plain.ico", icon({png}));
    // The oversized picture comes first and a good one after it, and the whole icon is still
    // expected to give nothing.
    writeFile(dir / "bomb.ico", icon({bomb, png}));

    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int64_t before = peakMemory();
        int64_t result[2] = {};
        // Stored as 1 when no thumbnail was made, so the parent can read it as an integer.
        result[0] = Generator::thumbnail(fileURL("bomb.ico"), Size{64, 64}) == nullptr;
        result[1] = peakMemory() - before;
        _exit(::write(answer[1], result, sizeof result) == sizeof result ? 0 : 1);
    }
    ::close(answer[1]);
    // Defaults that fail both checks if the child writes nothing.
    int64_t result[2] = {0, -1};
    EXPECT_EQ(::read(answer[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    ::close(answer[0]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(result[0]) << "the icon holding an oversized chunk was drawn";
    EXPECT_GE(result[1], 0);
    // The growth bound is the same as for plain PNGs: the icon's chunk was not inflated either.
    EXPECT_LT(result[1], int64_t{64} << 20);

    const auto thumbnail = Generator::thumbnail(fileURL("plain.ico"), Size{64, 64});
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->pixel(4, 4), (std::array<uint8_t, 4>{0, 128, 0, 255}));
}

TEST_F(InformationGenerator, AudioPropertiesFromTagsAndPlayer) {
    const auto p = Generator::properties(fileURL("song.flac"));
    EXPECT_EQ(text(p, "Title"), "A Song");
    EXPECT_EQ(text(p, "Artist"), "The Band");
    EXPECT_EQ(text(p, "Album Name"), "First");
    // Coordinates are rounded to two decimals and a trailing zero is not shown, so 2.2950 becomes
    // 2.3.
    EXPECT_EQ(text(p, "Location"), "48.86°, 2.3°"); // no altitude part
    EXPECT_EQ(text(p, "Duration"), "0:01");
    EXPECT_EQ(p.prop.at("Bitrate"), platform::Value(8000));
    // The cover gives a thumbnail but no Artwork property.
    EXPECT_FALSE(listed(p, "Artwork"));
    EXPECT_LT(position(p, "Title"), position(p, "Duration"));
    // The altitude of 1035.4 is shown in whole metres with a thousands separator.
    EXPECT_EQ(text(Generator::properties(fileURL("high.flac")), "Location"), "48.86°, 2.3°, 1,035m");
    EXPECT_TRUE(Generator::properties(fileURL("noise.mp3")).keys.empty());
    EXPECT_TRUE(Generator::properties(fileURL("pipe.flac")).keys.empty());
    EXPECT_TRUE(Generator::properties(fileURL("missing.flac")).keys.empty());
}

TEST_F(InformationGenerator, VideoPropertiesReplaceTheAudioDuration) {
    const auto p = Generator::properties(fileURL("clip.mov"));
    // The video's duration takes the place of the audio one, so the label appears once, right
    // after Dimensions.
    EXPECT_EQ(std::count(p.keys.begin(), p.keys.end(), "Duration"), 1);
    EXPECT_EQ(position(p, "Duration"), position(p, "Dimensions") + 1);
    EXPECT_EQ(text(p, "Dimensions"), "64x48");
    EXPECT_EQ(text(p, "Duration"), "0:03");
    EXPECT_EQ(text(p, "Audio Bitrate"), "128 kbps");
    EXPECT_EQ(p.prop.at("Bitrate"), platform::Value(8000));
    EXPECT_NE(text(p, "Video Bitrate"), "<absent>");
    // Audio Bitrate is always placed last.
    EXPECT_EQ(p.keys.back(), "Audio Bitrate");

    const auto silent = Generator::properties(fileURL("silent.mp4"));
    // A movie without sound still lists Audio Bitrate, as 0 kbps, but no overall Bitrate.
    EXPECT_EQ(text(silent, "Audio Bitrate"), "0 kbps");
    EXPECT_FALSE(listed(silent, "Bitrate"));
    const auto noise = Generator::properties(fileURL("noise.mov"));
    // Even an unreadable movie lists Audio Bitrate and nothing else.
    EXPECT_EQ(noise.keys, std::vector<std::string>{"Audio Bitrate"});
}

TEST_F(InformationGenerator, PdfProperties) {
    const auto p = Generator::properties(fileURL("doc.pdf"));
    // Subject was stored empty and is missing from this list, and Version, Pages and the
    // permission entries come from the document itself.
    const std::vector<std::string> expected{"Title", "Author", "Keywords", "Version", "Pages", "Resolution",
                                            "Content creator", "Creation date", "Security", "Allows printing",
                                            "Allows copying"};
    EXPECT_EQ(p.keys, expected);
    EXPECT_EQ(text(p, "Version"), "1.4");
    EXPECT_EQ(p.prop.at("Pages"), platform::Value(1));
    EXPECT_EQ(text(p, "Resolution"), "612x792");
    // The creation date's +01'00' zone makes it one hour before 2020-01-02 03:04:05 UTC.
    EXPECT_EQ(p.prop.at("Creation date"), platform::Value(platform::Date::since1970(1577934245 - 3600)));
    EXPECT_EQ(text(p, "Security"), "None");
    EXPECT_EQ(p.prop.at("Allows printing"), platform::Value(true));

    const auto locked = Generator::properties(fileURL("locked.pdf"));
    EXPECT_EQ(text(locked, "Security"), "Password Protected");
    // A locked document still lists Pages, as 0, and no document-info entries such as Title.
    EXPECT_EQ(locked.prop.at("Pages"), platform::Value(0));
    EXPECT_FALSE(listed(locked, "Title"));

    EXPECT_TRUE(Generator::properties(fileURL("noise.pdf")).keys.empty());
    EXPECT_TRUE(Generator::properties(fileURL("pipe.pdf")).keys.empty());
}

TEST(InformationGeneratorRules, IccProfileDescription) {
    // Version 2 text description and version 4 multi-language forms; damaged tables give nothing.
    auto profile = [](const std::string& tag) {
        // A 128-byte header of zeros, then a tag table of one entry.
        std::string p(128, '\0');
        auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
        // The tag data is placed at offset 144 = 128 header bytes + 4 for the count + 12 for the
        // one entry.
        p += be32(1) + "desc" + be32(144) + be32(static_cast<uint32_t>(tag.size())) + tag;
        return p;
    };
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // The version 2 form: type "desc", a reserved 0, then the ASCII length 5 including its NUL.
    EXPECT_EQ(platform::iccProfileDescription(profile("desc" + be32(0) + be32(5) + std::string("sRGB\0", 5))), "sRGB");
    // 18 bytes of big-endian UTF-16, nine characters ending in é.
    const std::string utf16("\0D\0i\0s\0p\0l\0a\0y\0 \0\xe9", 18);
    // The record starts 28 bytes into the tag: 4 type + 4 reserved + 4 count + 4 record size + 12
    // for the one record.
    EXPECT_EQ(platform::iccProfileDescription(
                  profile("mluc" + be32(0) + be32(1) + be32(12) + "enUS" + be32(18) + be32(28) + utf16)),
              "Display \xc3\xa9");
    // A length of 500 runs past the data present, so nothing is returned.
    EXPECT_EQ(platform::iccProfileDescription(profile("desc" + be32(0) + be32(500) + "x")), std::nullopt);
    EXPECT_EQ(platform::iccProfileDescription(std::string(200, '\xff')), std::nullopt);
    EXPECT_EQ(platform::iccProfileDescription(""), std::nullopt);
}

} // namespace
