// The operating system's file calls, in one place.
#pragma once

// Every call this component makes on the operating system's files: opening, reading, looking
// at and listing them, with the one rule for paths holding NUL, the retry on EINTR and the text
// an error number reads as.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

// Whether `path` can name a file at all: one holding NUL names nothing, since the C calls would
// silently cut it short there. Every function below refuses such a path.
bool can_name_file(std::string_view path);

// An error number's text with the number itself: "No such file or directory (os error 2)".
// Safe on several threads at once.
std::string os_error_text(int code);

// An open file descriptor, closed when the handle goes.
class File {
  public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens `path` for reading without following it into a terminal or blocking on a pipe;
    // the error text when it cannot be opened.
    static std::expected<File, std::string> open_read(const std::string& path);

    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

// stat(2) following symbolic links; nullopt when `path` does not name anything reachable.
std::optional<struct stat> stat_path(const std::string& path);

inline bool is_directory(const std::optional<struct stat>& status) {
    return status && S_ISDIR(status->st_mode);
}

inline bool is_regular_file(const std::optional<struct stat>& status) {
    return status && S_ISREG(status->st_mode);
}

// What a reload compares to tell whether a file may have changed since it was read: when none
// of these moved, the file is taken as it was.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& status);

// A file's identity alone says it is unchanged only when its time of change lay well before it
// was looked at: file systems keep that time as coarsely as 2 s (and the kernel to its clock
// tick), so a write soon after a read may keep the time and, with the same length, the whole
// identity. `looked_ns` is the wall clock, in nanoseconds since the epoch, just before the look.
inline constexpr std::int64_t kIdentitySettleNs = 2'000'000'000;
inline bool identity_settled(const FileIdentity& identity, std::int64_t looked_ns) {
    return identity.modified_ns + kIdentitySettleNs < looked_ns;
}

// The wall clock in nanoseconds since the epoch, as files' times of change are kept.
std::int64_t wall_clock_ns();

// The bytes of a whole regular file. Anything else (a directory, a pipe, a device) is refused
// without opening it, so a path that names a special file cannot block or wake a device;
// `listed_regular` says a directory listing has just reported a regular file there, which spares
// the look before opening (the open file is looked at all the same).
std::expected<std::string, std::string> read_whole_file(const std::string& path,
                                                        bool listed_regular = false);

// A directory entry with the type readdir(3) reported for it (`DT_UNKNOWN` when the file system
// does not say).
struct DirectoryEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

// The entries of a directory but "." and "..", byte-wise sorted by name; a directory that cannot
// be read lists nothing.
std::vector<DirectoryEntry> list_directory(const std::string& path);

}  // namespace tarvix
