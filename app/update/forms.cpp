#include "update/forms.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "update/frame.h"
#include "update/held.h"
#include "update/partial.h"
#include "update/server.h"
#include "update/stage.h"

namespace kestrova {

namespace {

constexpr const char* decodeFailed = "не удалось распаковать объект: %s";

// Fetches a form's object into the partial store, verified by its own size
// and digest; resumes from what the store holds of it.
error fetchFormObject(const context& ctx, downloadRoute& route, const std::string& updateBase, partialStore& store,
                      const std::string& name, const byteReport& onBytes, const fetchForm& form, const options& opts,
                      handOffBuffers* buffers) {
  // Read back at once and removed after it: the staged file it decodes to
  // is what is flushed, so the form itself is left unflushed.
  const resumableObject object = contentObject(updateBase, form.digest, form.size, name, store, opts, buffers);
  return fetchResumable(ctx, route, object, onBytes, opts);
}

// A turn of one of the decoders a process runs at once.
class decoderTurn {
 public:
  decoderTurn() { decoders().acquire(); }
  ~decoderTurn() { decoders().release(); }
  decoderTurn(const decoderTurn&) = delete;
  decoderTurn& operator=(const decoderTurn&) = delete;

 private:
  static std::counting_semaphore<2>& decoders() {
    static std::counting_semaphore<2> turns(2);
    return turns;
  }
};

// Reads `source` on a thread of its own, a few chunks ahead of the reader:
// the decoder runs while the bytes it made before are hashed and written.
class aheadReader final : public reader {
 public:
  explicit aheadReader(reader& source) : source_(source) {
    for (auto& c : chunks_) c.data = std::make_unique_for_overwrite<char[]>(chunkBytes);
    thread_ = std::thread([this] { run(); });
  }
  ~aheadReader() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  aheadReader(const aheadReader&) = delete;
  aheadReader& operator=(const aheadReader&) = delete;

  readResult read(char* buffer, std::size_t size) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return filled_ > 0; });
    chunk& c = chunks_[head_];
    if (c.err || c.count == 0) return {0, c.err};
    const std::size_t n = std::min(size, c.count - c.taken);
    std::memcpy(buffer, c.data.get() + c.taken, n);
    c.taken += n;
    if (c.taken == c.count) {
      head_ = (head_ + 1) % chunks_.size();
      --filled_;
      cv_.notify_all();
    }
    return {n, {}};
  }

 private:
  static constexpr std::size_t chunkBytes = 64 * 1024;
  struct chunk {
    std::unique_ptr<char[]> data;
    std::size_t count = 0;
    std::size_t taken = 0;
    error err;
  };

  void run() {
    std::size_t tail = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || filled_ < chunks_.size(); });
        if (stop_) return;
      }
      // The slot at `tail` is the producer's alone until it is counted in.
      chunk& c = chunks_[tail];
      c.count = 0;
      c.taken = 0;
      c.err = {};
      for (;;) {
        readResult r = source_.read(c.data.get() + c.count, chunkBytes - c.count);
        c.count += r.count;
        c.err = r.err;
        if (r.err || r.count == 0 || c.count == chunkBytes) break;
      }
      const bool last = c.err || c.count < chunkBytes;
      {
        std::lock_guard lock(mu_);
        ++filled_;
      }
      cv_.notify_all();
      tail = (tail + 1) % chunks_.size();
      if (last && c.count > 0 && !c.err) {
        // A short chunk with data: the end follows as a chunk of its own.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || filled_ < chunks_.size(); });
        if (stop_) return;
        chunks_[tail].count = 0;
        chunks_[tail].taken = 0;
        chunks_[tail].err = {};
        ++filled_;
        cv_.notify_all();
        return;
      }
      if (last) return;
    }
  }

  reader& source_;
  std::array<chunk, 3> chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t head_ = 0;
  std::size_t filled_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Decodes the verified form object `digest` of the store into `name` in
// `folder`, created exclusively and left unflushed, which must then have the
// change's size and digest. A failed destination is removed again, so that
// the next form can create it.
error decodeInto(const context& ctx, const partialStore& store, const std::string& digest,
                 const platform::folder& folder, const std::string& name, const fileChange& change, int windowLogMax,
                 std::string_view base) {
  // Read through the store's handle, never through a link.
  auto source = store.folder().openFile(digest);
  if (source.err) return linkErrorAt(source.err, store.path(digest));
  platform::fileReader file(source.value);
  progressReader cancellable(ctx, file);
  frameReader decoded(cancellable, change.Size, windowLogMax, base);
  error written;
  {
    aheadReader ahead(decoded);
    written = writeUnflushedAt(folder, name, ahead, change.After);
  }
  error closed = source.value.close();
  if (!written && decoded.produced() != change.Size) written = localizedError("размер скачанного файла не совпал");
  if (written || closed) {
    if (error e = folder.removeFile(name); e && !platform::isNotFound(e)) return join({written, closed, e});
    return written && closed ? join({written, closed}) : (written ? written : closed);
  }
  return {};
}

// Whether the installed file still has the delta's base digest, hashed as
// it is read (nothing of it kept).
error baseStillThere(const context& ctx, const std::string& root, const fetchForm& form) {
  // The installed file by handle, as the scan reads it.
  auto opened = openEntry(full(root, form.basePath));
  if (opened.err) return opened.err;
  auto info = opened.value.stat();
  if (info.err) return info.err;
  if (info.value.kind != platform::entryKind::regular || info.value.reparsePoint || info.value.size > deltaFileLimit) {
    return localizedError(decodeFailed, form.basePath);
  }
  platform::fileReader source(opened.value);
  progressReader cancellable(ctx, source);
  hashingReader hashed(cancellable);
  auto buffer = std::make_unique_for_overwrite<char[]>(sha256ReadSize);
  readResult r;
  do {
    r = hashed.read(buffer.get(), sha256ReadSize);
  } while (!r.err && r.count > 0);
  error closed = opened.value.close();
  if (r.err) return r.err;
  if (closed) return closed;
  if (hashed.hexDigest() != form.base) return localizedError("неверный SHA-256: %s", form.basePath);
  return {};
}

}  // namespace

void noteForms(installPlan& plan, const updateFile& entry) {
  if (!entry.Compressed && entry.Deltas.empty()) return;
  contentForms& forms = plan.Forms[entry.SHA256];
  if (!forms.Compressed) forms.Compressed = entry.Compressed;
  for (const deltaForm& d : entry.Deltas) {
    const bool known = std::any_of(forms.Deltas.begin(), forms.Deltas.end(), [&](const deltaForm& k) {
      return k.Base == d.Base && k.SHA256 == d.SHA256;
    });
    if (!known) forms.Deltas.push_back(d);
  }
}

std::vector<fetchForm> formsToTry(const installPlan& plan, std::size_t first, std::int64_t kept) {
  const fileChange& c = plan.Changes[first];
  const fetchForm whole{fetchForm::kind::whole, c.After, c.Size, {}, {}};
  if (kept == c.Size) return {whole};
  std::vector<fetchForm> out;
  auto it = plan.Forms.find(c.After);
  if (it != plan.Forms.end()) {
    const contentForms& forms = it->second;
    if (c.Size <= deltaFileLimit) {
      for (const fileChange& user : plan.Changes) {
        if (user.After != c.After || user.Before.empty()) continue;
        for (const deltaForm& d : forms.Deltas) {
          if (d.Base != user.Before) continue;
          const bool listed = std::any_of(out.begin(), out.end(), [&](const fetchForm& f) { return f.digest == d.SHA256; });
          if (!listed) out.push_back({fetchForm::kind::delta, d.SHA256, d.Size, d.Base, user.Path});
        }
      }
      std::stable_sort(out.begin(), out.end(), [](const fetchForm& a, const fetchForm& b) { return a.size < b.size; });
    }
    if (forms.Compressed && forms.Compressed->Format == formatZstd) {
      out.push_back({fetchForm::kind::compressed, forms.Compressed->SHA256, forms.Compressed->Size, {}, {}});
    }
  }
  out.push_back(whole);
  return out;
}

void addFormObjects(const installPlan& plan, std::map<std::string, std::int64_t>& objects) {
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    if (plan.Changes[i].After.empty()) continue;
    for (const fetchForm& f : formsToTry(plan, i)) {
      if (f.type != fetchForm::kind::whole) objects.emplace(f.digest, f.size);
    }
  }
}

result<std::string> readBase(const context& ctx, const std::string& root, const std::string& path,
                             const std::string& digest, std::int64_t limit) {
  // The installed file by handle, as the scan reads it.
  auto opened = openEntry(full(root, path));
  if (opened.err) return {{}, opened.err};
  auto info = opened.value.stat();
  if (info.err) return {{}, info.err};
  if (info.value.kind != platform::entryKind::regular || info.value.reparsePoint) {
    return {{}, localizedError("неверный SHA-256: %s", path)};
  }
  if (info.value.size > limit) return {{}, localizedError(decodeFailed, path)};
  platform::fileReader source(opened.value);
  progressReader cancellable(ctx, source);
  limitReader bounded(cancellable, limit + 1);
  std::string content;
  content.reserve(static_cast<std::size_t>(info.value.size));
  sha256Hasher hasher;
  auto buffer = std::make_unique_for_overwrite<char[]>(sha256ReadSize);
  for (;;) {
    readResult r = bounded.read(buffer.get(), sha256ReadSize);
    // The bytes kept are the bytes hashed, in one pass.
    content.append(buffer.get(), r.count);
    hasher.update(buffer.get(), r.count);
    if (r.err) {
      (void)opened.value.close();
      return {{}, r.err};
    }
    if (r.count == 0) break;
  }
  if (error e = opened.value.close()) return {{}, e};
  if (static_cast<std::int64_t>(content.size()) > limit) return {{}, localizedError(decodeFailed, path)};
  if (hasher.hexDigest() != digest) return {{}, localizedError("неверный SHA-256: %s", path)};
  return {std::move(content), {}};
}

error fetchContent(const context& ctx, downloadRoute& route, const std::string& updateBase, const std::string& root,
                   partialStore& store, const platform::folder& destination, const std::string& name,
                   const byteReport& onBytes, const plannedBytes& onPlanned, const fileChange& change,
                   const std::vector<fetchForm>& forms, const options& opts, handOffBuffers* buffers,
                   flushQueue* parts) {
  error last;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (error e = ctx.err()) return e;
    const fetchForm& form = forms[i];
    last = {};
    std::int64_t got = 0;
    const byteReport counted = [&](std::int64_t n, bool fromDisk) {
      got += n;
      if (onBytes) onBytes(n, fromDisk);
    };
    if (form.type == fetchForm::kind::whole) {
      last = downloadObject(ctx, route, updateBase, store, destination, name, counted, change, opts, buffers, parts);
    } else {
      const bool delta = form.type == fetchForm::kind::delta;
      // A delta's base is checked before its object is asked for: a file the
      // player changed costs no download.
      if (delta) last = baseStillThere(ctx, root, form);
      if (!last) last = fetchFormObject(ctx, route, updateBase, store, name, counted, form, opts, buffers);
      if (!last) {
        // The worker's download buffers are not needed while it decodes.
        if (buffers != nullptr) buffers->release();
        // At most two forms are decoded at once, and one delta: an update
        // holds at most two decoder windows and one delta's base, however
        // many objects are in flight. Two decoders outrun any connection.
        // A delta's base is read again here, and what is used is what this
        // read verified.
        static std::mutex oneDelta;
        std::unique_lock deltaTurn(oneDelta, std::defer_lock);
        if (delta) deltaTurn.lock();
        decoderTurn turn;
        if (delta) {
          auto base = readBase(ctx, root, form.basePath, form.base, deltaFileLimit);
          last = base.err ? base.err
                          : decodeInto(ctx, store, form.digest, destination, name, change, deltaWindowLog, base.value);
        } else {
          last = decodeInto(ctx, store, form.digest, destination, name, change, compressedWindowLog, {});
        }
        // Decoded or not, the form's object has served: the staged file
        // stands for the content from here on.
        (void)store.discard(form.digest);
      }
    }
    if (!last) return {};
    if (ctx.err() || i + 1 == forms.size()) return last;
    // The next form's bytes replace what this one did not fetch.
    if (onPlanned) onPlanned(forms[i + 1].size - std::max<std::int64_t>(form.size - got, 0));
  }
  return last;
}

}  // namespace kestrova
