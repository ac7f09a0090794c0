// Reader wrappers shared by hashing and downloading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/sha256.h"
#include "language/context.h"
#include "language/reader.h"

namespace kestrova {

// Makes a long copy cancellable and reports every positive read count: once
// the context is done, a read returns its error without reading.
class progressReader final : public reader {
 public:
  progressReader(const context& ctx, reader& source, std::function<void(std::int64_t)> onRead = {})
      : ctx_(ctx), source_(source), read_(std::move(onRead)) {}
  readResult read(char* buffer, std::size_t size) override {
    if (error e = ctx_.err()) return {0, e};
    readResult r = source_.read(buffer, size);
    if (r.count > 0 && read_) read_(static_cast<std::int64_t>(r.count));
    return r;
  }

 private:
  context ctx_;
  reader& source_;
  std::function<void(std::int64_t)> read_;
};

// Feeds every byte read through it into a SHA-256 of what was read.
class hashingReader final : public reader {
 public:
  explicit hashingReader(reader& source) : source_(source) {}
  readResult read(char* buffer, std::size_t size) override {
    readResult r = source_.read(buffer, size);
    if (r.count > 0) hasher_.update(buffer, r.count);
    return r;
  }
  // The digest of everything read so far, as 64 lower-case hexadecimal
  // digits; ends the hashing.
  std::string hexDigest() { return hasher_.hexDigest(); }

 private:
  reader& source_;
  sha256Hasher hasher_;
};

}  // namespace kestrova
