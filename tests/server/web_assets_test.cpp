// The pages compiled into the program are exactly the files of appliance/web,
// and the build step keeps every byte value intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "server/web_assets.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lumivar::server {
namespace {

namespace fs = std::filesystem;

// Opens the file in binary mode so every byte is returned unchanged; a file that cannot be opened
// gives an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WebAssets, EmbeddedTreeHoldsEveryPageByteForByte) {
    const fs::path web = fs::path(LUMIVAR_SOURCE_DIR) / "appliance" / "web";
    std::set<std::string> onDisk;
    // When appliance/web does not exist, onDisk stays empty, and the final comparison then
    // requires the embedded tree to be empty as well.
    if (fs::exists(web)) {
        for (const auto& e : fs::recursive_directory_iterator(web)) {
            // Skips directories and hidden files whose name starts with a dot, so only those files
            // are expected in the embedded tree.
            if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
            // Lookup keys use the form "web/" plus the path relative to the folder, with forward
            // slashes, e.g. appliance/web/img/logo.svg becomes "web/img/logo.svg".
            const std::string rel = "web/" + e.path().lexically_relative(web).generic_string();
            onDisk.insert(rel);
            const embedded::File* f = dashboardAssets().find(rel);
            ASSERT_NE(f, nullptr) << rel;
            EXPECT_EQ(f->data, readAll(e.path())) << rel;
            EXPECT_GT(f->modifiedUnix, 0) << rel;
        }
    }
    std::set<std::string> embeddedPaths;
    for (const embedded::File& f : dashboardAssets().files()) embeddedPaths.insert(std::string(f.path));
    // Equal sets mean the embedded tree holds no file beyond those on disk, and lack none of them.
    EXPECT_EQ(embeddedPaths, onDisk);
}

// Reads the C++ string literals of a generated source back into bytes: the
// literals after "kData<n>[] =" up to the ";".
std::string literalBytes(const std::string& source, size_t index) {
    // Finds the declaration of the numbered array, e.g. "kData0[] =". An absent array yields
    // "<missing>", which no expected value equals.
    size_t at = source.find("kData" + std::to_string(index) + "[] =");
    std::string out;
    if (at == std::string::npos) return "<missing>";
    size_t end = source.find(";\n", at);
    bool inside = false;
    // Walks from the "=" up to the ";\n" that ends the declaration and keeps only the characters
    // inside quotes, joining adjacent literals.
    for (size_t i = source.find('=', at) + 1; i < end; ++i) {
        char c = source[i];
        if (!inside) {
            if (c == '"') inside = true;
            continue;
        }
        if (c == '"') {
            inside = false;
        } else if (c == '\\') {
            // Every backslash is read as exactly three octal digits, e.g. "\101" gives 65 ('A'),
            // and the three digits are then skipped.
            out += char(std::stoi(source.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += c;
        }
    }
    return out;
}

TEST(WebAssets, BuildStepEncodesEveryByteValue) {
    const fs::path tool = fs::path(LUMIVAR_BINARY).parent_path() / "appliance" / "lumivar_embed_tree";
    ASSERT_TRUE(fs::exists(tool)) << tool;
    support::TempDir dir;
    fs::create_directories(dir.file("web/img"));
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    // With the 256 byte values this makes 265 bytes, the length expected in the kData0 entry
    // below.
    all += "?\?=\"\\0123";  // question marks, quotes, a backslash, digits after an escape
    std::ofstream(dir.file("web/img/bytes.bin"), std::ios::binary) << all;
    std::ofstream(dir.file("web/a.txt"), std::ios::binary) << "";

    // Arguments are the output source, the header name, the qualified tree name, the root folder
    // and then the files; kData0 and kData1 follow the order of the files given.
    auto run = support::runProcess(tool.string(), {dir.file("out.cpp"), "x.hpp", "ns::tree", dir.file("web"),
                                                   dir.file("web/img/bytes.bin"), dir.file("web/a.txt")});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string source = readAll(dir.file("out.cpp"));
    EXPECT_EQ(literalBytes(source, 0), all);
    EXPECT_EQ(literalBytes(source, 1), "");
    EXPECT_NE(source.find("{\"web/img/bytes.bin\", std::string_view(kData0, 265), "), std::string::npos);
    EXPECT_NE(source.find("{\"web/a.txt\", std::string_view(kData1, 0), "), std::string::npos);
    EXPECT_NE(source.find("namespace ns {"), std::string::npos);

    // A file outside the folder is refused.
    auto outside = support::runProcess(
        tool.string(), {dir.file("out2.cpp"), "x.hpp", "f", dir.file("web/img"), dir.file("web/a.txt")});
    // The root is web/img while a.txt lies in web, one level above it, so the tool must end with a
    // non-zero status.
    EXPECT_NE(outside.exitStatus, 0);
}

}  // namespace
}  // namespace lumivar::server
