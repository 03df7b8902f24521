// What the process holds at one moment, for leak checks around a call that
// may fail halfway: open descriptors, mapped regions, and the mappings of
// one particular file.
#pragma once

#include "support/test_files.h"

#include <cstddef>
#include <fstream>
#include <ostream>
#include <string>

namespace vorlane::test {

// Lines of /proc/self/maps that map the file at `path`. Unlike the total
// region count this ignores memory the allocator (or a sanitizer's) maps
// for itself, so it stays exact in every build.
inline std::size_t count_mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0 &&
            line[line.size() - path.size() - 1] == ' ')
            ++n;
    return n;
}

struct ResourceSnapshot {
    std::size_t fds = 0;
    std::size_t regions = 0;
    std::size_t file_mappings = 0;

    static ResourceSnapshot take(const std::string& path) {
        return {count_open_fds(), count_mapped_regions(), count_mappings_of(path)};
    }
    friend bool operator==(const ResourceSnapshot&, const ResourceSnapshot&) = default;
    friend std::ostream& operator<<(std::ostream& os, const ResourceSnapshot& s) {
        return os << s.fds << " fds, " << s.regions << " mapped regions, " << s.file_mappings
                  << " mappings of the file";
    }
};

}  // namespace vorlane::test
