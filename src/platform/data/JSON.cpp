#include "platform/data/JSON.hpp"

namespace platform {

namespace {
std::string describe(DecodingError::Kind kind, const std::string& path, const std::string& debug) {
    std::string s = kind == DecodingError::Kind::keyNotFound ? "No value for key" :
                    kind == DecodingError::Kind::valueNotFound ? "Null value for key" :
                    kind == DecodingError::Kind::typeMismatch ? "Wrong kind of value for key" : "Bad value for key";
    return s + " \"" + path + "\": " + debug;
}
CocoaError::Code codeOf(DecodingError::Kind kind) {
    return kind == DecodingError::Kind::keyNotFound || kind == DecodingError::Kind::valueNotFound
               ? CocoaError::coderValueNotFound
               : CocoaError::coderReadCorrupt;
}
} // namespace

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : CocoaError(codeOf(kind), ValueDictionary{{NSDebugDescriptionErrorKey, describe(kind, codingPath, debugDescription)}}),
      kind_(kind), codingPath_(std::move(codingPath)), debug_(std::move(debugDescription)) {}

std::string DecodingError::localizedDescription() const {
    std::string base = (kind_ == Kind::keyNotFound || kind_ == Kind::valueNotFound)
                           ? "The data couldn\u2019t be read because it is missing."
                           : "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    std::string detail;
    if (!codingPath_.empty()) detail = "key \"" + codingPath_ + "\"";
    if (!debug_.empty()) detail += (detail.empty() ? "" : ": ") + debug_;
    return detail.empty() ? base : base + " (" + detail + ")";
}

void DecodingError::raise(Kind kind, std::string codingPath, std::string debugDescription) {
    throw Exception(std::make_shared<const DecodingError>(kind, std::move(codingPath), std::move(debugDescription)));
}

namespace JSON {

namespace {

struct TooDeep {};

// Builds the document from the parser's events, refusing the first level past maxDepth. nlohmann's
// parser keeps its own stack, but copying, comparing or printing what it built recurses once per
// level, so the bound is kept while parsing. (nlohmann's parser callback could check it too, but
// with a callback each closing object scans its parent for discarded values: quadratic in the
// number of objects in an array.)
class BoundedBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit BoundedBuilder(Json& root) : root_(root) {}

    bool null() override { return put(nullptr) != nullptr; }
    bool boolean(bool value) override { return put(value) != nullptr; }
    bool number_integer(number_integer_t value) override { return put(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return put(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override { return put(value) != nullptr; }
    bool string(string_t& value) override { return put(std::move(value)) != nullptr; }
    bool binary(binary_t& value) override { return put(Json::binary(std::move(value))) != nullptr; }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
        error_ = error.what();
        return false;
    }

    bool tooDeep() const { return tooDeep_; }
    const std::string& error() const { return error_; }

private:
    // Places a value in the open container (under the last key for an object; a repeated key keeps
    // the last value, as nlohmann's own reading does), or as the root.
    Json* put(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    // Only the innermost open container grows, so the pointers to the outer ones stay valid.
    bool open(Json container) {
        if (open_.size() >= static_cast<std::size_t>(maxDepth)) {
            tooDeep_ = true;
            return false;
        }
        open_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    std::string key_;
    std::string error_;
    bool tooDeep_ = false;
};

struct NotJSON {
    std::string what;
};

Json parseBounded(std::string_view text) {
    Json root;
    BoundedBuilder builder(root);
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return root;
    if (builder.tooDeep()) throw TooDeep{};
    throw NotJSON{builder.error()};
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the `\uXXXX` escape at `at`, if one is there.
std::optional<unsigned> unicodeEscape(std::string_view text, std::size_t at) {
    if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!isHex(text[i])) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(text[i] <= '9' ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
    }
    return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where the escapes inside strings that name half of a surrogate pair without its other half
// begin. Each escape is read once, left to right, so "\\" never starts one.
std::vector<std::size_t> loneSurrogateEscapes(std::string_view text) {
    std::vector<std::size_t> lone;
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            inString = !inString;
            ++i;
        } else if (c != '\\' || !inString) {
            ++i;
        } else if (const auto unit = unicodeEscape(text, i)) {
            if (isHighSurrogate(*unit)) {
                const auto next = unicodeEscape(text, i + 6);
                if (next && isLowSurrogate(*next)) {
                    i += 12;
                    continue;
                }
            }
            if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) lone.push_back(i);
            i += 6;
        } else {
            i += 2;  // any other escape; a bad one is the parser's to refuse
        }
    }
    return lone;
}

std::string tooDeepText() {
    return "The given data nests arrays and objects deeper than " + std::to_string(maxDepth) + " levels.";
}

} // namespace

std::optional<Json> parse(std::string_view text, LoneSurrogates loneSurrogates) {
    try {
        if (loneSurrogates == LoneSurrogates::replace) {
            if (const auto lone = loneSurrogateEscapes(text); !lone.empty()) {
                // The escape of U+FFFD is as long as the one it stands for.
                std::string replaced(text);
                for (const auto at : lone) replaced.replace(at, 6, "\\uFFFD");
                return parseBounded(replaced);
            }
        }
        return parseBounded(text);
    } catch (const TooDeep&) {
    } catch (const NotJSON&) {
    }
    return std::nullopt;
}

std::optional<Json> object(const std::optional<std::vector<uint8_t>>& body) {
    if (!body) return std::nullopt;
    auto json = parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

Json parseOrThrow(std::string_view text) {
    try {
        return parseBounded(text);
    } catch (const TooDeep&) {
        DecodingError::raise(DecodingError::Kind::dataCorrupted, std::string(), tooDeepText());
    } catch (const NotJSON& e) {
        DecodingError::raise(DecodingError::Kind::dataCorrupted, std::string(), "The given data was not valid JSON. " + e.what);
    }
}

std::string dump(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

const char* kindName(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    }
    return "unknown";
}

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

namespace detail {
void mismatch(const std::string& path, const char* expected, const Json& got) {
    DecodingError::raise(DecodingError::Kind::typeMismatch, path, std::string("Expected ") + expected + " but found " + kindName(got) + ".");
}
} // namespace detail

} // namespace JSON
} // namespace platform
