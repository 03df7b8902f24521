// Compressed files written by the real tools (gzip, bgzip, pzstd, zstd),
// and the bytes `gzip -dc` / `zstd -dc` give back for them, for the tests
// that compare the library's partitions with those tools' output.
#pragma once

#include "support/test_files.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vorlane::test {

// Runs a shell command; the test fails (and the fixture is unusable) when
// it does not exit 0.
inline bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Lines of varied length, with a CSV flavour: every seventh record holds a
// quoted field with a line feed inside, so a cut at a bare line feed would
// split it.
inline std::string sample_records(std::uint64_t count) {
    std::string text = "id,name,note\n";
    std::uint64_t x = 12345;
    for (std::uint64_t i = 0; i < count; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        text += std::to_string(i) + ",name" + std::to_string(x >> 40) + ",";
        if (i % 7 == 3)
            text += "\"two\nlines, \"\"quoted\"\"\"";
        else
            text += std::string(static_cast<std::size_t>((x >> 20) % 90), 'a' + static_cast<char>(i % 26));
        text += "\n";
    }
    return text;
}

struct ToolFile {
    std::string name;     // what wrote it
    std::string command;  // shell command: {in} the plain file, {out} the compressed one
};

// The writers the tests and the fuzz corpus use. Concatenated members and
// frames come from compressing pieces of the file (split) one by one.
inline const std::vector<ToolFile>& tool_files() {
    static const std::vector<ToolFile> files = {
        {"gzip", "gzip -c {in} > {out}"},
        {"gzip_members",
         "split -b 300000 {in} {out}.part_ && for p in {out}.part_*; do gzip -1 -c $p; done > {out}"},
        {"bgzip", "bgzip -c {in} > {out}"},
        {"pzstd", "pzstd -q -1 -p 2 -c {in} > {out}"},
        {"zstd_frames",
         "split -b 300000 {in} {out}.part_ && for p in {out}.part_*; do zstd -q --check -c $p; done > {out}"},
        {"zstd_pipe_frames",
         "split -b 300000 {in} {out}.part_ && for p in {out}.part_*; do zstd -q -c < $p; done > {out}"},
    };
    return files;
}

// Writes `plain` and the compressed file of `tool` into `dir`; returns the
// compressed file's path, or "" when the tool failed.
inline std::string write_with_tool(const TempDir& dir, const ToolFile& tool, const std::string& plain_name,
                                   const std::string& contents) {
    const std::string in = dir.write(plain_name, contents);
    const std::string out = dir.file(plain_name + "." + tool.name);
    std::string command = tool.command;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
        for (std::size_t at = command.find(key); at != std::string::npos; at = command.find(key))
            command.replace(at, key.size(), "'" + value + "'");
    }
    return run_shell(command) ? out : "";
}

}  // namespace vorlane::test
