// The one interface through which a backup repository keeps its objects.
//
// An object name is a relative text path with "/" between its pieces
// ("config", "locks/writer", "packs/3f/3f2a…"); a storage gives it no other
// meaning. Every operation may be called from several threads at once on one
// storage object, and changes nothing a caller can see but the stored data.
// Failures are error values; a storage never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace backup::storage {

// One listed object.
struct ObjectInfo {
  std::string name;            // full name below the storage root, "/" between pieces
  std::uint64_t size = 0;      // bytes
  std::int64_t modified = 0;   // last modification, Unix seconds; 0 before 1970 or when unknown
  bool is_modified_known = true;  // false when the storage could not tell the time
};

class Storage {
 public:
  virtual ~Storage() = default;

  // A human-readable location for messages.
  virtual std::string describe() = 0;
  // The whole object; kind NotFound when it does not exist.
  virtual zub::Result<zub::Bytes> get(const std::string& name) = 0;
  // Exactly `length` bytes from `offset`; NotFound for a missing object,
  // UnexpectedEof when the range runs past the end. A zero length gives an
  // empty result whatever the offset.
  virtual zub::Result<zub::Bytes> get_range(const std::string& name, std::uint64_t offset,
                                            std::uint32_t length) = 0;
  // Creates or replaces the object as a whole: readers see the old or the new
  // content, never a mixture.
  virtual zub::Result<void> put(const std::string& name, zub::ByteView data) = 0;
  // Creates the object only when no object of that name exists; otherwise
  // fails with kind AlreadyExists and leaves the object alone. A failure
  // leaves nothing at the name.
  virtual zub::Result<void> put_new(const std::string& name, zub::ByteView data) = 0;
  // Removes the object; a missing object counts as removed. ("delete" of the
  // design: the C++ keyword gets a verb of its own.)
  virtual zub::Result<void> remove(const std::string& name) = 0;
  // Every object whose name begins with `prefix` (byte-wise), in no defined
  // order. Callers pass "" or a top-level folder and "/" ("packs/").
  virtual zub::Result<std::vector<ObjectInfo>> list(const std::string& prefix) = 0;
  // Removes what interrupted writes may have left behind; always succeeds
  // unless the storage itself cannot be reached.
  virtual zub::Result<void> clear_partial() = 0;
  // How many object writes a caller may run at the same time (at least 1).
  virtual unsigned concurrency() = 0;
};

}  // namespace backup::storage
