/*
 * Test helpers for the store: ScratchDir makes a unique folder through mkdtemp and deletes it with
 * its contents when destroyed. projectFields builds the six named, numbered field descriptors,
 * with names converted from UTF-8 to GBK. The remaining functions read and write whole files as
 * raw bytes and turn spaced hex text into bytes.
 */
#include "store_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/text_codec.h"

namespace velmora::testing {

ScratchDir::ScratchDir() {
    const char* root = std::getenv("VELMORA_TEST_TMP");
    // An unset or empty VELMORA_TEST_TMP falls back to /tmp, so an empty variable never makes the
    // base the current folder.
    std::filesystem::path base = root != nullptr && *root != '\0' ? root : "/tmp";
    std::filesystem::create_directories(base);
    std::string tmpl = (base / "store-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the template must be a writable buffer; on failure
    // the constructor throws and no destructor runs.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder is already gone.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so sorting lets tests compare listings exactly.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<FieldDescriptor> projectFields() {
    return {
        {utf8ToGbk("ID"), 3},
        {utf8ToGbk("项目名称"), 10},
        {utf8ToGbk("是否更新"), 11},
        {utf8ToGbk("最新版本号"), 11},
        {utf8ToGbk("更新地址"), 11},
        {utf8ToGbk("数据"), 11},
    };
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty bytes rather than failing.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Bytes hexBytes(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    // Tokens are split on whitespace and each is parsed as base 16; a token that is not hex makes
    // std::stoi throw.
    return out;
}

}  // namespace velmora::testing
