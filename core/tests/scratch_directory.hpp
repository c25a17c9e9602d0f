// A directory of a test's own under the system's temporary directory, removed with everything
// in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvix {

class ScratchDirectory {
  public:
    // `prefix` starts the directory's name, so a leftover says which test made it.
    explicit ScratchDirectory(std::string_view prefix) {
        std::error_code ec;
        std::string templ =
            (std::filesystem::temp_directory_path(ec) / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(templ.data()) != nullptr) root_ = templ;
    }
    ~ScratchDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

}  // namespace tarvix
