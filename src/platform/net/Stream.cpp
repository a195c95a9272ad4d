/*
 * Byte streams that read from an in-memory Data value or a file, and write to memory or a file.
 * Every public method takes the stream's mutex, so calls from several threads run one at a time. A
 * stream starts notOpen, and open() moves it to open, or to error when the file cannot be opened.
 * Reads and writes work only while it is open, and close() ends in closed unless an error was
 * recorded, which stays. Files are opened in open(), not in make(), and released by close() or the
 * destructor.
 */
#include "platform/net/Stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

// --- InputStream ---------------------------------------------------------------------------------

std::shared_ptr<InputStream> InputStream::make(Data data) {
    std::shared_ptr<InputStream> s(new InputStream());
    s->data_ = std::move(data);
    return s;
}

std::shared_ptr<InputStream> InputStream::make(const URL& fileURL) {
    // A non-file URL gives no stream. The path is only stored here, so a missing file shows up as
    // error status when open() runs.
    if (!fileURL.isFileURL()) return nullptr;
    std::shared_ptr<InputStream> s(new InputStream());
    s->path_ = fileURL.pathBytes();
    return s;
}

InputStream::~InputStream() {
    if (file_) std::fclose(file_);
}

void InputStream::open() {
    std::lock_guard lock(mutex_);
    // open() acts once. Any other status, including closed, makes it a no-op, so a closed stream
    // is brought back only by rewind().
    if (status_ != Status::notOpen) return;
    if (path_) {
        // The "e" mode flag (glibc) opens the file close-on-exec, so child processes do not
        // inherit it.
        file_ = std::fopen(path_->c_str(), "rbe");
        if (!file_) {
            error_ = POSIXError::make(errno, *path_);
            status_ = Status::error;
            return;
        }
    }
    status_ = Status::open;
}

void InputStream::close() {
    std::lock_guard lock(mutex_);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // A recorded error survives close(), so streamError() still reports it afterwards. Any other
    // status, even notOpen, becomes closed.
    if (status_ != Status::error) status_ = Status::closed;
}

std::ptrdiff_t InputStream::read(uint8_t* buffer, std::size_t maxLength) {
    std::lock_guard lock(mutex_);
    // atEnd is checked first, so a stream that has ended returns 0 even when the buffer is null.
    if (status_ == Status::atEnd) return 0;
    if (status_ != Status::open || !buffer) return -1;
    // A zero-length read returns 0 without marking the end, even on empty data.
    if (maxLength == 0) return 0;
    if (data_) {
        // position_ never passes the data size, so the subtraction cannot wrap. For example, with
        // 10 bytes at position 8 and maxLength 4, n is 2, position becomes 10, status becomes
        // atEnd and the call returns 2; the next call returns 0.
        const std::size_t n = std::min(maxLength, data_->size() - position_);
        if (n) std::memcpy(buffer, data_->data() + position_, n);
        position_ += n;
        if (position_ >= data_->size()) status_ = Status::atEnd;
        return static_cast<std::ptrdiff_t>(n);
    }
    // A short but non-zero fread does not set atEnd. Only a read that returns 0 does, so the
    // caller sees the end on the following call.
    const std::size_t n = std::fread(buffer, 1, maxLength, file_);
    if (n == 0) {
        if (std::ferror(file_)) {
            error_ = POSIXError::make(EIO, path_);
            status_ = Status::error;
            return -1;
        }
        status_ = Status::atEnd;
    }
    return static_cast<std::ptrdiff_t>(n);
}

bool InputStream::hasBytesAvailable() const {
    std::lock_guard lock(mutex_);
    // True whenever the stream is open, even for a file already at its end. The caller learns of
    // the end from a read that returns 0.
    return status_ == Status::open;
}

bool InputStream::rewind() {
    std::lock_guard lock(mutex_);
    // A memory stream goes back to open from atEnd or closed, but an error stays and makes rewind
    // return false.
    if (data_) {
        position_ = 0;
        if (status_ != Status::error) status_ = Status::open;
        return status_ == Status::open;
    }
    // A file that was closed or never opened is opened again here, so rewind() also opens a
    // notOpen stream. A failed fseek returns false and leaves the status as it was.
    if (!file_) {
        file_ = std::fopen(path_->c_str(), "rbe");
        if (!file_) {
            error_ = POSIXError::make(errno, *path_);
            status_ = Status::error;
            return false;
        }
    } else if (std::fseek(file_, 0, SEEK_SET) != 0) {
        return false;
    }
    status_ = Status::open;
    return true;
}

std::optional<int64_t> InputStream::length() const {
    std::lock_guard lock(mutex_);
    // Only a memory stream knows its length; a file stream gives no value.
    if (data_) return static_cast<int64_t>(data_->size());
    return std::nullopt;
}

InputStream::Status InputStream::streamStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

ErrorRef InputStream::streamError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// --- OutputStream --------------------------------------------------------------------------------

std::shared_ptr<OutputStream> OutputStream::toMemory() {
    std::shared_ptr<OutputStream> s(new OutputStream());
    s->toMemory_ = true;
    return s;
}

std::shared_ptr<OutputStream> OutputStream::make(const URL& fileURL, bool append) {
    if (!fileURL.isFileURL()) return nullptr;
    std::shared_ptr<OutputStream> s(new OutputStream());
    s->path_ = fileURL.pathBytes();
    s->append_ = append;
    return s;
}

OutputStream::~OutputStream() {
    if (file_) std::fclose(file_);
}

void OutputStream::open() {
    std::lock_guard lock(mutex_);
    if (status_ != Status::notOpen) return;
    if (path_) {
        // "abe" appends to an existing file and "wbe" truncates it, both close-on-exec.
        file_ = std::fopen(path_->c_str(), append_ ? "abe" : "wbe");
        if (!file_) {
            error_ = POSIXError::make(errno, *path_);
            status_ = Status::error;
            return;
        }
    }
    status_ = Status::open;
}

void OutputStream::close() {
    std::lock_guard lock(mutex_);
    if (file_) {
        // A failing fclose is recorded only when the stream was open, so it does not replace an
        // earlier write error.
        if (std::fclose(file_) != 0 && status_ == Status::open) {
            error_ = POSIXError::make(errno, path_);
            status_ = Status::error;
        }
        file_ = nullptr;
    }
    if (status_ != Status::error) status_ = Status::closed;
}

std::ptrdiff_t OutputStream::write(const uint8_t* bytes, std::size_t length) {
    std::lock_guard lock(mutex_);
    // A null pointer is accepted only with length 0, which returns 0.
    if (status_ != Status::open || (!bytes && length)) return -1;
    if (length == 0) return 0;
    if (toMemory_) {
        memory_.insert(memory_.end(), bytes, bytes + length);
        return static_cast<std::ptrdiff_t>(length);
    }
    const std::size_t n = std::fwrite(bytes, 1, length, file_);
    if (n < length) {
        // fwrite may come back short without setting errno, and EIO stands in then.
        error_ = POSIXError::make(errno ? errno : EIO, path_);
        status_ = Status::error;
        return -1;
    }
    return static_cast<std::ptrdiff_t>(n);
}

bool OutputStream::hasSpaceAvailable() const {
    std::lock_guard lock(mutex_);
    return status_ == Status::open;
}

OutputStream::Status OutputStream::streamStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

ErrorRef OutputStream::streamError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<Data> OutputStream::dataWrittenToMemory() const {
    std::lock_guard lock(mutex_);
    // A file stream has no memory buffer and gives no value.
    if (!toMemory_) return std::nullopt;
    return memory_;
}

} // namespace platform
