// The screen stream's work written plainly, step by step as documented, for
// tests that hold the fast code to it byte for byte: the run-length encoder,
// the conversion and scaling of a captured image, and the choice between key
// and delta.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/screen/screen_stream.h"

namespace bw::test {

using RefBytes = std::vector<std::uint8_t>;

inline RefBytes reference_encode(const RefBytes& src) {
  const std::size_t n = src.size();
  RefBytes out;
  std::size_t i = 0;
  while (i < n) {
    std::size_t r = 1;
    while (i + r < n && r < 128 && src[i + r] == src[i]) ++r;
    if (r >= 3) {
      out.push_back(static_cast<std::uint8_t>(r + 127));
      out.push_back(src[i]);
      i += r;
      continue;
    }
    std::size_t j = i + r;
    while (j < n && j - i <= 127) {
      if (j == n - 1) {
        j = n;
        break;
      }
      if (j + 2 < n && src[j] == src[j + 1] && src[j] == src[j + 2]) break;
      ++j;
      if (j - i == 128) break;
    }
    out.push_back(static_cast<std::uint8_t>(j - i - 1));
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(i), src.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return out;
}

// The frame of a captured image: rows copied when the data is long enough
// (else black), blue and red swapped and alpha 255 in every pixel, then
// nearest-neighbour scaling to 1,024 wide with s = 1,024 / width.
inline StreamFrame reference_frame(const DisplayImage& image) {
  const std::size_t width = image.width, height = image.height;
  RefBytes full(width * height * 4, 0);
  if (image.bytes != nullptr && image.bytes_per_row >= width * 4 && image.length >= image.bytes_per_row * height) {
    for (std::size_t r = 0; r < height; ++r) {
      for (std::size_t b = 0; b < width * 4; ++b) full[r * width * 4 + b] = image.bytes[r * image.bytes_per_row + b];
    }
  }
  for (std::size_t p = 0; p < full.size(); p += 4) {
    std::swap(full[p], full[p + 2]);
    full[p + 3] = 255;
  }
  if (width <= 1024) return StreamFrame{full, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  const double s = 1024.0 / static_cast<double>(width);
  auto h = static_cast<std::uint32_t>(s * static_cast<double>(height));
  if (h == 0) h = 1;
  StreamFrame out{RefBytes(std::size_t{1024} * h * 4), 1024, h};
  for (std::uint32_t i = 0; i < h; ++i) {
    for (std::uint32_t k = 0; k < 1024; ++k) {
      const std::size_t row = std::min<std::size_t>(height - 1, static_cast<std::size_t>(i / s));
      const std::size_t col = std::min<std::size_t>(width - 1, static_cast<std::size_t>(k / s));
      for (int b = 0; b < 4; ++b) out.pixels[(i * 1024 + k) * 4 + b] = full[(row * width + col) * 4 + b];
    }
  }
  return out;
}

struct ReferenceCode {
  std::uint8_t flags = 0;
  RefBytes data;
  bool operator==(const ReferenceCode&) const = default;
};

// What goes out for `frame` after `prev`: the key, a shorter delta, or
// nothing for a delta under 48 bytes.
inline std::optional<ReferenceCode> reference_code(const StreamFrame& frame, const std::optional<StreamFrame>& prev) {
  RefBytes key = reference_encode(frame.pixels);
  if (!prev || prev->w != frame.w || prev->h != frame.h || prev->pixels.size() != frame.pixels.size()) {
    return ReferenceCode{1, key};
  }
  RefBytes x(frame.pixels.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = frame.pixels[i] ^ prev->pixels[i];
  RefBytes delta = reference_encode(x);
  if (delta.size() >= key.size()) return ReferenceCode{1, key};
  if (delta.size() < 48) return std::nullopt;
  return ReferenceCode{0, delta};
}

}  // namespace bw::test
