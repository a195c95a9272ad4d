// fuzz-sources: src/fileprovider/ftp/FTPReply.cpp
// Any bytes as what the control connection brings, under a bound small enough to be reached: the
// replies taken and the verdict on length do not depend on where the reads happened to cut the
// bytes, each reply ends with a line end and keeps to the bound, and what is left is the input's
// unfinished tail.
#include "fileprovider/ftp/FTPReply.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using RiridOzizevud::FTPReplyScanner;

// The replies taken from `input` fed in the pieces that end at `cuts`, then the rest.
std::vector<std::string> fed(FTPReplyScanner& scanner, std::string_view input, const std::vector<size_t>& cuts) {
    std::vector<std::string> replies;
    size_t at = 0;
    for (size_t cut : cuts) {
        for (auto& reply : scanner.take(input.substr(at, cut - at))) replies.push_back(std::move(reply));
        at = cut;
    }
    for (auto& reply : scanner.take(input.substr(at))) replies.push_back(std::move(reply));
    return replies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t bound = 1 + data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    // Cuts spread by the second byte: none, one, or many small pieces.
    std::vector<size_t> cuts;
    const size_t step = data[1] == 0 ? input.size() + 1 : data[1];
    for (size_t cut = step; cut < input.size(); cut += step) cuts.push_back(cut);

    FTPReplyScanner whole(bound), pieces(bound);
    const auto atOnce = fed(whole, input, {});
    const auto inPieces = fed(pieces, input, cuts);

    if (atOnce != inPieces || whole.tooLong() != pieces.tooLong() || whole.rest() != pieces.rest()) std::abort();
    size_t taken = 0;
    for (const auto& reply : atOnce) {
        if (reply.empty() || reply.back() != '\n' || reply.size() > bound) std::abort();
        taken += reply.size();
    }
    const std::string_view rest = whole.rest();
    if (whole.tooLong() && !rest.empty()) std::abort();
    if (rest.size() > bound || taken + rest.size() > input.size()) std::abort();
    if (input.substr(input.size() - rest.size()) != rest) std::abort();
    return 0;
}
