#pragma once
// What the file answers of the tests' files carry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "http/http_date.h"

namespace velmora::testing {

// The validator lines a file answer carries: Last-Modified, then a strong
// ETag of the size and the modification time.
inline std::string fileValidators(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    char tag[64];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx%08llx\"", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    return "Last-Modified: " + httpDate(st.st_mtim.tv_sec, 0, 0) + "\r\nETag: " + tag + "\r\n";
}

}  // namespace velmora::testing
