#include "update/FirmwareVersion.h"

#include <cstdio>

std::string FirmwareVersionText(std::uint16_t version) {
  char text[8];
  std::snprintf(text, sizeof text, "%X.%02X", static_cast<unsigned>(version >> 8), static_cast<unsigned>(version & 0xFF));
  return text;
}

std::string VersionsAfterUpdateText(const VersionsAfterUpdate& versions) {
  std::string text =
      "Updated successfully. " + FirmwareVersionText(versions.before) + " -> " + FirmwareVersionText(versions.now);
  if (!versions.Confirmed()) text += ", not " + FirmwareVersionText(versions.expected);
  return text;
}
