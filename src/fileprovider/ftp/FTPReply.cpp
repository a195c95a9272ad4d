#include "fileprovider/ftp/FTPReply.hpp"

#include <cctype>

namespace RiridOzizevud {

namespace {

bool isBlank(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

bool startsWithCode(std::string_view line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

} // namespace

std::vector<std::string> FTPReplyScanner::take(std::string_view bytes) {
    std::vector<std::string> replies;
    if (tooLong_) return replies;
    buffer_.append(bytes);
    while (true) {
        // Only the bytes not searched yet: a line that comes in many reads is searched once.
        const size_t nl = buffer_.find('\n', searched_);
        if (nl == std::string::npos) {
            searched_ = buffer_.size();
            break;
        }
        const size_t next = nl + 1;
        // Counted up to each line's end, whatever the line turns out to be, so that the verdict does
        // not depend on where the reads cut the bytes.
        if (next - start_ > maxReplySize_) {
            tooLong_ = true;
            break;
        }
        std::string_view line = std::string_view(buffer_).substr(lineStart_, nl - lineStart_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lineStart_ = searched_ = next;
        bool ends = false;
        if (multiLine_) {
            ends = line.size() >= 3 && line.substr(0, 3) == code_ && (line.size() == 3 || line[3] == ' ');
        } else if (startsWithCode(line)) {
            code_ = line.substr(0, 3);
            multiLine_ = line.size() > 3 && line[3] == '-';
            ends = !multiLine_;
        } else if (isBlank(line)) {
            start_ = next;
            continue;
        } else {
            ends = true;
        }
        if (ends) {
            replies.emplace_back(buffer_, start_, next - start_);
            start_ = next;
            multiLine_ = false;
        }
    }
    if (tooLong_ || buffer_.size() - start_ > maxReplySize_) {
        tooLong_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        start_ = lineStart_ = searched_ = 0;
        return replies;
    }
    // The bytes taken go once they are at least as many as those kept, so each byte is moved at most
    // once more, however long the unfinished reply grows.
    if (start_ > 0 && start_ >= buffer_.size() - start_) {
        buffer_.erase(0, start_);
        lineStart_ -= start_;
        searched_ -= start_;
        start_ = 0;
    }
    return replies;
}

} // namespace RiridOzizevud
