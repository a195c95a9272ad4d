/*
 * Keeps a file entry's attributes in a compact form, or in a dictionary once the compact form
 * cannot hold them, with typed getters and setters, equality, hashing and predicate attributes on
 * top. The compact form is two arrays keyed by position in knownKeys: slots hold a Value, scalars
 * pack a flag, integer, double, date, file type or name length into 64 bits. A key outside
 * knownKeys, copying a dictionary-backed entry, or mutable access to allValues switches the entry
 * to the dictionary, and tableMade_ tells every read which store to use. A const read of allValues
 * builds the dictionary once under tableOnce_ and keeps the arrays. VolumeObject is a plain
 * dictionary with typed accessors.
 */
#include "fileprovider/core/FileObject.hpp"

#include "fileprovider/core/PlatformExtensions.hpp"
#include "platform/text/CharacterSet.hpp"

#include <bit>
#include <cassert>
#include <functional>
#include <limits>
#include <typeinfo>
#include <utility>

namespace RiridOzizevud {

using platform::URLResourceKey;
using platform::Value;
using platform::ValueDictionary;

namespace {

// Subtraction clamped to the int64 range: 0 - INT64_MIN overflows and, b being negative, gives
// INT64_MAX; a positive b that overflows gives INT64_MIN.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}


// An absent value removes the key, so a nullopt setter clears the attribute instead of storing an
// empty Value.
void storeOptional(ValueDictionary& d, const char* key, std::optional<Value> v) {
    if (v)
        d[key] = std::move(*v);
    else
        d.erase(key);
}

// The same rule on an entry, through setValue and removeValue so the compact form stays
// consistent.
void storeOptional(FileObject& entry, const char* key, std::optional<Value> v) {
    if (v)
        entry.setValue(key, std::move(*v));
    else
        entry.removeValue(key);
}

} // namespace

// Encodes with the file-path character set; when that fails the path is not UTF-8 and the byte
// loop below takes over.
std::string percentEncodedPath(std::string_view path) {
    if (auto encoded = platform::addingPercentEncoding(path, filePathAllowed()))
        return *encoded;
    // Not UTF-8: every byte outside the path characters is escaped on its own, so the text is
    // still a URL path (and never falls back to some other location).
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Each byte is judged alone: ASCII bytes in the allowed set pass, every other byte becomes %XY
    // in upper-case hex, so 0xE9 becomes "%E9" (0xE9 >> 4 is 14, 'E'; 0xE9 & 15 is 9).
    for (unsigned char c : path) {
        if (c < 0x80 && filePathAllowed().contains(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// --- FileObject ---------------------------------------------------------------------------------

namespace {

// The keys an entry keeps in its compact form; any other key makes the dictionary.
constexpr std::string_view knownKeys[] = {
    fileURLKey,
    URLResourceKey::nameKey,
    URLResourceKey::pathKey,
    URLResourceKey::fileSizeKey,
    URLResourceKey::totalFileSizeKey,
    URLResourceKey::fileAllocatedSizeKey,
    "NSURLTotalFileAllocatedSizeKey",
    URLResourceKey::creationDateKey,
    URLResourceKey::contentModificationDateKey,
    URLResourceKey::contentAccessDateKey,
    URLResourceKey::fileResourceTypeKey,
    URLResourceKey::isDirectoryKey,
    URLResourceKey::isRegularFileKey,
    URLResourceKey::isSymbolicLinkKey,
    URLResourceKey::isHiddenKey,
    URLResourceKey::isReadableKey,
    URLResourceKey::isWritableKey,
    URLResourceKey::isExecutableKey,
    URLResourceKey::typeIdentifierKey,
    serverDateKey,
    entryTagKey,
    generationIdentifierKey,
    mimeTypeKey,
    isEncryptedKey,
    RiridOzizevud::childrensCount,
    "NSURLDocumentIdentifierKey",
    "NSURLFileResourceIdentifierKey",
    "NSURLLinkCountKey",
};
// An index fits in one byte; 0xff marks a key outside the list, and the static_assert keeps it
// apart from every real index.
constexpr std::uint8_t unknownKey = 0xff;
static_assert(std::size(knownKeys) < unknownKey);

// Linear scan comparing lengths first; the position found is what slots and scalars store as their
// key.
std::uint8_t keyIndex(std::string_view key) {
    for (std::size_t i = 0; i < std::size(knownKeys); ++i)
        if (knownKeys[i].size() == key.size() && knownKeys[i] == key)
            return static_cast<std::uint8_t>(i);
    return unknownKey;
}

// For keys that must be listed; the assert checks this only in debug builds.
std::uint8_t indexOf(const char* knownKey) {
    const std::uint8_t i = keyIndex(knownKey);
    assert(i != unknownKey);
    return i;
}

// Indexes compared often, looked up once during static initialisation.
const std::uint8_t typeKey = indexOf(URLResourceKey::fileResourceTypeKey);
const std::uint8_t nameKey = indexOf(URLResourceKey::nameKey);
const std::uint8_t pathKey = indexOf(URLResourceKey::pathKey);

// pathTail: the name is the last `bits` bytes of the stored path, as every listed entry's is.
enum ScalarKind : std::uint8_t { flag, integer, real, date, fileType, pathTail };

// The last length bytes of the path: path "/a/b.txt" with length 5 gives "b.txt". A missing or
// non-string path, or a length outside 0..size, gives an empty string.
std::string tailOf(const Value* path, std::int64_t length) {
    const std::string* text = path ? path->asString() : nullptr;
    if (!text || length < 0 || static_cast<std::uint64_t>(length) > text->size())
        return std::string();
    return text->substr(text->size() - static_cast<std::size_t>(length));
}

// Before the path changes, a name kept as its end takes a text of its own.
template <class Slots, class Scalars>
void detachName(Slots& slots, Scalars& scalars, const Value* path) {
    // At most one pathTail name exists; it becomes a slot holding the text cut from the current
    // path, so the name outlives the path's change or removal.
    for (auto it = scalars.begin(); it != scalars.end(); ++it)
        if (it->key == nameKey && it->kind == pathTail) {
            Value name(tailOf(path, it->bits));
            scalars.erase(it);
            slots.push_back({nameKey, std::move(name)});
            return;
        }
}

} // namespace

// Bool packs as 0 or 1, int64 as is, a double and a date's seconds since 1970 by bit copy. A type
// string packs as fileType only when it parses and its raw value gives back the same text, so
// valueOf restores it exactly; any other value gives nullopt and goes to a slot.
std::optional<FileObject::Scalar> FileObject::scalarOf(std::uint8_t key, const Value& value) {
    if (const bool* b = value.asBool())
        return Scalar{key, flag, *b ? 1 : 0};
    if (const int64_t* i = value.asInt64())
        return Scalar{key, integer, *i};
    if (const double* d = value.asDouble())
        return Scalar{key, real, std::bit_cast<int64_t>(*d)};
    if (const platform::Date* t = value.asDate())
        return Scalar{key, date, std::bit_cast<int64_t>(t->timeIntervalSince1970())};
    // The type as its raw value is a text of its own in every entry; as a byte, none.
    if (const std::string* text = value.asString(); text && key == typeKey)
        if (const auto type = platform::urlFileResourceTypeFromRawValue(*text); type && platform::rawValue(*type) == *text)
            return Scalar{key, fileType, static_cast<int64_t>(*type)};
    return std::nullopt;
}

// Reverses scalarOf; fileType falls to the default branch. pathTail has no value of its own, so
// callers resolve it from the path first, as table() and valueFor do.
Value FileObject::valueOf(const Scalar& scalar) {
    switch (scalar.kind) {
    case flag: return Value(scalar.bits != 0);
    case integer: return Value(scalar.bits);
    case real: return Value(std::bit_cast<double>(scalar.bits));
    case date: return Value(platform::Date(std::bit_cast<double>(scalar.bits)));
    default: return Value(platform::rawValue(static_cast<URLFileResourceType>(scalar.bits)));
    }
}

// Keys are placed one by one; the first unknown key clears what was packed and makes the whole
// dictionary the table.
FileObject::FileObject(ValueDictionary allValues) {
    for (auto& [key, value] : allValues) {
        const std::uint8_t i = keyIndex(key);
        if (i == unknownKey) {
            // A key the compact form has no place for: the dictionary is the store.
            slots_.clear();
            scalars_.clear();
            table_ = std::make_unique<ValueDictionary>(std::move(allValues));
            tableMade_.store(true, std::memory_order_release);
            return;
        }
        if (auto compact = scalarOf(i, value))
            scalars_.push_back(*compact);
        else
            slots_.push_back({i, std::move(value)});
    }
}

// Path "docs/a.txt" with name "a.txt" keeps the name as a pathTail scalar of length 5; a name that
// does not end the path, such as "A.TXT", takes a slot. An empty name counts as a tail of length
// 0.
FileObject::FileObject(std::optional<platform::URL> url, std::string name, std::string path) {
    // A name that ends the path is kept as its length, not as a second text. Room for one more
    // text (a revision, a tag): numbers, dates and flags go with the scalars, of which a listed
    // entry has about six (type, size, dates, flags), made room for at once.
    const bool tail = path.ends_with(name);
    slots_.reserve((url ? 3 : 2) + (tail ? 0 : 1));
    scalars_.reserve(tail ? 7 : 6);
    if (url)
        slots_.push_back({indexOf(fileURLKey), Value(std::move(*url))});
    if (tail)
        scalars_.push_back({nameKey, pathTail, static_cast<std::int64_t>(name.size())});
    else
        slots_.push_back({nameKey, Value(std::move(name))});
    slots_.push_back({pathKey, Value(std::move(path))});
}

// Copies through operator=; the enable_shared_from_this base is copied as the language defines, so
// the copy has no owner until a shared_ptr takes it.
FileObject::FileObject(const FileObject& other) : std::enable_shared_from_this<FileObject>(other) { *this = other; }

FileObject& FileObject::operator=(const FileObject& other) {
    if (this == &other)
        return *this;
    // A source with a table is copied as a fresh dictionary through setAllValues; otherwise the
    // arrays are copied and any table here is dropped.
    if (other.tableMade_.load(std::memory_order_acquire)) {
        setAllValues(*other.table_);
    } else {
        table_.reset();
        tableMade_.store(false, std::memory_order_relaxed);
        slots_ = other.slots_;
        scalars_ = other.scalars_;
    }
    return *this;
}

// The acquire load skips call_once once a table exists, and the recheck inside covers a table made
// in the meantime. stored() still reads the slots while building, because tableMade_ is set only
// after table_ is filled. The arrays stay, and emplace keeps the first value of a repeated key.
const ValueDictionary& FileObject::table() const {
    if (!tableMade_.load(std::memory_order_acquire)) {
        std::call_once(tableOnce_, [this] {
            if (tableMade_.load(std::memory_order_relaxed))
                return;
            auto made = std::make_unique<ValueDictionary>();
            for (const auto& slot : slots_)
                made->emplace(std::string(knownKeys[slot.key]), slot.value);
            for (const auto& compact : scalars_)
                made->emplace(std::string(knownKeys[compact.key]),
                              compact.kind == pathTail ? Value(tailOf(stored(URLResourceKey::pathKey), compact.bits))
                                                       : valueOf(compact));
            table_ = std::move(made);
            tableMade_.store(true, std::memory_order_release);
        });
    }
    return *table_;
}

// Ensures the table exists, then frees the arrays; tableMade_ is already true, so every later read
// and write uses the table.
ValueDictionary& FileObject::ownTable() {
    table();
    // Only the owner changes an entry, so the compact values it no longer reads can go.
    slots_.clear();
    slots_.shrink_to_fit();
    scalars_.clear();
    scalars_.shrink_to_fit();
    return *table_;
}

const ValueDictionary& FileObject::allValues() const { return table(); }

ValueDictionary& FileObject::allValues() { return ownTable(); }

// Replaces every value; the arrays are freed and the table becomes the only store.
void FileObject::setAllValues(ValueDictionary values) {
    slots_.clear();
    slots_.shrink_to_fit();
    scalars_.clear();
    scalars_.shrink_to_fit();
    table_ = std::make_unique<ValueDictionary>(std::move(values));
    tableMade_.store(true, std::memory_order_release);
}

// In compact mode only slots are searched; a packed scalar is not found here, which is why
// valueFor checks scalars next. An unknown key's 0xff matches no slot.
const Value* FileObject::stored(std::string_view key) const {
    if (tableMade_.load(std::memory_order_acquire))
        return platform::find(*table_, key);
    const std::uint8_t i = keyIndex(key);
    for (const auto& slot : slots_)
        if (slot.key == i)
            return &slot.value;
    return nullptr;
}

const FileObject::Scalar* FileObject::scalar(std::uint8_t key) const {
    for (const auto& compact : scalars_)
        if (compact.key == key)
            return &compact;
    return nullptr;
}

// Returns a copy: a slot or table value as stored, or a scalar unpacked, with a pathTail name cut
// from the current path.
std::optional<Value> FileObject::valueFor(std::string_view key) const {
    if (const Value* v = stored(key))
        return *v;
    if (tableMade_.load(std::memory_order_acquire))
        return std::nullopt;
    if (const Scalar* compact = scalar(keyIndex(key)))
        return compact->kind == pathTail ? Value(tailOf(stored(URLResourceKey::pathKey), compact->bits))
                                         : valueOf(*compact);
    return std::nullopt;
}

// In table mode, or for a key outside knownKeys, the write goes to the table, converting the entry
// first. Otherwise the key sits in exactly one array: a size set as an integer lives in scalars,
// and set again as a string moves to slots.
void FileObject::setValue(std::string_view key, Value value) {
    const std::uint8_t i = tableMade_.load(std::memory_order_acquire) ? unknownKey : keyIndex(key);
    if (i == unknownKey) {
        ownTable()[std::string(key)] = std::move(value);
        return;
    }
    // A new path would change a name kept as its tail, so the name takes its own text first.
    if (i == pathKey)
        detachName(slots_, scalars_, stored(key));
    // A key is in one of the two arrays, whichever its latest value's kind takes.
    if (auto compact = scalarOf(i, value)) {
        std::erase_if(slots_, [i](const Slot& slot) { return slot.key == i; });
        for (auto& held : scalars_)
            if (held.key == i) {
                held = *compact;
                return;
            }
        scalars_.push_back(*compact);
        return;
    }
    std::erase_if(scalars_, [i](const Scalar& held) { return held.key == i; });
    for (auto& slot : slots_)
        if (slot.key == i) {
            slot.value = std::move(value);
            return;
        }
    slots_.push_back({i, std::move(value)});
}

// Removing the path would leave a tail name nothing to cut from, so it is detached first and
// survives.
void FileObject::removeValue(std::string_view key) {
    if (tableMade_.load(std::memory_order_acquire)) {
        if (auto it = table_->find(std::string(key)); it != table_->end())
            table_->erase(it);
        return;
    }
    const std::uint8_t i = keyIndex(key);
    if (i == pathKey)
        detachName(slots_, scalars_, stored(key));
    std::erase_if(slots_, [i](const Slot& slot) { return slot.key == i; });
    std::erase_if(scalars_, [i](const Scalar& held) { return held.key == i; });
}

// A stored URL wins. Otherwise the path is percent-encoded and its leading slash dropped, giving a
// relative URL: "/docs/a.txt" gives "docs/a.txt"; text that will not parse gives the URL "/".
platform::URL FileObject::url() const {
    if (const Value* v = stored(fileURLKey); v && v->asURL())
        return *v->asURL();
    const std::string p = path();
    std::string encoded = percentEncodedPath(p);
    if (!encoded.empty() && encoded.front() == '/')
        encoded.erase(0, 1);
    if (auto u = platform::URL::parse(encoded))
        return *u;
    return *platform::URL::parse("/");
}

void FileObject::setUrl(const platform::URL& url) { setValue(fileURLKey, url); }

// A name stored as a non-string reads as empty; a pathTail name is cut from the path only in
// compact mode.
std::string FileObject::name() const {
    if (const Value* v = stored(URLResourceKey::nameKey))
        return v->asString() ? *v->asString() : std::string();
    if (!tableMade_.load(std::memory_order_acquire))
        if (const Scalar* compact = scalar(nameKey); compact && compact->kind == pathTail)
            return tailOf(stored(URLResourceKey::pathKey), compact->bits);
    return std::string();
}

void FileObject::setName(const std::string& name) { setValue(URLResourceKey::nameKey, name); }

std::string FileObject::path() const {
    const Value* v = stored(URLResourceKey::pathKey);
    return v && v->asString() ? *v->asString() : std::string();
}

void FileObject::setPath(const std::string& path) { setValue(URLResourceKey::pathKey, path); }

// -1 when no size is stored or it is not a 64-bit integer.
int64_t FileObject::size() const {
    const auto v = valueFor(URLResourceKey::fileSizeKey);
    return v && v->asInt64() ? *v->asInt64() : -1;
}

void FileObject::setSize(int64_t size) { setValue(URLResourceKey::fileSizeKey, size); }

// Any value int64Value can convert counts; absent gives nullopt, and setting nullopt removes the
// key.
std::optional<int64_t> FileObject::childrensCount() const {
    const auto v = valueFor(RiridOzizevud::childrensCount);
    return v ? v->int64Value() : std::nullopt;
}

void FileObject::setChildrensCount(std::optional<int64_t> count) {
    storeOptional(*this, RiridOzizevud::childrensCount, count ? std::optional<Value>(*count) : std::nullopt);
}

std::optional<platform::Date> FileObject::creationDate() const {
    const auto v = valueFor(URLResourceKey::creationDateKey);
    return v ? v->dateValue() : std::nullopt;
}

void FileObject::setCreationDate(std::optional<platform::Date> date) {
    storeOptional(*this, URLResourceKey::creationDateKey, date ? std::optional<Value>(*date) : std::nullopt);
}

std::optional<platform::Date> FileObject::modifiedDate() const {
    const auto v = valueFor(URLResourceKey::contentModificationDateKey);
    return v ? v->dateValue() : std::nullopt;
}

void FileObject::setModifiedDate(std::optional<platform::Date> date) {
    storeOptional(*this, URLResourceKey::contentModificationDateKey,
                  date ? std::optional<Value>(*date) : std::nullopt);
}

// A packed fileType answers without building a string; otherwise the stored raw value is parsed,
// and an absent or unparsable one is unknown.
URLFileResourceType FileObject::type() const {
    if (!tableMade_.load(std::memory_order_acquire))
        if (const Scalar* compact = scalar(typeKey); compact && compact->kind == fileType)
            return static_cast<URLFileResourceType>(compact->bits);
    const auto v = valueFor(URLResourceKey::fileResourceTypeKey);
    if (v && v->asString())
        return platform::urlFileResourceTypeFromRawValue(*v->asString()).value_or(URLFileResourceType::unknown);
    return URLFileResourceType::unknown;
}

void FileObject::setType(URLFileResourceType type) {
    setValue(URLResourceKey::fileResourceTypeKey, platform::rawValue(type));
}

bool FileObject::isHidden() const {
    const auto v = valueFor(URLResourceKey::isHiddenKey);
    return v && v->asBool() ? *v->asBool() : false;
}

void FileObject::setIsHidden(bool hidden) { setValue(URLResourceKey::isHiddenKey, hidden); }

// The writable flag inverted; with no flag stored the entry is not read-only.
bool FileObject::isReadOnly() const {
    const auto v = valueFor(URLResourceKey::isWritableKey);
    return v && v->asBool() ? !*v->asBool() : false;
}

void FileObject::setIsReadOnly(bool readOnly) { setValue(URLResourceKey::isWritableKey, !readOnly); }

std::size_t FileObject::hash() const {
    // Entries equal by URL and size may differ in path and date, and entries equal by path may
    // differ in URL, so only what every equal pair shares goes in: the class and the size.
    std::size_t h = typeid(*this).hash_code();
    // Mixes the size into the class hash in hash_combine style; -1 for no size hashes like any
    // other value.
    h ^= std::hash<int64_t>()(size()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// Same class required. When both have a stored URL, URL and size decide; otherwise path, size and
// modification date do. Either way equal entries share their size, which hash relies on.
bool FileObject::isEqual(const FileObject& other) const {
    if (this == &other)
        return true;
    if (typeid(*this) != typeid(other))
        return false;
    const Value* mine = stored(fileURLKey);
    const Value* theirs = other.stored(fileURLKey);
    if (mine && mine->asURL() && theirs && theirs->asURL())
        return *mine->asURL() == *theirs->asURL() && size() == other.size();
    return path() == other.path() && size() == other.size() && modifiedDate() == other.modifiedDate();
}

// The values a caller's predicate sees: each present key under its short name, eTag and filesize
// as aliases, and the four flags and the type name always, so a predicate on isDirectory never
// meets a missing key.
ValueDictionary FileObject::predicateAttributes() const {
    static const std::pair<const char*, const char*> table[] = {
        {fileURLKey, "url"},
        {URLResourceKey::nameKey, "name"},
        {URLResourceKey::pathKey, "path"},
        {URLResourceKey::fileSizeKey, "fileSize"},
        {URLResourceKey::creationDateKey, "creationDate"},
        {URLResourceKey::contentModificationDateKey, "modifiedDate"},
        {URLResourceKey::isHiddenKey, "isHidden"},
        {URLResourceKey::isWritableKey, "isWritable"},
        {serverDateKey, "serverDate"},
        {entryTagKey, "entryTag"},
        {mimeTypeKey, "mimeType"},
    };
    ValueDictionary out;
    for (const auto& [key, name] : table)
        if (auto v = valueFor(key))
            out[name] = std::move(*v);
    if (auto it = out.find("entryTag"); it != out.end())
        out["eTag"] = it->second;
    if (auto it = out.find("fileSize"); it != out.end())
        out["filesize"] = it->second;
    out["isReadOnly"] = isReadOnly();
    out["isDirectory"] = isDirectory();
    out["isRegularFile"] = isRegularFile();
    out["isSymLink"] = isSymLink();
    switch (type()) {
    case URLFileResourceType::directory: out["type"] = "directory"; break;
    case URLFileResourceType::regular: out["type"] = "regular"; break;
    case URLFileResourceType::symbolicLink: out["type"] = "symbolicLink"; break;
    default: out["type"] = "unknown"; break;
    }
    return out;
}

// Rebuilds a Spotlight-style predicate with attribute key paths renamed to resource keys; null
// comes back null. Compound parts convert recursively, a not keeps only its first part, and any
// other predicate kind is returned unchanged.
std::shared_ptr<const platform::Predicate> FileObject::convertPredicate(
    const std::shared_ptr<const platform::Predicate>& fromSpotlight) {
    using platform::ComparisonPredicate;
    using platform::CompoundPredicate;
    using platform::Expression;
    if (!fromSpotlight)
        return fromSpotlight;
    if (const auto* compound = dynamic_cast<const CompoundPredicate*>(fromSpotlight.get())) {
        std::vector<platform::PredicateRef> converted;
        for (const auto& sub : compound->subpredicates())
            converted.push_back(convertPredicate(sub));
        switch (compound->compoundPredicateType()) {
        case CompoundPredicate::LogicalType::not_:
            return CompoundPredicate::notPredicate(converted.empty() ? nullptr : converted.front());
        case CompoundPredicate::LogicalType::and_:
            return CompoundPredicate::andPredicate(std::move(converted));
        case CompoundPredicate::LogicalType::or_:
            return CompoundPredicate::orPredicate(std::move(converted));
        }
    }
    if (const auto* cmp = dynamic_cast<const ComparisonPredicate*>(fromSpotlight.get())) {
        static const std::pair<const char*, const char*> table[] = {
            {platform::NSMetadataItemURLKey, fileURLKey},
            {platform::NSMetadataItemFSNameKey, URLResourceKey::nameKey},
            {platform::NSMetadataItemPathKey, URLResourceKey::pathKey},
            {platform::NSMetadataItemFSSizeKey, URLResourceKey::fileSizeKey},
            {platform::NSMetadataItemFSCreationDateKey, URLResourceKey::creationDateKey},
            {platform::NSMetadataItemFSContentChangeDateKey, URLResourceKey::contentModificationDateKey},
            {"kMDItemFSInvisible", URLResourceKey::isHiddenKey},
            {"kMDItemFSIsWriteable", URLResourceKey::isWritableKey},
            {"kMDItemKind", mimeTypeKey},
        };
        // Only key-path expressions listed in the table are renamed; constants and unlisted
        // attributes pass through.
        auto convert = [](const Expression& e) {
            if (e.expressionType() != Expression::Type::keyPath)
                return e;
            for (const auto& [attribute, key] : table)
                if (e.keyPath() == attribute)
                    return Expression::keyPath(key);
            return e;
        };
        return std::make_shared<ComparisonPredicate>(convert(cmp->leftExpression()), convert(cmp->rightExpression()),
                                                     cmp->comparisonPredicateModifier(), cmp->predicateOperatorType(),
                                                     cmp->options());
    }
    return fromSpotlight;
}

// --- VolumeObject -------------------------------------------------------------------------------

VolumeObject::VolumeObject(ValueDictionary allValues) : allValues_(std::move(allValues)) {}

// The volume accessors read the dictionary directly; an absent URL, name, uuid or date is nullopt.
std::optional<platform::URL> VolumeObject::url() const {
    const Value* v = platform::find(allValues(), URLResourceKey::volumeURLKey);
    return v ? v->urlValue() : std::nullopt;
}

void VolumeObject::setUrl(const std::optional<platform::URL>& url) {
    storeOptional(allValues(), URLResourceKey::volumeURLKey, url ? std::optional<Value>(*url) : std::nullopt);
}

std::optional<std::string> VolumeObject::name() const {
    const Value* v = platform::find(allValues(), URLResourceKey::volumeNameKey);
    return v ? v->stringValue() : std::nullopt;
}

void VolumeObject::setName(const std::optional<std::string>& name) {
    storeOptional(allValues(), URLResourceKey::volumeNameKey, name ? std::optional<Value>(*name) : std::nullopt);
}

std::optional<std::string> VolumeObject::uuid() const {
    const Value* v = platform::find(allValues(), URLResourceKey::volumeUUIDStringKey);
    return v ? v->stringValue() : std::nullopt;
}

void VolumeObject::setUuid(const std::optional<std::string>& uuid) {
    storeOptional(allValues(), URLResourceKey::volumeUUIDStringKey, uuid ? std::optional<Value>(*uuid) : std::nullopt);
}

// -1 when unknown, which usage and setUsage treat as no total at all.
int64_t VolumeObject::totalCapacity() const {
    const Value* v = platform::find(allValues(), URLResourceKey::volumeTotalCapacityKey);
    return v && v->asInt64() ? *v->asInt64() : -1;
}

void VolumeObject::setTotalCapacity(int64_t capacity) { allValues()[URLResourceKey::volumeTotalCapacityKey] = capacity; }

// 0 when unknown or not a 64-bit integer.
int64_t VolumeObject::availableCapacity() const {
    const Value* v = platform::find(allValues(), URLResourceKey::volumeAvailableCapacityKey);
    return v && v->asInt64() ? *v->asInt64() : 0;
}

void VolumeObject::setAvailableCapacity(int64_t capacity) {
    allValues()[URLResourceKey::volumeAvailableCapacityKey] = capacity;
}

// Total minus available, clamped: total 100 and available 30 give 70; with no total the result is
// 0 - available, here -30.
int64_t VolumeObject::usage() const {
    const int64_t total = totalCapacity();
    return total < 0 ? saturatingSub(0, availableCapacity()) : saturatingSub(total, availableCapacity());
}

// Stored as available capacity, the inverse of usage: total 100 with usage 70 stores 30; with no
// total it stores 0 - usage.
void VolumeObject::setUsage(int64_t usage) {
    const int64_t total = totalCapacity();
    allValues()[URLResourceKey::volumeAvailableCapacityKey] = total < 0 ? saturatingSub(0, usage) : saturatingSub(total, usage);
}

std::optional<platform::Date> VolumeObject::creationDate() const {
    const Value* v = platform::find(allValues(), URLResourceKey::volumeCreationDateKey);
    return v ? v->dateValue() : std::nullopt;
}

void VolumeObject::setCreationDate(std::optional<platform::Date> date) {
    storeOptional(allValues(), URLResourceKey::volumeCreationDateKey, date ? std::optional<Value>(*date) : std::nullopt);
}

// A missing or non-bool flag reads as false, as isEncrypted's does.
bool VolumeObject::isReadOnly() const {
    const Value* v = platform::find(allValues(), URLResourceKey::volumeIsReadOnlyKey);
    return v && v->asBool() ? *v->asBool() : false;
}

void VolumeObject::setIsReadOnly(bool readOnly) { allValues()[URLResourceKey::volumeIsReadOnlyKey] = readOnly; }

bool VolumeObject::isEncrypted() const {
    const Value* v = platform::find(allValues(), URLResourceKey::volumeIsEncryptedKey);
    return v && v->asBool() ? *v->asBool() : false;
}

void VolumeObject::setIsEncrypted(bool encrypted) { allValues()[URLResourceKey::volumeIsEncryptedKey] = encrypted; }

} // namespace RiridOzizevud
