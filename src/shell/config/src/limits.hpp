#pragma once
#include <cstddef>

namespace vl::shell::config_limits {

// The main window, in logical pixels.
inline constexpr int MAIN_WINDOW_WIDTH = 1440;
inline constexpr int MAIN_WINDOW_HEIGHT = 900;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 1100;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 720;

// The default window icon: fw::DEFAULT_ICON_SIDE pixels square, RGBA, 8 bits a channel.
inline constexpr std::size_t ICON_BYTES = 4096;

// The update public key: 152 base64 characters of a 114-byte minisign public-key text, two lines
// of 56 characters each ending in a line feed; its record is 42 bytes (2-byte algorithm tag,
// 8-byte key identifier, 32-byte Ed25519 key).
inline constexpr std::size_t UPDATE_PUBKEY_BASE64_LENGTH = 152;
inline constexpr std::size_t UPDATE_PUBKEY_TEXT_LENGTH = 114;
inline constexpr std::size_t UPDATE_PUBKEY_LINE_LENGTH = 56;
inline constexpr std::size_t UPDATE_PUBKEY_RECORD_LENGTH = 42;

// Packaging: the disk-image window and its two icon positions.
inline constexpr int DMG_WINDOW_WIDTH = 660;
inline constexpr int DMG_WINDOW_HEIGHT = 400;
inline constexpr int DMG_APP_X = 180;
inline constexpr int DMG_APP_Y = 170;
inline constexpr int DMG_APPLICATIONS_X = 480;
inline constexpr int DMG_APPLICATIONS_Y = 170;

}  // namespace vl::shell::config_limits
