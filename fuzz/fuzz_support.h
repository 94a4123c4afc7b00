// Small helpers shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"

namespace tw::fuzz {

// A Reader over fixed bytes, handing them out in small pieces so that buffer growth paths are reached.
class BytesReader : public base::Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t cap) override {
    if (data_.empty()) return base::Error(base::kErrEOF);
    size_t n = std::min({cap, data_.size(), size_t{977}});
    std::copy_n(data_.data(), n, buf);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// A private directory made once per process, for parsers that read files.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tw-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

// Writes data to name in the scratch directory (mode 0600) and returns its path.
inline std::string writeScratch(const std::string& name, std::string_view data) {
  std::string path = scratchDir() + "/" + name;
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return path;
}

}  // namespace tw::fuzz
