// A read-only tree of files compiled into the executable (the browser pages),
// so the program serves them with no files beside it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lumivar::embedded {

struct File {
    std::string_view path;  // "web/index.html": relative, "/"-separated
    std::string_view data;
    int64_t modifiedUnix = 0;  // modification time in seconds since the Unix epoch; 0 when unknown
    std::string_view etag;     // strong entity tag, quotes included, derived from the bytes
};

class Tree {
public:
    Tree() = default;
    explicit Tree(std::span<const File> files);

    // The file at a relative path ("index.html"); null when absent. Folders
    // are not files.
    const File* find(std::string_view path) const;
    // The files below folder, with "folder/" removed from their paths.
    Tree sub(std::string_view folder) const;

    const std::vector<File>& files() const { return files_; }
    bool empty() const { return files_.empty(); }

private:
    std::vector<File> files_;  // sorted by path
};

}  // namespace lumivar::embedded
