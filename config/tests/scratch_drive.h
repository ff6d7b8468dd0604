#pragma once
// A test fixture whose drive C is an empty scratch folder: XDG_DATA_HOME
// points into a fresh folder below VELMORA_TEST_TMP for the test's length.
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::testing {

class ScratchDrive : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Local path below the drive root; `relative` is UTF-8 with "/".
    std::string local(const std::string& relative) const { return root_ + relative; }
    static std::string readFile(const std::string& path);
    static void writeFile(const std::string& path, const std::string& bytes);

    std::string scratch_;
    std::string root_;  // ends in "/"

private:
    std::optional<std::string> savedXdg_;
};

}  // namespace velmora::testing
