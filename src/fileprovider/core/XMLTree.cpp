/*
 * Builds, queries and writes an in-memory XML tree, and fills one from bytes using expat.
 * XMLDocument holds the tree. Its load() clears the children and runs an XMLTreeParser, whose
 * static expat callbacks attach XMLElement nodes through addChild, follow the current parent, and
 * gather text until flushValue trims it and stores it. Elements own their children through
 * shared_ptr and point back to their parent through a weak pointer, and both the writer's
 * indentation and the parser's end-of-element step climb that pointer. Lookups that miss return a
 * new placeholder element that carries an XMLTreeError code, never null.
 */
#include "fileprovider/core/XMLTree.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

namespace RiridOzizevud {

// ---- XMLTreeError ----------------------------------------------------------------------------

XMLTreeError::XMLTreeError(Code code) : platform::Error(domainName, static_cast<int64_t>(code)) {}

// Wraps the code in a shared const error object so it can be passed to platform::throwError.
std::shared_ptr<const XMLTreeError> XMLTreeError::make(Code code) {
    return std::make_shared<const XMLTreeError>(code);
}

// Codes outside the three known ones fall through to the base class's description.
std::string XMLTreeError::defaultDescription() const {
    switch (errorCode()) {
    case elementNotFound: return "The XML element was not found.";
    case rootElementMissing: return "The XML document has no root element.";
    case parsingFailed: return "The XML document could not be parsed.";
    }
    return platform::Error::defaultDescription();
}

// ---- Text helpers ----------------------------------------------------------------------------

namespace {

// White space and line breaks as the platform's set has them (Zs, tab, U+000A-000D, U+0085,
// U+2028, U+2029). Returns the byte length of the scalar at `i` when it is one, else 0.
std::size_t whitespaceLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Covers the space character and the bytes 0x09 through 0x0D (tab, LF, VT, FF, CR), each one
    // byte long.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    char32_t cp = 0;
    std::size_t len = 0;
    // A two-byte lead byte (110xxxxx) keeps 5 payload bits and a three-byte lead byte (1110xxxx)
    // keeps 4. Four-byte lead bytes and stray continuation bytes return 0.
    if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else return 0;  // nothing above U+FFFF is white space
    // A sequence cut off by the end of the string does not count as white space.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // For example, U+00A0 is C2 A0: cp starts as 0x02, then (0x02 << 6) | 0x20 gives 0xA0,
        // which the check below accepts.
        cp = (cp << 6) | (cc & 0x3F);
    }
    const bool ws = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                    cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return ws ? len : 0;
}

// Returns a view into s, so s must outlive the result. Both ends are stripped one whole scalar at
// a time.
std::string_view trimmed(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = whitespaceLength(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // The step back stops at begin, at a byte that is not a continuation byte, or after three
        // steps, because a scalar spans at most four bytes.
        const std::size_t n = whitespaceLength(s, start);
        // The white space scalar must end exactly at end. For "a" followed by C2 A0: end=3, start
        // goes back to 1, n=2, 1+2==3, so end becomes 1 and the result is "a".
        if (n == 0 || start + n != end) break;
        end = start;
    }
    // Input made only of white space leaves begin == end == size, which gives an empty view.
    return s.substr(begin, end - begin);
}

} // namespace

// Escapes byte by byte. Multi-byte UTF-8 passes through unchanged, because all of its bytes are
// 0x80 or above and never match a case.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string XMLOptions::DocumentHeader::xmlString() const {
    // Shortest text that reads back as the same double, with ".0" for whole numbers (1.0, not 1).
    char buf[64];
    std::string number;
    // to_chars with no format argument gives the shortest text that reads back as the same double.
    const auto r = std::to_chars(buf, buf + sizeof buf, version);
    number.assign(buf, r.ptr);
    // A version of 1 becomes "1", which gets ".0" and ends as "1.0". "1.1", exponent forms and
    // "inf"/"nan" contain one of these characters and are left as they are.
    if (number.find_first_of(".eEna") == std::string::npos) number += ".0";
    return "<?xml version=\"" + number + "\" encoding=\"" + encoding + "\" standalone=\"" + standalone + "\"?>";
}

// ---- XMLElement ------------------------------------------------------------------------------

XMLElement::XMLElement(Token, std::string name, std::optional<std::string> value, Attributes attributes)
    : name(std::move(name)), value(std::move(value)), attributes(std::move(attributes)) {}

XMLElement::~XMLElement() {
    // Tear the subtree down iteratively: a long chain of nested elements must not recurse.
    std::vector<std::shared_ptr<XMLElement>> pending = std::move(children);
    while (!pending.empty()) {
        // Each element taken off the list is destroyed at the end of its loop pass, after its
        // children have moved here, so its own destructor finds an empty list.
        std::shared_ptr<XMLElement> e = std::move(pending.back());
        pending.pop_back();
        // The loop only descends into an element that has no other owner. An element held
        // elsewhere keeps its subtree until that owner lets go.
        if (e && e.use_count() == 1) {
            for (auto& c : e->children) pending.push_back(std::move(c));
            e->children.clear();
        }
    }
}

std::shared_ptr<XMLElement> XMLElement::make(std::string name, std::optional<std::string> value, Attributes attributes) {
    // Creating the element through make_shared gives it a control block, which weak_from_this in
    // addChild and shared_from_this in load depend on.
    return std::make_shared<XMLElement>(Token{}, std::move(name), std::move(value), std::move(attributes));
}

// A linear scan that returns the first child whose name matches exactly. On a miss it returns a
// new detached element named after the request with elementNotFound set, so chained lookups never
// get null.
std::shared_ptr<XMLElement> XMLElement::firstChild(std::string_view childName) const {
    for (const auto& c : children)
        if (c->name == childName) return c;
    auto placeholder = make(std::string(childName));
    placeholder->error = XMLTreeError::elementNotFound;
    return placeholder;
}

std::shared_ptr<XMLElement> XMLElement::addChild(std::string childName, std::optional<std::string> childValue,
                                                 Attributes childAttributes) {
    auto child = make(std::move(childName), std::move(childValue), std::move(childAttributes));
    // The weak back pointer is what writeXML's depth count and the parser's endElement climb.
    child->parent = weak_from_this();
    children.push_back(child);
    return child;
}

void XMLElement::writeXML(std::string& out) const {
    std::size_t depth = 0;
    // Counts ancestors including the document. A root under an XMLDocument has depth 1 and no tab,
    // and its children have depth 2 and one tab.
    for (auto p = parent.lock(); p; p = p->parent.lock()) ++depth;
    const std::string indent(depth > 1 ? depth - 1 : 0, '\t');
    out += indent;
    out += '<';
    out += name;
    for (const auto& [k, v] : attributes) {
        out += ' ';
        out += k;
        out += "=\"";
        out += xmlEscaped(v);
        out += '"';
    }
    // A leaf with no value is written self-closing. A leaf with a value, even an empty one, gets
    // an open tag and a close tag on the same line.
    if (children.empty()) {
        if (!value) {
            out += " />";
        } else {
            out += '>';
            out += xmlEscaped(*value);
            out += "</";
            out += name;
            out += '>';
        }
        return;
    }
    // Once an element has children, its value is not written, only the nested lines.
    out += ">\n";
    for (const auto& c : children) {
        c->writeXML(out);
        out += '\n';
    }
    out += indent;
    out += "</";
    out += name;
    out += '>';
}

// Writes this element and its subtree only, with no XML declaration.
std::string XMLElement::xml() const {
    std::string out;
    writeXML(out);
    return out;
}

// ---- XMLDocument -----------------------------------------------------------------------------

XMLDocument::XMLDocument(Token t, XMLOptions opts) : XMLElement(t, "XMLDocument", std::nullopt, {}), options(std::move(opts)) {}

// The document is itself an element named "XMLDocument" with no value. A non-null root becomes its
// only child with the document as parent, and a null root leaves the document empty.
std::shared_ptr<XMLDocument> XMLDocument::make(std::shared_ptr<XMLElement> rootElement, XMLOptions options) {
    auto doc = std::make_shared<XMLDocument>(Token{}, std::move(options));
    if (rootElement) {
        rootElement->parent = doc;
        doc->children.push_back(std::move(rootElement));
    }
    return doc;
}

void XMLDocument::load(std::span<const uint8_t> data) {
    // Clearing first keeps repeated loads from adding to an earlier tree. If parse() throws, the
    // elements built before the error stay as children.
    children.clear();
    // The document must be owned by a shared_ptr, because shared_from_this needs an existing
    // owner.
    auto self = std::static_pointer_cast<XMLDocument>(shared_from_this());
    XMLTreeParser parser(self, data);
    parser.parse();
}

void XMLDocument::load(std::string_view text) {
    // Reinterprets the characters as bytes without copying them, so text must stay alive for the
    // call.
    load(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::shared_ptr<XMLElement> XMLDocument::rootElement() const {
    if (!children.empty()) return children.front();
    // With no child, this returns a detached placeholder named "Error" with rootElementMissing
    // set, not null.
    auto placeholder = XMLElement::make("Error");
    placeholder->error = XMLTreeError::rootElementMissing;
    return placeholder;
}

// Writes the declaration line and a newline, then each child's xml() joined with no separator.
std::string XMLDocument::xml() const {
    std::string out = options.documentHeader.xmlString();
    out += '\n';
    for (const auto& c : children) out += c->xml();
    return out;
}

// ---- XMLTreeParser ---------------------------------------------------------------------------

namespace {

// Expat puts this control character between URI, local name and prefix. It cannot occur in an XML
// name, so splitting on it is unambiguous.
constexpr XML_Char nsSeparator = '\x01';

// With namespace processing expat names are "uri SEP local [SEP prefix]"; the tree keeps the
// local name for elements and "prefix:local" for attributes, as the platform's parser reports them.
std::string localName(const XML_Char* raw) {
    // For the raw name "urn:x", 0x01, "item", 0x01, "p", this returns "item". A name with no
    // separator has no namespace and is returned unchanged.
    std::string_view s(raw);
    const auto first = s.find(nsSeparator);
    if (first == std::string_view::npos) return std::string(s);
    s.remove_prefix(first + 1);
    const auto second = s.find(nsSeparator);
    return std::string(s.substr(0, second));
}

std::string qualifiedName(const XML_Char* raw) {
    std::string_view s(raw);
    const auto first = s.find(nsSeparator);
    if (first == std::string_view::npos) return std::string(s);
    s.remove_prefix(first + 1);
    const auto second = s.find(nsSeparator);
    if (second == std::string_view::npos) return std::string(s);
    // The same raw name becomes "p:item". Without a prefix part only the local name is returned.
    return std::string(s.substr(second + 1)) + ":" + std::string(s.substr(0, second));
}

} // namespace

// Static functions handed to expat's C interface. Context is the user data pointer that leads back
// to the parser state.
struct XMLTreeParser::Callbacks {
    struct Context {
        XMLTreeParser* tree;
        XML_Parser parser;
        bool namespaces;
    };

    static void startElement(void* user, const XML_Char* rawName, const XML_Char** atts) {
        auto* ctx = static_cast<Context*>(user);
        XMLTreeParser& t = *ctx->tree;
        // The increment comes first, so the count includes the element being opened. Stopping with
        // XML_FALSE makes XML_Parse fail with XML_ERROR_ABORTED, which parse() turns into
        // parsingFailed.
        if (++t.depth_ > maximumDepth) {
            XML_StopParser(ctx->parser, XML_FALSE);
            return;
        }
        // Text gathered before a child starts becomes the parent's value. endElement then clears
        // currentElement, so text after a child is not collected, and a parent keeps only the text
        // before its first child.
        t.flushValue();
        t.currentValue.clear();
        XMLElement::Attributes attributes;
        // expat passes attributes as alternating name and value strings ending in a null pointer.
        for (std::size_t i = 0; atts && atts[i] && atts[i + 1]; i += 2)
            attributes[ctx->namespaces ? qualifiedName(atts[i]) : std::string(atts[i])] = atts[i + 1];
        std::string name = ctx->namespaces ? localName(rawName) : std::string(rawName);
        // With no current parent there is nowhere to attach, so this element and its text are
        // skipped.
        if (t.currentParent)
            t.currentElement = t.currentParent->addChild(std::move(name), std::nullopt, std::move(attributes));
        else
            t.currentElement = nullptr;
        // The new element becomes the parent of whatever starts next inside it.
        t.currentParent = t.currentElement;
    }

    static void endElement(void* user, const XML_Char*) {
        auto* ctx = static_cast<Context*>(user);
        XMLTreeParser& t = *ctx->tree;
        if (t.depth_ > 0) --t.depth_;
        t.flushValue();
        // From the root element the climb reaches the document, whose own parent is empty, so
        // currentParent becomes null.
        t.currentParent = t.currentParent ? t.currentParent->parent.lock() : nullptr;
        t.currentElement = nullptr;
    }

    static void characters(void* user, const XML_Char* s, int len) {
        auto* ctx = static_cast<Context*>(user);
        XMLTreeParser& t = *ctx->tree;
        // CDATA blocks are not text to this tree (the platform's parser reports them apart).
        if (t.inCDATA_ || !t.currentElement || len <= 0) return;
        // expat may deliver one text run in several pieces. They are joined here and trimmed once
        // in flushValue.
        t.currentValue.append(s, static_cast<std::size_t>(len));
    }

    // These flags are what makes characters() ignore text inside CDATA sections.
    static void startCDATA(void* user) { static_cast<Context*>(user)->tree->inCDATA_ = true; }
    static void endCDATA(void* user) { static_cast<Context*>(user)->tree->inCDATA_ = false; }

    // Declared external entities are neither fetched nor expanded: report them as unreadable.
    static int externalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        return XML_STATUS_OK;
    }
};

// Keeps only a view of bytes, so the caller's buffer must outlive parse().
XMLTreeParser::XMLTreeParser(std::shared_ptr<XMLDocument> doc, std::span<const uint8_t> bytes)
    : document(std::move(doc)), data(bytes) {}

// The value is the trimmed text gathered since the element started; it is set when the element
// stops collecting (a child starts, the element ends, or the input ends), which gives the same
// result as re-trimming on every piece without the quadratic cost.
void XMLTreeParser::flushValue() {
    if (!currentElement) return;
    const std::string_view v = trimmed(currentValue);
    // Text that is empty or only white space resets the value to none, so writeXML writes that
    // element self-closing.
    if (v.empty()) currentElement->value.reset();
    else currentElement->value = std::string(v);
}

void XMLTreeParser::parse() {
    // Top-level elements attach to the document. Resetting all state here lets the same parser
    // object run parse() again.
    currentParent = document;
    currentElement = nullptr;
    currentValue.clear();
    parseError = nullptr;
    depth_ = 0;
    inCDATA_ = false;

    const auto& settings = document->options.parserSettings;
    // Namespace mode uses nsSeparator, which localName and qualifiedName split on.
    XML_Parser p = settings.shouldProcessNamespaces ? XML_ParserCreateNS(nullptr, nsSeparator) : XML_ParserCreate(nullptr);
    if (!p) platform::throwError(XMLTreeError::make(XMLTreeError::parsingFailed));
    // Frees the expat parser on every exit, including the throws below.
    struct Free {
        XML_Parser p;
        ~Free() { XML_ParserFree(p); }
    } freeParser{p};

    // Lives on the stack for the whole parse. expat reaches it through the user data pointer.
    Callbacks::Context ctx{this, p, settings.shouldProcessNamespaces};
    // Triplets add the prefix as a third part, which qualifiedName uses to build "prefix:local".
    if (settings.shouldProcessNamespaces) XML_SetReturnNSTriplet(p, XML_TRUE);
    XML_SetUserData(p, &ctx);
    XML_SetElementHandler(p, &Callbacks::startElement, &Callbacks::endElement);
    XML_SetCharacterDataHandler(p, &Callbacks::characters);
    XML_SetCdataSectionHandler(p, &Callbacks::startCDATA, &Callbacks::endCDATA);
    // Parameter entities are never parsed.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(p, &Callbacks::externalEntity);

    // Expat takes an int length, and reads a token left unfinished at the end of one slice again
    // from its start with the next: slices as large as it takes keep that cost linear.
    bool ok = true;
    std::size_t offset = 0;
    // 2^30 bytes (1073741824) fits in int. A 2.5 GiB input is fed as 1 GiB, 1 GiB and 0.5 GiB,
    // with only the last slice marked final.
    constexpr std::size_t chunk = std::size_t{1} << 30;
    // A do-while, so empty input still makes one final call of length 0, and expat reports the
    // missing root element.
    do {
        const std::size_t n = std::min(chunk, data.size() - offset);
        const bool last = offset + n == data.size();
        if (XML_Parse(p, reinterpret_cast<const char*>(data.data() + offset), static_cast<int>(n),
                      last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        offset += n;
    } while (offset < data.size());

    // The last open element gets its text even when parsing failed. The node references are then
    // dropped.
    flushValue();
    currentElement = nullptr;
    currentParent = nullptr;
    if (ok) return;

    if (!parseError) {
        const XML_Error code = XML_GetErrorCode(p);
        // Aborts from the depth limit, and the no-error case, skip this block and end as
        // parsingFailed below. Every other expat code becomes an error with its line, column and
        // message.
        if (code != XML_ERROR_NONE && code != XML_ERROR_ABORTED) {
            parseError = platform::makeError(NSXMLParserErrorDomain, static_cast<int64_t>(code),
                {{platform::NSLocalizedDescriptionKey,
                  "XML parse error at line " + std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                      std::to_string(XML_GetCurrentColumnNumber(p)) + ": " + XML_ErrorString(code)}});
        }
    }
    if (parseError) platform::throwError(parseError);
    platform::throwError(XMLTreeError::make(XMLTreeError::parsingFailed));
}

} // namespace RiridOzizevud
