/*
 * Turns plans, schedules, retention numbers and run records into JSON text and reads them back.
 * Writers build the text directly with fmt and json_string, putting members in declaration order;
 * pretty_json gives the indented layout of the plans file. Each reader drives Reader::read_object
 * with two callbacks: a key callback that uses per-member seen flags to reject duplicates and
 * skips unknown keys, and an end callback that reports the first missing required member.
 * parse_whole runs one such reader over the whole text, allows only white space after the value,
 * and turns a ReadError into zub::Error::invalid_data. The error text carries a line and column
 * for plans files and history lines and is the bare message for arguments.
 */
#include "plans/records_json.h"

#include <fmt/format.h>

#include "plans/json_reader.h"

namespace plans {

using json::Content;
using json::Reader;
using json::ReadError;
using json::ReadResult;

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::ok: return "ok";
    case Outcome::warning: return "warning";
    case Outcome::failed: return "failed";
    case Outcome::skipped: return "skipped";
  }
  // Reached only for a value outside the four enumerators, such as a cast integer, which is
  // written as "failed".
  return "failed";
}

// ---- writing ----

std::string json_string(std::string_view s) {
  // The two extra bytes reserved are for the surrounding quotes; escapes may still make the string
  // grow.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    // Comparing as unsigned keeps bytes at 0x80 and above out of the control range, so UTF-8
    // sequences are copied byte for byte.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

namespace {

// These are the same three names that read_schedule accepts for `kind`.
const char* kind_name(const Schedule& s) {
  if (std::holds_alternative<Daily>(s)) return "daily";
  if (std::holds_alternative<EveryHours>(s)) return "every_hours";
  return "manual";
}

}  // namespace

std::string compact_json(const Schedule& s) {
  // The doubled brace is fmt's escape for a literal `{`. EveryHours{6} gives
  // {"kind":"every_hours","hours":6}, and Manual gives {"kind":"manual"}.
  std::string out = fmt::format("{{\"kind\":{}", json_string(kind_name(s)));
  if (const auto* d = std::get_if<Daily>(&s)) out += ",\"at\":" + json_string(d->at);
  if (const auto* h = std::get_if<EveryHours>(&s)) out += fmt::format(",\"hours\":{}", h->hours);
  return out + "}";
}

std::string compact_json(const Keep& k) {
  return fmt::format("{{\"last\":{},\"daily\":{},\"weekly\":{},\"monthly\":{}}}", k.last, k.daily, k.weekly, k.monthly);
}

// `keep` is written in full even when it equals the defaults, and `created` may be negative.
std::string compact_json(const Plan& p) {
  return fmt::format("{{\"id\":{},\"name\":{},\"source\":{},\"repository\":{},\"schedule\":{},\"keep\":{},"
                     "\"paused\":{},\"created\":{}}}",
                     json_string(p.id), json_string(p.name), json_string(p.source), json_string(p.repository),
                     compact_json(p.schedule), compact_json(p.keep), p.paused ? "true" : "false", p.created);
}

// The outcome name is put between literal quotes because none of the names needs escaping. An
// empty `snapshot_seq` becomes null, which read_record accepts through take_null.
std::string compact_json(const RunRecord& r) {
  return fmt::format("{{\"started\":{},\"finished\":{},\"trigger\":{},\"outcome\":\"{}\",\"message\":{},"
                     "\"snapshot_seq\":{},\"files\":{},\"bytes\":{},\"new_bytes\":{},\"skipped_files\":{}}}",
                     r.started, r.finished, json_string(r.trigger), outcome_name(r.outcome), json_string(r.message),
                     r.snapshot_seq ? std::to_string(*r.snapshot_seq) : "null", r.files, r.bytes, r.new_bytes,
                     r.skipped_files);
}

std::string pretty_json(const std::vector<Plan>& plans) {
  // An empty list is written as "[]" with no newline.
  if (plans.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Plan& p = plans[i];
    out += "  {\n";
    out += "    \"id\": " + json_string(p.id) + ",\n";
    out += "    \"name\": " + json_string(p.name) + ",\n";
    out += "    \"source\": " + json_string(p.source) + ",\n";
    out += "    \"repository\": " + json_string(p.repository) + ",\n";
    out += "    \"schedule\": {\n";
    out += std::string("      \"kind\": ") + json_string(kind_name(p.schedule));
    if (const auto* d = std::get_if<Daily>(&p.schedule)) out += ",\n      \"at\": " + json_string(d->at);
    if (const auto* h = std::get_if<EveryHours>(&p.schedule)) out += fmt::format(",\n      \"hours\": {}", h->hours);
    out += "\n    },\n";
    out += "    \"keep\": {\n";
    out += fmt::format("      \"last\": {},\n      \"daily\": {},\n      \"weekly\": {},\n      \"monthly\": {}\n",
                       p.keep.last, p.keep.daily, p.keep.weekly, p.keep.monthly);
    out += "    },\n";
    out += std::string("    \"paused\": ") + (p.paused ? "true" : "false") + ",\n";
    out += fmt::format("    \"created\": {}\n", p.created);
    // A comma follows every plan except the last, and no newline follows the final `]`.
    out += i + 1 < plans.size() ? "  },\n" : "  }\n";
  }
  return out + "]";
}

// ---- reading ----

namespace {

// One field of a record: its key, whether it was seen, and how to read it.
template <class F>
ReadResult<void> field(Reader& r, bool& seen, std::string_view key, F&& read) {
  // The duplicate check comes before the colon, so the error stands just after the repeated key.
  if (seen) return Reader::duplicate_field(key);
  if (auto c = r.colon(); !c.ok()) return c;
  seen = true;
  return read();
}

template <class T>
ReadResult<void> assign(ReadResult<T> v, T& out) {
  // The error is moved on as is; `out` stays untouched on failure.
  if (!v.ok()) return std::move(v).take_error();
  out = std::move(v).value();
  return {};
}

ReadResult<void> skip(Reader& r) {
  // Unknown keys still need their colon and a whole value to be consumed, however deep that value
  // is.
  if (auto c = r.colon(); !c.ok()) return c;
  return r.skip_value();
}

// names, slots and seen are parallel arrays indexed 0 to 3. Once a `keep` object is present, all
// four counts are required, and the first one missing is reported in the order last, daily,
// weekly, monthly.
ReadResult<Keep> read_keep(Reader& r) {
  Keep k;
  static constexpr std::string_view names[] = {"last", "daily", "weekly", "monthly"};
  std::uint32_t* slots[] = {&k.last, &k.daily, &k.weekly, &k.monthly};
  bool seen[4] = {};
  auto res = r.read_object(
      "struct Keep",
      [&](std::string_view key) -> ReadResult<void> {
        for (int i = 0; i < 4; ++i) {
          if (key == names[i]) return field(r, seen[i], key, [&] { return assign(r.read_u32(), *slots[i]); });
        }
        return skip(r);
      },
      [&]() -> ReadResult<void> {
        for (int i = 0; i < 4; ++i) {
          if (!seen[i]) return Reader::missing_field(names[i]);
        }
        return {};
      });
  if (!res.ok()) return std::move(res).take_error();
  return k;
}

// The schedule is read whole before its variant's own member is looked at, so
// failures of that member stand after the schedule's closing brace.
ReadResult<Schedule> read_schedule(Reader& r) {
  // The values of `at` and `hours` are kept as generic Content, because their required type
  // depends on `kind`, which may come later in the object.
  std::optional<std::string> kind;
  std::vector<Content> ats, hours;
  auto res = r.read_object(
      "internally tagged enum Schedule",
      [&](std::string_view key) -> ReadResult<void> {
        if (key == "kind") {
          if (kind) return Reader::duplicate_field("kind");
          if (auto c = r.colon(); !c.ok()) return c;
          // "variant identifier" is the expected text when `kind` is not a string, as in `"kind":
          // 5`.
          auto k = r.read_string("variant identifier");
          if (!k.ok()) return std::move(k).take_error();
          if (*k != "daily" && *k != "every_hours" && *k != "manual") {
            // here() attaches the current position, just after the rejected string.
            return r.here(Reader::unknown_variant(*k, {"daily", "every_hours", "manual"}));
          }
          kind = std::move(k).value();
          return {};
        }
        // Every other key, known or not, is read as Content. Each `at` and `hours` value is
        // collected, so duplicates are caught only after the closing brace.
        if (auto c = r.colon(); !c.ok()) return c;
        auto v = r.read_content();
        if (!v.ok()) return std::move(v).take_error();
        if (key == "at") ats.push_back(std::move(v).value());
        else if (key == "hours") hours.push_back(std::move(v).value());
        return {};
      },
      [&]() -> ReadResult<void> {
        if (!kind) return Reader::missing_field("kind");
        return {};
      });
  if (!res.ok()) return std::move(res).take_error();
  // A manual schedule ignores any `at` or `hours` that was given.
  if (*kind == "manual") return Schedule(Manual{});
  if (*kind == "daily") {
    std::optional<std::string> at;
    for (const Content& c : ats) {
      // A second collected `at` is a duplicate; it is reported at the closing brace, unlike a
      // duplicate `kind`.
      if (at) return Reader::duplicate_field("at");
      if (c.kind != Content::Str) return Reader::invalid_type(c.unexpected(), "a string");
      at = c.str;
    }
    if (!at) return Reader::missing_field("at");
    return Schedule(Daily{*at});
  }
  // Getting here means `kind` is `every_hours`.
  std::optional<std::uint32_t> h;
  for (const Content& c : hours) {
    if (h) return Reader::duplicate_field("hours");
    if (c.kind != Content::Num) return Reader::invalid_type(c.unexpected(), "u32");
    // Bounds the number by UINT32_MAX; for example, 4294967296 and -1 are rejected.
    auto v = Reader::to_unsigned(c.num, UINT32_MAX, "u32");
    if (!v.ok()) return std::move(v).take_error();
    h = static_cast<std::uint32_t>(*v);
  }
  if (!h) return Reader::missing_field("hours");
  return Schedule(EveryHours{*h});
}

// `expected` names the type in invalid-type messages, such as a string where a plan object should
// be. seen[0..7] follow Plan's member order.
ReadResult<Plan> read_plan(Reader& r, std::string_view expected = "struct Plan") {
  Plan p;
  bool seen[8] = {};
  auto res = r.read_object(
      expected,
      [&](std::string_view key) -> ReadResult<void> {
        if (key == "id") return field(r, seen[0], key, [&] { return assign(r.read_string(), p.id); });
        if (key == "name") return field(r, seen[1], key, [&] { return assign(r.read_string(), p.name); });
        if (key == "source") return field(r, seen[2], key, [&] { return assign(r.read_string(), p.source); });
        if (key == "repository") return field(r, seen[3], key, [&] { return assign(r.read_string(), p.repository); });
        if (key == "schedule") return field(r, seen[4], key, [&] { return assign(read_schedule(r), p.schedule); });
        if (key == "keep") return field(r, seen[5], key, [&] { return assign(read_keep(r), p.keep); });
        if (key == "paused") return field(r, seen[6], key, [&] { return assign(r.read_bool(), p.paused); });
        if (key == "created") return field(r, seen[7], key, [&] { return assign(r.read_i64(), p.created); });
        return skip(r);
      },
      [&]() -> ReadResult<void> {
        // `keep` and `paused` are optional and keep Plan's defaults; id, name, source, repository,
        // schedule and created are required, checked in that order.
        static constexpr std::string_view names[] = {"id", "name", "source", "repository", "schedule"};
        for (int i = 0; i < 5; ++i) {
          if (!seen[i]) return Reader::missing_field(names[i]);
        }
        if (!seen[7]) return Reader::missing_field("created");
        return {};
      });
  if (!res.ok()) return std::move(res).take_error();
  return p;
}

ReadResult<Outcome> read_outcome(Reader& r) {
  auto s = r.read_string("enum Outcome");
  if (!s.ok()) return std::move(s).take_error();
  if (*s == "ok") return Outcome::ok;
  if (*s == "warning") return Outcome::warning;
  if (*s == "failed") return Outcome::failed;
  if (*s == "skipped") return Outcome::skipped;
  // Any other string fails at the position just after it, listing the four names.
  return r.here(Reader::unknown_variant(*s, {"ok", "warning", "failed", "skipped"}));
}

ReadResult<RunRecord> read_record(Reader& r) {
  RunRecord rec;
  // seen[5], for `snapshot_seq`, only guards against duplicates; the member itself is optional.
  bool seen[10] = {};
  static constexpr std::string_view names[] = {"started", "finished", "trigger", "outcome", "message",
                                               "snapshot_seq", "files", "bytes", "new_bytes", "skipped_files"};
  auto res = r.read_object(
      "struct RunRecord",
      [&](std::string_view key) -> ReadResult<void> {
        if (key == names[0]) return field(r, seen[0], key, [&] { return assign(r.read_i64(), rec.started); });
        if (key == names[1]) return field(r, seen[1], key, [&] { return assign(r.read_i64(), rec.finished); });
        if (key == names[2]) return field(r, seen[2], key, [&] { return assign(r.read_string(), rec.trigger); });
        if (key == names[3]) return field(r, seen[3], key, [&] { return assign(read_outcome(r), rec.outcome); });
        if (key == names[4]) return field(r, seen[4], key, [&] { return assign(r.read_string(), rec.message); });
        if (key == names[5]) {
          return field(r, seen[5], key, [&]() -> ReadResult<void> {
            // When take_null reports null, the member stays empty; otherwise the value is read as
            // u64.
            auto null = r.take_null();
            if (!null.ok()) return std::move(null).take_error();
            if (*null) {
              rec.snapshot_seq.reset();
              return {};
            }
            auto v = r.read_u64();
            if (!v.ok()) return std::move(v).take_error();
            rec.snapshot_seq = *v;
            return {};
          });
        }
        if (key == names[6]) return field(r, seen[6], key, [&] { return assign(r.read_u64(), rec.files); });
        if (key == names[7]) return field(r, seen[7], key, [&] { return assign(r.read_u64(), rec.bytes); });
        if (key == names[8]) return field(r, seen[8], key, [&] { return assign(r.read_u64(), rec.new_bytes); });
        if (key == names[9]) return field(r, seen[9], key, [&] { return assign(r.read_u64(), rec.skipped_files); });
        return skip(r);
      },
      [&]() -> ReadResult<void> {
        for (int i = 0; i < 10; ++i) {
          if (i != 5 && !seen[i]) return Reader::missing_field(names[i]);
        }
        return {};
      });
  if (!res.ok()) return std::move(res).take_error();
  return rec;
}

ReadResult<NewPlan> read_new_plan(Reader& r) {
  NewPlan n;
  // seen[4] is for `keep`, which is optional.
  bool seen[7] = {};
  static constexpr std::string_view names[] = {"name", "source", "repository", "schedule", "keep", "password",
                                               "existing"};
  auto res = r.read_object(
      "struct NewPlan",
      [&](std::string_view key) -> ReadResult<void> {
        if (key == names[0]) return field(r, seen[0], key, [&] { return assign(r.read_string(), n.name); });
        if (key == names[1]) return field(r, seen[1], key, [&] { return assign(r.read_string(), n.source); });
        if (key == names[2]) return field(r, seen[2], key, [&] { return assign(r.read_string(), n.repository); });
        if (key == names[3]) return field(r, seen[3], key, [&] { return assign(read_schedule(r), n.schedule); });
        if (key == names[4]) {
          return field(r, seen[4], key, [&]() -> ReadResult<void> {
            auto null = r.take_null();
            if (!null.ok()) return std::move(null).take_error();
            // A null `keep` leaves the optional empty, the same as leaving the member out.
            if (*null) return {};
            auto k = read_keep(r);
            if (!k.ok()) return std::move(k).take_error();
            n.keep = *k;
            return {};
          });
        }
        if (key == names[5]) return field(r, seen[5], key, [&] { return assign(r.read_string(), n.password); });
        if (key == names[6]) return field(r, seen[6], key, [&] { return assign(r.read_bool(), n.existing); });
        return skip(r);
      },
      [&]() -> ReadResult<void> {
        for (int i = 0; i < 7; ++i) {
          if (i != 4 && !seen[i]) return Reader::missing_field(names[i]);
        }
        return {};
      });
  if (!res.ok()) return std::move(res).take_error();
  return n;
}

// Reads one value of the whole text with `read`, then only white space.
template <class T, class F>
zub::Result<T> parse_whole(std::string_view text, bool with_position, F&& read) {
  // The Reader works over `text`, so `text` must outlive the call.
  Reader r(text);
  auto v = read(r);
  if (v.ok()) {
    // A valid value followed by more text still fails; for example, "[] x" gives trailing
    // characters.
    if (auto e = r.end(); !e.ok()) v = std::move(e).take_error();
  }
  if (!v.ok()) {
    const ReadError& e = v.error();
    // describe() adds the line and column; arguments use only the bare message.
    return zub::Error::invalid_data(with_position ? r.describe(e) : e.message);
  }
  return std::move(v).value();
}

}  // namespace

zub::Result<std::vector<Plan>> parse_plans(std::string_view text) {
  // The first plan that fails ends the read, and no partial list is returned.
  return parse_whole<std::vector<Plan>>(text, true, [](Reader& r) -> ReadResult<std::vector<Plan>> {
    std::vector<Plan> out;
    auto res = r.read_array("a sequence", [&]() -> ReadResult<void> {
      auto p = read_plan(r);
      if (!p.ok()) return std::move(p).take_error();
      out.push_back(std::move(p).value());
      return {};
    });
    if (!res.ok()) return std::move(res).take_error();
    return out;
  });
}

zub::Result<RunRecord> parse_run_record(std::string_view line) {
  // A history line is one record and must hold nothing after it but white space.
  return parse_whole<RunRecord>(line, true, [](Reader& r) { return read_record(r); });
}

zub::Result<NewPlan> parse_new_plan(std::string_view text) {
  return parse_whole<NewPlan>(text, false, [](Reader& r) { return read_new_plan(r); });
}

zub::Result<Plan> parse_plan_argument(std::string_view text) {
  // Reads a single plan object, not a list, and reports errors without a position.
  return parse_whole<Plan>(text, false, [](Reader& r) { return read_plan(r); });
}

}  // namespace plans
