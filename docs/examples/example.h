// What every example of the guide shares: a scratch directory removed when
// the program ends, and expect(), which ends the program with status 1 when
// the library did not behave as the guide says.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

namespace example {

inline void expect(bool holds, std::string_view what) {
  if (holds) return;
  std::cerr << "not as the guide says: " << what << "\n";
  std::exit(1);
}

// A fresh directory under the system's temporary directory.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("vesh-guide-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace example
