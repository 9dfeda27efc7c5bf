/*
 * Reads a whole regular file into a string through one descriptor, so the type check, the mode
 * reported and the bytes read all come from the same opened file.
 */
#include "common/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FileRead read_small_file(const std::string& path, size_t max_bytes, bool follow_links, std::string& text,
                         std::string& why, unsigned* mode) {
    // Non-blocking, so a FIFO at the path cannot hold the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT) return FileRead::Missing;
        // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, and that case
        // gets its own reason.
        why = errno == ELOOP ? "a link, not a file" : std::strerror(errno);
        return FileRead::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        ::close(fd);
        return FileRead::Failed;
    }
    if (mode) *mode = st.st_mode & 07777;
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            ::close(fd);
            return FileRead::Failed;
        }
        out.append(buf, size_t(n));
        // Checked after each chunk of up to 64 KiB, so a device or a growing file stops at most
        // one chunk past max_bytes: with max_bytes 10, an 11-byte first read fails.
        if (out.size() > max_bytes) {
            why = "larger than " + std::to_string(max_bytes) + " bytes";
            ::close(fd);
            return FileRead::Failed;
        }
    }
    ::close(fd);
    // text is written only here, so it stays unchanged on every failure.
    text = std::move(out);
    return FileRead::Ok;
}
