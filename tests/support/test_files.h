// Test helpers: files in a private temporary folder, and counts of the
// process's open descriptors and mappings (for leak checks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::test {

// A fresh folder under the system's temp folder, removed with its contents
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `contents` to a file named `name` in the folder; returns its path.
    std::string write(const std::string& name, std::string_view contents) const;
    // A sparse file of `size` bytes with `bytes` written at the given offsets.
    std::string write_sparse(const std::string& name, std::uint64_t size,
                             const std::vector<std::pair<std::uint64_t, std::string>>& bytes) const;
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::size_t count_open_fds();        // entries of /proc/self/fd
std::size_t count_mapped_regions();  // lines of /proc/self/maps

std::string read_file(const std::string& path);

}  // namespace vorlane::test
