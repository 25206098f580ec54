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

// What a progress step counts as done, as a percentage and as a position out
// of the bar's range, the one always what the other says: the status text's
// percentage while it shows one (the position where the bar stands for it),
// all once everything is sent ("RESET DEVICE" and the success: the whole
// range, even while the window's bar still catches up), none after a failure
// (the lens needs the whole update again), otherwise the bar's own position.
struct ProgressShare {
  double percent = 0.0;
  int position = 0;
};
ProgressShare ShareOfProgress(int position, int range, std::string_view status);
double ProgressPercent(int position, int range, std::string_view status);

// The widest progress bar, and the narrowest a narrow terminal gets.
inline constexpr int kBarWidth = 30;
inline constexpr int kNarrowestBar = 5;

// "[#####-----]  Updating....50.0%": the step's share (ShareOfProgress) as a
// bar, then the status line as the window shows it. After a failure the bar
// is empty; once everything is sent it is full.
std::string RenderProgressLine(int position, int range, std::string_view status, int barWidth = kBarWidth);

// ---- Lines redrawn in place on a terminal ----
// A line redrawn with a carriage return or the cursor moved up over it must
// never wrap: a wrapped line takes two rows and the redraw lands on the
// wrong one. So each such line is drawn within the terminal's width, less
// its last column (some terminals wrap as soon as it is written).

// The terminal's width in columns: `terminalColumns` (what the terminal
// itself says, for output that is one), else the COLUMNS variable
// (`columnsVariable`, null when unset) when it is a positive whole number,
// else kDefaultColumns.
int ChooseColumns(std::optional<int> terminalColumns, const char* columnsVariable);

// The columns `text` (UTF-8) takes on a terminal: one per character, two for
// an East Asian wide or fullwidth one, none for a combining mark or a
// zero-width character; a byte that is no part of UTF-8 takes one (it shows
// as a replacement character).
std::size_t DisplayWidth(std::string_view text);

// The longest start of `text` that takes at most `columns`, cut between
// characters, never inside one.
std::string CutToWidth(std::string_view text, std::size_t columns);

// `text` on one line: control characters (a tab, a newline) become blanks,
// which take one column each, as the width counts them.
std::string OneLine(std::string_view text);

// The bar's width for a line with `room` columns for the bar and its status
// text (the lead, a lens's id, already taken off): kBarWidth where it fits,
// narrower on a narrow terminal, so that the status texts of a transfer
// ("Updated successfully." the longest of them) fit beside it, and narrower
// still, down to kNarrowestBar, for a longer `statusWidth`.
int BarWidthFor(std::size_t room, std::size_t statusWidth = 0);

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
