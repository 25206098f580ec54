#pragma once
// The program's own resources (icon, cursor, bitmaps), compiled into the
// binary from res/ so the Linux and headless builds need no files beside them.
#include <cstddef>
#include <cstdint>

#include "platform/window/Image.h"

namespace platform {

enum class ResourceKind { Icon, Cursor, Bitmap };

struct EmbeddedResource {
  ResourceKind kind;
  int id;
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedResource kEmbeddedResources[];
extern const std::size_t kEmbeddedResourceCount;

const EmbeddedResource* FindResource(ResourceKind kind, int id);

// The program's strings by id, from res/; nullptr for an id it has none for.
inline constexpr int AFX_IDS_APP_TITLE = 0xE000;  // the application's title
const char* FindStringResource(int id);

// Decoded once and kept for the life of the process; nullptr if absent or bad.
const afx::Image* LoadImageResource(ResourceKind kind, int id);

}  // namespace platform
