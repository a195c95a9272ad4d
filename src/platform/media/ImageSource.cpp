/*
 * Reads an image from a file or from memory and either reports its properties (pixel size, colour
 * model, depth, EXIF, TIFF and GPS fields, colour profile name, resolution) or draws a thumbnail.
 * Files whose first bytes carry a HEIF or AVIF brand go through libheif; everything else goes
 * through FFmpeg via MediaDecoder, with Exiv2 and a small header parser adding metadata for file
 * sources. Before any reader sees a PNG, or an icon holding PNGs, boundedPng measures its metadata
 * chunks and either hides the oversized ones or refuses the file. libheif and Exiv2 read the
 * shared MediaInput through adapters that each keep their own position, and each properties or
 * createThumbnail call opens a fresh reader.
 */
#include "platform/media/ImageSource.hpp"

#include "platform/media/MediaDecoder.hpp"
#include "platform/media/MetadataText.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}
// Exiv2 0.27 hands images out in std::auto_ptr, which newer compilers mark deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <sys/mman.h>

namespace platform {

namespace {

// Runs once per process, whichever thread calls first; both make overloads call it before any
// library reads. It mutes Exiv2's log, sets up its XMP parser, lets Exiv2 open BMFF-based files
// and initialises libheif.
void setUpLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
        heif_init(nullptr);
    });
}

// Needs at least 12 bytes: "ftyp" at offset 4, then the major brand at offset 8, which must be one
// of the listed brands. Compatible brands further on are not looked at, so a file whose major
// brand is unlisted is not treated as HEIF.
bool isHeif(const uint8_t* p, std::size_t n) {
    if (n < 12 || std::memcmp(p + 4, "ftyp", 4) != 0) return false;
    static const char* brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif"};
    return std::any_of(std::begin(brands), std::end(brands), [&](const char* b) { return std::memcmp(p + 8, b, 4) == 0; });
}

struct HeifContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

// libheif reads through the source's input, at a position of its own.
struct HeifInput {
    // Shared ownership keeps the input alive for as long as libheif holds this object.
    std::shared_ptr<const MediaInput> input;
    // The offset of libheif's next read, separate from any other reader of the same input.
    int64_t position = 0;

    static int64_t position_(void* self) { return static_cast<HeifInput*>(self)->position; }
    // Returns 1 on a short read without moving the position, and 0 once all `size` bytes have been
    // copied and the position advanced.
    static int read(void* data, size_t size, void* self) {
        auto* in = static_cast<HeifInput*>(self);
        if (!in->input->readFully(in->position, data, size)) return 1;
        in->position += static_cast<int64_t>(size);
        return 0;
    }
    // Any position is accepted, even one past the end; a later read there fails through readFully.
    static int seek(int64_t position, void* self) {
        static_cast<HeifInput*>(self)->position = position;
        return 0;
    }
    // The whole input is already present, so growing reduces to comparing the requested size with
    // the input's size.
    static heif_reader_grow_status grow(int64_t size, void* self) {
        return size <= static_cast<HeifInput*>(self)->input->size() ? heif_reader_grow_status_size_reached
                                                                     : heif_reader_grow_status_size_beyond_eof;
    }
    // Reader API version 1 with the four callbacks. It is a static constant so that openHeif can
    // hand libheif its address.
    static constexpr heif_reader reader{1, &position_, &read, &seek, &grow};
};

struct Heif {
    std::unique_ptr<HeifInput> input;  // outlives the context that reads it (members go in reverse)
    std::unique_ptr<heif_context, HeifContextFree> context;
    std::unique_ptr<heif_image_handle, HeifHandleFree> handle;
};

// Returns nullopt when the context cannot be allocated, the file does not parse, or there is no
// primary image. The HeifInput sits on the heap so that the self pointer given to libheif stays
// valid when the Heif is moved into the returned optional.
std::optional<Heif> openHeif(const std::shared_ptr<const MediaInput>& input) {
    Heif h;
    h.input = std::make_unique<HeifInput>(HeifInput{input, 0});
    h.context.reset(heif_context_alloc());
    if (!h.context) return std::nullopt;
    if (heif_context_read_from_reader(h.context.get(), &HeifInput::reader, h.input.get(), nullptr).code != heif_error_Ok)
        return std::nullopt;
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(h.context.get(), &handle).code != heif_error_Ok || !handle)
        return std::nullopt;
    h.handle.reset(handle);
    return h;
}

// Exiv2 reads through the source's input too: read-only, at a position of its own.
class InputIo : public Exiv2::BasicIo {
public:
    // An Exiv2 I/O object that only reads. Writes report 0 bytes or EOF, while transfer and
    // writable mapping throw. It always reports itself open and error-free.
    explicit InputIo(std::shared_ptr<const MediaInput> input) : input_(std::move(input)) {}
    // Removes any mapping that mmap made and that Exiv2 did not release.
    ~InputIo() override { InputIo::munmap(); }

    // The input is already open, so opening only rewinds and clears the end flag.
    int open() override {
        position_ = 0;
        eof_ = false;
        return 0;
    }
    int close() override { return munmap(); }
    long write(const Exiv2::byte*, long) override { return 0; }
    long write(Exiv2::BasicIo&) override { return 0; }
    int putb(Exiv2::byte) override { return EOF; }
    void transfer(Exiv2::BasicIo&) override { throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "transfer"); }

    // A length read from a damaged file never asks for more memory than the file has bytes left.
    Exiv2::DataBuf read(long count) override {
        // Clamped at 0 so that a position at or past the end gives an empty buffer. For example,
        // count 1,000,000 with 100 bytes left allocates 100 bytes; the end flag is then set
        // because fewer bytes came back than were asked for.
        const int64_t left = std::max<int64_t>(0, input_->size() - position_);
        Exiv2::DataBuf buf(static_cast<long>(std::clamp<int64_t>(count, 0, left)));
        buf.size_ = std::max(0L, read(buf.pData_, buf.size_));
        if (buf.size_ < count) eof_ = true;
        return buf;
    }
    // Loops because a single input read may return fewer bytes than asked. It stops at the end or
    // on an error and returns how many bytes were copied, advancing the position by exactly that
    // many.
    long read(Exiv2::byte* into, long count) override {
        if (count <= 0) return 0;
        long done = 0;
        while (done < count) {
            const int64_t n = input_->read(position_, into + done, static_cast<std::size_t>(count - done));
            if (n <= 0) break;
            done += static_cast<long>(n);
            position_ += n;
        }
        if (done < count) eof_ = true;
        return done;
    }
    // Returns EOF when no byte is left.
    int getb() override {
        Exiv2::byte b = 0;
        return read(&b, 1) == 1 ? b : EOF;
    }
    // `from` is beg, cur or end. For example, on a 100-byte input seek(-10, end) moves to 90. A
    // target below 0 or past the size fails with the position unchanged; past the size it also
    // sets the end flag.
    int seek(long offset, Position from) override {
        int64_t to = offset;
        if (from == cur) to += position_;
        else if (from == end) to += input_->size();
        if (to < 0) return 1;
        if (to > input_->size()) {
            eof_ = true;
            return 1;
        }
        position_ = to;
        eof_ = false;
        return 0;
    }
    // Memory input is returned directly; the const_cast is acceptable because writable mapping was
    // refused above. A file input is mapped read-only once and the same mapping is returned on
    // later calls; an empty file returns null. Input with neither bytes nor a descriptor throws.
    Exiv2::byte* mmap(bool writeable) override {
        if (writeable) throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "mmap for writing");
        if (!input_->bytes().empty()) return const_cast<Exiv2::byte*>(input_->bytes().data());
        if (input_->descriptor() < 0) throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "mmap");
        if (!mapped_ && input_->size() > 0) {
            void* p = ::mmap(nullptr, static_cast<std::size_t>(input_->size()), PROT_READ, MAP_SHARED,
                             input_->descriptor(), 0);
            if (p == MAP_FAILED) throw Exiv2::Error(Exiv2::kerCallFailed, "mmap", std::strerror(errno));
            mapped_ = p;
            mappedSize_ = static_cast<std::size_t>(input_->size());
        }
        return static_cast<Exiv2::byte*>(mapped_);
    }
    // Does nothing when nothing is mapped, so close, the destructor and Exiv2 may all call it. It
    // always returns 0.
    int munmap() override {
        if (mapped_) ::munmap(mapped_, mappedSize_);
        mapped_ = nullptr;
        return 0;
    }
    long tell() const override { return static_cast<long>(position_); }
    size_t size() const override { return static_cast<size_t>(input_->size()); }
    bool isopen() const override { return true; }
    int error() const override { return 0; }
    bool eof() const override { return eof_; }
    // A fixed label; there is no real path behind this I/O.
    std::string path() const override { return "image"; }

private:
    std::shared_ptr<const MediaInput> input_;
    int64_t position_ = 0;
    bool eof_ = false;
    // Null whenever no mapping is held.
    void* mapped_ = nullptr;
    // The length that was mapped, kept so that munmap releases exactly that length.
    std::size_t mappedSize_ = 0;
};

// EXIF ASCII values end in NUL and may be padded with spaces, so both are dropped from the end.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
}

// Null when the key is absent or its value has no components. The pointer is into `data` and lives
// only as long as `data` does.
const Exiv2::Value* exifValue(const Exiv2::ExifData& data, const char* key) {
    const auto it = data.findKey(Exiv2::ExifKey(key));
    if (it == data.end() || it->count() == 0) return nullptr;
    return &it->value();
}

// Component `n` as a double, e.g. 28/10 gives 2.8. Returns nullopt when there are too few
// components, the denominator is zero, or the result is not finite.
std::optional<double> rational(const Exiv2::Value& v, long n = 0) {
    if (v.count() <= n) return std::nullopt;
    const Exiv2::Rational r = v.toRational(n);
    if (r.second == 0) return std::nullopt;
    const double d = static_cast<double>(r.first) / static_cast<double>(r.second);
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// Whole numbers stay integers, as the platform's number objects print them.
Value number(double d) {
    // The 9e15 bound keeps the cast within int64 and below 2^53, where doubles still hold every
    // integer exactly. For example, 2.0 becomes 2 and 2.8 stays a double.
    if (std::trunc(d) == d && std::fabs(d) < 9.0e15) return Value(static_cast<int64_t>(d));
    return Value(d);
}

// Degrees, minutes and seconds summed, with missing minutes or seconds skipped. For example, 52/1,
// 30/1, 36/1 gives 52 + 0.5 + 0.01 = 52.51.
std::optional<double> degrees(const Exiv2::Value& v) {
    const auto d = rational(v, 0);
    if (!d) return std::nullopt;
    double result = *d;
    if (const auto m = rational(v, 1)) result += *m / 60;
    if (const auto s = rational(v, 2)) result += *s / 3600;
    return result;
}

void putText(ValueDictionary& into, const char* label, const Exiv2::ExifData& data, const char* key) {
    const Exiv2::Value* v = exifValue(data, key);
    // Only values of ASCII type are taken; a value of any other type is silently skipped.
    if (v && v->typeId() == Exiv2::asciiString) into[label] = metadataText(trimmed(v->toString()));
}

// Uses the first component only; values that do not read as a ratio are skipped.
void putNumber(ValueDictionary& into, const char* label, const Exiv2::ExifData& data, const char* key) {
    if (const Exiv2::Value* v = exifValue(data, key))
        if (const auto d = rational(*v)) into[label] = number(*d);
}

// GPSAreaInformation starts with an 8-byte character-code header; only ASCII text is kept.
std::optional<std::string> areaInformation(const Exiv2::Value& v) {
    std::vector<Exiv2::byte> raw(static_cast<std::size_t>(v.size()));
    // An empty value yields nullopt.
    if (raw.empty()) return std::nullopt;
    v.copy(raw.data(), Exiv2::bigEndian);
    std::string text(raw.begin(), raw.end());
    // An ASCII or all-zero character-code header is removed, and UNICODE text is dropped entirely.
    if (text.size() >= 8 && (text.compare(0, 8, std::string("ASCII\0\0\0", 8)) == 0 ||
                             text.compare(0, 8, std::string(8, '\0')) == 0))
        text.erase(0, 8);
    else if (text.size() >= 8 && text.compare(0, 7, "UNICODE") == 0)
        return std::nullopt;
    // Text is cut at the first NUL, since fixed-size fields may be padded with NULs.
    text = text.substr(0, text.find('\0'));
    return metadataText(text);
}

// Each sub-dictionary is added only when it gained an entry, and DPIWidth goes at the top level.
// Empty EXIF data adds nothing.
void addExif(const Exiv2::ExifData& data, ValueDictionary& props) {
    if (data.empty()) return;
    ValueDictionary tiff, exif, gps;
    putText(tiff, "Make", data, "Exif.Image.Make");
    putText(tiff, "Model", data, "Exif.Image.Model");
    putText(tiff, "Artist", data, "Exif.Image.Artist");
    putText(tiff, "Copyright", data, "Exif.Image.Copyright");
    putText(tiff, "DateTime", data, "Exif.Image.DateTime");
    putText(exif, "LensModel", data, "Exif.Photo.LensModel");
    putNumber(exif, "FocalLength", data, "Exif.Photo.FocalLength");
    putNumber(exif, "WhiteBalance", data, "Exif.Photo.WhiteBalance");
    putNumber(exif, "FNumber", data, "Exif.Photo.FNumber");
    putNumber(exif, "ExposureProgram", data, "Exif.Photo.ExposureProgram");
    putNumber(exif, "ExposureTime", data, "Exif.Photo.ExposureTime");
    // Every component that reads as a number is kept, in order, as one array.
    if (const Exiv2::Value* v = exifValue(data, "Exif.Photo.ISOSpeedRatings")) {
        ValueArray ratings;
        for (long i = 0; i < v->count(); ++i)
            if (const auto d = rational(*v, i)) ratings.push_back(number(*d));
        exif["ISOSpeedRatings"] = std::move(ratings);
    }
    // Latitude and longitude are stored as plain doubles, not passed through number.
    if (const Exiv2::Value* v = exifValue(data, "Exif.GPSInfo.GPSLatitude"))
        if (const auto d = degrees(*v)) gps["Latitude"] = *d;
    if (const Exiv2::Value* v = exifValue(data, "Exif.GPSInfo.GPSLongitude"))
        if (const auto d = degrees(*v)) gps["Longitude"] = *d;
    putNumber(gps, "Altitude", data, "Exif.GPSInfo.GPSAltitude");
    if (const Exiv2::Value* v = exifValue(data, "Exif.GPSInfo.GPSAreaInformation"))
        if (auto text = areaInformation(*v)) gps["AreaInformation"] = std::move(*text);
    if (const Exiv2::Value* v = exifValue(data, "Exif.Image.XResolution")) {
        if (auto dpi = rational(*v)) {
            const Exiv2::Value* unit = exifValue(data, "Exif.Image.ResolutionUnit");
            // ResolutionUnit 3 means centimetres, so the per-centimetre density is multiplied by
            // 2.54. For example, 118.11 dots per centimetre gives about 300 DPI.
            if (unit && unit->toLong() == 3) *dpi *= 2.54;
            props["DPIWidth"] = number(*dpi);
        }
    }
    if (!tiff.empty()) props["{TIFF}"] = std::move(tiff);
    if (!exif.empty()) props["{Exif}"] = std::move(exif);
    if (!gps.empty()) props["{GPS}"] = std::move(gps);
}

void addProfile(std::string_view profile, ValueDictionary& props) {
    if (auto name = iccProfileDescription(profile)) props["ProfileName"] = std::move(*name);
}

// Reads `bytes` (at most 4) big-endian bytes as an unsigned value.
uint32_t be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// The resolution a JPEG's JFIF header or a PNG's pHYs chunk stores, in dots per inch. Only the
// file's head is read; units other than inches and centimetres (JPEG) or metres (PNG) say nothing.
std::optional<double> headerResolution(const MediaInput& input) {
    // At most the first 64 KiB is read. `n` is the number of bytes obtained, 0 on a read error.
    std::vector<uint8_t> b(64 * 1024);
    const std::size_t n = static_cast<std::size_t>(std::max<int64_t>(0, input.read(0, b.data(), b.size())));
    if (n >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
        std::size_t i = 2;
        // Walks JPEG segments: FF, the marker, then a big-endian length that counts itself. The
        // walk stops at start-of-scan or end-of-image, at a byte that is not FF, or when the next
        // length runs past the buffer.
        while (i + 4 <= n && b[i] == 0xFF) {
            const uint8_t marker = b[i + 1];
            if (marker == 0xDA || marker == 0xD9) break;
            // Fill bytes advance by one, and markers without a length (TEM, RST0 to RST7) advance
            // by two.
            if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
                i += marker == 0xFF ? 1 : 2;
                continue;
            }
            const std::size_t length = be(&b[i + 2], 2);
            if (length < 2) break;
            // In JFIF APP0, "JFIF\0" is followed by a 2-byte version, a units byte at i+11 and the
            // X density at i+12. The first JFIF segment decides. For example, units 2 with 118
            // gives 299.72, which is not rounded.
            if (marker == 0xE0 && length >= 14 && i + 16 <= n && std::memcmp(&b[i + 4], "JFIF\0", 5) == 0) {
                const uint8_t units = b[i + 11];
                const double x = be(&b[i + 12], 2);
                if (x > 0 && units == 1) return x;
                if (x > 0 && units == 2) return x * 2.54;
                return std::nullopt;
            }
            i += 2 + length;
        }
        return std::nullopt;
    }
    static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 8 && std::memcmp(b.data(), pngSignature, 8) == 0) {
        std::size_t i = 8;
        // Each PNG chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the
        // 12 added to the length below.
        while (i + 8 <= n) {
            const uint64_t length = be(&b[i], 4);
            const uint8_t* type = &b[i + 4];
            // pHYs must come before the image data, so the search ends at the first IDAT.
            if (std::memcmp(type, "IDAT", 4) == 0) break;
            if (std::memcmp(type, "pHYs", 4) == 0 && length == 9 && i + 17 <= n) {
                // pHYs data is the X and Y pixels per unit followed by a unit byte, where 1 means
                // metres. Only the X value is used; 11811 per metre gives 299.9994, rounded to
                // 300.
                const double perMetre = be(&b[i + 8], 4);
                // Dots per metre rarely convert to a whole number of dots per inch exactly.
                if (b[i + 16] == 1 && perMetre > 0) return std::round(perMetre * 0.0254);
                return std::nullopt;
            }
            i += 12 + length;
        }
    }
    return std::nullopt;
}

void addMetadata(const std::shared_ptr<const MediaInput>& input, ValueDictionary& props) {
    try {
        Exiv2::BasicIo::AutoPtr io(new InputIo(input));
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
        if (!image.get()) return;
        image->readMetadata();
        if (image->pixelWidth() > 0 && image->pixelHeight() > 0) {
            props["PixelWidth"] = static_cast<int64_t>(image->pixelWidth());
            props["PixelHeight"] = static_cast<int64_t>(image->pixelHeight());
        }
        addExif(image->exifData(), props);
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf* icc = image->iccProfile();
            addProfile(std::string_view(reinterpret_cast<const char*>(icc->pData_), static_cast<std::size_t>(icc->size_)),
                       props);
        }
    } catch (...) {
        // Unreadable metadata leaves the properties the decoder found.
    }
}

// ---- PNG metadata chunks ----
//
// Both PNG readers (FFmpeg's decoder and Exiv2) inflate a colour profile or a compressed text whole
// before looking at it: a chunk of a megabyte can inflate to hundreds. So before either sees the
// file, every metadata chunk is measured (a compressed one by inflating it into a small buffer
// that is thrown away) and those past a sane size are left out of what the readers read; the
// picture is drawn without them. The measuring itself is bounded per file.

constexpr int64_t maxMetadataChunk = 4 << 20;     // stored or inflated bytes of one chunk kept
// Shared by every PNG inside one file through ChunkBudget, so an icon with many PNGs gets no more
// than a single PNG.
constexpr int64_t metadataBudget = 16 << 20;      // bytes read or inflated measuring one file's chunks
constexpr int maxPngChunks = 1 << 20;             // far more than any real file has

// Compares the 4-byte chunk type with `name`.
bool isChunk(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Where the zlib stream of a compressed metadata chunk starts; nullopt when it holds none.
std::optional<std::size_t> compressedAt(const uint8_t* type, const std::vector<uint8_t>& data) {
    const auto keywordEnd = std::find(data.begin(), data.end(), uint8_t{0});
    if (keywordEnd == data.end()) return std::nullopt;
    const std::size_t afterKeyword = static_cast<std::size_t>(keywordEnd - data.begin()) + 1;
    if (isChunk(type, "iCCP") || isChunk(type, "zTXt")) return afterKeyword + 1;  // the method byte
    // iTXt: compression flag, method, language tag, translated keyword, then the text.
    if (data.size() < afterKeyword + 2 || data[afterKeyword] != 1) return std::nullopt;
    // Starts after the flag and method bytes. The first NUL ends the language tag and the next one
    // ends the translated keyword.
    auto at = std::find(data.begin() + static_cast<std::ptrdiff_t>(afterKeyword + 2), data.end(), uint8_t{0});
    if (at == data.end()) return std::nullopt;
    at = std::find(at + 1, data.end(), uint8_t{0});
    if (at == data.end()) return std::nullopt;
    return static_cast<std::size_t>(at - data.begin()) + 1;
}

// The size `data` inflates to, counted up to `limit` (limit + 1: more than that).
int64_t inflatedSize(const uint8_t* data, std::size_t size, int64_t limit) {
    z_stream z{};
    // A failed init counts as too large, so the chunk is left out.
    if (inflateInit(&z) != Z_OK) return limit + 1;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::vector<uint8_t> scratch(64 * 1024);
    int64_t total = 0;
    int r = Z_OK;
    // Inflating stops once the count passes `limit`, so work is bounded by about `limit` plus one
    // 64 KiB block. Errors and the stream's end also end the loop with what was counted. For
    // example, with a 4 MiB limit, a stream that would inflate to 100 MiB stops just past 4 MiB
    // and reports limit + 1.
    while (r == Z_OK && total <= limit) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        r = inflate(&z, Z_NO_FLUSH);
        total += static_cast<int64_t>(scratch.size() - z.avail_out);
        if (r == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short: what is there was counted
    }
    inflateEnd(&z);
    return std::min(total, limit + 1);
}

// What measuring has cost so far in one file, across the PNGs it holds.
struct ChunkBudget {
    int64_t spent = 0;  // bytes read or inflated
    int chunks = 0;
};

// The metadata chunks past the bounds of the PNG whose signature is at `from` (of `length` bytes,
// up to the input's end for -1), as ranges of the input. nullopt for chunks past counting or that
// are no chunks.
std::optional<std::vector<std::pair<int64_t, int64_t>>> oversizedChunks(const MediaInput& input, int64_t from,
                                                                        int64_t length, ChunkBudget& budget) {
    // The end is clamped to the input, so a directory entry that claims more than the file holds
    // is cut short.
    const int64_t end = length < 0 ? input.size() : std::min(input.size(), from + length);
    std::vector<std::pair<int64_t, int64_t>> leftOut;
    uint8_t head[8];
    // Skips the 8-byte signature. A chunk needs at least 12 bytes: its length, type and CRC.
    int64_t at = from + 8;
    int64_t& spent = budget.spent;
    while (at + 12 <= end) {
        // Every chunk counts, metadata or not, and the count is kept across the file.
        if (budget.chunks++ == maxPngChunks) return std::nullopt;
        // An unreadable chunk head ends the walk and keeps the ranges found so far.
        if (!input.readFully(at, head, 8)) break;
        const int64_t size = be(head, 4);
        const uint8_t* type = head + 4;
        // A length above 2^31 − 1, or IEND, ends the walk without error.
        if (size > 0x7FFFFFFF || isChunk(type, "IEND")) break;
        // Chunk types are letters; anything else is no PNG chunk (a hole of zeros in a sparse file),
        // and a reader that skipped it could still meet an unmeasured chunk after it.
        if (!std::all_of(type, type + 4, [](uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; })) return std::nullopt;
        const bool compressible = isChunk(type, "iCCP") || isChunk(type, "zTXt") || isChunk(type, "iTXt");
        // tEXt and eXIf are measured by their stored size alone, while the three compressible
        // types are also inflated.
        if (compressible || isChunk(type, "tEXt") || isChunk(type, "eXIf")) {
            bool keep = size <= maxMetadataChunk && spent + size <= metadataBudget;
            // The stored size counts against the budget, capped at the per-chunk bound, even when
            // the chunk is left out. For example, a 6 MiB iCCP is not kept, spends 4 MiB, and its
            // 12 + 6 MiB range is left out.
            spent += std::min(size, maxMetadataChunk);
            if (keep && compressible) {
                std::vector<uint8_t> data(static_cast<std::size_t>(size));
                // A chunk whose data cannot be read ends the walk.
                if (!input.readFully(at + 8, data.data(), data.size())) break;
                if (const auto z = compressedAt(type, data); z && *z < data.size()) {
                    // The smaller of the per-chunk bound and what remains of the budget. Once the
                    // budget is used up, `limit` is 0 or less, the size is taken as 1, and the
                    // chunk is left out.
                    const int64_t limit = std::min(maxMetadataChunk, metadataBudget - spent);
                    const int64_t inflated = limit > 0 ? inflatedSize(data.data() + *z, data.size() - *z, limit) : 1;
                    spent += std::min(inflated, std::max<int64_t>(limit, 0));
                    keep = inflated <= limit;
                }
            }
            // The range covers the whole chunk: length, type, data and CRC.
            if (!keep) leftOut.emplace_back(at, 12 + size);
        }
        at += 12 + size;
    }
    return leftOut;
}

// False when fewer than 8 bytes can be read at `at`.
bool isPngAt(const MediaInput& input, int64_t at) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t head[8];
    return input.readFully(at, head, 8) && std::memcmp(head, signature, 8) == 0;
}

// The input as the PNG readers may read it: a PNG without the metadata chunks past the bounds. An
// icon's pictures may be PNGs, which the same readers read; as their places are written in the
// icon's directory no chunk can be left out of them, so an icon holding such a chunk is not read at
// all. nullptr for a file not to be read: chunks past counting, or such an icon.
std::shared_ptr<const MediaInput> boundedPng(std::shared_ptr<const MediaInput> input) {
    ChunkBudget budget;
    // A plain PNG is measured to its end. When nothing is oversized the input is returned
    // unchanged; otherwise MediaInput::without is applied to the ranges.
    if (isPngAt(*input, 0)) {
        const auto leftOut = oversizedChunks(*input, 0, -1, budget);
        if (!leftOut) return nullptr;
        return leftOut->empty() ? input : MediaInput::without(std::move(input), *leftOut);
    }
    // An icon (type 1) or cursor (type 2): a count, then 16 bytes per picture ending with its size
    // and offset.
    uint8_t head[6];
    // The header's reserved bytes must be zero and the type must be 1 or 2 (little-endian).
    // Anything else, or a short file, is passed through unchanged as neither a PNG nor an icon.
    if (!input->readFully(0, head, 6) || head[0] || head[1] || (head[2] != 1 && head[2] != 2) || head[3]) return input;
    // A little-endian count of up to 65535 directory entries, each 16 bytes long, starting at
    // offset 6.
    const int count = head[4] | head[5] << 8;
    for (int i = 0; i < count; ++i) {
        uint8_t entry[16];
        // An unreadable entry ends the scan and the input is accepted as it is.
        if (!input->readFully(6 + 16 * i, entry, 16)) break;
        const auto le32 = [&](int at) { return int64_t{entry[at]} | int64_t{entry[at + 1]} << 8 | int64_t{entry[at + 2]} << 16 | int64_t{entry[at + 3]} << 24; };
        // Each entry's picture size is at byte 8 and its offset at byte 12, both little-endian.
        const int64_t length = le32(8), offset = le32(12);
        // Pictures that are not PNG are not measured.
        if (!isPngAt(*input, offset)) continue;
        const auto leftOut = oversizedChunks(*input, offset, length, budget);
        if (!leftOut || !leftOut->empty()) return nullptr;
    }
    return input;
}

// Index of the first video stream, or −1 when there is none.
int firstVideoStream(const MediaDecoder& decoder) {
    for (unsigned i = 0; i < decoder.context()->nb_streams; ++i)
        if (decoder.context()->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
    return -1;
}

void addPixelFormat(int format, ValueDictionary& props) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!d || d->nb_components == 0) return;
    // Counts as gray when it is neither RGB nor palette and has at most two components (gray, or
    // gray plus alpha); three-component YUV counts as RGB. Depth is the bit count of the first
    // component, and an unknown format adds nothing.
    const bool gray = !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && d->nb_components <= 2;
    props["ColorModel"] = gray ? "Gray" : "RGB";
    props["Depth"] = static_cast<int64_t>(d->comp[0].depth);
}

} // namespace

// Only file URLs are accepted. Returns null when the file cannot be opened or boundedPng refuses
// it. No decoder is opened here, so a file nothing can read still yields a source.
std::shared_ptr<ImageSource> ImageSource::make(const URL& url) {
    if (!url.isFileURL()) return nullptr;
    setUpLibraries();
    std::shared_ptr<ImageSource> source(new ImageSource());
    source->input_ = MediaInput::open(url.pathBytes());
    if (!source->input_) return nullptr;
    source->input_ = boundedPng(std::move(source->input_));
    if (!source->input_) return nullptr;
    // Zeroed so that a short read leaves no garbage; isHeif still needs 12 read bytes to answer
    // yes.
    uint8_t head[12] = {};
    const int64_t n = source->input_->read(0, head, sizeof head);
    source->heif_ = n > 0 && isHeif(head, static_cast<std::size_t>(n));
    return source;
}

// Empty data is rejected. The data is kept in the source next to the input made from it. A source
// is returned only if FFmpeg can open the bounded input as an image; isHeif is not consulted on
// this path.
std::shared_ptr<ImageSource> ImageSource::make(Data data) {
    if (data.empty()) return nullptr;
    setUpLibraries();
    std::shared_ptr<ImageSource> source(new ImageSource());
    source->data_ = std::move(data);
    source->input_ = boundedPng(MediaInput::of(source->data_));
    if (!source->input_ || !MediaDecoder::open(source->input_, MediaDecoder::Kind::image)) return nullptr;
    return source;
}

// Returns nullopt when no pixel size is found by any reader. Exiv2 metadata and header resolution
// are read only for file sources, where data_ is empty.
std::optional<ValueDictionary> ImageSource::properties() const {
    ValueDictionary props;
    if (heif_) {
        auto heif = openHeif(input_);
        if (!heif) return std::nullopt;
        heif_image_handle* h = heif->handle.get();
        props["PixelWidth"] = static_cast<int64_t>(heif_image_handle_get_width(h));
        props["PixelHeight"] = static_cast<int64_t>(heif_image_handle_get_height(h));
        props["ColorModel"] = "RGB";
        const int depth = heif_image_handle_get_luma_bits_per_pixel(h);
        if (depth > 0) props["Depth"] = static_cast<int64_t>(depth);
        std::size_t iccSize = heif_image_handle_get_raw_color_profile_size(h);
        // Profiles of 16 MiB or more are skipped rather than copied.
        if (iccSize > 0 && iccSize < (16u << 20)) {
            std::string icc(iccSize, '\0');
            if (heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok) addProfile(icc, props);
        }
        heif_item_id id = 0;
        // Only the first Exif block is read.
        if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &id, 1) == 1) {
            const std::size_t size = heif_image_handle_get_metadata_size(h, id);
            if (size > 4 && size < (64u << 20)) {
                std::vector<uint8_t> block(size);
                if (heif_image_handle_get_metadata(h, id, block.data()).code == heif_error_Ok) {
                    // The block starts with the offset of the TIFF header after its first four bytes.
                    const uint32_t skip = (uint32_t{block[0]} << 24) | (uint32_t{block[1]} << 16) | (uint32_t{block[2]} << 8) | block[3];
                    // Keeps the TIFF start inside the block. For example, a 100-byte block with
                    // skip 6 decodes 90 bytes starting at offset 10.
                    if (skip < size - 4) {
                        try {
                            Exiv2::ExifData exif;
                            Exiv2::ExifParser::decode(exif, block.data() + 4 + skip, static_cast<uint32_t>(size - 4 - skip));
                            addExif(exif, props);
                        } catch (...) {
                        }
                    }
                }
            }
        }
        return props;
    }
    if (data_.empty()) {
        addMetadata(input_, props);
        // Set after the EXIF value, so a JFIF or pHYs resolution overrides XResolution.
        if (const auto dpi = headerResolution(*input_)) props["DPIWidth"] = number(*dpi);
    }
    auto decoder = MediaDecoder::open(input_, MediaDecoder::Kind::image);
    // The decoder is told whether the pixel size is already known, and its size is used only when
    // metadata gave none.
    if (decoder && decoder->findStreamInfo(props.count("PixelWidth") > 0)) {
        const int index = firstVideoStream(*decoder);
        if (index >= 0) {
            const AVCodecParameters* par = decoder->context()->streams[index]->codecpar;
            if (!props.count("PixelWidth") && par->width > 0 && par->height > 0) {
                props["PixelWidth"] = static_cast<int64_t>(par->width);
                props["PixelHeight"] = static_cast<int64_t>(par->height);
            }
            addPixelFormat(par->format, props);
        }
    }
    if (!props.count("PixelWidth")) return std::nullopt;
    return props;
}

// A non-positive maxPixelSize returns null. Without one, the limit passed to both the width and
// the height is 0.
std::shared_ptr<Image> ImageSource::createThumbnail(std::optional<int64_t> maxPixelSize) const {
    if (maxPixelSize && *maxPixelSize <= 0) return nullptr;
    const double limit = maxPixelSize ? static_cast<double>(*maxPixelSize) : 0;
    if (heif_) {
        auto heif = openHeif(input_);
        if (!heif) return nullptr;
        const int64_t w = heif_image_handle_get_width(heif->handle.get());
        const int64_t h = heif_image_handle_get_height(heif->handle.get());
        // Images over MediaDecoder::maxPixels are refused before any decoding; the product of two
        // int dimensions cannot overflow int64.
        if (w <= 0 || h <= 0 || w * h > MediaDecoder::maxPixels) return nullptr;
        heif_image* decoded = nullptr;
        if (heif_decode_image(heif->handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
                .code != heif_error_Ok || !decoded)
            return nullptr;
        std::unique_ptr<heif_image, HeifImageFree> image(decoded);
        int stride = 0;
        // The interleaved RGBA plane belongs to `image` and is read before `image` is released at
        // return.
        const uint8_t* rgba = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
        return scaledImage(rgba, heif_image_get_width(image.get(), heif_channel_interleaved),
                           heif_image_get_height(image.get(), heif_channel_interleaved), stride, limit, limit);
    }
    auto decoder = MediaDecoder::open(input_, MediaDecoder::Kind::image);
    if (!decoder) return nullptr;
    const int index = firstVideoStream(*decoder);
    if (index < 0) return nullptr;
    // A JPEG decodes straight at 1/2, 1/4 or 1/8 of its size when that still covers the request.
    int lowres = 0;
    // The JPEG's size comes from Exiv2, so only file sources get reduced decoding; data sources
    // decode at full size.
    if (maxPixelSize && decoder->context()->streams[index]->codecpar->codec_id == AV_CODEC_ID_MJPEG) {
        ValueDictionary props;
        if (data_.empty()) addMetadata(input_, props);
        const Value* w = find(props, "PixelWidth");
        const Value* h = find(props, "PixelHeight");
        if (w && h && w->asInt64() && h->asInt64()) {
            const int64_t longer = std::max(*w->asInt64(), *h->asInt64());
            while (lowres < 3 && (longer >> (lowres + 1)) >= *maxPixelSize) ++lowres;
        }
    }
    return decoder->picture(index, std::nullopt, limit, limit, lowres);
}

namespace {

// Big-endian 32-bit value at `at`; the caller checks that four bytes exist there.
uint32_t be32(std::string_view s, std::size_t at) {
    return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

} // namespace

// Reads the 128-byte header, the tag count at 128, then 12-byte entries of signature, offset and
// size. The first "desc" entry decides: its data must be of type desc (ASCII) or mluc (UTF-16BE).
// Any other type or any bounds failure gives nullopt. 64-bit arithmetic keeps offset + size from
// wrapping.
std::optional<std::string> iccProfileDescription(std::string_view p) {
    if (p.size() < 132) return std::nullopt;
    const uint32_t tags = be32(p, 128);
    // A huge tag count ends as soon as an entry would run past the profile.
    for (uint64_t i = 0; i < tags; ++i) {
        const uint64_t entry = 132 + i * 12;
        if (entry + 12 > p.size()) return std::nullopt;
        if (p.substr(static_cast<std::size_t>(entry), 4) != "desc") continue;
        const uint64_t offset = be32(p, static_cast<std::size_t>(entry + 4));
        const uint64_t size = be32(p, static_cast<std::size_t>(entry + 8));
        if (offset + size > p.size() || size < 12) return std::nullopt;
        const std::string_view tag = p.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        if (tag.substr(0, 4) == "desc") {
            const uint64_t count = be32(tag, 8);
            // The count includes the terminating NUL, and the text is cut at the first NUL.
            if (count == 0 || 12 + count > tag.size()) return std::nullopt;
            std::string text(tag.substr(12, static_cast<std::size_t>(count)));
            text = text.substr(0, text.find('\0'));
            if (text.empty()) return std::nullopt;
            return metadataText(text);
        }
        if (tag.substr(0, 4) == "mluc") {
            if (tag.size() < 16) return std::nullopt;
            const uint32_t records = be32(tag, 8), recordSize = be32(tag, 12);
            // Record count and record size come at 8 and 12, and the first record must fit after
            // the 16-byte head.
            if (records == 0 || recordSize < 12 || 16 + uint64_t{recordSize} > tag.size()) return std::nullopt;
            // Only the first record is used; its text length and offset (from the tag's start) are
            // at 20 and 24.
            const uint64_t length = be32(tag, 20), at = be32(tag, 24);
            if (at + length > tag.size()) return std::nullopt;
            std::string text;
            // Decodes UTF-16BE. A surrogate pair such as D83D DE00 gives 0x1F600, a lone surrogate
            // becomes U+FFFD, and a NUL ends the text.
            for (uint64_t k = 0; k + 1 < length; k += 2) {
                uint32_t c = (uint32_t{static_cast<uint8_t>(tag[at + k])} << 8) | static_cast<uint8_t>(tag[at + k + 1]);
                if (c >= 0xD800 && c < 0xDC00 && k + 3 < length) {
                    const uint32_t low = (uint32_t{static_cast<uint8_t>(tag[at + k + 2])} << 8) | static_cast<uint8_t>(tag[at + k + 3]);
                    if (low >= 0xDC00 && low < 0xE000) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                        k += 2;
                    } else c = 0xFFFD;
                } else if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
                if (c == 0) break;
                appendUTF8(text, c);
            }
            if (text.empty()) return std::nullopt;
            return text;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace platform

#pragma GCC diagnostic pop
