#include "core/src/base/os_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace tarvix {

bool can_name_file(std::string_view path) {
    return path.find('\0') == std::string_view::npos;
}

// strerror_r, not strerror: files are read on several threads at once.
std::string os_error_text(int code) {
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<File, std::string> File::open_read(const std::string& path) {
    if (!can_name_file(path)) return std::unexpected(os_error_text(ENOENT));
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return File(fd);
}

std::optional<struct stat> stat_path(const std::string& path) {
    struct stat status {};
    if (!can_name_file(path) || ::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

std::int64_t wall_clock_ns() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

FileIdentity identity_of(const struct stat& status) {
    return {
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

namespace {

// Why a file of this mode is not read: a directory by its error number, anything else but a
// regular file as such; nullopt for a regular file.
std::optional<std::string> refusal(mode_t mode) {
    if (S_ISDIR(mode)) return os_error_text(EISDIR);
    if (!S_ISREG(mode)) return std::string("not a regular file");
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::string& path,
                                                        bool listed_regular) {
    if (!can_name_file(path)) return std::unexpected(os_error_text(ENOENT));
    struct stat st {};
    if (!listed_regular) {
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
        if (auto refused = refusal(st.st_mode)) return std::unexpected(std::move(*refused));
    }

    auto file = File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    // The path may have been replaced since it was listed or checked.
    if (::fstat(file->get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (auto refused = refusal(st.st_mode)) return std::unexpected(std::move(*refused));

    // Read straight into the text, sized as the file was when opened; a file that grows (or
    // reports no size, as some kernel files do) is read on until its end.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(file->get(), text.data() + filled, text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return text;
}

namespace {

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<DirectoryEntry> list_directory(const std::string& path) {
    std::vector<DirectoryEntry> entries;
    if (!can_name_file(path)) return entries;
    std::unique_ptr<DIR, DirectoryCloser> dir(::opendir(path.c_str()));
    if (!dir) return entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), entry->d_type});
    }
    std::ranges::sort(entries, {}, &DirectoryEntry::name);
    return entries;
}

}  // namespace tarvix
