// Writes the seed corpus of store_open_fuzz into a folder, each seed a mode
// byte followed by a file (or image) made by the store's own save code.
// Usage: store_fuzz_corpus <folder>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "store/mem_database.h"
#include "store/fuzz/fuzz_input.h"

namespace {

using velmora::Bytes;
using velmora::MemDatabase;

// Saves the table to a hidden scratch file in the target folder and reads it back, so each seed
// holds exactly the bytes that save writes. A failed save yields an empty seed. The scratch file
// is removed once it has been read.
Bytes savedFile(MemDatabase& db, const std::string& folder, const std::string& password) {
    const std::string path = folder + "/.seed.tmp";
    if (!db.save(path, password)) return {};
    std::ifstream in(path, std::ios::binary);
    Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return content;
}

// Each seed is the mode byte of fuzz_input.h followed by the content. Truncating first means a
// rerun overwrites old seeds rather than appending to them.
void writeSeed(const std::string& folder, const std::string& name, char mode, const Bytes& content) {
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.put(mode);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    // Field names in GBK: ID, 项目名称, 是否更新, 最新版本号, 更新地址, 数据.
    const std::vector<velmora::FieldDescriptor> project = {
        {"ID", 3},
        {"\xCF\xEE\xC4\xBF\xC3\xFB\xB3\xC6", 10},
        {"\xCA\xC7\xB7\xF1\xB8\xFC\xD0\xC2", 11},
        {"\xD7\xEE\xD0\xC2\xB0\xE6\xB1\xBE\xBA\xC5", 11},
        {"\xB8\xFC\xD0\xC2\xB5\xD8\xD6\xB7", 11},
        {"\xCA\xFD\xBE\xDD", 11},
    };

    MemDatabase fresh;
    fresh.create(project);
    // A table with the header rows only and no records, as create leaves it.
    writeSeed(folder, "fresh-project-table", 0, savedFile(fresh, folder, ""));

    MemDatabase one;
    one.create({{"A", 3}});
    writeSeed(folder, "one-field", 0, savedFile(one, folder, ""));

    MemDatabase projects;
    projects.create(project);
    projects.addRecord({"1", "demo", "1", "1.0.2", "http://example.test/demo.exe", Bytes(600, '\0') + "MZ\x90"});
    projects.addRecord({"2", "tool", "0", "", "", ""});
    projects.addRecord({"3", Bytes("b\0n", 3), "1", "2", "", Bytes(40, 'A') + "xyz" + Bytes(300, '\xFF')});
    const Bytes packed = savedFile(projects, folder, "");
    writeSeed(folder, "projects-packed", 0, packed);
    writeSeed(folder, "projects-enciphered", 1, savedFile(projects, folder, velmora::fuzz::kFuzzPassword));
    // substr(4) drops the four-byte plain magic and leaves the packed image alone, which mode 2
    // enciphers itself behind the password marker.
    writeSeed(folder, "projects-image", 2, packed.substr(4));
    // Half of a valid file, so the corpus reaches the paths that refuse a cut-off image.
    writeSeed(folder, "projects-truncated", 0, packed.substr(0, packed.size() / 2));
    return 0;
}
