/*
 * Makes a private folder under the system temp folder with mkdtemp, writes plain and sparse files
 * into it, and removes it with everything inside when the TempDir goes away. The counters list
 * /proc/self/fd and /proc/self/maps, so they are only meaningful as before-and-after pairs in leak
 * checks.
 */
#include "support/test_files.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace vorlane::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlane-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // that becomes the path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view contents) const {
    const std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
}

std::string TempDir::write_sparse(const std::string& name, std::uint64_t size,
                                  const std::vector<std::pair<std::uint64_t, std::string>>& bytes) const {
    const std::string p = file(name);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + p);
    // ftruncate sets the length without writing data, so the unwritten gaps read back as zero
    // bytes.
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    // Once ok is false, the && skips every remaining pwrite.
    for (const auto& [offset, text] : bytes)
        ok = ok && ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(text.size());
    ::close(fd);
    // The descriptor is closed before any throw, so a failed write does not leave it open.
    if (!ok) throw std::runtime_error("cannot write " + p);
    return p;
}

std::size_t count_open_fds() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

std::size_t count_mapped_regions() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vorlane::test
