// platform::URLSession's authentication: WWW-Authenticate offers, task challenges to the delegate
// and the retry with the credential it answers.
#include "platform/net/URLSessionEngine.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

namespace platform {

namespace {

// The challenges of WWW-Authenticate fields: each scheme with its parameters (names lower case).
struct Challenge {
    std::string scheme;
    std::map<std::string, std::string> params;
};

// Splits each WWW-Authenticate value on spaces and commas; a token not followed by '=' opens a new
// challenge, and a name=value pair joins the latest one. For example, `Digest realm="a b",
// nonce=x` gives scheme Digest with params realm "a b" and nonce "x". Several fields add their
// challenges in the order they are listed.
std::vector<Challenge> parseChallenges(const HTTPURLResponse::HeaderFields& fields) {
    std::vector<Challenge> challenges;
    for (const auto& [name, value] : fields) {
        if (!equalsIgnoringCase(name, "WWW-Authenticate")) continue;
        std::string_view v = trim(value);
        size_t pos = 0;
        while (pos < v.size()) {
            while (pos < v.size() && (v[pos] == ' ' || v[pos] == ',')) ++pos;
            size_t end = pos;
            while (end < v.size() && v[end] != ' ' && v[end] != ',' && v[end] != '=') ++end;
            std::string token(v.substr(pos, end - pos));
            size_t eq = end;
            while (eq < v.size() && v[eq] == ' ') ++eq;
            // A pair only counts as a parameter once some scheme has been seen; before that, the
            // name falls through to the branch below and is taken as a scheme.
            if (eq < v.size() && v[eq] == '=' && !challenges.empty()) {
                size_t valStart = eq + 1;
                while (valStart < v.size() && v[valStart] == ' ') ++valStart;
                std::string param;
                // Quoted value: a backslash keeps the next character literally, and end moves past
                // the closing quote. With no closing quote, end ends up beyond the string, so the
                // loop stops.
                if (valStart < v.size() && v[valStart] == '"') {
                    size_t i = valStart + 1;
                    while (i < v.size() && v[i] != '"') {
                        if (v[i] == '\\' && i + 1 < v.size()) ++i;
                        param += v[i++];
                    }
                    end = i + 1;
                } else {
                    // Unquoted value: it runs to the next comma and is trimmed, so spaces inside
                    // it stay.
                    end = valStart;
                    while (end < v.size() && v[end] != ',') ++end;
                    param = std::string(trim(v.substr(valStart, end - valStart)));
                }
                // Parameter names are lower-cased so lookups such as "nonce" match any case.
                // emplace keeps the first value when a name repeats.
                for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                challenges.back().params.emplace(std::move(token), std::move(param));
            } else if (!token.empty()) {
                challenges.push_back({std::move(token), {}});
            }
            // Moves forward at least one character, so a stray '=' that yields no token cannot
            // stall the loop.
            pos = std::max(end, pos + 1);
        }
    }
    return challenges;
}

// Returns the digest as lower-case hex: 32 characters for MD5 and 64 for SHA-256. It returns an
// empty string when OpenSSL fails, and callers check for that.
std::string hexDigest(const EVP_MD* md, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A name or value that goes in a quoted string as it is.
bool quotable(const std::string& text) {
    // Printable ASCII other than '"' and '\', so the text can go between quotes without escaping.
    // An empty string passes.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
}

}  // namespace

// Picks the first Digest challenge that has both nonce and realm, does not ask for userhash=true,
// and either has no qop or lists "auth" among its options. A challenge that fails any of these is
// skipped for the next one. Keys are read with operator[] only after count has found them.
std::optional<DigestChallenge> parseDigestChallenge(const HTTPURLResponse::HeaderFields& fields) {
    for (auto& challenge : parseChallenges(fields)) {
        if (!equalsIgnoringCase(challenge.scheme, "Digest")) continue;
        auto& p = challenge.params;
        if (!p.count("nonce") || !p.count("realm")) continue;
        if (p.count("userhash") && equalsIgnoringCase(p["userhash"], "true")) continue;
        DigestChallenge digest;
        digest.realm = p["realm"];
        digest.nonce = p["nonce"];
        if (p.count("opaque")) digest.opaque = p["opaque"];
        if (p.count("algorithm")) digest.algorithm = p["algorithm"];
        digest.stale = p.count("stale") && equalsIgnoringCase(p["stale"], "true");
        if (p.count("qop")) {
            // A list of options: "auth" is the one that covers no body.
            std::string_view options = p["qop"];
            while (!options.empty()) {
                const size_t comma = options.find(',');
                if (equalsIgnoringCase(trim(options.substr(0, comma)), "auth")) digest.qop = true;
                options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
            }
            // A qop list without "auth" (for example, only "auth-int") drops this challenge.
            if (!digest.qop) continue;
        }
        return digest;
    }
    return std::nullopt;
}

// Takes the challenge by reference because each call increments its nonce count, so repeated
// requests on a kept challenge send nc=00000001, 00000002, and so on. Returns nothing for an
// unsupported algorithm, an unquotable value, a failed random draw or a failed digest.
std::optional<std::string> digestAuthorization(DigestChallenge& challenge, const std::string& user,
                                               const std::string& password, const std::string& method,
                                               const std::string& target) {
    std::string algorithm = challenge.algorithm.empty() ? "MD5" : challenge.algorithm;
    bool session = false;
    // A "-sess" suffix is split off: "SHA-256-sess" hashes with SHA-256 and sets session, which
    // rehashes HA1 with the nonce and cnonce. A bare "-sess" (size 5) is not split.
    if (algorithm.size() > 5 && equalsIgnoringCase(std::string_view(algorithm).substr(algorithm.size() - 5), "-sess")) {
        session = true;
        algorithm.resize(algorithm.size() - 5);
    }
    // Only MD5 and SHA-256 are supported; any other algorithm makes md null and the call returns
    // nothing.
    const EVP_MD* md = equalsIgnoringCase(algorithm, "MD5")     ? EVP_md5()
                       : equalsIgnoringCase(algorithm, "SHA-256") ? EVP_sha256()
                                                                   : nullptr;
    if (!md || !quotable(user) || !quotable(challenge.realm) || !quotable(challenge.nonce) ||
        !quotable(target) || (challenge.opaque && !quotable(*challenge.opaque)))
        return std::nullopt;
    // 12 random bytes give a cnonce of 24 hex characters.
    unsigned char random[12];
    if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
    std::string cnonce;
    for (unsigned char b : random) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        cnonce += hex;
    }
    char count[9];
    // The pre-increment makes the first count 1, written as "00000001". The buffer holds 8 hex
    // digits plus the terminator.
    std::snprintf(count, sizeof count, "%08x", ++challenge.count);
    std::string ha1 = hexDigest(md, user + ":" + challenge.realm + ":" + password);
    if (session) ha1 = hexDigest(md, ha1 + ":" + challenge.nonce + ":" + cnonce);
    const std::string ha2 = hexDigest(md, method + ":" + target);
    // With qop=auth the response covers nc, cnonce and "auth"; without qop it hashes only HA1, the
    // nonce and HA2.
    const std::string response = challenge.qop
                                     ? hexDigest(md, ha1 + ":" + challenge.nonce + ":" + count + ":" + cnonce + ":auth:" + ha2)
                                     : hexDigest(md, ha1 + ":" + challenge.nonce + ":" + ha2);
    if (ha1.empty() || response.empty()) return std::nullopt;
    std::string field = "Digest username=\"" + user + "\", realm=\"" + challenge.realm + "\", nonce=\"" +
                        challenge.nonce + "\", uri=\"" + target + "\"";
    if (challenge.qop) field += std::string(", cnonce=\"") + cnonce + "\", nc=" + count + ", qop=auth";
    field += ", response=\"" + response + "\"";
    if (challenge.opaque) field += ", opaque=\"" + *challenge.opaque + "\"";
    // The algorithm is echoed as the server spelled it, "-sess" included, and only if the server
    // named one.
    if (!challenge.algorithm.empty()) field += ", algorithm=" + challenge.algorithm;
    return field;
}

// Keeps the Digest challenge of each 401 by origin, replacing the one held before. This is what
// lets sendAhead answer later requests to that server without a new 401.
void URLSessionEngine::noteChallenge(const SessionTransfer& t) {
    if (t.status != 401) return;
    if (auto digest = parseDigestChallenge(t.headers)) digests.insert_or_assign(t.origin, std::move(*digest));
}

void URLSessionEngine::sendAhead(SessionTransfer& t) {
    // Cleared first, so any early return below leaves the transfer marked as carrying no pre-sent
    // field.
    t.sentAhead = false;
    // Only a login curl would answer this server's Digest challenge with, on a request whose
    // retry needs no body sent again; never to a server that did not give the nonce.
    if (t.nothingAhead || !t.credential || !t.credential->user() || t.authMask != static_cast<long>(CURLAUTH_DIGEST))
        return;
    // A body that would have to be sent again on a retry rules out sending ahead.
    if (t.body != SessionTransfer::Body::none && !t.bodyDropped) return;
    const auto it = digests.find(t.origin);
    if (it == digests.end() || !t.current) return;
    // The request target as curl puts it on the request line: the URL's path and query.
    const std::string whole = t.current->absoluteString();
    const size_t authority = whole.find("://");
    if (authority == std::string::npos) return;
    size_t start = whole.find('/', authority + 3);
    const size_t query = whole.find('?', authority + 3);
    if (query != std::string::npos && (start == std::string::npos || query < start)) start = query;
    std::string target = start == std::string::npos ? "/" : whole.substr(start);
    target = target.substr(0, target.find('#'));
    if (target.front() == '?') target.insert(0, "/");
    // Only a target curl sends as it is: no character it would encode, no dot segment it would
    // take out.
    const bool plain = std::all_of(target.begin(), target.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~:/?[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
    });
    // The trailing "/" lets a final dot segment match too: "/a/.." becomes "/a/../" and is caught.
    const std::string path = target.substr(0, target.find('?')) + "/";
    if (!plain || path.find("/./") != std::string::npos || path.find("/../") != std::string::npos) return;
    const auto field = digestAuthorization(it->second, *t.credential->user(), t.credential->password().value_or(""),
                                           t.method, target);
    if (!field) return;
    // curl_slist_append leaves the list as it was when it fails, so a failure here just sends
    // nothing ahead.
    curl_slist* next = curl_slist_append(t.headerList, ("Authorization: " + *field).c_str());
    if (!next) return;
    t.headerList = next;
    // curl's own login would add a second field.
    curl_easy_setopt(t.easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(t.easy, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(t.easy, CURLOPT_PASSWORD, nullptr);
    // Marks that this request carries our own Authorization field in place of curl's login.
    t.sentAhead = true;
}

// The schemes of the WWW-Authenticate fields and the first realm given.
AuthOffer parseAuthenticate(const HTTPURLResponse::HeaderFields& fields) {
    AuthOffer offer;
    for (auto& challenge : parseChallenges(fields)) {
        if (equalsIgnoringCase(challenge.scheme, "Basic")) offer.basic = true;
        if (equalsIgnoringCase(challenge.scheme, "Digest")) offer.digest = true;
        // Takes the first realm of any scheme; later challenges do not replace it.
        if (auto realm = challenge.params.find("realm"); realm != challenge.params.end() && !offer.realm)
            offer.realm = std::move(realm->second);
    }
    return offer;
}

// The challenge names the server that answered 401 (after redirects, not the request's first URL);
// its answer is retried there, with the scheme that server offered.
void URLSessionEngine::challenge(std::shared_ptr<SessionTransfer> t, const AuthOffer& offer) {
    URLAuthenticationChallenge c;
    c.protectionSpace.host = t->current->host().value_or("");
    c.protectionSpace.protocol_ = t->current->scheme().value_or("http");
    for (char& ch : c.protectionSpace.protocol_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.protectionSpace.port = t->current->port().value_or(c.protectionSpace.protocol_ == "https" ? 443 : 80);
    c.protectionSpace.realm = offer.realm;
    // When a server offers both schemes, Digest is named and used for the retry mask.
    c.protectionSpace.authenticationMethod =
        offer.digest ? NSURLAuthenticationMethodHTTPDigest : NSURLAuthenticationMethodHTTPBasic;
    c.previousFailureCount = t->failures;
    {
        std::lock_guard lock(mutex);
        // The remembered credentials are read under the engine's mutex. A credential remembered
        // for this origin is proposed ahead of any taken from the URL.
        if (auto it = remembered.find(t->origin); it != remembered.end()) c.proposedCredential = it->second.credential;
    }
    // The user and password in the request's URL are for that URL's server only.
    if (!c.proposedCredential && t->origin == t->firstOrigin) c.proposedCredential = t->urlCredential;
    // The 401's own status and headers become failureResponse, which the delegate can inspect.
    c.failureResponse = std::make_shared<HTTPURLResponse>(t->current, t->status, t->headers);
    const long mask = offer.digest ? static_cast<long>(CURLAUTH_DIGEST) : static_cast<long>(CURLAUTH_BASIC);
    t->waitingChallenge = true;

    // The answer comes back exactly once; a delegate that drops the completion gets default handling.
    struct Answer {
        std::shared_ptr<URLSessionEngine> engine;
        std::shared_ptr<SessionTransfer> transfer;
        long mask;
        std::atomic<bool> done{false};
        // The handler may be called from any thread. The atomic exchange turns a second call into
        // a no-op, and the answer is handed to the engine through command instead of acting on the
        // caller's thread.
        void give(URLSessionAuthChallengeDisposition d, std::optional<URLCredential> cred) {
            if (done.exchange(true)) return;
            auto e = engine;
            auto tr = transfer;
            const long m = mask;
            e->command([e, tr, d, cred = std::move(cred), m] { e->answered(tr, d, cred, m); });
        }
        // Runs when the last reference goes, for example because the delegate is gone or it
        // dropped the handler. It then queues default handling.
        ~Answer() {
            if (!done.exchange(true)) {
                auto e = engine;
                auto tr = transfer;
                const long m = mask;
                e->command([e, tr, m] {
                    e->answered(tr, URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt, m);
                });
            }
        }
    };
    // The Answer is shared by the posted closure and by every copy of the completion handler.
    auto answer = std::make_shared<Answer>();
    answer->engine = shared_from_this();
    answer->transfer = t;
    answer->mask = mask;
    auto self = shared_from_this();
    auto session = t->session;
    auto task = t->task;
    post([self, session, task, c, answer]() mutable {
        auto d = self->delegate();
        if (!d) return;  // the Answer's destructor gives default handling
        // Moving the Answer out of the closure leaves the handler as its only owner, so dropping
        // the handler is enough to trigger default handling.
        std::shared_ptr<Answer> a = std::move(answer);
        d->didReceiveChallenge(session, task, c, [a](URLSessionAuthChallengeDisposition disp, std::optional<URLCredential> cred) {
            a->give(disp, std::move(cred));
        });
    });
}

// Does nothing for a transfer that has already completed. A cancel that came while the challenge
// was pending wins over the delegate's answer and keeps its stored error.
void URLSessionEngine::answered(std::shared_ptr<SessionTransfer> t, URLSessionAuthChallengeDisposition disposition,
              const std::optional<URLCredential>& credential, long mask) {
    if (t->completed) return;
    t->waitingChallenge = false;
    if (t->cancelled) {
        complete(t, t->cancelError ? t->cancelError : URLError::make(URLError::cancelled, t->url));
        return;
    }
    switch (disposition) {
    case URLSessionAuthChallengeDisposition::useCredential:
        // A credential with a user retries the request. failures grows and becomes the next
        // challenge's previousFailureCount, and the body is rewound to offset 0 first. A body that
        // cannot rewind ends the task with requestBodyStreamExhausted.
        if (credential && credential->user()) {
            t->failures += 1;
            t->credential = credential;
            t->authMask = mask;
            if (t->body != SessionTransfer::Body::none && !t->bodyDropped && !seek(*t, 0)) {
                complete(t, URLError::make(URLError::requestBodyStreamExhausted, t->url));
                return;
            }
            attempt(t);
            return;
        }
        // useCredential without a user is treated like default handling: the 401 completes the
        // task as its answer.
        complete(t, nullptr);
        return;
    case URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge:
        complete(t, URLError::make(URLError::cancelled, t->url));
        return;
    case URLSessionAuthChallengeDisposition::performDefaultHandling:
    case URLSessionAuthChallengeDisposition::rejectProtectionSpace:
        // The 401 itself is the answer.
        complete(t, nullptr);
        return;
    }
}

} // namespace platform
