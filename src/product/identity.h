// Who the program is, to the operating system and to the user.
#pragma once

#include <string_view>

#include "build_config.h"

namespace k7m::identity {

inline constexpr std::string_view kProductName = build::kProductName;
inline constexpr std::string_view kVersion = build::kVersion;
inline constexpr std::string_view kAppIdentifier = build::kAppIdentifier;
inline constexpr std::string_view kCompanyName = build::kCompanyName;
inline constexpr std::string_view kDescription = build::kDescription;
inline constexpr std::string_view kAuthors = build::kAuthors;

// The window title and tray tooltip are the product's Russian name, not the product name.
inline constexpr std::string_view kAppTitle = build::kAppTitle;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kStateFileName = ".window-state.json";
inline constexpr std::string_view kMinimizedFlag = "--minimized";
inline constexpr std::string_view kVersionFlag = "--version";

}  // namespace k7m::identity
