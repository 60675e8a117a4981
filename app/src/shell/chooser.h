// The page's native file chooser: a folder or one file, with the filters the
// page names (e.g. "Conversation exports": json, md, txt). Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;

namespace shell {

// Shows the chooser for `options` ({directory, title, filters: [{name,
// extensions}]}; anything else is ignored) and calls `done` once with the
// chosen path, or nullopt when the user cancelled.
void choose_path(GtkWindow* parent, const nlohmann::json& options,
                 std::function<void(std::optional<std::string>)> done);

}  // namespace shell
