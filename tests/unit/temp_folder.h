// A folder of its own for one test's files, removed with it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace k7m::test {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "k7m-test") {
    // ctest runs each test in a process of its own, possibly side by side:
    // the clock tells processes apart, the counter folders of one process.
    path_ = std::filesystem::temp_directory_path() /
            (std::string(prefix) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(counter_++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace k7m::test
