// fuzz-sources: src/platform/media/PDFWorkerProtocol.cpp
// Any bytes as what the PDF worker answers a description with (the worker reads hostile documents,
// so its answer is not trusted), and as the words of a request the worker reads. What decodes
// encodes to bytes that decode to the same again, so nothing is dropped or invented.
#include "platform/media/PDFWorkerProtocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace platform::pdfworker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const auto description = decode({data, size})) {
        const auto once = encode(*description);
        const auto again = decode(once);
        if (!again || encode(*again) != once || description->pages < 0) std::abort();
    }

    // Words split at NUL bytes.
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) words.emplace_back();
        else words.back() += static_cast<char>(data[i]);
    }
    if (const auto r = request(words)) {
        const auto again = request(arguments(*r));
        if (!again || arguments(*again) != arguments(*r)) std::abort();
    }
    return 0;
}
