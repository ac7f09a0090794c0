#include "forms.h"

#include <zstd.h>

#include <memory>
#include <vector>

#include "core/catalog.h"
#include "core/folder.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "language/format.h"
#include "platform/platform.h"

namespace kestrova::tool {
namespace {

constexpr std::size_t chunk = std::size_t{1} << 20;

struct dctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using dctxPtr = std::unique_ptr<ZSTD_DCtx, dctxFree>;

}  // namespace

result<std::string> readVerified(const std::string& path, std::int64_t limit, const std::string& sha256) {
  if (error e = safePath(path)) return {{}, e};
  auto opened = platform::openRead(path);
  if (opened.err) return {{}, opened.err};
  platform::fileReader file(opened.value);
  hashingReader hashed(file);
  // Read into place: a base is tens of MiB, held once.
  std::string bytes;
  if (auto st = opened.value.stat(); !st.err && st.value.size >= 0 && st.value.size <= limit) {
    bytes.reserve(static_cast<std::size_t>(st.value.size) + 1);
  }
  std::vector<char> buffer(chunk);
  for (;;) {
    readResult r = hashed.read(buffer.data(), buffer.size());
    if (r.err) {
      (void)opened.value.close();
      return {{}, r.err};
    }
    if (r.count == 0) break;
    bytes.append(buffer.data(), r.count);
    if (static_cast<std::int64_t>(bytes.size()) > limit) break;
  }
  (void)opened.value.close();
  if (static_cast<std::int64_t>(bytes.size()) > limit) {
    return {{}, newError(formatf("%s has more than %d bytes", path, static_cast<long long>(limit)))};
  }
  if (hashed.hexDigest() != sha256) return {{}, newError(path + " does not have the SHA-256 " + sha256)};
  return {std::move(bytes), {}};
}

std::string decodingProblem(const std::string& object, bool delta, std::string_view base, std::int64_t size,
                            const std::string& sha256) {
  if (error e = safePath(object)) return e.message();
  auto opened = platform::openRead(object);
  if (opened.err) return opened.err.message();
  platform::fileReader file(opened.value);

  dctxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return "zstd: out of memory";
  const int windowLogMax = delta ? deltaWindowLog : compressedWindowLog;
  std::size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, windowLogMax);
  if (ZSTD_isError(rc)) return std::string("zstd: ") + ZSTD_getErrorName(rc);
  if (delta) {
    rc = ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size());
    if (ZSTD_isError(rc)) return std::string("zstd: ") + ZSTD_getErrorName(rc);
  }

  std::vector<char> in(chunk);
  std::vector<char> out(ZSTD_DStreamOutSize());
  sha256Hasher hasher;
  std::int64_t produced = 0;
  bool first = true;
  bool frameEnded = false;
  std::string problem;
  // One call of the decoder: what it gives is hashed and counted, never past
  // the file's size. Returns the bytes it gave.
  auto decodeStep = [&](ZSTD_inBuffer& input) -> std::size_t {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    rc = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(rc)) {
      problem = std::string("it does not decode: ") + ZSTD_getErrorName(rc);
      return 0;
    }
    hasher.update(out.data(), output.pos);
    produced += static_cast<std::int64_t>(output.pos);
    if (produced > size) problem = formatf("it decodes to more than %d bytes", static_cast<long long>(size));
    if (rc == 0) frameEnded = true;
    return output.pos;
  };
  while (problem.empty()) {
    readResult r = file.read(in.data(), in.size());
    if (r.err) {
      problem = r.err.message();
      break;
    }
    if (r.count == 0) {
      if (!frameEnded) problem = "it ends inside its zstd frame";
      break;
    }
    if (frameEnded) {
      problem = "it holds more than one zstd frame";
      break;
    }
    if (first) {
      first = false;
      const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), r.count);
      if (declared == ZSTD_CONTENTSIZE_ERROR) {
        problem = "it is not a zstd frame";
      } else if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
        problem = "its zstd frame header has no content size";
      } else if (declared != static_cast<unsigned long long>(size)) {
        problem = formatf("its zstd frame header says %d bytes, the file has %d", static_cast<long long>(declared),
                          static_cast<long long>(size));
      }
      if (!problem.empty()) break;
    }
    ZSTD_inBuffer input{in.data(), r.count, 0};
    while (input.pos < input.size && problem.empty()) {
      if (frameEnded) {
        problem = "it holds more than one zstd frame";
        break;
      }
      decodeStep(input);
    }
    // The last output of a frame may wait in the decoder's buffer.
    while (problem.empty() && !frameEnded && input.pos == input.size) {
      ZSTD_inBuffer none{nullptr, 0, 0};
      if (decodeStep(none) < out.size()) break;
    }
  }
  (void)opened.value.close();
  if (!problem.empty()) return problem;
  if (produced != size) {
    return formatf("it decodes to %d bytes, the file has %d", static_cast<long long>(produced),
                   static_cast<long long>(size));
  }
  const std::string got = hasher.hexDigest();
  if (got != sha256) return "it decodes to other bytes (SHA-256 " + got + ")";
  return {};
}

// The encoder: Debian's libzstd natively; builds without it (the Windows
// one, whose zstd is the launcher's decoder alone) make no forms.
#if KESTROVA_TOOL_ZSTD

namespace {

// Files from this size get the quick look before a delta is made.
constexpr std::int64_t quickLookFrom = std::int64_t{1} << 20;

error zstdError(const char* what, std::size_t code) {
  return newError(std::string(what) + ": " + ZSTD_getErrorName(code));
}

struct cctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using cctxPtr = std::unique_ptr<ZSTD_CCtx, cctxFree>;

error setParameter(ZSTD_CCtx* c, ZSTD_cParameter p, int value) {
  const std::size_t rc = ZSTD_CCtx_setParameter(c, p, value);
  return ZSTD_isError(rc) ? zstdError("zstd parameter", rc) : error{};
}

// The smallest window log that reaches `bytes` back, within zstd's range.
int windowLogFor(std::int64_t bytes) {
  int log = 10;  // zstd's smallest window
  while (log < 31 && (std::int64_t{1} << log) < bytes) ++log;
  return log;
}

// The compressed bytes of everything `source` yields, `size` bytes exactly
// (more or fewer fail: the file changed).
class encodingReader final : public reader {
 public:
  encodingReader(ZSTD_CCtx* cctx, reader& source) : cctx_(cctx), source_(source), in_(chunk) {}

  readResult read(char* buffer, std::size_t size) override {
    ZSTD_outBuffer out{buffer, size, 0};
    while (out.pos == 0 && !finished_) {
      if (pos_ == filled_ && !sourceDone_) {
        readResult r = source_.read(in_.data(), in_.size());
        if (r.err) return {0, r.err};
        pos_ = 0;
        filled_ = r.count;
        sourceDone_ = r.count == 0;
      }
      ZSTD_inBuffer in{in_.data(), filled_, pos_};
      const std::size_t rc = ZSTD_compressStream2(cctx_, &out, &in, sourceDone_ ? ZSTD_e_end : ZSTD_e_continue);
      pos_ = in.pos;
      if (ZSTD_isError(rc)) return {0, zstdError("zstd", rc)};
      if (sourceDone_ && rc == 0) finished_ = true;
    }
    return {out.pos, {}};
  }

 private:
  ZSTD_CCtx* cctx_;
  reader& source_;
  std::vector<char> in_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  bool sourceDone_ = false;
  bool finished_ = false;
};

// Counts what passes through.
class countingReader final : public reader {
 public:
  explicit countingReader(reader& source) : source_(source) {}
  readResult read(char* buffer, std::size_t size) override {
    readResult r = source_.read(buffer, size);
    count_ += static_cast<std::int64_t>(r.count);
    return r;
  }
  std::int64_t count() const { return count_; }

 private:
  reader& source_;
  std::int64_t count_ = 0;
};

// Writes everything `source` yields to a new hidden file in `objects`,
// flushed; its digest and size come back. Nothing is left after a failure.
result<encodedObject> writeObject(const std::string& objects, reader& source) {
  auto temp = platform::createTemp(objects, ".form-", 0644);
  if (temp.err) return {{}, temp.err};
  hashingReader hashed(source);
  countingReader counted(hashed);
  if (error e = platform::fillSynced(temp.value.f, counted)) {
    (void)platform::removeFile(temp.value.path);
    return {{}, e};
  }
  return {{temp.value.path, hashed.hexDigest(), counted.count()}, {}};
}

// The content of the file at `source` as it was hashed: `size` bytes with
// the digest `sha256`, else an error saying it changed.
result<std::string> readFile(const std::string& source, std::int64_t size, const std::string& sha256) {
  result<std::string> bytes = readVerified(source, size, sha256);
  if (!bytes.err && static_cast<std::int64_t>(bytes.value.size()) != size) {
    return {{}, newError(source + " changed while publishing")};
  }
  return bytes;
}

}  // namespace

bool encoderAvailable() { return true; }

result<encodedObject> writeCompressed(const std::string& source, std::int64_t size, const std::string& sha256,
                                      const std::string& objects) {
  cctxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return {{}, newError("zstd: out of memory")};
  if (error e = setParameter(cctx.get(), ZSTD_c_compressionLevel, formLevel)) return {{}, e};
  if (error e = setParameter(cctx.get(), ZSTD_c_windowLog, compressedWindowLog)) return {{}, e};
  if (error e = setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1)) return {{}, e};
  const std::size_t pledged = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), static_cast<unsigned long long>(size));
  if (ZSTD_isError(pledged)) return {{}, zstdError("zstd", pledged)};

  if (error e = safePath(source)) return {{}, e};
  auto opened = platform::openRead(source);
  if (opened.err) return {{}, opened.err};
  platform::fileReader file(opened.value);
  hashingReader hashed(file);
  encodingReader encoder(cctx.get(), hashed);
  result<encodedObject> written = writeObject(objects, encoder);
  (void)opened.value.close();
  if (written.err) {
    // A file that grew or shrank fails the pledged size inside zstd.
    return {{}, newError(source + " changed while publishing (" + written.err.message() + ")")};
  }
  if (hashed.hexDigest() != sha256) {
    (void)platform::removeFile(written.value.temp);
    return {{}, newError(source + " changed while publishing")};
  }
  return written;
}

result<encodedObject> writeDelta(std::string_view base, const std::string& source, std::int64_t size,
                                 const std::string& sha256, const std::string& objects) {
  result<std::string> content = readFile(source, size, sha256);
  if (content.err) return {{}, content.err};

  // The window reaches from the end of the new file back to the start of
  // the base: every part of the base stays a candidate for matches. Long
  // distance matching finds the moved and unchanged stretches of large
  // files that the level's match tables no longer hold.
  const int windowLog = windowLogFor(static_cast<std::int64_t>(base.size()) + size);
  if (windowLog > deltaWindowLog) return {{}, newError(source + ": too large for a delta")};
  std::string out(ZSTD_compressBound(content.value.size()), '\0');
  auto encode = [&](int level, bool withBase) -> result<std::size_t> {
    cctxPtr cctx(ZSTD_createCCtx());
    if (!cctx) return {0, newError("zstd: out of memory")};
    if (error e = setParameter(cctx.get(), ZSTD_c_compressionLevel, level)) return {0, e};
    if (error e = setParameter(cctx.get(), ZSTD_c_windowLog, windowLog)) return {0, e};
    if (error e = setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1)) return {0, e};
    if (error e = setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1)) return {0, e};
    if (withBase) {
      const std::size_t prefixed = ZSTD_CCtx_refPrefix(cctx.get(), base.data(), base.size());
      if (ZSTD_isError(prefixed)) return {0, zstdError("zstd", prefixed)};
    }
    const std::size_t n =
        ZSTD_compress2(cctx.get(), out.data(), out.size(), content.value.data(), content.value.size());
    if (ZSTD_isError(n)) return {0, zstdError("zstd", n)};
    return {n, {}};
  };
  // Level 19 over a base that does not help costs as much as over one that
  // does (half a minute for 32 MiB of packed data); level 1 tells in a
  // fraction of a second. Small files are quick either way, and too small
  // for level 1 to judge.
  if (size >= quickLookFrom) {
    result<std::size_t> alone = encode(1, false);
    if (alone.err) return {{}, alone.err};
    result<std::size_t> quick = encode(1, true);
    if (quick.err) return {{}, quick.err};
    if (quick.value * 10 >= alone.value * 9) return {{}, {}};
  }
  result<std::size_t> n = encode(formLevel, true);
  if (n.err) return {{}, n.err};
  out.resize(n.value);
  stringReader bytes(out);
  return writeObject(objects, bytes);
}

#else  // no encoder in this build

bool encoderAvailable() { return false; }

namespace {
error unavailable() { return newError("this build of kestrova has no zstd encoder"); }
}  // namespace

result<encodedObject> writeCompressed(const std::string&, std::int64_t, const std::string&, const std::string&) {
  return {{}, unavailable()};
}

result<encodedObject> writeDelta(std::string_view, const std::string&, std::int64_t, const std::string&,
                                 const std::string&) {
  return {{}, unavailable()};
}

#endif

}  // namespace kestrova::tool
