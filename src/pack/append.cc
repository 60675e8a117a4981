#include "pack/append.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cstdio>

#include <fmt/format.h>

#include "archive/archive.h"
#include "archive/layout.h"
#include "staging/buffered_writer.h"
#include "util/platform.h"

namespace pack {

namespace {

zub::Error invalid(std::string m) { return zub::Error::invalid_data(std::move(m)); }

// Whether the last 44 bytes before `size` are a footer that could have been
// written on purpose: a tag that fits the header version and a location inside
// the file. Only bytes that no such footer ends are an interrupted update's
// remains; a well-formed footer over an unreadable index is a damaged state,
// which must not be cut away.
bool ends_with_wellformed_footer(const zub::platform::File& file, std::uint64_t size, std::uint16_t version) {
  if (size < kMinArchiveSize) return false;
  zub::Bytes raw(kFooterSize);
  if (!file.read_exact_at(raw, size - kFooterSize).ok()) return false;
  const Footer f = decode_footer(raw);
  if (!index_version_for(version, f.tag)) return false;
  const std::uint64_t limit = size - kFooterSize;
  return f.index_offset >= kHeaderSize && f.stored_length <= (1ull << 32) && f.raw_length <= (1ull << 32) &&
         f.index_offset <= limit && f.stored_length <= limit - f.index_offset;
}

}  // namespace

namespace {

zub::Result<PackStats> append_unnamed(const std::vector<InputFile>& inputs, const Options& options,
                                      const std::string& path, const BlockCodecs& codecs) {
  auto& os = zub::platform::current();
  if (!os.stat(path).ok()) return pack_to_file(inputs, options, path, codecs);

  // Lock before opening the archive, so the state read is the one appended to.
  zub::platform::File rw = ZUB_TRY(zub::platform::File::open(path, O_RDWR));
  if (auto locked = os.flock(rw.fd(), LOCK_EX | LOCK_NB); !locked.ok()) {
    if (locked.error().kind() == zub::ErrorKind::WouldBlock)
      return zub::Error(zub::ErrorKind::WouldBlock, "another zub is adding a snapshot to this archive; try again when it has finished");
    return locked.error();
  }

  std::uint64_t end = 0;
  {
    // a recovery warning is shown only once the archive is known to be taken
    const Archive archive = ZUB_TRY(Archive::open(path, false));
    if (archive.version() != kFormatVersion)
      return invalid(fmt::format("older archives remain readable; create a new v{} archive for appends", kFormatVersion));
    if (archive.end() < archive.size()) {
      const bool newest_reads = archive.with_file([&](const zub::platform::File& f) {
        return read_segment(f, archive.size(), archive.version()).ok();
      });
      if (newest_reads)
        return invalid("an earlier index of this archive is damaged; restore what you need with zub x, then start a new archive");
      const bool wellformed = archive.with_file([&](const zub::platform::File& f) {
        return ends_with_wellformed_footer(f, archive.size(), archive.version());
      });
      if (wellformed)
        return invalid("the newest index of this archive is damaged; restore what you need with zub x, then start a new archive");
    }
    end = archive.end();
    if (!archive.warning().empty()) {
      std::fputs(archive.warning().c_str(), stderr);
      std::fflush(stderr);
    }

    ZUB_TRY(os.ftruncate(rw.fd(), end));
    const BaseState base{archive.index(), archive.full_length(), archive.chain_length(), archive.depth()};
    zub::platform::File out = ZUB_TRY(zub::platform::File::open(path, O_WRONLY));
    // the buffered writer appends through write(2): start it at the cut end
    ZUB_TRY(os.seek(out.fd(), end));
    BufferedWriter writer{std::move(out)};
    auto stats = pack_core(inputs, options, writer, end, &base, codecs);
    if (stats.ok()) {
      if (auto synced = rw.sync(); !synced.ok()) {
        (void)os.ftruncate(rw.fd(), end);
        return synced.error();
      }
      return stats;
    }
    (void)os.ftruncate(rw.fd(), end);
    return stats;
  }
}

}  // namespace

zub::Result<PackStats> append_to_file(const std::vector<InputFile>& inputs, const Options& options,
                                      const std::string& path, const BlockCodecs& codecs) {
  return name_archive(append_unnamed(inputs, options, path, codecs), path);
}

}  // namespace pack
