/*
 * Converts Value trees to and from a JSON object keyed by string, and reads typed members back out
 * of such an object. Scalars are stored as plain JSON, while dates, data, URLs and dictionaries
 * become one-member objects tagged "$date", "$data", "$url" or "$dict", and a nested archiver
 * becomes an "$object" wrapper. KeyedArchiver fills root_ through its encode calls and serialises
 * it with encodedData. KeyedUnarchiver parses that text, or takes an already-parsed object, and
 * each decode call looks the key up through member and falls back to a default, or to no value,
 * when the key is absent or holds the wrong JSON type.
 */
#include "platform/data/KeyedArchive.hpp"

#include "platform/data/Base64.hpp"
#include "platform/data/JSON.hpp"
#include "platform/base/Error.hpp"

namespace platform {
namespace {

// Recurses once per level of arrays and dictionaries. A dictionary's members are wrapped in a
// "$dict" object so that fromArchive can tell it apart from the tagged scalar forms, which are
// also one-member objects.
nlohmann::json toArchive(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::null: return nullptr;
    case Value::Kind::boolean: return *v.asBool();
    case Value::Kind::integer: return *v.asInt64();
    case Value::Kind::real: return *v.asDouble();
    case Value::Kind::string: return *v.asString();
    case Value::Kind::date: return {{"$date", v.asDate()->timeIntervalSince1970()}};
    case Value::Kind::data: return {{"$data", Base64::encode(*v.asData())}};
    case Value::Kind::url: return {{"$url", v.asURL()->absoluteString()}};
    case Value::Kind::array: {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& e : *v.asArray())
            a.push_back(toArchive(e));
        return a;
    }
    case Value::Kind::dictionary: {
        nlohmann::json d = nlohmann::json::object();
        for (const auto& [k, e] : *v.asDictionary())
            d[k] = toArchive(e);
        return {{"$dict", std::move(d)}};
    }
    }
    return nullptr;
}

[[noreturn]] void corrupt(const std::string& why) {
    throwError(CocoaError::withDescription(CocoaError::coderReadCorrupt, "The archive could not be read: " + why + "."));
}

// An archive nests a tagged object around every dictionary: two JSON levels per Value level.
std::optional<Value> fromArchive(const nlohmann::json& j, int depth = 0) {
    // Only containers count against the limit, so scalars at the maximum depth still decode.
    if ((j.is_array() || j.is_object()) && depth >= Value::maxDepth)
        return std::nullopt;
    switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        // Unsigned values that fit int64 keep integer kind; larger ones, such as
        // 18446744073709551615, become a double and lose their exact value.
        if (j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
            return Value(static_cast<int64_t>(j.get<uint64_t>()));
        return Value(j.get<double>());
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
        Value::Array a;
        for (const auto& e : j) {
            auto v = fromArchive(e, depth + 1);
            if (!v)
                return std::nullopt;
            a.push_back(std::move(*v));
        }
        return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
        // Every tagged form has exactly one member, so an object with zero or several members, an
        // unknown tag or a body of the wrong JSON type fails the whole decode.
        if (j.size() != 1)
            return std::nullopt;
        const auto first = j.begin();
        const std::string& tag = first.key();
        const nlohmann::json& body = first.value();
        if (tag == "$date" && body.is_number())
            return Value(Date(body.get<double>()));
        if (tag == "$data" && body.is_string()) {
            auto bytes = Base64::decode(body.get<std::string>());
            // A body that Base64::decode rejects fails the decode instead of giving empty data.
            return bytes ? std::optional<Value>(Value(std::move(*bytes))) : std::nullopt;
        }
        if (tag == "$url" && body.is_string()) {
            auto u = URL::parse(body.get<std::string>());
            return u ? std::optional<Value>(Value(std::move(*u))) : std::nullopt;
        }
        if (tag == "$dict" && body.is_object()) {
            Value::Dictionary d;
            for (const auto& [k, e] : body.items()) {
                auto v = fromArchive(e, depth + 1);
                if (!v)
                    return std::nullopt;
                d.emplace(k, std::move(*v));
            }
            return Value(std::move(d));
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

void KeyedArchiver::encode(const Value& value, const std::string& key) { root_[key] = toArchive(value); }
void KeyedArchiver::encode(bool value, const std::string& key) { root_[key] = value; }
void KeyedArchiver::encode(int64_t value, const std::string& key) { root_[key] = value; }
void KeyedArchiver::encode(double value, const std::string& key) { root_[key] = value; }
void KeyedArchiver::encode(const std::string& value, const std::string& key) { root_[key] = value; }
void KeyedArchiver::encode(const KeyedArchiver& object, const std::string& key) {
    // The nested archiver's root is copied under "$object"; decodeNested looks for exactly this
    // one-member shape.
    root_[key] = {{"$object", object.root_}};
}

std::string KeyedArchiver::encodedData() const {
    // Output is compact (indent -1), and invalid UTF-8 in strings is replaced with U+FFFD instead
    // of making dump throw.
    return root_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

KeyedUnarchiver::KeyedUnarchiver(const std::string& data) {
    // Text that fails JSON::parse or is not a JSON object throws a coderReadCorrupt error through
    // corrupt, so a constructed unarchiver holds an object root.
    auto j = JSON::parse(data);
    if (!j)
        corrupt("it is not JSON, or it nests deeper than " + std::to_string(JSON::maxDepth) + " levels");
    if (!j->is_object())
        corrupt("it is not a keyed archive");
    root_ = std::move(*j);
}

KeyedUnarchiver::KeyedUnarchiver(nlohmann::json archive) : root_(std::move(archive)) {
    if (!root_.is_object())
        corrupt("it is not a keyed archive");
}

const nlohmann::json* KeyedUnarchiver::member(const std::string& key) const {
    const auto it = root_.find(key);
    return it == root_.end() ? nullptr : &*it;
}

bool KeyedUnarchiver::containsValue(const std::string& key) const { return member(key) != nullptr; }

std::optional<Value> KeyedUnarchiver::decodeObject(const std::string& key) const {
    const auto* m = member(key);
    return m ? fromArchive(*m) : std::nullopt;
}

bool KeyedUnarchiver::decodeBool(const std::string& key) const {
    const auto* m = member(key);
    // Missing keys and non-boolean members both read as false; numbers are not converted.
    return m && m->is_boolean() ? m->get<bool>() : false;
}

int64_t KeyedUnarchiver::decodeInt64(const std::string& key) const {
    const auto* m = member(key);
    // nlohmann counts unsigned numbers as integers, so values above INT64_MAX are excluded here
    // and read as 0, as do missing keys, reals and other types.
    if (m && m->is_number_integer() && !(m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
        return m->get<int64_t>();
    return 0;
}

double KeyedUnarchiver::decodeDouble(const std::string& key) const {
    const auto* m = member(key);
    return m && m->is_number() ? m->get<double>() : 0.0;
}

std::optional<std::string> KeyedUnarchiver::decodeString(const std::string& key) const {
    const auto* m = member(key);
    return m && m->is_string() ? std::optional<std::string>(m->get<std::string>()) : std::nullopt;
}

std::optional<URL> KeyedUnarchiver::decodeURL(const std::string& key) const {
    // Goes through the full Value decode, so the URL must be stored in its "$url" tagged form
    // before urlValue can pick it out.
    const auto v = decodeObject(key);
    return v ? v->urlValue() : std::nullopt;
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::decodeNested(const std::string& key) const {
    const auto* m = member(key);
    if (!m || !m->is_object() || m->size() != 1)
        return std::nullopt;
    const auto it = m->find("$object");
    if (it == m->end() || !it->is_object())
        return std::nullopt;
    // The member becomes its own unarchiver; its constructor's object check passes because of the
    // checks above.
    return KeyedUnarchiver(*it);
}

} // namespace platform
