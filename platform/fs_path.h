#pragma once
// FsPath: a file-system name as Linux spells it (UTF-8 bytes, "/" between
// folders), kept apart from Text (GBK) by its type. A std::string becomes an
// FsPath only by an explicit construction, and an FsPath never turns into
// Text by itself, so a GBK text cannot reach open() as a file name, nor a
// file name be decoded as GBK into another name. Every folder name Linux
// allows passes through unchanged, also one GBK cannot write.
#include <string>
#include <utility>

namespace velmora {

class FsPath {
public:
    FsPath() = default;
    explicit FsPath(std::string name) : name_(std::move(name)) {}

    const std::string& str() const { return name_; }
    const char* c_str() const { return name_.c_str(); }
    bool empty() const { return name_.empty(); }

    bool operator==(const FsPath&) const = default;

private:
    std::string name_;
};

}  // namespace velmora
