// The parts of the window catalogue that do not depend on the platform.
#include "window_catalogue.h"

uint64_t fnv1a64_update(uint64_t hash, const void* bytes, uint64_t count) {
  const auto* byte = static_cast<const uint8_t*>(bytes);
  for (uint64_t i = 0; i < count; ++i) {
    hash ^= byte[i];
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

uint64_t hash_icon_pixels(int32_t width, int32_t height, const uint8_t* bgra) {
  if (width <= 0 || height <= 0 || bgra == nullptr) return 0;
  uint8_t shape[8];
  for (int i = 0; i < 4; ++i) {
    shape[i] = static_cast<uint8_t>(static_cast<uint32_t>(width) >> (8 * i));
    shape[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> (8 * i));
  }
  const uint64_t size = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
  const uint64_t hash = fnv1a64_update(icon_hash_seed, shape, sizeof shape);
  return fnv1a64_update(hash, bgra, size);
}

uint64_t get_cached_icon_hash(IconHashCache* cache, NativeWindow window) {
  if (cache == nullptr || window == NativeWindow{}) return 0;
  for (const IconHashCacheEntry& entry : cache->entries) {
    if (entry.valid != 0 && entry.window == window) return entry.hash;
  }
  const uint64_t hash = calc_window_icon_hash(window);
  int32_t slot = cache->next_slot;
  if (slot < 0 || slot >= icon_hash_cache_size) slot = 0;
  cache->entries[slot] = IconHashCacheEntry{window, hash, 1};
  cache->next_slot = (slot + 1) % icon_hash_cache_size;
  return hash;
}
