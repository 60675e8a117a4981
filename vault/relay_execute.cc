/*
 * Maps each relay request onto one vault operation. execute checks the method and its arguments,
 * then calls search, retrieve or save, or forwards the file methods to a FileStore. Numeric
 * arguments pass through whole_number and number_arg's range, and plain converts operation results
 * from ordered to plain JSON for the reply. The FileStore is built lazily and rebuilt whenever the
 * served vault differs from the one it was made for.
 */
#include "vault/relay_execute.h"

#include "vault/record.h"
#include "vault/relay_dispatch.h"
#include "vault/retrieve.h"
#include "vault/save.h"
#include "vault/search.h"

namespace zub::vault::relay {
namespace {

using nlohmann::json;

// The operations give ordered objects; replies carry them as values.
Result<json> plain(Result<nlohmann::ordered_json> r) {
  // Errors pass through untouched. A success is dumped with invalid UTF-8 replaced and parsed
  // again, so the reply loses the operation's key order.
  if (!r.ok()) return std::move(r).take_error();
  return json::parse(r->dump(-1, ' ', false, json::error_handler_t::replace));
}

Error bad_arguments() { return Error::invalid_input("the request's arguments are not valid"); }

// A whole-number argument with its default; must be within [lo, hi].
Result<std::int64_t> number_arg(const json& args, const char* key, std::int64_t fallback, std::int64_t lo,
                                std::int64_t hi) {
  const auto it = args.find(key);
  // An absent key gives the fallback, such as search's limit 10, without any range check.
  if (it == args.end()) return fallback;
  const std::int64_t n = ZUB_TRY(whole_number(*it));
  if (n < lo || n > hi) return bad_arguments();
  return n;
}

}  // namespace

RequestExecutor::RequestExecutor(const Vault& vault, files::Options file_options)
    : vault_(&vault), file_options_(std::move(file_options)) {}

files::FileStore& RequestExecutor::file_store() {
  // Compares the store's vault with vault_, so after set_vault the next file method destroys the
  // previous store and builds a new one.
  if (!store_ || &store_->vault() != vault_) store_ = std::make_unique<files::FileStore>(*vault_, file_options_);
  return *store_;
}

void RequestExecutor::discard_uploads() {
  if (store_) store_->discard_all();
}

Result<json> RequestExecutor::execute(const json& request) {
  const auto method_it = request.find("method");
  if (method_it == request.end() || !method_it->is_string()) return Error::invalid_input("no method");
  const std::string& method = method_it->get_ref<const std::string&>();
  // The static empty object lets args bind by reference when "args" is absent.
  static const json kEmpty = json::object();
  const auto args_it = request.find("args");
  const json& args = args_it == request.end() ? kEmpty : *args_it;
  if (!args.is_object()) return bad_arguments();

  if (method == "file_begin") return file_store().begin(args);
  if (method == "file_chunk") return file_store().chunk(args);
  if (method == "file_end") return file_store().end(args);
  if (method == "file_get") return file_store().get_file(args);

  // Bounds every numeric argument to ±2^40. Values inside this range, such as limit 51 in the
  // tests, can still be refused further on.
  constexpr std::int64_t kMax = std::int64_t{1} << 40;
  if (method == "search") {
    const auto q = args.find("query");
    if (q != args.end() && !q->is_string()) return bad_arguments();
    const std::string query = q == args.end() ? std::string() : q->get<std::string>();
    const auto limit = ZUB_TRY(number_arg(args, "limit", 10, -kMax, kMax));
    const auto offset = ZUB_TRY(number_arg(args, "offset", 0, -kMax, kMax));
    return plain(search(*vault_, query, limit, offset));
  }
  if (method == "retrieve") {
    const auto cid = args.find("cid");
    if (cid == args.end() || !(cid->is_string() || cid->is_number_integer())) return bad_arguments();
    // An integer cid is used as its decimal text, so 42 and "42" name the same conversation.
    const std::string id = cid->is_string() ? cid->get<std::string>() : cid->dump();
    const auto offset = ZUB_TRY(number_arg(args, "offset", 0, -kMax, kMax));
    const auto limit = ZUB_TRY(number_arg(args, "limit", 20, -kMax, kMax));
    const auto char_offset = ZUB_TRY(number_arg(args, "char_offset", 0, -kMax, kMax));
    return plain(retrieve(*vault_, id, offset, limit, char_offset));
  }
  if (method == "save") {
    const auto c = args.find("conversation");
    if (c == args.end() || !c->is_object()) return bad_arguments();
    const Conversation conversation = ZUB_TRY(conversation_from_json(*c));
    // Conversations marked imported_export are refused here even when otherwise valid.
    if (conversation.coverage == Coverage::imported_export) return bad_arguments();
    return plain(save(*vault_, conversation));
  }
  return Error::invalid_input("unknown method");
}

}  // namespace zub::vault::relay
