/*
 * Keeps the embedded files sorted by path so find can binary-search them, and builds sub-trees by
 * copying the matching entries with the folder prefix cut off.
 */
#include "platform/embedded.hpp"

#include <algorithm>

namespace lumivar::embedded {

Tree::Tree(std::span<const File> files) : files_(files.begin(), files.end()) {
    std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
}

const File* Tree::find(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const File& f, std::string_view p) { return f.path < p; });
    if (it == files_.end() || it->path != path) return nullptr;
    return &*it;
}

Tree Tree::sub(std::string_view folder) const {
    Tree out;
    for (const File& f : files_) {
        // The folder must be followed by "/" and at least one character: for "web", "web/a.js"
        // becomes "a.js", while "webx/a.js" and "web/" are skipped; cutting a shared prefix keeps
        // the copies sorted.
        if (f.path.size() > folder.size() + 1 && f.path.substr(0, folder.size()) == folder &&
            f.path[folder.size()] == '/') {
            File copy = f;
            copy.path = f.path.substr(folder.size() + 1);
            out.files_.push_back(copy);
        }
    }
    return out;
}

}  // namespace lumivar::embedded
