// A user's program, built against the installed package only: a server record through its JSON
// form, the version, an SMB login that needs the installed SMB worker program, and a PDF document
// that needs the installed PDF worker program.
#include "ostrane/OstraneInfo.hpp"
#include "ostrane/OstraneVersion.hpp"
#include "ostrane/smb/AMSMB2Client.hpp"
#include "platform/media/PDFDocument.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// A document of one empty page, with its cross-reference table.
std::vector<uint8_t> onePageDocument() {
    const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>"};
    std::string text = "%PDF-1.4\n";
    std::string table = "xref\n0 4\n0000000000 65535 f \n";
    for (int i = 0; i < 3; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", text.size());
        table += line;
        text += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t start = text.size();
    text += table + "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <closed loopback port>\n", argv[0]);
        return 2;
    }
    Ostrane::OstraneInfo record(Ostrane::OstraneType::smb);
    record.host = "127.0.0.1";
    record.port = std::atoi(argv[1]);
    record.baseDir = "share";
    record.username = "guest";
    const auto copy = Ostrane::OstraneInfo::fromJSON(nlohmann::json::parse(record.toJSON().dump()));
    std::printf("version: %s", reinterpret_cast<const char*>(OstraneVersionString));
    std::printf("record: %s\n", copy.toJSON().dump().c_str());
    const auto document = platform::PDFDocument::make(onePageDocument());
    std::printf("pdf: %s\n", document ? (std::to_string(document->pageCount()) + " page").c_str() : "not read");

    // Nothing listens on the port: the login fails, and says why.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> outcome;
    auto client = Ostrane::AMSMB2Client::make(copy);
    client->login([&](Ostrane::OstraneErrorRef error) {
        std::lock_guard lock(mutex);
        outcome = error ? error->description() : std::string("logged in");
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::minutes(2), [&] { return outcome.has_value(); })) {
        std::printf("login: no answer\n");
        return 1;
    }
    std::printf("login: %s\n", outcome->c_str());
    return 0;
}
