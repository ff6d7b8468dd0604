#pragma once
// What the file answers of the tests' files carry, worked out from the
// file's status by the tests' own means (not by the code under test).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "http/http_date.h"

namespace velmora::testing {

// Lower-case hexadecimal digits of `value`, zero-padded to `width`.
inline std::string hexDigits(uint64_t value, size_t width = 1) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    std::string out(digits, end);
    if (out.size() < width) out.insert(0, width - out.size(), '0');
    return out;
}

// The strong entity tag of a file: its size, a dash, then its modification
// time as seconds and (8 digits) nanoseconds, all in hexadecimal.
inline std::string expectedEntityTag(const struct stat& st) {
    return "\"" + hexDigits(static_cast<uint64_t>(st.st_size)) + "-" +
           hexDigits(static_cast<uint64_t>(st.st_mtim.tv_sec)) +
           hexDigits(static_cast<uint64_t>(st.st_mtim.tv_nsec), 8) + "\"";
}

// The validator lines a file answer carries: Last-Modified, then the ETag.
inline std::string fileValidators(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return "Last-Modified: " + httpDate(st.st_mtim.tv_sec, 0, 0) + "\r\nETag: " + expectedEntityTag(st) + "\r\n";
}

}  // namespace velmora::testing
