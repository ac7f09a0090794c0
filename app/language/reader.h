// Readers: small pull interfaces that the limit, network, progress and hashing
// wrappers compose over. A read returns how many bytes it put into the buffer
// and an error; zero bytes with no error is the end of the data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "language/error.h"

namespace kestrova {

struct readResult {
  std::size_t count = 0;
  error err;
};

class reader {
 public:
  virtual ~reader() = default;
  virtual readResult read(char* buffer, std::size_t size) = 0;
};

// Reads at most `limit` bytes from `source`, then reports the end of data.
class limitReader final : public reader {
 public:
  limitReader(reader& source, std::int64_t limit) : source_(source), left_(limit) {}
  readResult read(char* buffer, std::size_t size) override {
    if (left_ <= 0) return {};
    if (static_cast<std::int64_t>(size) > left_) size = static_cast<std::size_t>(left_);
    readResult r = source_.read(buffer, size);
    left_ -= static_cast<std::int64_t>(r.count);
    return r;
  }

 private:
  reader& source_;
  std::int64_t left_;
};

// Reads from a string in memory.
class stringReader final : public reader {
 public:
  explicit stringReader(std::string data) : data_(std::move(data)) {}
  readResult read(char* buffer, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - offset_);
    data_.copy(buffer, n, offset_);
    offset_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Reads bytes held elsewhere, which must outlive it, without copying them
// (key files are secrets).
class viewReader final : public reader {
 public:
  explicit viewReader(std::string_view bytes) : bytes_(bytes) {}
  readResult read(char* buffer, std::size_t size) override {
    std::size_t n = bytes_.copy(buffer, size);
    bytes_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view bytes_;
};

// Reads the whole of `source` (at most `limit` bytes) into a string.
inline result<std::string> readAll(reader& source, std::int64_t limit) {
  std::string out;
  char buf[32 * 1024];
  limitReader lr(source, limit);
  for (;;) {
    readResult r = lr.read(buf, sizeof buf);
    out.append(buf, r.count);
    if (r.err) return {std::move(out), r.err};
    if (r.count == 0) return {std::move(out), {}};
  }
}

}  // namespace kestrova
