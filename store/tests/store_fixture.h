#pragma once
// Shared pieces of the store tests: a scratch folder and the project table.
#include <string>
#include <vector>

#include "platform/text.h"
#include "store/field_descriptor.h"

namespace velmora::testing {

// A fresh folder under $VELMORA_TEST_TMP (or /tmp), removed with its content.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// The six fields the application creates, names in GBK.
std::vector<FieldDescriptor> projectFields();

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& content);
Bytes hexBytes(const std::string& hex);  // "41 42 0a" -> "AB\n"

}  // namespace velmora::testing
