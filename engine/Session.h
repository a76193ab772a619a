#pragma once
// Session values: the reversible scrambler and the session file writer. The engine's SaveSession
// builds on these; loading a session back is left to applications (UnscrambleText).

#include "platform/SysUtils.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// Fixed for the system: changing them makes existing session files and cookies unreadable.
inline constexpr std::int32_t SessionKey = 581'472'093;
inline constexpr std::int32_t DefaultCodeKey = 30'517'911;
inline constexpr std::int32_t ScrambleModulus = 251;

// Swaps byte pairs from the end, then XORs each byte with (key + position) and rotates it right by
// a key- and position-dependent amount. Same length as `text`.
std::string ScrambleText(std::string_view text, std::int32_t key);
// The inverse of ScrambleText with the same key.
std::string UnscrambleText(std::string_view text, std::int32_t key);

// One line per value, UrlEncode(ScrambleText(value, SessionKey)) + CR LF, written to a file
// created for exclusive use (owner-only, never through a link). Throws on any failure.
void WriteSessionFile(const std::string& path, const std::vector<std::string>& values);

// WriteSessionFile, tried up to `attempts` times with `gap` between failures, because another
// request may hold the file. False when every attempt failed.
bool SaveSessionFile(const std::string& path, const std::vector<std::string>& values,
                     int attempts = 11,
                     std::chrono::milliseconds gap = std::chrono::milliseconds(100));

// Sets the last-write date of `path`; errors are ignored.
void SetSessionFileDate(const std::string& path, TDateTime date) noexcept;

} // namespace zd
