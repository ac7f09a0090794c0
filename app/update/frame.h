// Decoding of the optional forms of a content object: a compressed object
// is one zstd frame of the whole file, a delta one zstd frame made with the
// base file as its reference prefix. Either must declare the content size
// in its frame header, and that size must be the catalog's: the decoder
// then never holds or writes more than the file. A window above the given
// limit, any other declared size, trailing bytes, a frame cut short or
// damaged, all fail the read.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "language/error.h"
#include "language/reader.h"

namespace kestrova {

class frameReader final : public reader {
 public:
  // Decodes the frame read from `source` into exactly `size` bytes, with a
  // window of at most 2^windowLogMax bytes and `prefix` (which must outlive
  // the reader; empty: none) as the reference of a delta.
  frameReader(reader& source, std::int64_t size, int windowLogMax, std::string_view prefix = {});
  ~frameReader() override;
  frameReader(const frameReader&) = delete;
  frameReader& operator=(const frameReader&) = delete;

  readResult read(char* buffer, std::size_t size) override;

  // Decoded bytes handed out so far.
  std::int64_t produced() const { return produced_; }

 private:
  struct state;
  error fill();
  error checkHeader();
  error finishFrame();
  error failed(const char* why);

  reader& source_;
  const std::int64_t size_;
  std::unique_ptr<state> s_;
  std::int64_t produced_ = 0;
  bool headerChecked_ = false;
  // The decoder has seen the end of the frame.
  bool frameDone_ = false;
  bool ended_ = false;
  error err_;
};

}  // namespace kestrova
