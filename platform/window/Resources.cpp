#include "platform/window/Resources.h"

#include <map>
#include <memory>
#include <mutex>

namespace platform {

const EmbeddedResource* FindResource(ResourceKind kind, int id) {
  for (std::size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    if (kEmbeddedResources[i].kind == kind && kEmbeddedResources[i].id == id) return &kEmbeddedResources[i];
  }
  return nullptr;
}

const afx::Image* LoadImageResource(ResourceKind kind, int id) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::unique_ptr<afx::Image>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_pair(static_cast<int>(kind), id);
  if (auto it = cache.find(key); it != cache.end()) return it->second.get();
  const EmbeddedResource* res = FindResource(kind, id);
  if (!res) return nullptr;
  auto image = std::make_unique<afx::Image>();
  const bool ok = kind == ResourceKind::Bitmap ? afx::DecodeBmp(res->data, res->size, *image)
                                               : afx::DecodeIconOrCursor(res->data, res->size, *image);
  if (!ok) return nullptr;
  return (cache[key] = std::move(image)).get();
}

}  // namespace platform
