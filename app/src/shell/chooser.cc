/*
 * Builds and shows a modal native file chooser from the page's JSON options and reports the result
 * asynchronously. choose_path reads the directory flag, the title and the filters with type
 * checks, so malformed fields fall back to defaults, and it caps every length and count. It then
 * attaches a heap Pending record to the dialog's response signal. That handler reads the filename
 * on accept, releases the dialog and the record, and only then calls the stored callback.
 */
#include "shell/chooser.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

// Titles and filter names are cut to 200 bytes, and at most 16 filters and 32 extensions per
// filter are read.
constexpr std::size_t kMaxTitle = 200, kMaxFilters = 16, kMaxExtensions = 32;

// Returns an empty string when `o` is not an object, the key is absent, or the value is not a
// string, so callers treat empty as missing.
std::string string_at(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return {};
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An extension the page may name: letters and digits only, so it cannot
// widen the pattern.
bool plain_extension(const std::string& e) {
  // The 16-character cap and the alphanumeric rule mean "json" is accepted, while "tar.gz" fails
  // on the dot and "j*" fails on the star.
  return !e.empty() && e.size() <= 16 && std::all_of(e.begin(), e.end(), [](unsigned char c) { return std::isalnum(c); });
}

// Ties the dialog to its callback until the response arrives; the response handler deletes it.
struct Pending {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> done;
};

}  // namespace

void choose_path(GtkWindow* parent, const nlohmann::json& options,
                 std::function<void(std::optional<std::string>)> done) {
  // Only a JSON boolean true selects folder mode; the string "true" or the number 1 leave it a
  // file chooser, and folder mode ignores filters.
  const bool directory = options.is_object() && options.contains("directory") && options["directory"].is_boolean() &&
                         options["directory"].get<bool>();
  std::string title = string_at(options, "title").substr(0, kMaxTitle);
  if (title.empty()) title = directory ? "Choose a folder" : "Choose a file";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!directory && options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    std::size_t n = 0;
    for (const auto& f : options["filters"]) {
      // Every element counts, valid or not, so the 17th entry stops the loop even when earlier
      // ones were skipped.
      if (++n > kMaxFilters) break;
      const std::string name = string_at(f, "name").substr(0, kMaxTitle);
      if (name.empty() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      std::size_t k = 0;
      for (const auto& e : f["extensions"]) {
        if (++k > kMaxExtensions) break;
        if (e.is_string() && plain_extension(e.get<std::string>()))
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
    }
  }
  // Pending holds the dialog's creation reference, which the handler drops, so the dialog lives
  // until the user answers.
  auto* pending = new Pending{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = f;
                         g_free(f);
                       }
                     }
                     // The callback is moved out before the record is deleted, so `done` runs only
                     // after all dialog state is gone; cancel or an unreadable filename gives
                     // nullopt.
                     auto done_fn = std::move(p->done);
                     g_object_unref(p->dialog);
                     delete p;
                     done_fn(std::move(path));
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace shell
