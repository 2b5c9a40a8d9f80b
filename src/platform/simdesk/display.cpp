// The simulated desktop's one display: its id and size, an image of its BGRA
// pixels (rows padded by a settable number of bytes), its vendor, model and
// serial numbers, and UUID objects.
//
// The simulated system's own CGDisplayCreateUUIDFromDisplayID makes a new UUID
// object per call with the bytes "SIMD", the display id (big-endian) and
// eight zero bytes; it can be switched to fail and made to hold its callers
// at a barrier (so tests can make two threads miss a cache together).
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/simdesk/desk.h"

using namespace simdesk;

namespace {
struct SimUuidBytes {
  std::uint8_t bytes[16];
};
// The byte written into the padding at the end of each image row.
constexpr std::uint8_t kPaddingByte = 0xEE;

// A property of the display, or 0 for any other display id.
template <class T>
T display_property(std::uint32_t display, T Desk::*member) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  // d.*member reads the field named by the pointer-to-member, so the five getters below share one
  // locked comparison; T{} is zero for an unknown id.
  return display == d.display_id ? d.*member : T{};
}
}  // namespace

// The only id for which the other display functions give real values.
SIMDESK_EXPORT std::uint32_t CGMainDisplayID() {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  return d.display_id;
}

SIMDESK_EXPORT std::size_t CGDisplayPixelsWide(std::uint32_t display) { return display_property(display, &Desk::width); }

SIMDESK_EXPORT std::size_t CGDisplayPixelsHigh(std::uint32_t display) { return display_property(display, &Desk::height); }

SIMDESK_EXPORT std::uint32_t CGDisplayVendorNumber(std::uint32_t display) { return display_property(display, &Desk::vendor); }

SIMDESK_EXPORT std::uint32_t CGDisplayModelNumber(std::uint32_t display) { return display_property(display, &Desk::model); }

SIMDESK_EXPORT std::uint32_t CGDisplaySerialNumber(std::uint32_t display) { return display_property(display, &Desk::serial); }

// A capture is refused when capture_fail is set or the id is not the main display. Each image gets
// its own counted Image and its own provider, but it reuses the cached bytes when pixels_version
// has not moved since the last fill. Example: 1440x900 with padding 16 gives bytes_per_row
// 1440*4+16 = 5776 and a buffer of 5776*900 = 5,198,400 bytes.
SIMDESK_EXPORT void* CGDisplayCreateImage(std::uint32_t display) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (d.capture_fail || display != d.display_id) return nullptr;
  auto* image = register_object(d, new Image);
  image->width = d.width;
  image->height = d.height;
  image->bytes_per_row = d.width * 4 + d.padding;
  if (!d.image_cache || d.image_cache_version != d.pixels_version) {
    // A new buffer is made only when an image or CFData still holds the old one (use_count above
    // 1, with the cache itself counting as one). Otherwise the old vector is resized and refilled,
    // keeping its allocation.
    if (!d.image_cache || d.image_cache.use_count() > 1) d.image_cache = std::make_shared<std::vector<std::uint8_t>>();
    auto& bytes = *d.image_cache;
    bytes.resize(image->bytes_per_row * d.height);
    // Copies row by row because image rows are longer than pixel rows by the padding: the source
    // stride is width*4 and the destination stride is bytes_per_row.
    for (std::size_t row = 0; row < d.height; ++row) {
      std::uint8_t* at = bytes.data() + row * image->bytes_per_row;
      std::memcpy(at, d.pixels.data() + row * d.width * 4, d.width * 4);
      std::memset(at + d.width * 4, kPaddingByte, d.padding);
    }
    // Records which pixel state the cache holds, so the next capture with no change in between
    // skips the copy.
    d.image_cache_version = d.pixels_version;
  }
  // Sharing the buffer raises its use count, and the next refill checks that count.
  image->bytes = d.image_cache;
  // The provider is registered but not counted; release_locked deletes it along with its image.
  image->provider = register_object(d, new DataProvider);
  image->provider->image = image;
  return image;
}

SIMDESK_EXPORT std::size_t CGImageGetWidth(void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* image = as_locked<Image>(d, ref, Kind::Image, "CGImageGetWidth");
  return image ? image->width : 0;
}

SIMDESK_EXPORT std::size_t CGImageGetHeight(void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* image = as_locked<Image>(d, ref, Kind::Image, "CGImageGetHeight");
  return image ? image->height : 0;
}

SIMDESK_EXPORT std::size_t CGImageGetBytesPerRow(void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* image = as_locked<Image>(d, ref, Kind::Image, "CGImageGetBytesPerRow");
  return image ? image->bytes_per_row : 0;
}

SIMDESK_EXPORT void* CGImageGetDataProvider(void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* image = as_locked<Image>(d, ref, Kind::Image, "CGImageGetDataProvider");
  return image ? image->provider : nullptr;
}

// Returns a counted CFData that shares the image's buffer, so no bytes are copied, and the
// shared_ptr keeps them alive after the image is released.
SIMDESK_EXPORT const void* CGDataProviderCopyData(void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* provider = as_locked<DataProvider>(d, ref, Kind::DataProvider, "CGDataProviderCopyData");
  if (provider == nullptr) return nullptr;
  auto* data = register_object(d, new CFData);
  data->bytes = provider->image->bytes;  // shared: neither ever changes
  return data;
}

// An empty buffer, e.g. from a zero-height display, gives null rather than a pointer to nothing.
SIMDESK_EXPORT const std::uint8_t* CFDataGetBytePtr(const void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* data = as_locked<CFData>(d, ref, Kind::CFData, "CFDataGetBytePtr");
  return data && data->bytes && !data->bytes->empty() ? data->bytes->data() : nullptr;
}

SIMDESK_EXPORT long CFDataGetLength(const void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* data = as_locked<CFData>(d, ref, Kind::CFData, "CFDataGetLength");
  // The length includes the row padding, so it equals bytes_per_row times height.
  return data && data->bytes ? static_cast<long>(data->bytes->size()) : 0;
}

// ---- UUIDs ------------------------------------------------------------------------

SIMDESK_EXPORT const void* CFUUIDCreateWithBytes(const void*, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                                                 std::uint8_t b3, std::uint8_t b4, std::uint8_t b5, std::uint8_t b6,
                                                 std::uint8_t b7, std::uint8_t b8, std::uint8_t b9, std::uint8_t b10,
                                                 std::uint8_t b11, std::uint8_t b12, std::uint8_t b13,
                                                 std::uint8_t b14, std::uint8_t b15) {
  // The unnamed first argument is ignored, and the sixteen bytes are stored in the order given.
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* uuid = register_object(d, new Uuid);
  const std::uint8_t bytes[16] = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  std::memcpy(uuid->bytes, bytes, 16);
  return uuid;
}

SIMDESK_EXPORT SimUuidBytes CFUUIDGetUUIDBytes(const void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  SimUuidBytes out{};
  // A bad pointer counts a bad use and gives sixteen zero bytes.
  if (auto* uuid = as_locked<Uuid>(d, ref, Kind::Uuid, "CFUUIDGetUUIDBytes")) std::memcpy(out.bytes, uuid->bytes, 16);
  return out;
}

SIMDESK_EXPORT const void* CGDisplayCreateUUIDFromDisplayID(std::uint32_t display) {
  Desk& d = desk();
  std::unique_lock lock(d.mu);
  // Counted before the barrier and the failure check, so refused calls are counted too.
  ++d.uuid_calls;
  // With a target of N, the first N-1 callers wait and the Nth resets the barrier and wakes them.
  // Example: with target 2, A waits; B arrives, sees 2 >= 2, clears both counts and notifies, and
  // A's predicate now holds.
  if (d.uuid_barrier_target > 0) {
    if (++d.uuid_barrier_arrived >= d.uuid_barrier_target) {
      d.uuid_barrier_target = 0;
      d.uuid_barrier_arrived = 0;
      d.uuid_barrier_cv.notify_all();
    } else {
      // wait_for releases the mutex while it waits, so other callers can reach the barrier; after
      // five seconds the caller goes on with the barrier still set.
      d.uuid_barrier_cv.wait_for(lock, std::chrono::seconds(5), [&] { return d.uuid_barrier_target == 0; });
    }
  }
  // Checked after the barrier, so callers that will fail still take part in it.
  if (d.uuid_fail) return nullptr;
  auto* uuid = register_object(d, new Uuid);
  const std::uint8_t head[4] = {'S', 'I', 'M', 'D'};
  std::memcpy(uuid->bytes, head, 4);
  // Shifts of 24, 16, 8 and 0 write the id big-endian into bytes 4 to 7, e.g. id 1 gives 00 00 00
  // 01; bytes 8 to 15 keep the zeros from Uuid's initializer.
  for (int k = 0; k < 4; ++k) uuid->bytes[4 + k] = static_cast<std::uint8_t>(display >> (24 - 8 * k));
  return uuid;
}
