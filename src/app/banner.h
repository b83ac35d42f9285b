// Names and build identification the service shows about itself.
//
// Thread safety: constants; printBanner writes to standard output.
#pragma once

inline constexpr const char* kProductName = "Relvane";          // shown in the banner
inline constexpr const char* kProductIdentifier = "Quillomar";  // shown in "Starting" and "Stopped"

// The build id handed in by the build ("1ri9v8a").
const char* buildId();

// "Kelvadi <product> | Build time: <compiler date> <compiler time> | Build <id>" and a line end.
void printBanner();
