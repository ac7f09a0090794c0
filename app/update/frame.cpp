/*
 * Unpacks one zstd frame from another reader and hands out exactly the byte count given at
 * construction. The first read fills the input buffer and checks the frame header, later reads run
 * the decoder until some output appears, and the read after the last byte checks that frame and
 * source both end there. A caller must therefore read on until it gets a count of zero, or those
 * end checks do not run. A failure is stored in err_ and returned again by later reads.
 */
#include "update/frame.h"

#include <cstring>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "language/messages.h"

namespace kestrova {

struct frameReader::state {
  ZSTD_DCtx* dctx = nullptr;
  std::vector<char> in;
  ZSTD_inBuffer input{nullptr, 0, 0};
  bool sourceEnded = false;
  ~state() { ZSTD_freeDCtx(dctx); }
};

// A constructor cannot return an error, so a failure here is stored and comes out of the first
// read, which tests err_ before it touches the decoder.
frameReader::frameReader(reader& source, std::int64_t size, int windowLogMax, std::string_view prefix)
    : source_(source), size_(size), s_(std::make_unique<state>()) {
  s_->dctx = ZSTD_createDCtx();
  if (s_->dctx == nullptr) {
    err_ = localizedError("не удалось распаковать объект: %s", "no memory");
    return;
  }
  // Smaller than a block: the decoder keeps what it needs of a block itself.
  s_->in.resize(64 * 1024);
  // input.src points into the vector, so `in` must not be resized from here on.
  s_->input.src = s_->in.data();
  std::size_t r = ZSTD_DCtx_setParameter(s_->dctx, ZSTD_d_windowLogMax, windowLogMax);
  // zstd keeps a pointer to the prefix, not a copy, and applies it to the next frame only.
  if (!ZSTD_isError(r) && !prefix.empty()) r = ZSTD_DCtx_refPrefix(s_->dctx, prefix.data(), prefix.size());
  if (ZSTD_isError(r)) err_ = localizedError("не удалось распаковать объект: %s", ZSTD_getErrorName(r));
}

frameReader::~frameReader() = default;

error frameReader::failed(const char* why) {
  err_ = localizedError("не удалось распаковать объект: %s", why);
  return err_;
}

// Moves what is left of the input to the front and reads more behind it.
error frameReader::fill() {
  state& s = *s_;
  if (s.sourceEnded) return {};
  // With 65536 bytes held and 65000 consumed, 536 move to the front and up to 65000 are read
  // behind them.
  const std::size_t left = s.input.size - s.input.pos;
  if (s.input.pos > 0 && left > 0) std::memmove(s.in.data(), s.in.data() + s.input.pos, left);
  s.input.size = left;
  if (left == s.in.size()) return {};
  s.input.pos = 0;
  readResult r = source_.read(s.in.data() + left, s.in.size() - left);
  s.input.size += r.count;
  if (r.err) {
    err_ = r.err;
    return err_;
  }
  if (r.count == 0) s.sourceEnded = true;
  return {};
}

// The frame header, read before any block: a zstd frame (no skippable
// one), its content size declared and equal to the catalog's.
error frameReader::checkHeader() {
  state& s = *s_;
  for (;;) {
    ZSTD_frameHeader header{};
    // Parsing the header consumes nothing, so the decoder sees it again later; a result above zero
    // means more bytes are needed.
    const std::size_t r =
        ZSTD_getFrameHeader(&header, s.in.data() + s.input.pos, s.input.size - s.input.pos);
    if (ZSTD_isError(r)) return failed(ZSTD_getErrorName(r));
    if (r == 0) {
      if (header.frameType != ZSTD_frame) return failed("not a zstd frame");
      // The unknown marker needs its own test: a size_ of -1 would cast to the same value.
      if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
          header.frameContentSize != static_cast<unsigned long long>(size_)) {
        return failed("content size");
      }
      headerChecked_ = true;
      return {};
    }
    if (s.sourceEnded) return failed("frame cut short");
    if (error e = fill()) return e;
  }
}

// After the last byte of the file: the frame must end there, and nothing
// may follow it.
error frameReader::finishFrame() {
  state& s = *s_;
  // All content can be out before the decoder has read the frame's end, such as its checksum; the
  // one-byte output catches content beyond the declared size.
  while (!frameDone_) {
    char extra = 0;
    ZSTD_outBuffer out{&extra, 1, 0};
    const std::size_t r = ZSTD_decompressStream(s.dctx, &out, &s.input);
    if (ZSTD_isError(r)) return failed(ZSTD_getErrorName(r));
    if (out.pos > 0) return failed("longer than the file");
    if (r == 0) frameDone_ = true;
    if (r == 0) break;
    if (s.input.pos == s.input.size) {
      if (s.sourceEnded) return failed("frame cut short");
      if (error e = fill()) return e;
    }
  }
  if (s.input.pos < s.input.size) return failed("bytes after the frame");
  while (!s.sourceEnded) {
    if (error e = fill()) return e;
    if (s.input.size > 0) return failed("bytes after the frame");
  }
  ended_ = true;
  return {};
}

readResult frameReader::read(char* buffer, std::size_t size) {
  if (err_) return {0, err_};
  if (ended_) return {};
  state& s = *s_;
  if (!headerChecked_) {
    if (error e = fill()) return {0, e};
    if (error e = checkHeader()) return {0, e};
  }
  if (produced_ == size_) {
    if (error e = finishFrame()) return {0, e};
    return {};
  }
  const std::int64_t left = size_ - produced_;
  // With size_ 100000 and 65536 produced, a request for 65536 bytes is cut to 34464.
  if (static_cast<std::int64_t>(size) > left) size = static_cast<std::size_t>(left);
  ZSTD_outBuffer out{buffer, size, 0};
  for (;;) {
    if (s.input.pos == s.input.size) {
      if (error e = fill()) return {0, e};
    }
    const std::size_t consumed = s.input.pos;
    const std::size_t r = ZSTD_decompressStream(s.dctx, &out, &s.input);
    if (ZSTD_isError(r)) return {0, failed(ZSTD_getErrorName(r))};
    if (r == 0) frameDone_ = true;
    if (out.pos > 0) break;
    if (r == 0) return {0, failed("shorter than the file")};
    // Nothing came out, nothing went in, and nothing more will come.
    if (s.sourceEnded && s.input.pos == s.input.size && s.input.pos == consumed) {
      return {0, failed("frame cut short")};
    }
  }
  produced_ += static_cast<std::int64_t>(out.pos);
  return {out.pos, {}};
}

}  // namespace kestrova
