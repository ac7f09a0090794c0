// The store of partial objects in the state folder: one file per content
// object, named by its SHA-256 (64 lower-case hex digits), holding a prefix
// of it (or all of it). A download that is cut off, cancelled or killed
// leaves its partial here, and the next try fetches only the rest.
//
// Anybody who can write into the game folder can plant entries here, so the
// store is worked through held folder handles only, never by path: nothing
// in it is followed as a link, an entry is written only while it is a
// regular file with this one name, and an entry that is anything else is
// removed by its name (a file with other names keeps them).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "language/error.h"
#include "platform/platform.h"
#include "update/layout.h"

namespace kestrova {

// <root>/.kestrova-updater/partial
std::string partialFolder(const std::string& root);
// <folder>/<digest>
std::string partialPath(const std::string& folder, const std::string& digest);

class partialStore {
 public:
  partialStore() = default;
  partialStore(partialStore&&) noexcept = default;
  partialStore& operator=(partialStore&&) noexcept = default;

  // The store of the client root `root`. A missing state folder or store is
  // an empty store until make() creates it.
  static result<partialStore> ofClient(const std::string& root);
  // The store directly in the folder `cacheFolder` (the launcher's cache).
  static result<partialStore> inFolder(const std::string& cacheFolder);

  // Whether the store exists and is held open.
  bool isOpen() const { return store_.isOpen(); }
  // Creates the folders of the store that are missing, private from the
  // start. Before the store is shared between threads.
  error make();
  // The folder that holds the store (the state folder or the cache folder),
  // and the store itself.
  const platform::folder& holder() const;
  const platform::folder& folder() const { return store_; }
  // The path of an entry, for messages.
  std::string path(std::string_view digest) const;

  // Removes every entry that is not the partial of one of `needed` (digest
  // and size): anything that is no regular file with one name that may be
  // written, or longer than its object. Returns the bytes kept, which the
  // free-space check counts as already there. A missing store holds nothing.
  result<std::int64_t> prune(const std::map<std::string, std::int64_t>& needed);
  // The kept prefix of `digest`, opened for reading by handle after the
  // checks prune makes (`size` is the object's); closed when there is none.
  // An entry that fails them, or cannot be opened, is removed first.
  result<platform::file> openKept(const std::string& digest, std::int64_t size);
  // A fresh, empty entry for `digest` (whatever was there is removed).
  result<platform::file> create(const std::string& digest);
  // The existing entry for appending, as folder::openAppend checks it.
  result<platform::file> append(const std::string& digest);
  // Removes the entry of `digest`, whatever it is, never following it.
  error discard(const std::string& digest);
  // Moves the entry to `toName` in `to`; nothing may be there, unless
  // `replace` (then a file or a link there is replaced, never followed).
  error moveOut(const std::string& digest, const platform::folder& to, const std::string& toName,
                bool replace = false);
  // Moves the file `name` of `from`, a complete object, into the store as
  // `digest`, replacing whatever is there, and makes the move durable.
  error keep(const platform::folder& from, const std::string& name, std::string_view digest);
  // Makes renames and creations inside the store durable.
  error sync() const;
  // Removes the store and everything in it (after a finished run).
  error remove();
  // Removes the store when it holds nothing, and the state folder too when
  // make() created it and it holds nothing else.
  void removeIfEmpty();

 private:
  // The root, or the cache folder; the state folder of a client root.
  platform::folder top_;
  platform::folder state_;
  bool inState_ = false;
  bool madeState_ = false;
  platform::folder store_;
};

// The folder `name` in `parent` into `into` (unless it is open already),
// made private when missing. Anything else at the name (a file, a link) is
// refused and named, never followed.
error makeHeldFolder(const platform::folder& parent, const char* name, platform::folder& into);
// The client's state folder, held open and made when missing.
result<platform::folder> makeStateFolder(const std::string& root);

// Creates the client's state folder and store (private) when missing.
error makePartialFolder(const std::string& root);
// Removes the client's store and everything in it (after a finished run).
error removePartials(const std::string& root);


}  // namespace kestrova
