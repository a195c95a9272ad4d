/*
 * Builds file-operation values, each a kind with a source path and, for copy, move and link, a
 * second path, and turns them into display text and JSON. description() gives the capitalised kind
 * name, and both actionDescription() and the JSON "type" field are built from it. fromJSON() reads
 * those same names back, so jsonString() and fromJSONString() round-trip a value through the
 * "type", "source" and "dest" keys.
 */
#include "fileprovider/core/FileOperationType.hpp"
#include "platform/data/JSON.hpp"

namespace RiridOzizevud {

FileOperationType FileOperationType::create(std::string path) { return {Kind::create, std::move(path), std::nullopt}; }
FileOperationType FileOperationType::copy(std::string source, std::string destination) {
    return {Kind::copy, std::move(source), std::move(destination)};
}
FileOperationType FileOperationType::move(std::string source, std::string destination) {
    return {Kind::move, std::move(source), std::move(destination)};
}
FileOperationType FileOperationType::modify(std::string path) { return {Kind::modify, std::move(path), std::nullopt}; }
FileOperationType FileOperationType::remove(std::string path) { return {Kind::remove, std::move(path), std::nullopt}; }
FileOperationType FileOperationType::link(std::string link, std::string target) {
    return {Kind::link, std::move(link), std::move(target)};
}
FileOperationType FileOperationType::fetch(std::string path) { return {Kind::fetch, std::move(path), std::nullopt}; }

std::string FileOperationType::description() const {
    switch (kind_) {
    case Kind::create: return "Create";
    case Kind::copy: return "Copy";
    case Kind::move: return "Move";
    case Kind::modify: return "Modify";
    case Kind::remove: return "Remove";
    case Kind::link: return "Link";
    case Kind::fetch: return "Fetch";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "";
}

std::string FileOperationType::actionDescription() const {
    std::string d = description();
    // Strips every leading and trailing 'e' and appends "ing", so "Create" keeps indices 0 to 4
    // and gives "Creating", "Remove" gives "Removing" and "Copy" gives "Copying"; an empty or
    // all-'e' description yields just "ing".
    const auto first = d.find_first_not_of('e');
    if (first == std::string::npos)
        return "ing";
    const auto last = d.find_last_not_of('e');
    return d.substr(first, last - first + 1) + "ing";
}

std::optional<std::string> FileOperationType::jsonString() const {
    try {
        nlohmann::json j = nlohmann::json::object();
        j["type"] = description();
        j["source"] = source_;
        if (destination_)
            j["dest"] = *destination_;
        // The output is compact with no indentation, and the strict handler throws on a path that
        // is not valid UTF-8, which the catch turns into none.
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<FileOperationType> FileOperationType::fromJSON(const nlohmann::json& json) {
    if (!json.is_object())
        return std::nullopt;
    const auto type = json.find("type");
    const auto source = json.find("source");
    // Both the "type" and "source" keys must be present and hold strings; otherwise the whole
    // object is rejected.
    if (type == json.end() || !type->is_string() || source == json.end() || !source->is_string())
        return std::nullopt;
    const std::string& t = type->get_ref<const std::string&>();
    std::string src = source->get<std::string>();
    std::optional<std::string> dest;
    // A "dest" that is missing or not a string is ignored here and only matters for the two-path
    // kinds below.
    if (const auto d = json.find("dest"); d != json.end() && d->is_string())
        dest = d->get<std::string>();

    if (t == "Fetch") return fetch(std::move(src));
    if (t == "Create") return create(std::move(src));
    if (t == "Modify") return modify(std::move(src));
    if (t == "Remove") return remove(std::move(src));
    // Copy, move and link need a destination, while the single-path kinds silently drop any "dest"
    // they are given.
    if (t == "Copy" || t == "Move" || t == "Link") {
        if (!dest)
            return std::nullopt;
        if (t == "Copy") return copy(std::move(src), std::move(*dest));
        if (t == "Move") return move(std::move(src), std::move(*dest));
        return link(std::move(src), std::move(*dest));
    }
    // Type names are matched case-sensitively against description(), so any other spelling fails.
    return std::nullopt;
}

std::optional<FileOperationType> FileOperationType::fromJSONString(const std::string& text) {
    const auto j = platform::JSON::parse(text);
    if (!j)
        return std::nullopt;
    return fromJSON(*j);
}

} // namespace RiridOzizevud
