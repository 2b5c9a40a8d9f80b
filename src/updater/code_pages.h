// The code-signature page check of a new executable: every code page of a
// 64-bit Mach-O file is hashed with SHA-256 and compared with the page hash
// its embedded signature's code directory holds for it. Only the fields named
// in code_pages.cpp are read; certificates, the signature itself and the
// special slots are not looked at.
//
// Pure computation on a byte buffer the caller owns; any thread. Every offset
// and count read from the file is checked against the buffer before use, with
// arithmetic that cannot overflow, so any bytes at all are safe to hand in.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace bw {

// The number of pages checked, or the reason (a user text) the file fails.
std::expected<std::uint32_t, std::string> verify_code_pages(std::span<const std::uint8_t> bytes);
std::expected<std::uint32_t, std::string> verify_code_pages(std::string_view bytes);

}  // namespace bw
