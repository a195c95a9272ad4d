/*
 * Implements the lookups, JSON conversion and debug text of Value. toJSON walks the variant
 * recursively and turns the three kinds JSON lacks into a number, Base64 text or a string.
 * fromJSON goes the other way through a helper that carries the nesting depth and raises a
 * DecodingError once arrays or objects reach maxDepth. description reuses toJSON except for dates,
 * data and URLs, and the nlohmann hooks route implicit json conversions through the same two
 * functions.
 */
#include "platform/data/Value.hpp"

#include "platform/data/Base64.hpp"
#include "platform/data/JSON.hpp"

#include <nlohmann/json.hpp>

namespace platform {

// Parsed documents hold one Value per element: a few words each, not the size of the rarest kind.
static_assert(sizeof(Value) <= 64, "a Value holds its large kinds out of line");

// An integer is tried first and widened to double, so above 2^53 it may round: 2^53+1 reads as
// 2^53.
std::optional<double> Value::asNumber() const {
    if (auto i = asInt64()) return static_cast<double>(*i);
    if (auto d = asDouble()) return *d;
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    auto d = asDictionary();
    if (!d) return nullptr;
    // The map uses the default std::less<std::string>, so a string_view key must be copied into a
    // std::string for the lookup.
    auto it = d->find(std::string(key));
    return it == d->end() ? nullptr : &it->second;
}

const Value* Value::at(std::size_t index) const {
    auto a = asArray();
    if (!a || index >= a->size()) return nullptr;
    return &(*a)[index];
}

nlohmann::json Value::toJSON() const {
    using nlohmann::json;
    switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return *asBool();
    case Kind::integer: return *asInt64();
    case Kind::real: return *asDouble();
    case Kind::string: return *asString();
    // A date leaves as a plain number, so fromJSON reads it back as a real, not a date; data and
    // URLs likewise come back as strings.
    case Kind::date: return asDate()->timeIntervalSince1970();
    case Kind::data: return Base64::encode(*asData());
    case Kind::url: return asURL()->absoluteString();
    case Kind::array: {
        json a = json::array();
        for (const auto& v : *asArray()) a.push_back(v.toJSON());
        return a;
    }
    case Kind::dictionary: {
        json o = json::object();
        for (const auto& [k, v] : *asDictionary()) o[k] = v.toJSON();
        return o;
    }
    }
    // Reached only when kind() yields no listed enumerator.
    return nullptr;
}

namespace {

Value fromJSONAt(const nlohmann::json& j, int depth) {
    using nlohmann::json;
    switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<int64_t>());
    case json::value_t::number_unsigned: {
        auto u = j.get<uint64_t>();
        // Unsigned values that fit stay integers; 2^63 is one above INT64_MAX and becomes the
        // double 9.223372036854775808e18.
        if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
        return Value(static_cast<double>(u));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array:
    case json::value_t::object:
        // The root container has depth 0, so containers at depths 0 through 511 are accepted and
        // one at depth 512 throws; scalars are accepted at any depth.
        if (depth >= Value::maxDepth)
            DecodingError::raise(DecodingError::Kind::dataCorrupted, std::string(),
                                 "Arrays and objects nest deeper than " + std::to_string(Value::maxDepth) + " levels.");
        if (j.is_array()) {
            Value::Array a;
            a.reserve(j.size());
            for (const auto& e : j) a.push_back(fromJSONAt(e, depth + 1));
            return Value(std::move(a));
        } else {
            Value::Dictionary d;
            // Dictionary is a std::map, so keys end up sorted whatever order the JSON object had.
            for (auto it = j.begin(); it != j.end(); ++it) d.emplace(it.key(), fromJSONAt(*it, depth + 1));
            return Value(std::move(d));
        }
    // Binary values come from binary JSON formats such as CBOR and are copied into Data bytes.
    case json::value_t::binary: {
        const auto& b = j.get_binary();
        return Value(Data(b.begin(), b.end()));
    }
    case json::value_t::discarded: return Value();
    }
    return Value();
}

} // namespace

Value Value::fromJSON(const nlohmann::json& j) { return fromJSONAt(j, 0); }

std::string Value::description() const {
    switch (kind()) {
    case Kind::date: return "Date(" + asDate()->iso8601String(true) + ")";
    case Kind::data: return "Data(" + std::to_string(asData()->size()) + " bytes)";
    case Kind::url: return "URL(" + asURL()->description() + ")";
    // Compact output; invalid UTF-8 in strings is replaced with U+FFFD instead of making dump
    // throw.
    default: return toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

void to_json(nlohmann::json& j, const Value& v) { j = v.toJSON(); }
void from_json(const nlohmann::json& j, Value& v) { v = Value::fromJSON(j); }

} // namespace platform
