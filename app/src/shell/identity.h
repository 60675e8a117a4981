// The application's compiled-in identity and window configuration. Nothing is
// read from a file at run time.
#pragma once

#include <string_view>

namespace shell {

inline constexpr std::string_view kProductName = "ZUB Backup";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.velmora.zub-backup";
inline constexpr std::string_view kPackageName = "zub-backup-app";
inline constexpr std::string_view kDescription = "Desktop app for zub backups: plans, schedules, snapshots, restore";

// The one window.
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "ZUB Backup";
inline constexpr int kWindowWidth = 1040, kWindowHeight = 700;
inline constexpr int kMinWidth = 820, kMinHeight = 560;

// The page's own origin and its start page.
inline constexpr std::string_view kScheme = "zub";
inline constexpr std::string_view kOrigin = "zub://localhost";
inline constexpr std::string_view kStartPage = "zub://localhost/index.html";

// Sent with every response of the page's scheme.
inline constexpr std::string_view kContentSecurityPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// The only outside pages the page may open (in the system browser): the Claude
// connector settings and the ChatGPT web app.
inline constexpr std::string_view kClaudeConnectorsPage = "https://claude.ai/settings/connectors";
inline constexpr std::string_view kChatGptPage = "https://chatgpt.com/";

}  // namespace shell
