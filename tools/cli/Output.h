#pragma once
// Text helpers of vantrel-flash: how it quotes the window's texts, draws its
// progress bar and writes JSON lines. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/LensUpdateView.h"

namespace cli {

// The text in double quotes with C escapes (\t, \r, \n, \", \\, \xNN for
// other control bytes), so tabs and odd bytes of the firmware's texts show.
std::string Quoted(std::string_view text);

// A JSON string literal. UTF-8 text goes as it is; a byte that is no part of
// UTF-8 is read as Latin-1 and escaped (\u00NN), so every line is valid JSON
// whatever the firmware's texts hold.
std::string JsonString(std::string_view text);

// One flat JSON object, built key by key in order.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view value);
  JsonObject& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  JsonObject& Add(std::string_view key, std::int64_t value);
  JsonObject& Add(std::string_view key, int value) { return Add(key, static_cast<std::int64_t>(value)); }
  JsonObject& Add(std::string_view key, unsigned value) { return Add(key, static_cast<std::int64_t>(value)); }
  // One decimal, as the window shows percentages.
  JsonObject& AddFixed1(std::string_view key, double value);
  JsonObject& AddBool(std::string_view key, bool value);
  std::string Text() const { return m_text + "}"; }

 private:
  std::string m_text = "{";
};

// The percentage of the window's "Updating....N%" text; none for other texts.
std::optional<double> PercentOfStatus(std::string_view status);

// A verdict that leaves the lens without its new firmware: "Updated FAIL.",
// "Time out.", the outcome unknown, or stopped.
bool IsFailureStatus(std::string_view status);

// What a progress step counts as done: the status text's percentage while it
// shows one, all once everything is sent, none after a failure, otherwise the
// bar's share.
double ProgressPercent(int position, int range, std::string_view status);

// "[#####-----]  Updating....50.0%": the bar's position out of its range,
// then the status line as the window shows it. After a failure the bar is empty.
std::string RenderProgressLine(int position, int range, std::string_view status, int barWidth = 30);

// The exit code of the verdict that ends an update.
int ExitCodeOfVerdict(UpdateVerdict verdict);

// What an exit code of `update` says of the outcome, in a few words: for a
// user whose output went away and who may not see the code itself.
std::string UpdateOutcomeText(int exitCode);

// The worst of several outcomes, in the order of kExitSeverity; 0 for none.
// A code the order does not know counts as unexpected (1).
int WorstExitCode(const std::vector<int>& codes);

// "12.3": seconds with one decimal.
std::string SecondsText(double seconds);

// "newer", "the same" or "older": the file's version against the lens's.
const char* VersionComparison(std::uint16_t fileVersion, std::uint16_t lensVersion);
// "the file's version 10.05 is newer than the lens's 1.05".
std::string VersionComparisonText(std::uint16_t fileVersion, std::uint16_t lensVersion);

}  // namespace cli
