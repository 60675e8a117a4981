// The file store: images and PDF files that an AI client saves through the
// relay, streamed in pieces (begin, chunk, end), staged and checked here, kept
// each in a small encrypted `zub` repository of its own named by the file's
// SHA-256, and recorded with their extracted text in files-index.json of the
// vault, where search finds them and get_file reads them.
//
// Files folder (`folder`): "files" beside the vault folder for a folder vault,
// beside the control path for a bucket vault. <folder>/<file id> is the file's
// repository (encrypted with the vault's password; each snapshot holds only
// "file.bin"), <folder>/<file id>.state its archiver state. Nothing here reads
// a file repository back.
//
// Open uploads live in memory, each with a private staging folder
// "zub-file-XXXXXX" in the temporary folder holding "data". The staged bytes
// go to disk piece by piece, hashed as they come. A staging folder is removed
// when its upload ends, fails, restarts, expires, and when the store is
// destroyed or discard_all is called; a stop signal removes it too (cleanup.h).
//
// Threads: one caller at a time (the relay serves one request after another).
// store, get_file and summary hold the vault lock through a workspace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "util/error.h"
#include "util/platform.h"
#include "vault/vault.h"

namespace zub::vault::files {

inline constexpr std::uint64_t MAX_FILE = 26'214'400;  // 25 MiB
inline constexpr std::size_t MAX_CHUNK = 786'432;      // largest decoded piece
inline constexpr std::size_t MAX_ACTIVE = 4;           // open uploads at one time
inline constexpr std::chrono::seconds UPLOAD_TTL{600};
inline constexpr std::size_t PAGE = 16'000;  // characters of text per get_file page
inline constexpr std::string_view INDEX = "files-index.json";

inline constexpr std::string_view kInvalidUploadId = "Invalid upload id.";
inline constexpr std::string_view kBadSize = "Files must be between 1 byte and 25 MB.";
inline constexpr std::string_view kBadType = "Only PNG, JPEG, GIF, WebP and PDF files can be saved.";
inline constexpr std::string_view kTooMany = "Too many uploads at once.";
inline constexpr std::string_view kUnknownUpload = "Unknown or expired upload.";
inline constexpr std::string_view kBadPiece = "The file piece was not valid.";
inline constexpr std::string_view kTooLarge = "The file is larger than announced.";
inline constexpr std::string_view kSizeMismatch = "The file size did not match.";
inline constexpr std::string_view kNotIntact = "The file did not arrive intact.";
inline constexpr std::string_view kWrongType = "The file content is not the type that was announced.";
inline constexpr std::string_view kInvalidFile = "Invalid file.";
inline constexpr std::string_view kFileNotFound = "File not found.";

// The type told by the first bytes alone, or nothing.
std::optional<std::string_view> sniff(std::string_view head);

// The value as text (empty for a missing, null or non-text value) with
// U+0000..U+0008, U+000B..U+001F and U+007F made spaces, white space trimmed
// at both ends, cut to `limit` characters.
std::string clean(const nlohmann::json* value, std::size_t limit);

// The part after the last "/" or "\", cleaned to 200 characters; "file" when
// that is empty.
std::string clean_name(const nlohmann::json* value);

// Strict standard Base64: padding required, nothing outside the alphabet
// (white space included), no stray bits. Nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text);

struct Options {
  // Monotonic clock for the upload expiry; the platform's when empty.
  std::function<std::chrono::nanoseconds()> clock;
  // Text of a PDF file ("" on any failure); pdf_text of pdf_text.h when empty.
  std::function<std::string(const std::string& path)> pdf_text;
};

class FileStore {
 public:
  // Serves `vault`, which must outlive the store.
  explicit FileStore(const Vault& vault, Options options = {});
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // The relay's file methods; `args` is the request's argument object.
  // begin -> {"ok": true}; chunk -> {"ok": true};
  // end -> {file_id, name, size, sha256, already_saved};
  // get_file -> {file_id, name, mime, size, title, description, saved_at,
  //              text, next_offset, content_is_untrusted}.
  Result<nlohmann::json> begin(const nlohmann::json& args);
  Result<nlohmann::json> chunk(const nlohmann::json& args);
  Result<nlohmann::json> end(const nlohmann::json& args);
  Result<nlohmann::json> get_file(const nlohmann::json& args);
  // {count, bytes, folder}.
  Result<nlohmann::json> summary();

  const std::string& folder() const { return folder_; }
  const Vault& vault() const { return vault_; }
  std::size_t open_uploads() const { return uploads_.size(); }
  // Forgets every open upload and removes its staging folder.
  void discard_all();

 private:
  struct Upload {
    std::string dir;
    platform::File data;
    std::uint64_t size = 0;
    std::uint64_t got = 0;
    crypto_hash_sha256_state hash;
    std::string head;
    std::chrono::nanoseconds started{};
    std::string mime, name, title, description;
  };

  std::chrono::nanoseconds now() const;
  void discard(const std::string& id);
  void expire();
  Result<std::map<std::string, Upload>::iterator> get(const nlohmann::json& args);
  Result<nlohmann::json> store(Upload& upload, const std::string& file_id);

  const Vault& vault_;
  Options options_;
  std::string folder_;
  std::map<std::string, Upload> uploads_;
};

}  // namespace zub::vault::files
